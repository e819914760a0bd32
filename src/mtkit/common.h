// What every mtkit verb shares: the way a run fails, reading its inputs,
// and writing its outputs so that they appear complete or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/listing_check.h"
#include "base/full_scale.h"
#include "base/library_error.h"
#include "input/listing_reader.h"
#include "wavefile/audio_file.h"
#include "wavefile/waveform_reader.h"

namespace CLI {
class App;
}

namespace multitone::mtkit {

// The exit statuses: the work failed (a damaged file, a write failure), the
// command line was not understood, or a unit was measured and fails its
// limits.
inline constexpr int status_failed = 1;
inline constexpr int status_usage = 2;
inline constexpr int status_limits_failed = 3;

// A failure of the work: printed as "mtkit: FILE: what is wrong", status 1.
// The library's errors become one where the verb knows which file they
// concern (blaming); main reports both the same way.
class Failure : public Error {
public:
    Failure(std::string file, const std::string& what, ErrorKind kind = ErrorKind::invalid_data)
        : Error(kind, what), file_(std::move(file)) {}
    // A library error, with its kind, location and message, blamed on `file`.
    Failure(std::string file, const Error& error) : Error(error), file_(std::move(file)) {}
    const std::string& file() const { return file_; }

private:
    std::string file_;
};

// Runs `work` and returns what it returns; a library error it throws is
// rethrown as a Failure naming `file` (a Failure passes as it is).
template <class Work>
decltype(auto) blaming(const std::string& file, Work&& work) {
    try {
        return work();
    } catch (const Failure&) {
        throw;
    } catch (const Error& e) {
        throw Failure(file, e);
    }
}

// What a verb takes as an input, for the check of the file's kind.
enum class InputRole {
    component_list,  // a component list (a listing reads as one too)
    listing,         // the generator's listing (.daf)
    waveform,        // the generator's binary or text waveform file
    signal,          // a waveform file or an audio file (an export, a recording)
    recording,       // an audio file
};

// Refuses a file whose content (its first bytes, `beginning`) shows a kind
// that `role` does not take, before any reader reports the symptoms of the
// wrong kind as damage: a Failure naming it, "is a component list, not a
// listing (.daf): run multitone on it first". A file of the kind expected,
// or of no kind mtkit knows, passes, so that its reader names its damage.
void check_kind(const std::string& path, std::string_view beginning, InputRole role);

// The whole of a text file (a component list or a listing); Failure
// naming it when it cannot be read, or when it holds more than a list of
// 2^20 lines of the longest the generator reads.
std::string read_whole_file(const std::string& path);

// A waveform file of either format, read no further than its header says
// it can hold (waveform_size_limit), its kind checked for `role`, and
// parsed; WaveformFileError when it is damaged, Failure naming it when it
// cannot be read or is of another kind.
WaveformData parse_waveform_path(const std::string& path, InputRole role = InputRole::waveform);

// A waveform file of either format, a listing, or a component list's
// text, read and checked (its kind first); Failure naming the file and
// where it is damaged.
WaveformData read_waveform(const std::string& path);
Listing read_listing(const std::string& path);
std::string read_component_list(const std::string& path);

// An audio file (a recording), its kind checked first; Failure naming it.
AudioFile read_recording(const std::string& path);

// A file that holds a signal: the generator's waveform file or an audio
// file, told apart by content. Exactly one of the two is set.
struct InputSignal {
    std::optional<WaveformData> waveform;
    std::optional<AudioFile> audio;
};
InputSignal read_signal(const std::string& path);

// One channel of a signal in 24-bit counts (0 dBFS being 8388608), as info
// and plot analyse it: an audio file's samples scaled from full scale 1.
struct ChannelSamples {
    int channels = 1;            // the file's
    std::vector<double> counts;  // the channel's samples
    // The same rounded to whole counts (within 32 bits), for the period's
    // search and the check against a listing.
    std::vector<std::int32_t> rounded;
    bool whole_counts = true;  // every sample is a whole count: rounded == counts
};

// Channel `channel` (1-based) of the signal; Failure naming `file` when it
// has no such channel or a sample that is not a finite number.
ChannelSamples channel_samples(const InputSignal& signal, int channel, const std::string& file);

// The rate of a signal: an audio file's as it states it (--rate must then
// agree), a waveform file's as rate_of settles it.
std::optional<std::int32_t> signal_rate(const InputSignal& signal, std::optional<double> given, bool required,
                                        const std::string& file, std::string* chosen_note);

// What the reader noted of a waveform file (a sample outside 24 bits, a
// rate beyond 32 bits, a token split, tokens behind the samples, a trigger
// off the samples, a fill that is not zero) means it is damaged or not as
// the generator writes it: each note is printed on standard error, and
// the file is refused (a Failure naming it) unless `force`, with which
// they are warnings.
void check_reader_notes(const WaveformData& waveform, const std::string& file, bool force);

// The listing's components as linear tones (a list in dB converted:
// 10^(dB / 20)), for the check of a waveform against its listing. A value
// that is no number a double holds (an amplitude of 1e4000, which the
// listing's 80 bits can state, or 1e4000 dB) is refused, a Failure naming
// `file` and the line: it can be no level of a waveform.
std::vector<ListedTone> listed_tones_of(const Listing& listing, const std::string& file);

// Refuses, before anything is written, an output that is the same file as
// one of the inputs: the same device and inode, or the same resolved path
// (every link followed) when the output does not exist yet.
void refuse_output_on_inputs(const std::string& output, const std::vector<std::string>& inputs);

// Writes an output through a temporary file in its own folder and renames
// it into place only when `write` has finished with it, so that a failure
// never leaves a half-written file and never replaces a good one. `write`
// gets the temporary file's path; whatever it throws removes that file and
// goes on. A failure to create or rename is a Failure naming the output.
// An output that exists and is a device or a FIFO is written directly (it
// cannot be replaced); a folder is refused. The new file keeps the
// permissions of the file it replaces (a new one gets what the umask
// leaves of 0666). The temporary file's name is the output's with
// ".tmp-XXXXXX", the name cut so that the whole stays within the folder's
// NAME_MAX. SIGINT, SIGTERM and SIGHUP while it exists remove it, then end
// the process by the signal as they would have; a signal ignored when the
// write began stays ignored.
void write_atomically(const std::string& output, const std::function<void(const std::string& temporary)>& write);

// The most outputs write_all_atomically writes at once.
inline constexpr std::size_t max_outputs_at_once = 64;

// Writes several outputs as write_atomically writes one, so that they
// appear all or none: `write` gets each output's index and its temporary
// file, every one is written before any is renamed into place, and
// whatever fails (a write, a temporary file that cannot be made) removes
// every temporary file and leaves every output as it was. Only a rename
// that fails after others succeeded (which a folder that lets the files be
// created hardly allows) leaves the outputs before it replaced. Outputs
// that are devices or FIFOs are written directly, after the others are
// complete; two outputs that are one file are refused.
void write_all_atomically(const std::vector<std::string>& outputs,
                          const std::function<void(std::size_t index, const std::string& temporary)>& write);

// Writes texts[i] as the whole of outputs[i], all or none, through
// write_all_atomically; a failure names its output.
void write_texts_atomically(const std::vector<std::string>& outputs, const std::vector<std::string>& texts,
                            const std::string& what);

// Writes `text` as the whole of `output`, through write_atomically; a
// failure is a Failure naming `output`: "cannot write <what>: reason".
void write_text_atomically(const std::string& output, const std::string& text, const std::string& what);

// The rate a listing settles for a binary waveform file of rate code
// `code` whose period (in counts) is `period`: of the rates the class holds
// at which every listed frequency lies on a bin (rates_placing_frequencies),
// the one, or else the one at which every listed tone's bin stands above
// the floor of the period's spectrum. Nothing when none fits, or several.
// A listed value no double holds is a Failure naming `listing_file`.
std::optional<std::int32_t> rate_from_listing(const Listing& listing, std::span<const double> period, std::int16_t code,
                                              const std::string& listing_file);

// The one standard rate the class of `code` holds, if it holds one.
std::optional<std::int32_t> standard_rate_of(std::int16_t code);

// A note about a file's rate ("taking the standard rate 48000 Hz") on
// standard error, once per run: the same note from several readers is
// said once.
void say_rate_note(const std::string& file, const std::string& note);

// The sample rate of a waveform file in whole Hz, settled as
// settle_waveform_rate settles it (wavefile/rate_class.h), with
// `*chosen_note` saying when a class's standard rate was taken. Nothing
// when it cannot be settled, or, when `required`, a Failure that says why
// and asks for --rate.
std::optional<std::int32_t> rate_of(const WaveformData& waveform, std::optional<double> given, bool required,
                                    const std::string& file, std::string* chosen_note);

// The longest period info and plot analyse: its exact true peak costs
// about 16 transforms of the period (1.8 s at this length), its spectrum
// and tones a sort of its bins. It is 128 times the generator's longest
// period; a longer one is a file that does not repeat, which holds no
// multitone period to analyse.
inline constexpr std::size_t longest_analysed_period = std::size_t{1} << 20;

// Why a period beyond that is not analysed: "the period of N samples is
// longer than ...".
std::string long_period_text(std::size_t period_samples);

// Runs `work`; memory running out in it is a Failure naming `file` ("not
// enough memory for ..." and `what`), not a message that names nothing.
template <class Work>
decltype(auto) within_memory(const std::string& file, const std::string& what, Work&& work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        throw Failure(file, "not enough memory for " + what, ErrorKind::system);
    }
}

// Progress of a long write on a terminal: "VERB: N% of M frames written",
// one line rewritten in place at most once per percent, and wiped at the
// end. Nothing at all when not `shown`.
class FramesProgress {
public:
    FramesProgress(std::string verb, bool shown) : verb_(std::move(verb)), shown_(shown) {}
    void show(std::int64_t done, std::int64_t total);
    ~FramesProgress();
    FramesProgress(const FramesProgress&) = delete;
    FramesProgress& operator=(const FramesProgress&) = delete;

private:
    std::string verb_;
    bool shown_;
    int last_percent_ = -1;
};

// Writes of this many frames and more show their progress on a terminal.
inline constexpr std::int64_t progress_frames = std::int64_t{1} << 23;

// The verbs, each in a file of its own (export.cpp, info.cpp, ...), add
// themselves to the program; main.cpp calls each once.
// One declaration per verb.
void add_export(CLI::App& app);
void add_info(CLI::App& app);
void add_tones(CLI::App& app);
void add_phases(CLI::App& app);
void add_plot(CLI::App& app);
void add_analyze(CLI::App& app);
void add_render(CLI::App& app);
void add_report(CLI::App& app);
void add_devices(CLI::App& app);
void add_measure(CLI::App& app);

}  // namespace multitone::mtkit
