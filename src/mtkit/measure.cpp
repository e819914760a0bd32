// mtkit measure: play the stimulus through an audio interface, record the
// device's answer in the same stream, and analyse it as analyze does. The
// sound is the audio layer's (src/audio); this verb reads the files, runs
// the stream with progress and Ctrl-C, judges the dropouts, writes the
// recording and hands it to the analysis.
#include "measure/measure.h"

#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <tuple>

#include "audio/audio.h"
#include "base/number_text.h"
#include "mtkit/analyze.h"
#include "mtkit/common.h"
#include "mtkit/option_checks.h"
#include "mtkit/picture.h"
#include "wavefile/rate_class.h"

namespace multitone::mtkit {

namespace {

// The silence played before the first period, and what is recorded after
// the last one beyond the stream's own round trip: room for the device's
// delay.
constexpr double lead_in_seconds = 0.05;
// Both times become frames at the stimulus's rate: at 48000 Hz, 0.05 s is 2400 frames of lead-in
// and 2400 of tail.
constexpr double tail_seconds = 0.05;
// Without --periods or --seconds: this long after settling.
constexpr double default_measured_seconds = 1.0;

// The command line writes straight into these fields, so the object has to outlive parsing;
// add_measure keeps it in a shared pointer for that. run_measure only reads it, and copies it per
// channel where the file names differ.
struct MeasureCommand {
    // --listing and --stimulus as given: once, or once per channel (output
    // channel i plays stimulus i, input channel i is measured against it);
    // listing and stimulus are the first of each.
    std::vector<std::string> listings;
    std::vector<std::string> stimuli;
    std::string listing;
    std::string stimulus;
    std::string host_api;
    std::string device;
    std::string input_device;
    std::vector<int> output_channels;
    std::vector<int> input_channels;
    std::int64_t periods = 0;
    double seconds = 0.0;
    double settle_seconds = 0.0;
    double rate_hz = 0.0;
    double attenuate_db = 0.0;
    std::string record;
    std::string record_format = "float";
    std::vector<std::string> connect_output;
    std::vector<std::string> connect_input;
    std::string output;
    std::string plot;
    int order = 5;
    bool products = false;
    std::optional<double> latency_samples;
    std::optional<double> normalize_at_hz;
    std::string spectrum;
    bool wrapped_phase = false;
    bool force = false;
    // The four flags tell an option that was given from one left at its default. The value alone
    // cannot: a settling of 0 seconds is a valid request, while no --settle means one period.
    bool periods_given = false;
    bool seconds_given = false;
    bool settle_given = false;
    bool rate_given = false;
    ProductionOptions production;  // --limits, --junit, --reference, --report
};

// Fixed notation with the given number of decimals, so decimal(1.5, 3) is "1.500". Text longer
// than 63 characters is cut by snprintf and does not overrun the buffer.
std::string decimal(double v, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// SIGINT, SIGTERM and SIGHUP held back from every thread (the audio library's
// threads start after this, so they inherit it) and taken when asked for:
// Ctrl-C ends the stream through the same path as any failure.
class InterruptWatch {
public:
    // Blocking leaves an arriving signal pending, where requested() can collect it. The earlier
    // mask is kept for the destructor, so the object must be made and destroyed on the same
    // thread: the mask belongs to a thread.
    InterruptWatch() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
    }
    // A signal that arrived after the last requested() is still pending here, and restoring the
    // mask delivers it. A late Ctrl-C is thus not swallowed but acts as it would have without the
    // watch.
    ~InterruptWatch() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    // Polls without waiting: with a zero timeout sigtimedwait returns at once, either the signal's
    // number or -1 when none is pending. Taking a signal consumes it, so the answer is latched in
    // seen_ and stays true on later calls.
    bool requested() {
        const timespec now{};
        if (!seen_) seen_ = sigtimedwait(&signals_, nullptr, &now) > 0;
        return seen_;
    }

private:
    sigset_t signals_{};
    sigset_t previous_{};
    bool seen_ = false;
};

// What is playing and the time left, rewritten in place on a terminal.
class Progress {
public:
    // Descriptor 2 is standard error, where the line goes. When it is a file or a pipe nothing is
    // printed, so logs hold no carriage returns.
    Progress(std::string what, double rate_hz) : what_(std::move(what)), rate_hz_(rate_hz), shown_(isatty(2) != 0) {}
    void update(std::int64_t done, std::int64_t total) {
        if (!shown_) return;
        const auto now = std::chrono::steady_clock::now();
        // At most one update in 100 ms, however often the stream reports; the first is printed at
        // once because printed_ is still false. The steady clock keeps the interval right when the
        // system time is changed.
        if (printed_ && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        printed_ = true;
        // The carriage return starts over on the same line. The trailing space covers what a
        // shorter number leaves behind: "9.9 s left " is one character shorter than "10.0 s left
        // ", and its space overwrites the old final t.
        std::fprintf(stderr, "\rmtkit measure: %s: %s s left ", what_.c_str(),
                     decimal(static_cast<double>(total - done) / rate_hz_, 1).c_str());
    }
    // Erases the line so that the next message starts on an empty one. Clearing printed_ makes a
    // second call do nothing, and lets a later update print at once.
    void finish() {
        if (printed_) std::fprintf(stderr, "\r\033[K");
        printed_ = false;
    }

private:
    std::string what_;
    double rate_hz_;
    bool shown_;
    bool printed_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// Channels named on the command line win. Otherwise they are numbered from 1, one for each port to
// connect and at least one: two ports give 1 and 2, no ports give 1.
std::vector<int> channels_for(const std::vector<int>& given, std::size_t ports) {
    if (!given.empty()) return given;
    std::vector<int> channels;
    for (std::size_t i = 0; i < std::max<std::size_t>(ports, 1); ++i) channels.push_back(static_cast<int>(i) + 1);
    return channels;
}

// There is no default label, so a compiler can warn when a kind is added without a name here. The
// return after the switch serves a value outside the enumerators.
const char* dropout_name(Dropout::Kind kind) {
    switch (kind) {
        case Dropout::Kind::input_overflow:
            return "input overflow";
        case Dropout::Kind::output_underflow:
            return "output underflow";
        case Dropout::Kind::input_underflow:
            return "input underflow";
        case Dropout::Kind::output_overflow:
            return "output overflow";
    }
    return "dropout";
}

// An empty list reads "nothing", so that a channel without a connection is still reported: two
// ports give "a, b".
std::string port_list(const std::vector<std::string>& ports) {
    if (ports.empty()) return "nothing";
    std::string text;
    for (const std::string& p : ports) text += (text.empty() ? "" : ", ") + p;
    return text;
}

// The unit as the results, the JUnit report and the page name it: the
// interface, and on JACK the ports it played to and recorded from.
std::string device_text(const LoopRecording& rec) {
    std::string text = rec.host_api + ": " + rec.output_device;
    if (!rec.one_device) text += " to " + rec.input_device;
    // The ports of all channels are joined into one list per direction, in channel order; which
    // channel has which port is told by print_stream. If just one direction has connections, the
    // other reads "nothing".
    std::vector<std::string> out, in;
    for (const auto& ports : rec.output_connections) out.insert(out.end(), ports.begin(), ports.end());
    for (const auto& ports : rec.input_connections) in.insert(in.end(), ports.begin(), ports.end());
    if (!out.empty() || !in.empty()) text += ", playing to " + port_list(out) + ", recording " + port_list(in);
    return text;
}

// Prints what the stream really used, taken from the recording, since the request may have left
// the host API or device to a default. Only the channel numbers come from the request.
void print_stream(const LoopRecording& rec, const LoopRequest& rq, double attenuate_db) {
    std::printf("Stream: %s, output device \"%s\", input device \"%s\"%s, %s Hz\n", rec.host_api.c_str(),
                rec.output_device.c_str(), rec.input_device.c_str(), rec.one_device ? "" : " (two devices: two clocks)",
                decimal(rec.rate_hz, 0).c_str());
    if (!rec.client_name.empty()) std::printf("JACK client: %s\n", rec.client_name.c_str());
    // Entry i of the connections belongs to entry i of the requested channels. The recording must
    // therefore list no more connections than there are channels, in the same order; without
    // connections the loop prints nothing.
    for (std::size_t i = 0; i < rec.output_connections.size(); ++i) {
        std::printf("Output channel %d to %s\n", rq.output_channels[i], port_list(rec.output_connections[i]).c_str());
    }
    for (std::size_t i = 0; i < rec.input_connections.size(); ++i) {
        std::printf("Input channel %d from %s\n", rq.input_channels[i], port_list(rec.input_connections[i]).c_str());
    }
    std::printf("Played: %lld period(s) of %lld samples after %lld samples of silence%s\n",
                static_cast<long long>(rec.periods), static_cast<long long>(rec.period_frames),
                static_cast<long long>(rec.stimulus_start),
                attenuate_db > 0 ? (", " + decimal(attenuate_db, 2) + " dB down").c_str() : "");
    std::printf("Recorded: %zu channel(s), %lld frames; the stimulus starts at frame %lld\n", rec.channels.size(),
                static_cast<long long>(rec.frames), static_cast<long long>(rec.stimulus_start));
    // NaN stands for a latency the host API did not report. Otherwise seconds become milliseconds:
    // 0.0053 prints as "5.300 ms".
    const auto ms = [](double seconds) {
        return std::isnan(seconds) ? std::string("not reported") : decimal(seconds * 1000.0, 3) + " ms";
    };
    std::printf("Host latency: input %s, output %s (as the host API reports them)\n", ms(rec.input_latency_s).c_str(),
                ms(rec.output_latency_s).c_str());
}

// Where the analysis's periods lie in the recording: from the end of the
// settling to the end of the recording, whose tail holds the device's
// answer to the last of them. And the settling before them, from the
// stimulus's first sample: the device's answer begins there, and the onset
// that the analysis finds in it (in blocks of one period) fixes the
// latency's whole periods. A dropout there may hide the onset and move the
// latency by whole periods (a server may report it cycles late), so it
// matters as much as one in the periods measured.
struct UsedSpan {
    // Both spans are half open, in frames of the recording: the first frame belongs to the span
    // and the end frame does not. A dropout at the frame where the settling ends thus counts as in
    // the periods measured, and not in both.
    std::int64_t onset_first = 0;
    std::int64_t onset_end = 0;
    std::int64_t first = 0;
    std::int64_t end = 0;
};

// Lists every dropout with where it lies; refuses the measurement when one
// falls where the analysis averages or finds the onset, or when some could
// not be located.
void judge_dropouts(const LoopRecording& rec, const UsedSpan& used) {
    // A clean run needs both conditions: a dropout that could not be located is missing from the
    // list and appears only in the counter.
    if (rec.dropouts.empty() && rec.dropouts_not_located == 0) {
        std::printf("Dropouts: none\n");
        return;
    }
    // The total covers both sorts, so 3 located and 2 not located print as 5, followed by three
    // lines with frames and one line for the other two.
    std::printf("Dropouts: %lld\n", static_cast<long long>(rec.dropouts.size()) + rec.dropouts_not_located);
    const Dropout* inside = nullptr;
    const Dropout* at_onset = nullptr;
    for (const Dropout& d : rec.dropouts) {
        // The tests run in order of weight: the periods measured first, then the settling. What is
        // in neither lies in the silence before the stimulus and does not stop the measurement.
        const bool in_use = d.frame >= used.first && d.frame < used.end;
        const bool in_onset = !in_use && d.frame >= used.onset_first && d.frame < used.onset_end;
        const char* where = in_use     ? "in the periods measured"
                            : in_onset ? "while the device settled, where its answer begins"
                                       : "in the silence before the stimulus";
        std::printf("  %s at frame %lld, %s\n", dropout_name(d.kind), static_cast<long long>(d.frame), where);
        // Only the first dropout of each sort, in the order of the list, is kept for the error
        // message. The loop goes on so that every one is printed before anything is thrown.
        if (in_use && inside == nullptr) inside = &d;
        if (in_onset && at_onset == nullptr) at_onset = &d;
    }
    if (rec.dropouts_not_located > 0) {
        std::printf("  %lld more, not located\n", static_cast<long long>(rec.dropouts_not_located));
    }
    // Standard output may be buffered, while the refusal goes to standard error. Flushing here
    // puts the list before the message that refers to it.
    std::fflush(stdout);
    // Gives the place as a frame and as a time from the start of the recording, lead-in included:
    // frame 72000 at 48000 Hz is 1.500 s.
    const auto at = [&](const Dropout& d) {
        return std::string("a dropout (") + dropout_name(d.kind) + ") at recording frame " + std::to_string(d.frame) +
               " (" + decimal(static_cast<double>(d.frame) / rec.rate_hz, 3) + " s)";
    };
    // When several reasons apply, the one thrown is the first of these three: a dropout in the
    // periods measured, one in the settling, then those not located. Each ends the run before the
    // recording is written or analysed.
    if (inside != nullptr) {
        throw Failure("measure", at(*inside) + " lies in the periods measured (frames " + std::to_string(used.first) +
                                     " to " + std::to_string(used.end) + "): nothing was measured; measure again");
    }
    if (at_onset != nullptr) {
        throw Failure("measure", at(*at_onset) + " lies in the settling, where the device's answer begins (frames " +
                                     std::to_string(used.onset_first) + " to " + std::to_string(used.onset_end) +
                                     "), which tells the latency's whole periods: nothing was measured; measure "
                                     "again");
    }
    // A dropout without a frame could lie anywhere, the periods measured included, so it counts as
    // harmful even when every located one fell in the silence.
    if (rec.dropouts_not_located > 0) {
        throw Failure("measure", "more dropouts than could be located: nothing was measured; measure again");
    }
}

// Lets a unique_ptr own the file, so that it is closed when a write fails and an exception leaves
// write_recording.
struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

// The recording as a standard WAV file, float or 24-bit, every channel
// from the first recorded frame; its comment says where the stimulus
// starts.
void write_recording(const std::string& path, const std::string& shown, const LoopRecording& rec,
                     const std::string& format) {
    SF_INFO info{};
    // The header holds a whole number of hertz, so a fractional rate is rounded to the nearest:
    // 44100.4 is written as 44100.
    info.samplerate = static_cast<int>(std::lround(rec.rate_hz));
    info.channels = static_cast<int>(rec.channels.size());
    // Any format but "pcm24" means float. The check on --record-format admits just these two
    // words, so a further format needs a case here as well as there.
    info.format = SF_FORMAT_WAV | (format == "pcm24" ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT);
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_WRITE, &info));
    // There is no handle to ask after a failed open; with a null one sf_strerror tells the error
    // of that open. The message names the file the user asked for, not the temporary one in path.
    if (!file) throw Failure(shown, std::string("cannot write the recording: ") + sf_strerror(nullptr));
    // Values beyond full scale are kept in a float file and clipped in a
    // 24-bit one, as a recorder would.
    sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const std::string comment = "mtkit measure: the stimulus starts at frame " + std::to_string(rec.stimulus_start) +
                                ", " + std::to_string(rec.periods) + " period(s) of " +
                                std::to_string(rec.period_frames) + " samples";
    // The strings are set before the first sample is written, so that libsndfile can place them in
    // the header ahead of the audio data.
    sf_set_string(file.get(), SF_STR_SOFTWARE, "mtkit");
    sf_set_string(file.get(), SF_STR_COMMENT, comment.c_str());
    const std::size_t width = rec.channels.size();
    // One block of 4096 frames is reused for the whole file, so the memory needed does not grow
    // with the length: two channels take 8192 floats.
    std::vector<float> frames(width * 4096);
    for (std::int64_t at = 0; at < rec.frames;) {
        // The last block takes what is left: 10000 frames are written as 4096, 4096 and 1808.
        const std::int64_t n = std::min<std::int64_t>(4096, rec.frames - at);
        for (std::size_t f = 0; f < static_cast<std::size_t>(n); ++f) {
            for (std::size_t c = 0; c < width; ++c) {
                // The recording keeps one array per channel, while the file wants the channels of
                // a frame side by side. With two channels, frame 3 of the second goes to 3 * 2 + 1
                // = 7. Each channel must hold at least rec.frames samples.
                frames[f * width + c] = rec.channels[c][static_cast<std::size_t>(at) + f];
            }
        }
        // A count below n means a failed write, such as on a full disk, and would leave a
        // shortened recording if it were not refused.
        if (sf_writef_float(file.get(), frames.data(), n) != n) {
            throw Failure(shown, std::string("cannot write the recording: ") + sf_strerror(file.get()));
        }
        at += n;
    }
    // The file is closed by hand because closing can still fail while the last data and the header
    // are written, and the closer cannot report that. release() gives up ownership first, so the
    // file is not closed twice.
    if (sf_close(file.release()) != 0) throw Failure(shown, "cannot write the recording");
}

// Chooses the file an error message names. A tone missing from the stimulus, or found there
// without being listed, is put down to the stimulus; every other mismatch goes to the listing.
std::string blamed_file(MeasureErrorCode code, const MeasureCommand& o) {
    return code == MeasureErrorCode::tone_missing_from_stimulus || code == MeasureErrorCode::tone_not_listed
               ? o.stimulus
               : o.listing;
}

// Goes from cheap checks to costly ones: option combinations, file names, contents of the files
// and lengths are all settled before any sound is played. Then come the stream, the verdict on
// dropouts, the recording and the analysis, each needing the one before it.
void run_measure(const MeasureCommand& o) {
    // The command line's combinations first, as usage errors.
    for (const auto& [ports, channels, option] : {std::tuple{&o.connect_output, &o.output_channels, "--connect-output"},
                                                  std::tuple{&o.connect_input, &o.input_channels, "--connect-input"}}) {
        // The counts are compared only when both lists were given. If just the ports are named,
        // channels_for derives the channels from them; if just the channels are, no port needs a
        // match.
        if (!ports->empty() && !channels->empty() && ports->size() != channels->size()) {
            throw CLI::ValidationError(option, "names " + std::to_string(ports->size()) + " port(s) for " +
                                                   std::to_string(channels->size()) + " channel(s): give one each");
        }
    }
    // Everything the run reads is gathered here, the files of the production test included, so
    // that no output can be directed onto one of them.
    std::vector<std::string> inputs = o.listings;
    inputs.insert(inputs.end(), o.stimuli.begin(), o.stimuli.end());
    for (const std::string& input : production_inputs(o.production)) inputs.push_back(input);
    std::vector<std::string> outputs;
    std::vector<const std::string*> named = {&o.output, &o.plot, &o.spectrum, &o.record};
    for (const std::string* output : production_outputs(o.production)) named.push_back(output);
    for (const std::string* out : named) {
        if (out->empty()) continue;
        refuse_output_on_inputs(*out, inputs);
        // The outputs accepted so far serve as the second list, which puts two outputs with the
        // same name through the same check. The current one is added only afterwards, or it would
        // be compared with itself.
        refuse_output_on_inputs(*out, outputs);
        outputs.push_back(*out);
    }

    // One stimulus (and listing) for all channels, or one per channel: each
    // read, checked against its listing, and of one rate and period.
    const std::size_t stimuli = std::max(o.listings.size(), o.stimuli.size());
    const std::vector<int> output_channels = channels_for(o.output_channels, o.connect_output.size());
    const std::vector<int> input_channels = channels_for(o.input_channels, o.connect_input.size());
    // With a single stimulus any number of channels will do, since all play and are measured
    // against the same one. With more, both directions need exactly one channel per stimulus,
    // because the pairs are made by position.
    if (stimuli > 1 && (output_channels.size() != stimuli || input_channels.size() != stimuli)) {
        throw CLI::ValidationError(o.listings.size() > 1 ? "--listing" : "--stimulus",
                                   std::to_string(stimuli) + " given, one per channel, for " +
                                       std::to_string(output_channels.size()) + " output and " +
                                       std::to_string(input_channels.size()) +
                                       " input channel(s): output channel i plays stimulus i, and input channel i "
                                       "is measured against it");
    }
    std::vector<PlayedPeriod> played_periods;
    played_periods.reserve(stimuli);
    for (std::size_t c = 0; c < stimuli; ++c) {
        // A copy of the command that holds the two file names of this channel, so that blamed_file
        // and the messages below name the right file and not the first.
        MeasureCommand oc = o;
        // A list of one is shared, so every channel takes index 0 from it; a longer list is
        // indexed by channel.
        oc.listing = o.listings[o.listings.size() > 1 ? c : 0];
        oc.stimulus = o.stimuli[o.stimuli.size() > 1 ? c : 0];
        const Listing listing = read_listing(oc.listing);
        PlayedPeriod p = read_stimulus(oc.stimulus, o.rate_given ? std::optional<double>(o.rate_hz) : std::nullopt,
                                       o.force, &listing, oc.listing);
        // The rate comes from the stimulus file or from --rate. The message reads rate_code
        // without a test, so a period returned without a rate must carry its code.
        if (!p.rate_hz) {
            throw Failure(oc.stimulus, "a binary waveform file keeps only a rate class: its rate code " +
                                           std::to_string(*p.rate_code) + " holds " + rates_held_text(*p.rate_code) +
                                           ", " + standard_rates_clause(*p.rate_code) +
                                           "; give the rate to play it at with --rate");
        }
        // A listing that does not belong to the stimulus is refused before
        // anything plays.
        std::vector<double> frequencies;
        for (const ListedTone& t : listed_tones_of(listing, oc.listing)) frequencies.push_back(t.frequency_hz);
        try {
            // Called for its checks alone: the result is dropped, and a MeasureError becomes a
            // Failure that names the file to blame.
            stimulus_from_period(p.period, *p.rate_hz, frequencies);
        } catch (const MeasureError& e) {
            throw Failure(blamed_file(e.code(), oc), e.what());
        }
        // Every later stimulus is compared with the first, which makes them all equal to each
        // other. The rates must match exactly. One length and one rate are then enough for the
        // stream and for all the arithmetic below.
        if (c > 0 && (p.period.size() != played_periods.front().period.size() ||
                      *p.rate_hz != *played_periods.front().rate_hz)) {
            throw Failure(oc.stimulus, "its period of " + std::to_string(p.period.size()) + " samples at " +
                                           shortest_text(*p.rate_hz) + " Hz is not channel 1's, " +
                                           std::to_string(played_periods.front().period.size()) + " at " +
                                           shortest_text(*played_periods.front().rate_hz) +
                                           " Hz: the stimuli played together share their period and rate");
        }
        played_periods.push_back(std::move(p));
    }
    // A reference into the vector, taken after the last push_back, which could have moved the
    // elements.
    const PlayedPeriod& played = played_periods.front();
    const double rate = *played.rate_hz;
    const auto period_frames = static_cast<std::int64_t>(played.period.size());
    // Limits and a reference that cannot be used are refused before
    // anything plays, as the stimuli are.
    const ProductionInputs production = read_production_inputs(o.production);

    // In frames, rounded to the nearest: 0.1 s at 48000 Hz is 4800. A given settling need not be a
    // whole number of periods.
    const std::int64_t settle = o.settle_given ? std::llround(o.settle_seconds * rate) : period_frames;
    const auto periods_for = [&](double seconds) {
        // Rounds up to whole periods: 1 s at 48000 Hz with 4096 samples each is 11.72, so 12. The
        // small amount taken off keeps a quotient that should be whole, but lies a hair above by
        // rounding, from costing an extra period.
        return static_cast<std::int64_t>(std::ceil(seconds * rate / static_cast<double>(period_frames) - 1e-9));
    };
    std::int64_t periods = o.periods;
    // Taking off that small amount can turn a very short time into 0 periods, hence the lower
    // bound of 1.
    if (o.seconds_given) periods = std::max<std::int64_t>(1, periods_for(o.seconds));
    if (!o.periods_given && !o.seconds_given) {
        // The larger of two needs: a second after settling, or two whole periods after it. With
        // 65536 samples at 48000 Hz and one period of settling, the first gives 2 periods and the
        // second 1 + 2 = 3, so 3 are played.
        periods = std::max(periods_for(static_cast<double>(settle) / rate + default_measured_seconds),
                           (settle + period_frames - 1) / period_frames + 2);
    }
    // Integer division drops a period that the settling cuts into: 3 periods of 65536 less 4800
    // samples of settling leave 2 whole ones. If the settling is longer than the playing the
    // result can be negative, which the message shows as 0.
    const std::int64_t measured = (periods * period_frames - settle) / period_frames;
    // The default above leaves at least two periods, so this can only refuse a length the user
    // gave, and the error names the option it came from.
    if (measured < 2) {
        throw CLI::ValidationError(o.periods_given ? "--periods" : "--seconds",
                                   std::to_string(periods) + " period(s) of " + std::to_string(period_frames) +
                                       " samples leave " + std::to_string(std::max<std::int64_t>(measured, 0)) +
                                       " whole period(s) after settling; the analysis needs two");
    }

    // Decibels to an amplitude factor: 20 dB down is 0.1, and the default of 0 gives exactly 1.
    const double gain = std::pow(10.0, -o.attenuate_db / 20.0);
    // The samples as played: attenuated in double, then rounded to float. The periods in
    // played_periods keep their level. These buffers live until the function returns, so they
    // outlast the stream whose request is filled from them.
    std::vector<std::vector<float>> periods_played;
    periods_played.reserve(played_periods.size());
    for (const PlayedPeriod& p : played_periods) {
        std::vector<float>& period = periods_played.emplace_back(p.period.size());
        for (std::size_t i = 0; i < period.size(); ++i) period[i] = static_cast<float>(p.period[i] * gain);
    }

    LoopRequest rq;
    // Connecting ports by name is a matter of JACK, so either connection option selects it when no
    // host API was named. One that was named is passed on as it is.
    rq.host_api = o.host_api.empty() && (!o.connect_output.empty() || !o.connect_input.empty()) ? "JACK" : o.host_api;
    rq.output_device = o.device;
    rq.input_device = o.input_device;
    rq.output_channels = output_channels;
    rq.input_channels = input_channels;
    rq.rate_hz = rate;
    rq.period = periods_played.front();
    // Several stimuli are listed per channel, the first included, so that entry i belongs to
    // output channel i. With a single one the list stays empty and rq.period alone describes what
    // to play.
    if (periods_played.size() > 1) {
        for (const std::vector<float>& p : periods_played) rq.channel_periods.emplace_back(p);
    }
    rq.periods = periods;
    rq.lead_in_frames = std::llround(lead_in_seconds * rate);
    rq.tail_frames = std::llround(tail_seconds * rate);
    rq.connect_output = o.connect_output;
    rq.connect_input = o.connect_input;

    // Declared outside the block below, because the recording is needed after the signal watch and
    // the monitor have gone.
    LoopRecording rec;
    {
        // The watch comes before play_and_record, which starts the audio threads, and ends with
        // this block. During the report and the analysis a signal has its usual effect again, as
        // nothing there would poll for it.
        InterruptWatch interrupt;
        Progress progress(o.stimulus + ": " + std::to_string(periods) + " period(s)", rate);
        LoopMonitor monitor;
        // The callbacks hold references to progress and interrupt, so the monitor must not be used
        // beyond this block.
        monitor.progress = [&](std::int64_t done, std::int64_t total) { progress.update(done, total); };
        monitor.stop_requested = [&] { return interrupt.requested(); };
        try {
            rec = play_and_record(rq, monitor);
        } catch (const AudioError& e) {
            // The progress line is cleared before the error is passed on, or the message would be
            // printed on the same line.
            progress.finish();
            if (e.code() == AudioErrorCode::interrupted) {
                throw Failure("measure",
                              "interrupted: the stream was stopped and the device closed; nothing was written");
            }
            // Other audio errors go on unchanged, with their type and text.
            throw;
        }
        progress.finish();
    }

    // The stream is described before the dropouts are judged, so that a refused measurement still
    // shows which device, rate and latency it had.
    print_stream(rec, rq, o.attenuate_db);
    // With a start at 2400 and a settling of 4800 frames, the onset span is 2400 to 7200 and the
    // measured one runs from 7200 to the end. A settling of 0 leaves the onset span empty, and
    // every dropout from the stimulus on counts as measured.
    const UsedSpan used{rec.stimulus_start, rec.stimulus_start + settle, rec.stimulus_start + settle, rec.frames};
    // This has to come before the recording is written: it throws on a harmful dropout, and then
    // no file is left behind.
    judge_dropouts(rec, used);
    if (!o.record.empty()) {
        // The samples go to the temporary name that write_atomically supplies, while o.record is
        // passed along for the error messages only.
        write_atomically(o.record, [&](const std::string& temporary) {
            write_recording(temporary, o.record, rec, o.record_format);
        });
    }
    std::printf("\n");
    // What was printed so far is pushed out before the analysis, which can take a while or fail
    // with a message on standard error.
    std::fflush(stdout);

    PlayedAnalysis analysis;
    analysis.recording_name = o.record.empty() ? "the recording" : o.record;
    analysis.listing = o.listing;
    analysis.stimulus = o.stimulus;
    analysis.listings = o.listings;
    analysis.stimuli = o.stimuli;
    // Rate and settling are handed over only when given, so that the analysis can tell a choice
    // from a default, as the flags do here.
    if (o.rate_given) analysis.rate_hz = o.rate_hz;
    if (o.settle_given) analysis.settle_seconds = o.settle_seconds;
    analysis.order = o.order;
    analysis.products = o.products;
    analysis.latency_samples = o.latency_samples;
    analysis.normalize_at_hz = o.normalize_at_hz;
    analysis.force = o.force;
    analysis.output = o.output;
    analysis.plot = o.plot;
    analysis.spectrum = o.spectrum;
    analysis.wrapped_phase = o.wrapped_phase;
    analysis.device = device_text(rec);
    analysis.recorded = !o.record.empty();
    analysis.production = o.production;
    // The limits and the reference were read before the stream started and are passed on as read,
    // so the analysis judges by the contents that were accepted then.
    analyze_played_recording(analysis, rec, production);
}

}  // namespace

// The options keep references to the fields of the command, and parsing happens after this
// function has returned. The shared pointer captured by the callback keeps those fields alive
// until then.
void add_measure(CLI::App& app) {
    auto o = std::make_shared<MeasureCommand>();
    CLI::App* sub = app.add_subcommand(
        "measure", "Play the stimulus through an audio interface, record the device and analyse it as analyze does");
    sub->footer(
        "One full-duplex stream on one device (PortAudio; mtkit devices lists them): a short silence, then the\n"
        "stimulus's period looped seamlessly --periods times (or for --seconds, or the settling and 1 s more),\n"
        "then silence, all recorded with a tail for the device's latency. Input and output frames are counted\n"
        "by one clock, so the recording is analysed from the stimulus's first sample on and the latency is\n"
        "absolute (below one period). On JACK the client is named mtkit; --connect-output and --connect-input\n"
        "name the ports, else the device's ports are used (the physical ones for \"system\").\n"
        "Every input overflow and output underflow is listed with its frame; one in the periods measured (after\n"
        "settling, to the end of the recording) or in the settling (where the onset that fixes the latency's\n"
        "whole periods is found) refuses the measurement. --record writes the whole recording\n"
        "(a WAV file whose comment names the stimulus's first frame). Ctrl-C stops the stream and writes\n"
        "nothing. Then the analysis, its summary and its -o and --plot outputs are analyze's, and so is the\n"
        "production test (--limits, --junit, --reference, --report; status 3 when a check fails), whose files\n"
        "are read before anything plays.\n"
        "Status 1: a device, host API, rate, channel or port that does not exist or is refused, no server, a\n"
        "stream that does not start within 3 s or stops, PortAudio or a JACK server that does not answer for\n"
        "3 s, a dropout in the periods measured, an interruption, and every failure of analyze.");
    // Without extra arguments each --listing takes one value, so a list is built by repeating the
    // option and a following word is not taken as another file. The same holds for --stimulus.
    sub->add_option("--listing", o->listings,
                    "Component listing (.daf) of the stimulus; once per channel, in channel order, with a stimulus "
                    "per channel (crosstalk)")
        ->required()
        ->allow_extra_args(false)
        ->type_name("LIST");
    sub->add_option("--stimulus", o->stimuli,
                    "The stimulus to play: a waveform file multitone wrote, or its export; once, or once per channel "
                    "(output channel i plays stimulus i)")
        ->required()
        ->allow_extra_args(false)
        ->type_name("WAVEFILE");
    CLI::Option* rate =
        sub->add_option("--rate", o->rate_hz,
                        "The stimulus's rate in Hz (for a binary file, whose header holds a class only)")
            ->type_name("HZ")
            ->check(positive_real_to(max_rate_hz, "Hz"));
    sub->add_option("--host-api", o->host_api,
                    "Host API by name or a part of it (ALSA, JACK...); default the device's, or JACK with --connect-*")
        ->type_name("NAME");
    sub->add_option("--device", o->device, "Device by index or name (default: the host API's default output device)")
        ->type_name("NAME|INDEX");
    sub->add_option("--input-device", o->input_device, "Record on another device than --device (two clocks)")
        ->type_name("NAME|INDEX");
    sub->add_option("--output-channels", o->output_channels, "Channels that play the stimulus, from 1 (default 1)")
        ->delimiter(',')
        ->type_name("N[,N]")
        ->check(whole_from(1, 1024));
    sub->add_option("--input-channels", o->input_channels, "Channels recorded and measured, from 1 (default 1)")
        ->delimiter(',')
        ->type_name("N[,N]")
        ->check(whole_from(1, 1024));
    CLI::Option* periods = sub->add_option("--periods", o->periods, "Whole periods to play, settling included")
                               ->type_name("N")
                               ->check(whole_from(1, std::int64_t{1} << 30));
    CLI::Option* seconds = sub->add_option("--seconds", o->seconds, "Play for at least this long, in whole periods")
                               ->type_name("S")
                               ->check(positive_real_to(86400.0, "seconds"));
    // Both options set the number of periods, so giving the two together is a usage error; giving
    // neither selects the default length in run_measure.
    periods->excludes(seconds);
    CLI::Option* settle = sub->add_option("--settle", o->settle_seconds,
                                          "Seconds from the stimulus's start left out while the device settles "
                                          "(default: one period)")
                              ->type_name("SECONDS")
                              ->check(real_from(0.0, 86400.0, "seconds"));
    sub->add_option("--attenuate", o->attenuate_db, "Play the stimulus this many dB below its level (default 0)")
        ->type_name("DB")
        ->check(real_from(0.0, 200.0, "dB"));
    sub->add_option("--record", o->record, "Write the recording to REC.wav")->type_name("REC.wav");
    sub->add_option("--record-format", o->record_format, "float (default) or pcm24")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"float", "pcm24"}).description(""));
    sub->add_option("--connect-output", o->connect_output, "JACK ports that the output channels feed, one each")
        ->delimiter(',')
        ->type_name("PORT[,PORT]");
    sub->add_option("--connect-input", o->connect_input, "JACK ports that the input channels record, one each")
        ->delimiter(',')
        ->type_name("PORT[,PORT]");
    sub->add_option("--order", o->order, "Highest order of the products counted as distortion, 1 to 50 (default 5)")
        ->type_name("N")
        ->check(whole_from(1, 50));
    sub->add_flag("--products", o->products, "Also list every product bin (frequency, order, level)");
    sub->add_option("--latency", o->latency_samples,
                    "The device's latency in samples, by hand (default: measured): the phases are given re it")
        ->type_name("SAMPLES")
        ->check(real_from(-max_frames, max_frames, "samples"));
    sub->add_option("--normalize-at", o->normalize_at_hz, "Give the gains re the tone nearest HZ")
        ->type_name("HZ")
        ->check(positive_real_to(max_frequency_hz, "Hz"));
    sub->add_flag("--force", o->force,
                  "Play a stimulus waveform file the reader noted something about (damaged, or not as the "
                  "generator writes it)");
    sub->add_option("--spectrum", o->spectrum, "Write every bin of the average to FILE.csv, as analyze does")
        ->type_name("FILE")
        ->check(extension_check("the spectrum file", {".csv"}, ".csv"));
    sub->add_flag("--wrapped-phase", o->wrapped_phase, "Draw the phase wrapped into (-180, 180] degrees");
    sub->add_option("-o,--output", o->output, "Write the results to FILE.csv or FILE.json, as analyze does")
        ->type_name("FILE")
        ->check(extension_check("the results file", {".csv", ".json"}, ".csv or .json"));
    sub->add_option("--plot", o->plot, "Draw the results as analyze does: FILE.png or .svg")
        ->type_name("FILE")
        ->check(extension_check("the picture", {".png", ".svg"}, ".png or .svg"));
    add_production_options(*sub, o->production);
    // Runs during app.parse, once the options have been read, and only when this verb was chosen.
    // The flags are therefore set here, where count() tells whether an option appeared, before
    // run_measure reads them.
    sub->callback([o, rate, periods, seconds, settle]() {
        o->rate_given = rate->count() > 0;
        o->periods_given = periods->count() > 0;
        o->seconds_given = seconds->count() > 0;
        o->settle_given = settle->count() > 0;
        // Both lists have at least one entry, because the options are required, so front() is
        // valid.
        o->listing = o->listings.front();
        o->stimulus = o->stimuli.front();
        // A single file on either side is shared by all channels, so only two longer lists can
        // disagree: 2 listings with 3 stimuli are refused, 1 with 3 pass. The error is a CLI one,
        // which main reports with the usage status.
        if (o->listings.size() > 1 && o->stimuli.size() > 1 && o->listings.size() != o->stimuli.size()) {
            throw CLI::ValidationError("--listing", std::to_string(o->listings.size()) + " listings and " +
                                                        std::to_string(o->stimuli.size()) +
                                                        " stimuli: give each once, or once per channel");
        }
        run_measure(*o);
    });
}

}  // namespace multitone::mtkit
