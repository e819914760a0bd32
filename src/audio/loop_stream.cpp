// The looped stimulus played and the device recorded in one full-duplex
// stream.
#include <pa_jack.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/jack_graph.h"
#include "audio/portaudio_session.h"
#include "audio/watched_work.h"

namespace multitone {

namespace {

using audio_detail::find_device;
using audio_detail::find_host_api;
using audio_detail::host_api_is_jack;
using audio_detail::host_api_name;
using audio_detail::JackGraph;
using audio_detail::PortAudioSession;
using audio_detail::WatchedWork;

// What the callback shares with the thread that runs the stream. Every
// buffer is sized before the stream opens; the callback only indexes them
// and updates the atomics. The thread reads `recording` and `dropouts` only
// once the stream has stopped.
struct LoopState {
    std::vector<float> period;  // a copy: an abandoned stream may outlive the caller's
    // With a stimulus per output channel: each one's period, by the index
    // that `plays` holds less one.
    std::vector<std::vector<float>> channel_periods;
    std::int64_t period_frames = 0;
    std::int64_t lead_in = 0;
    std::int64_t play_end = 0;  // lead_in + periods * period_frames
    std::int64_t record_frames = 0;
    std::size_t output_width = 0;  // the stream's channels
    std::size_t input_width = 0;
    std::vector<std::size_t> plays;           // per stream output channel: 0, or 1 + its index in output_channels
    std::vector<std::size_t> recorded_input;  // the stream's input channel of each recorded channel
    std::vector<float> recording;             // record_frames frames, interleaved
    std::vector<Dropout> dropouts;            // dropout_capacity entries
    std::atomic<std::size_t> dropout_count{0};
    std::atomic<std::int64_t> dropouts_lost{0};
    std::atomic<bool> armed{false};
    std::atomic<bool> abandoned{false};            // the callback only plays silence
    std::atomic<std::int64_t> stream_frames{0};    // frames the callback has been through
    std::atomic<std::int64_t> buffer_frames{0};    // the frames of its last buffer
    std::atomic<std::int64_t> recorded_frames{0};  // frames recorded so far
    std::atomic<std::int64_t> total_frames{0};     // record_frames, for the progress; 0 until it is known
    std::int64_t start = -1;                       // the stream frame of recording frame 0; the callback's
};

// What the stream's thread works on, and what the caller's reads: the
// request without its period (copied into the state), the state the
// callback uses, and the result.
struct StreamRun {
    LoopRequest request;
    LoopState state;
    LoopRecording result;
};

// Given up with its stream open, the run stays for the callback that may
// yet come, to the end of the process: held from a pointer that is never
// freed, so that a leak checker sees it kept, not lost.
void keep_forever(const std::shared_ptr<StreamRun>& run) {
    static auto* const kept = new std::vector<std::shared_ptr<StreamRun>>();
    static std::mutex kept_mutex;
    const std::lock_guard<std::mutex> lock(kept_mutex);
    kept->push_back(run);
}

// Thrown on the stream's thread once the caller has given it up: nothing
// more is done, and nothing reports it (the caller has).
struct GivenUp {};

void note_dropout(LoopState& s, Dropout::Kind kind, std::int64_t frame) {
    const std::size_t i = s.dropout_count.load(std::memory_order_relaxed);
    if (i < s.dropouts.size()) {
        s.dropouts[i] = {kind, frame};
        s.dropout_count.store(i + 1, std::memory_order_release);
    } else {
        s.dropouts_lost.fetch_add(1, std::memory_order_relaxed);
    }
}

int loop_callback(const void* input, void* output, unsigned long frame_count, const PaStreamCallbackTimeInfo*,
                  PaStreamCallbackFlags flags, void* user) {
    LoopState& s = *static_cast<LoopState*>(user);
    const auto n = static_cast<std::int64_t>(frame_count);
    if (s.abandoned.load(std::memory_order_acquire)) {
        std::fill_n(static_cast<float*>(output), static_cast<std::size_t>(n) * s.output_width, 0.0f);
        return paAbort;
    }
    const std::int64_t position = s.stream_frames.load(std::memory_order_relaxed);
    if (s.start < 0 && s.armed.load(std::memory_order_acquire)) s.start = position;
    // The recording frame of this buffer's first frame; negative before
    // the recording starts.
    const std::int64_t first = s.start < 0 ? -s.record_frames - n : position - s.start;
    auto* out = static_cast<float*>(output);
    const auto* in = static_cast<const float*>(input);
    const std::size_t width = s.recorded_input.size();
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t r = first + i;
        const bool playing = r >= s.lead_in && r < s.play_end;
        const std::size_t at = playing ? static_cast<std::size_t>((r - s.lead_in) % s.period_frames) : 0;
        const float value = playing && s.channel_periods.empty() ? s.period[at] : 0.0f;
        for (std::size_t c = 0; c < s.output_width; ++c) {
            const std::size_t p = s.plays[c];
            *out++ = p == 0 || !playing ? 0.0f : s.channel_periods.empty() ? value : s.channel_periods[p - 1][at];
        }
        if (r < 0 || r >= s.record_frames) continue;
        float* to = s.recording.data() + static_cast<std::size_t>(r) * width;
        const float* from = in != nullptr ? in + static_cast<std::size_t>(i) * s.input_width : nullptr;
        for (std::size_t k = 0; k < width; ++k) to[k] = from != nullptr ? from[s.recorded_input[k]] : 0.0f;
    }
    if (first >= 0 && first < s.record_frames) {
        if ((flags & paInputOverflow) != 0) note_dropout(s, Dropout::Kind::input_overflow, first);
        if ((flags & paOutputUnderflow) != 0) note_dropout(s, Dropout::Kind::output_underflow, first);
        if ((flags & paInputUnderflow) != 0) note_dropout(s, Dropout::Kind::input_underflow, first);
        if ((flags & paOutputOverflow) != 0) note_dropout(s, Dropout::Kind::output_overflow, first);
        s.recorded_frames.store(std::min(first + n, s.record_frames), std::memory_order_release);
    }
    s.buffer_frames.store(n, std::memory_order_relaxed);
    s.stream_frames.store(position + n, std::memory_order_release);
    return paContinue;
}

// Stops the stream at once, unless it stopped already, and closes it; an
// abandoned stream, or one whose work was given up, is left as it is, and
// so is its run.
class OpenStream {
public:
    OpenStream(PaStream* stream, const std::shared_ptr<StreamRun>& run, const WatchedWork& watch)
        : stream_(stream), run_(run), watch_(watch) {}
    ~OpenStream() {
        if (abandoned_ || watch_.given_up()) {
            keep_forever(run_);
            return;
        }
        if (Pa_IsStreamStopped(stream_) == 0) Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
    }
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;
    PaStream* get() const { return stream_; }
    void abandon() { abandoned_ = true; }

private:
    PaStream* stream_;
    std::shared_ptr<StreamRun> run_;
    const WatchedWork& watch_;
    bool abandoned_ = false;
};

std::string device_text(int device) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    return "device " + std::to_string(device) + " (\"" + (info != nullptr ? info->name : "?") + "\" on " +
           host_api_name(info != nullptr ? info->hostApi : -1) + ")";
}

// A latency the host reports, or NaN for one that cannot be: JACK gives
// 2^32 frames for ports whose latency no client set (a device that is a
// JACK client), and nothing is a latency of more than a minute.
double latency_or_nan(double seconds) {
    return std::isfinite(seconds) && seconds >= 0.0 && seconds <= 60.0 ? seconds : std::nan("");
}

std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

void check_channels(const std::vector<int>& channels, int device, bool output) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    const int available = output ? info->maxOutputChannels : info->maxInputChannels;
    const std::string kind = output ? "output" : "input";
    for (int c : channels) {
        if (c >= 1 && c <= available) continue;
        std::string message = device_text(device);
        message += " has " + std::to_string(available) + " " + kind + " channel(s): there is no ";
        message += kind + " channel " + std::to_string(c);
        throw AudioError(AudioErrorCode::format_refused, message);
    }
}

// Refuses what the devices would refuse, naming the rate or the channels.
void check_format(const PaStreamParameters& in, const PaStreamParameters& out, double rate_hz, bool jack) {
    const PaError e = Pa_IsFormatSupported(&in, &out, rate_hz);
    if (e == paFormatIsSupported) return;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(out.device);
    if (e == paInvalidSampleRate) {
        throw AudioError(AudioErrorCode::format_refused,
                         (jack ? "the JACK server \"" + audio_detail::jack_server_name() + "\" runs at " +
                                     number_text(info->defaultSampleRate) + " Hz"
                               : device_text(out.device) + " refuses the rate (its default is " +
                                     number_text(info->defaultSampleRate) + " Hz)") +
                             ", not at the stimulus's " + number_text(rate_hz) + " Hz");
    }
    if (e == paInvalidChannelCount) {
        throw AudioError(AudioErrorCode::format_refused, device_text(out.device) + " refuses " +
                                                             std::to_string(out.channelCount) + " output and " +
                                                             std::to_string(in.channelCount) + " input channel(s)");
    }
    if (e == paBadIODeviceCombination) {
        throw AudioError(AudioErrorCode::format_refused, host_api_name(info->hostApi) + " cannot play on " +
                                                             device_text(out.device) + " and record on " +
                                                             device_text(in.device) + " in one stream");
    }
    throw AudioError(AudioErrorCode::format_refused, device_text(out.device) + " refuses " + number_text(rate_hz) +
                                                         " Hz float samples: " + Pa_GetErrorText(e));
}

void validate(const LoopRequest& rq) {
    const auto refuse = [](const std::string& what) { throw Error(ErrorKind::invalid_argument, what); };
    if (rq.period.empty()) refuse("the period holds no samples");
    if (!rq.channel_periods.empty()) {
        if (rq.channel_periods.size() != rq.output_channels.size()) refuse("one period for each output channel");
        for (std::span<const float> p : rq.channel_periods) {
            if (p.size() != rq.period.size()) refuse("every output channel's period as long as the first");
        }
    }
    if (rq.periods < 1) refuse("at least one period must be played");
    if (rq.lead_in_frames < 0 || rq.tail_frames < 0) refuse("the lead-in and the tail cannot be negative");
    if (!(rq.rate_hz > 0) || !std::isfinite(rq.rate_hz)) refuse("the rate must be a positive number of Hz");
    if (rq.output_channels.empty() || rq.input_channels.empty()) refuse("at least one channel plays and one records");
    if (!(rq.start_timeout_s > 0)) refuse("the start timeout must be positive");
    if (!rq.connect_output.empty() && rq.connect_output.size() != rq.output_channels.size()) {
        refuse("one port to connect for each output channel");
    }
    if (!rq.connect_input.empty() && rq.connect_input.size() != rq.input_channels.size()) {
        refuse("one port to connect for each input channel");
    }
}

// Waits on the stream's thread until `done` holds, telling the watch
// while the stream advances. A stream whose callback no longer runs cannot
// be stopped (PortAudio's JACK host API would wait ten minutes for it): the
// watching caller gives it up. One that the host API ended (the JACK
// server went away) is abandoned here, with the library.
template <class Done>
void wait_for(OpenStream& stream, PortAudioSession& session, LoopState& state, WatchedWork& watch, Done done) {
    std::int64_t last_frames = state.stream_frames.load(std::memory_order_acquire);
    while (!done()) {
        if (watch.given_up()) throw GivenUp{};
        if (watch.stop_requested()) {
            Pa_AbortStream(stream.get());
            throw AudioError(AudioErrorCode::interrupted, "stopped on request: the stream was stopped and closed");
        }
        const std::int64_t frames = state.stream_frames.load(std::memory_order_acquire);
        if (frames != last_frames) {
            last_frames = frames;
            watch.alive();
        } else if (Pa_IsStreamActive(stream.get()) != 1) {
            // The state stays, for a callback that may yet come.
            state.abandoned.store(true, std::memory_order_release);
            stream.abandon();
            session.abandon();
            throw AudioError(AudioErrorCode::stream_failed,
                             "the host API ended the stream (as it does when the JACK server goes away)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// After a call that may have blocked until the caller gave the work up.
void check_given_up(const WatchedWork& watch) {
    if (watch.given_up()) throw GivenUp{};
}

std::string jack_port_of(const std::string& client, bool output, int channel) {
    // PortAudio's JACK host API names a stream's ports in_0, out_0, ...
    return client + (output ? ":out_" : ":in_") + std::to_string(channel - 1);
}

struct Devices {
    int api = -1;
    int output = -1;
    int input = -1;
    bool jack = false;
};

// The host API and the devices the request names, refused unless they
// have the channels it asks for and, for ports named, are JACK's.
Devices find_devices(const LoopRequest& rq) {
    Devices d;
    d.api = rq.host_api.empty() ? -1 : find_host_api(rq.host_api);
    if (rq.output_device.empty()) {
        const PaHostApiInfo* info = Pa_GetHostApiInfo(d.api >= 0 ? d.api : Pa_GetDefaultHostApi());
        d.output = info != nullptr ? info->defaultOutputDevice : paNoDevice;
        if (d.output == paNoDevice) {
            throw AudioError(AudioErrorCode::no_device,
                             (info != nullptr ? std::string(info->name) : std::string("PortAudio")) +
                                 " has no default output device (mtkit devices lists the devices)");
        }
    } else {
        d.output = find_device(rq.output_device, d.api, "the output device");
    }
    if (d.api < 0) d.api = Pa_GetDeviceInfo(d.output)->hostApi;
    d.input = rq.input_device.empty() ? d.output : find_device(rq.input_device, d.api, "the input device");
    check_channels(rq.output_channels, d.output, true);
    check_channels(rq.input_channels, d.input, false);
    d.jack = host_api_is_jack(d.api);
    if (!d.jack && (!rq.connect_output.empty() || !rq.connect_input.empty())) {
        throw AudioError(AudioErrorCode::no_port,
                         "ports are connected by name on JACK's host API only, not on " + host_api_name(d.api));
    }
    return d;
}

// The stream's channels, those that play, and those recorded.
void lay_out_channels(LoopState& s, const LoopRequest& rq) {
    s.output_width = static_cast<std::size_t>(*std::max_element(rq.output_channels.begin(), rq.output_channels.end()));
    s.input_width = static_cast<std::size_t>(*std::max_element(rq.input_channels.begin(), rq.input_channels.end()));
    s.plays.assign(s.output_width, 0);
    for (std::size_t i = 0; i < rq.output_channels.size(); ++i)
        s.plays[static_cast<std::size_t>(rq.output_channels[i] - 1)] = i + 1;
    for (int c : rq.input_channels) s.recorded_input.push_back(static_cast<std::size_t>(c - 1));
    s.dropouts.resize(dropout_capacity);
}

// The stream's ports connected to those the request names, each to that
// alone, and what each is connected to in the end.
void connect_ports(JackGraph& graph, const LoopRequest& rq, LoopRecording& rec) {
    for (std::size_t i = 0; i < rq.connect_output.size(); ++i) {
        graph.connect_only(jack_port_of(rec.client_name, true, rq.output_channels[i]), rq.connect_output[i], true);
    }
    for (std::size_t i = 0; i < rq.connect_input.size(); ++i) {
        graph.connect_only(jack_port_of(rec.client_name, false, rq.input_channels[i]), rq.connect_input[i], false);
    }
    for (int c : rq.output_channels) {
        rec.output_connections.push_back(graph.connections_of(jack_port_of(rec.client_name, true, c)));
    }
    for (int c : rq.input_channels) {
        rec.input_connections.push_back(graph.connections_of(jack_port_of(rec.client_name, false, c)));
    }
}

// What the stopped stream recorded, one vector per channel, and its
// dropouts.
void collect_recording(const LoopState& s, const LoopRequest& rq, LoopRecording& rec) {
    rec.frames = s.record_frames;
    rec.stimulus_start = s.lead_in;
    rec.period_frames = s.period_frames;
    rec.periods = rq.periods;
    const std::size_t width = s.recorded_input.size();
    rec.channels.assign(width, std::vector<float>(static_cast<std::size_t>(s.record_frames)));
    for (std::size_t f = 0; f < static_cast<std::size_t>(s.record_frames); ++f) {
        for (std::size_t k = 0; k < width; ++k) rec.channels[k][f] = s.recording[f * width + k];
    }
    const std::size_t located = s.dropout_count.load(std::memory_order_acquire);
    rec.dropouts.assign(s.dropouts.begin(), s.dropouts.begin() + static_cast<std::ptrdiff_t>(located));
    rec.dropouts_not_located = s.dropouts_lost.load(std::memory_order_relaxed);
}

// The stream's thread: everything that calls PortAudio and libjack, each
// call that may block announced to the watch with what it means if it
// does not return.
void record(const std::shared_ptr<StreamRun>& run, WatchedWork& watch) {
    const LoopRequest& rq = run->request;
    LoopState& s = run->state;
    LoopRecording& rec = run->result;
    const std::string timeout_text = number_text(rq.start_timeout_s) + " s";
    const std::string server = "the JACK server \"" + audio_detail::jack_server_name() + "\"";
    watch.step("PortAudio did not open its host APIs within " + timeout_text + " (does " + server +
               " run without answering?)");
    PortAudioSession session(rq.client_name, watch);
    watch.step("PortAudio did not answer within " + timeout_text);
    const Devices devices = find_devices(rq);
    const bool jack = devices.jack;
    std::unique_ptr<JackGraph> graph;
    if (jack) {
        watch.step(server + " did not answer within " + timeout_text);
        graph = JackGraph::open(rq.client_name + "-connect");
        check_given_up(watch);
        if (!graph)
            throw AudioError(AudioErrorCode::no_server,
                             "no JACK server is running (server \"" + audio_detail::jack_server_name() + "\")");
    }

    lay_out_channels(s, rq);

    const PaDeviceInfo* out_info = Pa_GetDeviceInfo(devices.output);
    const PaDeviceInfo* in_info = Pa_GetDeviceInfo(devices.input);
    const PaStreamParameters in{devices.input, static_cast<int>(s.input_width), paFloat32,
                                in_info->defaultLowInputLatency, nullptr};
    const PaStreamParameters out{devices.output, static_cast<int>(s.output_width), paFloat32,
                                 out_info->defaultLowOutputLatency, nullptr};
    check_format(in, out, rq.rate_hz, jack);
    const std::string on_device = "the stream on " + device_text(devices.output);
    watch.step(on_device + " did not open within " + timeout_text);
    PaStream* raw = nullptr;
    const PaError opened = Pa_OpenStream(&raw, &in, &out, rq.rate_hz, paFramesPerBufferUnspecified,
                                         paClipOff | paDitherOff, loop_callback, &s);
    check_given_up(watch);
    if (opened != paNoError) {
        throw AudioError(AudioErrorCode::stream_failed,
                         "cannot open a stream on " + device_text(devices.output) + ": " + Pa_GetErrorText(opened));
    }
    OpenStream stream(raw, run, watch);

    rec.rate_hz = rq.rate_hz;
    rec.host_api = host_api_name(devices.api);
    rec.output_device = out_info->name;
    rec.input_device = in_info->name;
    rec.one_device = devices.input == devices.output;
    if (const PaStreamInfo* info = Pa_GetStreamInfo(raw)) {
        rec.input_latency_s = latency_or_nan(info->inputLatency);
        rec.output_latency_s = latency_or_nan(info->outputLatency);
    }
    // The callback runs only once the stream starts: the recording's size
    // can wait for the latencies that the open stream reports.
    const double round_trip_s =
        std::isnan(rec.input_latency_s + rec.output_latency_s) ? 0.0 : rec.input_latency_s + rec.output_latency_s;
    s.record_frames = s.play_end + rq.tail_frames + std::llround(round_trip_s * rq.rate_hz);
    s.recording.assign(static_cast<std::size_t>(s.record_frames) * s.recorded_input.size(), 0.0f);
    s.total_frames.store(s.record_frames, std::memory_order_release);
    if (jack) {
        const char* name = nullptr;
        if (PaJack_GetClientName(&name) == paNoError && name != nullptr) rec.client_name = name;
    }

    if (jack) {
        // After the stream opens, so that its own ports can be named (a
        // loopback), and before anything plays.
        for (const std::string& p : rq.connect_output) graph->check_port(p, true, "--connect-output");
        for (const std::string& p : rq.connect_input) graph->check_port(p, false, "--connect-input");
    }
    watch.step(on_device + " did not start within " + timeout_text);
    const PaError started = Pa_StartStream(raw);
    check_given_up(watch);
    if (started != paNoError) {
        throw AudioError(AudioErrorCode::stream_failed,
                         "cannot start the stream on " + device_text(devices.output) + ": " + Pa_GetErrorText(started));
    }
    wait_for(stream, session, s, watch, [&] { return s.stream_frames.load(std::memory_order_acquire) > 0; });

    if (jack) {
        watch.step(server + " did not connect the ports within " + timeout_text);
        connect_ports(*graph, rq, rec);
        graph.reset();
        check_given_up(watch);
        // The server rewires the graph between its cycles: a few buffers
        // later the new connections carry the signal.
        watch.step(on_device + " stopped while its ports were connected");
        const std::int64_t rewired = s.stream_frames.load(std::memory_order_acquire);
        const std::int64_t margin = 4 * std::max<std::int64_t>(1, s.buffer_frames.load(std::memory_order_acquire));
        wait_for(stream, session, s, watch,
                 [&] { return s.stream_frames.load(std::memory_order_acquire) >= rewired + margin; });
    }

    watch.step(on_device + " stopped delivering audio for " + timeout_text);
    s.armed.store(true, std::memory_order_release);
    wait_for(stream, session, s, watch,
             [&] { return s.recorded_frames.load(std::memory_order_acquire) >= s.record_frames; });
    watch.step(on_device + " did not stop within " + timeout_text);
    Pa_StopStream(raw);
    check_given_up(watch);

    collect_recording(s, rq, rec);
}

}  // namespace

LoopRecording play_and_record(const LoopRequest& rq, const LoopMonitor& monitor) {
    validate(rq);
    auto run = std::make_shared<StreamRun>();
    run->request = rq;
    run->request.period = {};
    run->request.channel_periods.clear();
    LoopState& s = run->state;
    s.period.assign(rq.period.begin(), rq.period.end());
    for (std::span<const float> p : rq.channel_periods) s.channel_periods.emplace_back(p.begin(), p.end());
    s.period_frames = static_cast<std::int64_t>(rq.period.size());
    s.lead_in = rq.lead_in_frames;
    s.play_end = s.lead_in + rq.periods * s.period_frames;

    const auto watch = std::make_shared<WatchedWork>();
    const auto tick = [&] {
        if (monitor.stop_requested && monitor.stop_requested()) watch->request_stop();
        const std::int64_t total = s.total_frames.load(std::memory_order_acquire);
        if (monitor.progress && total > 0) monitor.progress(s.recorded_frames.load(std::memory_order_acquire), total);
    };
    try {
        audio_detail::run_watched(
            watch, rq.start_timeout_s,
            [run, watch] {
                try {
                    record(run, *watch);
                } catch (const GivenUp&) {
                }
            },
            tick);
    } catch (...) {
        // A callback that still comes plays silence and ends the stream.
        if (watch->given_up()) s.abandoned.store(true, std::memory_order_release);
        throw;
    }
    if (monitor.progress) monitor.progress(s.record_frames, s.record_frames);
    return std::move(run->result);
}

}  // namespace multitone
