// Sound through a real audio interface: the host APIs and devices that
// PortAudio sees, JACK's ports, and one stream that plays a period looped
// seamlessly while it records the device's inputs.
//
// Units: samples are float, full scale 1.0; positions are frames (one
// sample of every channel) counted from the first recorded frame; rates
// in Hz; latencies in seconds, as the host API reports them. Channels are
// numbered from 1, as on an interface's panel. Devices are PortAudio's
// indices (the same for the whole process) or names.
//
// Threads: every function here is called from one thread at a time and
// blocks until it is done. It makes its calls into PortAudio and libjack
// on a thread of its own while the calling thread waits (and runs the
// monitor's callbacks): libjack waits without a limit for a JACK server
// that runs but does not answer, so a call that shows no sign of life for
// the timeout is given up, and its thread and the library stay as they
// are until the process ends. Otherwise the library is initialised and
// terminated within each call, so no state outlives one. PortAudio's own
// thread runs the stream's callback, which only copies samples between
// buffers made beforehand and updates atomics (no allocation, no lock, no
// I/O).
//
// Errors: AudioError, whose code says what failed and whose message names
// it (the host API, the device, the rate, the port); std::bad_alloc.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/library_error.h"

namespace multitone {

enum class AudioErrorCode {
    no_host_api,     // no host API of that name, or the build has none
    no_device,       // no device of that name or index, or none that plays and records
    format_refused,  // a rate, a channel or a channel count that the device refuses
    no_server,       // JACK's host API asked for, and no JACK server running
    no_port,         // a JACK port to connect that does not exist or has the wrong direction
    stream_failed,   // the stream did not open, did not start in time, or stopped delivering audio
    interrupted,     // the caller asked to stop (Ctrl-C): the stream was stopped and closed
};

// no_host_api, no_device, format_refused and no_port are invalid_argument;
// the rest are system errors.
class AudioError : public Error {
public:
    AudioError(AudioErrorCode code, const std::string& message);
    AudioErrorCode code() const noexcept { return code_; }

private:
    AudioErrorCode code_;
};

struct HostApiInfo {
    int index = 0;
    std::string name;  // as PortAudio names it ("ALSA", "JACK Audio Connection Kit")
    bool is_jack = false;
    int default_input_device = -1;  // a device index, -1 for none
    int default_output_device = -1;
};

struct DeviceInfo {
    int index = 0;     // PortAudio's device index
    int host_api = 0;  // index into the host APIs
    std::string name;
    int max_input_channels = 0;
    int max_output_channels = 0;
    double default_rate_hz = 0.0;
    double default_input_latency_s = 0.0;  // PortAudio's low-latency defaults
    double default_output_latency_s = 0.0;
};

// A JACK port that a stream's ports can connect to.
struct JackPortInfo {
    std::string name;       // "client:port"
    bool is_input = false;  // it takes a signal (a destination for --connect-output)
    bool is_physical = false;
    std::int64_t latency_frames = 0;  // the port's own latency, the larger bound, in frames
};

struct JackServerInfo {
    bool running = false;
    std::string server_name;  // JACK_DEFAULT_SERVER, or "default"
    double rate_hz = 0.0;
    std::int64_t period_frames = 0;
    std::vector<JackPortInfo> ports;  // every audio port, in the server's order
};

struct AudioSystem {
    std::vector<HostApiInfo> host_apis;
    std::vector<DeviceInfo> devices;
    JackServerInfo jack;  // running false when no server answers (the listing is still made)
};

// Everything PortAudio and the JACK server (if one runs) offer.
// AudioError stream_failed when either does not answer within 3 s.
AudioSystem list_audio_system();

struct LoopRequest {
    // A host API's name, whole or a part that names one alone, in any case
    // ("jack", "ALSA"); empty for the device's, else PortAudio's default.
    std::string host_api;
    // A device's index or name (whole or a part that names one alone);
    // empty for the host API's default output device.
    std::string output_device;
    // The capture device, the same way; empty for the output device.
    // Another device than the output device is allowed where the host API
    // opens one stream on both (JACK does); then the clocks may differ.
    std::string input_device;
    std::vector<int> output_channels{1};  // device channels that play the stimulus
    std::vector<int> input_channels{1};   // device channels recorded, in this order
    double rate_hz = 0.0;
    // One period of the stimulus, full scale 1.0: read, never kept.
    std::span<const float> period;
    // A stimulus per output channel: empty, every output channel plays
    // `period`; else one period for each of output_channels, in their
    // order, each as long as `period` (which is ignored but for its
    // length). Read, never kept.
    std::vector<std::span<const float>> channel_periods;
    std::int64_t periods = 1;         // whole periods played, each right after the last
    std::int64_t lead_in_frames = 0;  // silence played and recorded before the first period
    // Recorded after the last period beyond the stream's own round trip
    // (the latencies the host API reports, always added): the device's.
    std::int64_t tail_frames = 0;
    // JACK only: the port that output (input) channel i is connected to, and
    // to nothing else; empty for the device's ports as the host API connects
    // them (the physical ports, for JACK's "system" device).
    std::vector<std::string> connect_output;
    std::vector<std::string> connect_input;
    std::string client_name = "mtkit";  // JACK's client name (JACK may add a number to it)
    // A stream that delivers no audio, or a call into the libraries that
    // does not return, for this long is an error.
    double start_timeout_s = 3.0;
};

// Called on the calling thread about every 10 ms while the stream runs.
struct LoopMonitor {
    std::function<void(std::int64_t frames_recorded, std::int64_t frames_total)> progress;
    std::function<bool()> stop_requested;  // true: stop at once (interrupted)
};

struct Dropout {
    enum class Kind { input_overflow, output_underflow, input_underflow, output_overflow };
    Kind kind = Kind::input_overflow;
    // The first frame of the host's buffer that reported it: the dropout
    // happened before it, within one buffer.
    std::int64_t frame = 0;
};

struct LoopRecording {
    double rate_hz = 0.0;
    std::int64_t frames = 0;
    std::vector<std::vector<float>> channels;  // one per input channel asked, `frames` each
    // Frame of the recording at which the first stimulus sample was played:
    // with one stream, input and output frames are counted by one clock in
    // the same buffers, so this is exact (the lead-in).
    std::int64_t stimulus_start = 0;
    std::int64_t period_frames = 0;
    std::int64_t periods = 0;
    // Every dropout from the first recorded frame on, in order; at most
    // dropout_capacity are located, the rest only counted.
    std::vector<Dropout> dropouts;
    std::int64_t dropouts_not_located = 0;
    // What the host API reports as the stream's own latencies; NaN for a
    // value that cannot be one (JACK reports 2^32 frames for the ports of
    // a client that sets none), which then adds nothing to the recording.
    double input_latency_s = 0.0;
    double output_latency_s = 0.0;
    std::string host_api;
    std::string output_device;
    std::string input_device;
    bool one_device = true;  // output and input on one device (one clock)
    // JACK: the client's name as the server gave it, and the ports
    // connected to each output and input channel.
    std::string client_name;
    std::vector<std::vector<std::string>> output_connections;
    std::vector<std::vector<std::string>> input_connections;
};

inline constexpr std::size_t dropout_capacity = 1024;

// Opens one full-duplex stream, float samples, with the host's own buffer
// size; plays silence until the ports are connected, then records
// lead_in_frames + periods * period.size() + the round trip + tail_frames
// frames while it plays the lead-in's silence, the periods and silence
// again. Stops and
// closes the stream before it returns or throws, also when interrupted,
// unless the libraries stopped answering (see Threads).
LoopRecording play_and_record(const LoopRequest& request, const LoopMonitor& monitor);

}  // namespace multitone
