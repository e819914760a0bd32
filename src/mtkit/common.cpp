#include "mtkit/common.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "analysis/listed_bin.h"
#include "analysis/periodic.h"
#include "base/number_text.h"
#include "platform/paths.h"
#include "wavefile/file_kind.h"

namespace multitone::mtkit {

namespace {

// Reads `path` whole, a block at a time, memory running out being a
// bad_alloc and never a file read short. After each block `limit` is asked
// what the file may hold, given what was read so far (nothing while it
// cannot tell); a file that holds more is stopped there, and
// `too_large(read so far, size, at_least)` throws: with the size of a
// regular file as fstat gives it before any more is read, or with what was
// read (at least) from a pipe.
template <class Limit, class TooLarge>
std::string read_bounded(const std::string& path, Limit&& limit, TooLarge&& too_large) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure(path, std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (fstat(fd, &info) != 0) throw Failure(path, std::strerror(errno));
    if (S_ISDIR(info.st_mode)) throw Failure(path, std::strerror(EISDIR));
    const bool regular = S_ISREG(info.st_mode);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    std::string bytes;
    std::optional<std::uint64_t> allowed;
    std::vector<char> chunk(std::size_t{1} << 16);
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Failure(path, std::strerror(errno), ErrorKind::system);
        if (got == 0) return bytes;
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
        if (!allowed) {
            allowed = limit(std::string_view(bytes));
            if (allowed && regular && size > *allowed) too_large(bytes, size, false);
            if (allowed && regular && size > bytes.size()) bytes.reserve(static_cast<std::size_t>(size));
        }
        if (allowed && bytes.size() > *allowed) too_large(bytes, bytes.size(), true);
    }
}

// The most a component list or listing may hold: 2^20 lines of the
// longest the generator reads (510 characters and the line end; a listing
// line is 63 bytes).
constexpr std::uint64_t longest_list_lines = std::uint64_t{1} << 20;
constexpr std::uint64_t longest_list_bytes = 512 * (longest_list_lines + 1);

}  // namespace

namespace {

std::string role_name(InputRole role) {
    switch (role) {
        case InputRole::component_list:
            return "a component list (.dat)";
        case InputRole::listing:
            return "a listing (.daf)";
        case InputRole::waveform:
            return "a waveform file multitone writes (binary or text)";
        case InputRole::signal:
            return "a waveform file or an audio file";
        case InputRole::recording:
            return "an audio file (a recording)";
    }
    return "";
}

bool role_takes(InputRole role, FileKind kind) {
    if (kind == FileKind::unknown) return true;
    const bool waveform = kind == FileKind::binary_waveform || kind == FileKind::text_waveform;
    switch (role) {
        case InputRole::component_list:
            // An empty list is the reader's to name: it holds no components.
            return kind == FileKind::component_list || kind == FileKind::listing || kind == FileKind::empty;
        case InputRole::listing:
            return kind == FileKind::listing;
        case InputRole::waveform:
            return waveform;
        case InputRole::signal:
            return waveform || kind == FileKind::audio;
        case InputRole::recording:
            return kind == FileKind::audio;
    }
    return true;
}

// What to give instead, or how to make it.
std::string hint_for(FileKind kind, InputRole role) {
    switch (kind) {
        case FileKind::component_list:
            return "run multitone on it first";
        case FileKind::listing:
            return role == InputRole::recording ? "give the recording, an audio file"
                                                : "give the waveform file multitone wrote with it";
        case FileKind::binary_waveform:
        case FileKind::text_waveform:
            if (role == InputRole::listing) return "give the listing (.daf) multitone wrote with it";
            if (role == InputRole::component_list) return "give the component list (.dat) it was made from";
            return "a recording is an audio file (mtkit export writes one of a waveform file)";
        case FileKind::audio:
            if (role == InputRole::listing) return "give the listing (.daf) of the waveform it holds";
            if (role == InputRole::component_list) return "give the component list (.dat) of its tones";
            return "give the waveform file multitone wrote";
        default:
            return "";
    }
}

}  // namespace

void check_kind(const std::string& path, std::string_view beginning, InputRole role) {
    const FileKind kind = file_kind_of(beginning);
    if (role_takes(role, kind)) return;
    const std::string hint = hint_for(kind, role);
    throw Failure(path, "is " + file_kind_name(kind) + ", not " + role_name(role) + (hint.empty() ? "" : ": " + hint));
}

std::string read_whole_file(const std::string& path) {
    return read_bounded(
        path, [](std::string_view) { return std::optional<std::uint64_t>(longest_list_bytes); },
        [&](const std::string&, std::uint64_t size, bool at_least) {
            throw Failure(path, "holds " + std::string(at_least ? "more than " : "") + std::to_string(size) +
                                    " bytes, more than a list of " + std::to_string(longest_list_lines) +
                                    " lines can (" + std::to_string(longest_list_bytes) + " bytes)");
        });
}

WaveformData parse_waveform_path(const std::string& path, InputRole role) {
    bool checked = false;
    const std::string bytes = read_bounded(
        path,
        [&](std::string_view beginning) {
            // The kind before the header's limit, which would report the
            // header of another kind of file as damaged.
            if (!checked) check_kind(path, beginning, role);
            checked = true;
            return waveform_size_limit(beginning);
        },
        [](const std::string& beginning, std::uint64_t size, bool at_least) {
            throw oversized_waveform_error(beginning, size, at_least);
        });
    if (!checked) check_kind(path, bytes, role);
    return parse_waveform_file(bytes);
}

WaveformData read_waveform(const std::string& path) {
    return within_memory(path, "its samples", [&] { return blaming(path, [&] { return parse_waveform_path(path); }); });
}

namespace {

std::string read_text_of_kind(const std::string& path, InputRole role) {
    std::string text = read_whole_file(path);
    check_kind(path, text, role);
    return text;
}

// The first bytes of a regular file, enough to tell its kind; nothing for
// a pipe or a device, whose bytes a look ahead would take away.
std::optional<std::string> beginning_of_regular_file(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string head(std::size_t{1} << 14, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

// The whole of a file of any kind, no further than a waveform file's
// header allows unless it is an audio file, which is read whole.
std::string read_any_bytes(const std::string& path, InputRole role) {
    bool checked = false;
    bool waveform = false;
    std::string bytes = read_bounded(
        path,
        [&](std::string_view beginning) -> std::optional<std::uint64_t> {
            if (!checked) {
                check_kind(path, beginning, role);
                // Anything but an audio file is bounded as a waveform file
                // is, so that a device that never ends (/dev/zero) is not
                // read until memory runs out.
                waveform = file_kind_of(beginning) != FileKind::audio;
            }
            checked = true;
            if (!waveform) return std::nullopt;
            return waveform_size_limit(beginning);
        },
        [](const std::string& beginning, std::uint64_t size, bool at_least) {
            throw oversized_waveform_error(beginning, size, at_least);
        });
    if (!checked) check_kind(path, bytes, role);
    return bytes;
}

}  // namespace

Listing read_listing(const std::string& path) {
    return within_memory(path, "its lines", [&] {
        return blaming(path, [&] { return parse_listing(read_text_of_kind(path, InputRole::listing)); });
    });
}

std::string read_component_list(const std::string& path) {
    return within_memory(path, "its lines", [&] { return read_text_of_kind(path, InputRole::component_list); });
}

AudioFile read_recording(const std::string& path) {
    return within_memory(path, "the recording", [&] {
        return blaming(path, [&] {
            if (const std::optional<std::string> head = beginning_of_regular_file(path)) {
                check_kind(path, *head, InputRole::recording);
                return read_audio_file(path);
            }
            return read_audio_bytes(read_any_bytes(path, InputRole::recording));
        });
    });
}

InputSignal read_signal(const std::string& path) {
    return within_memory(path, "its samples", [&] {
        return blaming(path, [&] {
            InputSignal s;
            const std::optional<std::string> head = beginning_of_regular_file(path);
            std::string bytes;
            if (head) {
                check_kind(path, *head, InputRole::signal);
            } else {
                bytes = read_any_bytes(path, InputRole::signal);
            }
            const FileKind kind = file_kind_of(head ? *head : bytes);
            const auto audio = [&] { return head ? read_audio_file(path) : read_audio_bytes(bytes); };
            const auto waveform = [&] {
                return head ? parse_waveform_path(path, InputRole::signal) : parse_waveform_file(bytes);
            };
            if (kind == FileKind::audio) {
                s.audio = audio();
            } else if (kind != FileKind::unknown) {
                s.waveform = waveform();
            } else {
                // Of no kind known by its first bytes: libsndfile reads
                // more containers than the kinds name; else the waveform
                // reader says what is wrong, beside libsndfile's reason.
                try {
                    s.audio = audio();
                } catch (const AudioFileError& a) {
                    try {
                        s.waveform = waveform();
                    } catch (const WaveformFileError& w) {
                        throw Failure(path, std::string("is neither an audio file (") + a.what() +
                                                ") nor a waveform file (" + w.what() + ")");
                    }
                }
            }
            return s;
        });
    });
}

void write_text_atomically(const std::string& output, const std::string& text, const std::string& what) {
    write_atomically(output, [&](const std::string& temporary) {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) throw Failure(output, "cannot write " + what + ": " + std::strerror(errno));
    });
}

void check_reader_notes(const WaveformData& waveform, const std::string& file, bool force) {
    if (waveform.notes.empty()) return;
    for (const std::string& note : waveform.notes) {
        std::fprintf(stderr, "mtkit: %s: %s%s\n", file.c_str(), force ? "warning: " : "", note.c_str());
    }
    if (!force) {
        throw Failure(file, "is damaged or not as the generator writes it (the note" +
                                std::string(waveform.notes.size() > 1 ? "s" : "") + " above); --force uses it anyway");
    }
}

std::optional<std::int32_t> rate_of(const WaveformData& waveform, std::optional<double> given, bool required,
                                    const std::string& file, std::string* chosen_note) {
    const WaveformRate r =
        blaming(file, [&] { return settle_waveform_rate(waveform.rate_hz, waveform.rate_code, given); });
    if (!r.rate_hz && required) throw Failure(file, r.unsettled);
    if (chosen_note != nullptr) *chosen_note = r.note;
    return r.rate_hz;
}

ChannelSamples channel_samples(const InputSignal& signal, int channel, const std::string& file) {
    ChannelSamples c;
    c.channels = signal.audio ? signal.audio->channels : 1;
    if (channel < 1 || channel > c.channels) {
        throw Failure(file, "has " + std::to_string(c.channels) + " channel" + (c.channels == 1 ? "" : "s") +
                                ": there is no channel " + std::to_string(channel));
    }
    if (signal.waveform) {
        c.rounded = signal.waveform->samples;
        c.counts.assign(c.rounded.begin(), c.rounded.end());
        return c;
    }
    const AudioFile& a = *signal.audio;
    const auto frames = static_cast<std::size_t>(a.frames);
    c.counts.resize(frames);
    c.rounded.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = a.samples[i * static_cast<std::size_t>(a.channels) + static_cast<std::size_t>(channel - 1)];
        if (!std::isfinite(v)) {
            throw Failure(file, "sample " + std::to_string(i) + " of channel " + std::to_string(channel) + " is " +
                                    shortest_text(v) + ", not a number a signal can hold");
        }
        const double counts = v * dbfs_reference_counts;
        const double whole = std::clamp(std::nearbyint(counts), -2147483647.0, 2147483647.0);
        c.whole_counts = c.whole_counts && whole == counts;
        c.counts[i] = counts;
        c.rounded[i] = static_cast<std::int32_t>(whole);
    }
    return c;
}

std::optional<std::int32_t> signal_rate(const InputSignal& signal, std::optional<double> given, bool required,
                                        const std::string& file, std::string* chosen_note) {
    if (signal.waveform) return rate_of(*signal.waveform, given, required, file, chosen_note);
    if (chosen_note != nullptr) chosen_note->clear();
    const double stated = signal.audio->rate_hz;
    if (given && *given != stated) {
        throw Failure(file, "--rate " + shortest_text(*given) + " Hz contradicts the file's rate, " +
                                shortest_text(stated) + " Hz");
    }
    return static_cast<std::int32_t>(stated);
}

std::optional<std::int32_t> rate_from_listing(const Listing& listing, std::span<const double> period, std::int16_t code,
                                              const std::string& listing_file) {
    std::vector<double> frequencies;
    for (const ListedTone& t : listed_tones_of(listing, listing_file)) frequencies.push_back(t.frequency_hz);
    const auto P = static_cast<std::int64_t>(period.size());
    const std::vector<std::int32_t> rates = rates_placing_frequencies(frequencies, P, code);
    if (rates.size() <= 1) return rates.empty() ? std::nullopt : std::optional<std::int32_t>(rates.front());
    const PeriodSpectrum spectrum = spectrum_of_period(period);
    const ToneAnalysis found = find_tones(spectrum, default_tone_threshold_db, rounding_floor_counts(P));
    std::vector<bool> is_tone(static_cast<std::size_t>(P / 2 + 1), false);
    for (const Tone& t : found.tones) is_tone[static_cast<std::size_t>(t.bin)] = true;
    std::optional<std::int32_t> chosen;
    for (std::int32_t rate : rates) {
        bool every = true;
        for (double f : frequencies) every = every && is_tone[static_cast<std::size_t>(*listed_bin(f, P, rate))];
        if (!every) continue;
        if (chosen) return std::nullopt;  // two rates fit the spectrum as well: the listing settles nothing
        chosen = rate;
    }
    return chosen;
}

std::optional<std::int32_t> standard_rate_of(std::int16_t code) {
    const std::optional<RateClass> c = rate_class_of(code);
    if (!c || c->standard_rates_hz.size() != 1) return std::nullopt;
    return c->standard_rates_hz.front();
}

void say_rate_note(const std::string& file, const std::string& note) {
    static std::vector<std::string> said;
    if (note.empty() || std::find(said.begin(), said.end(), note) != said.end()) return;
    said.push_back(note);
    std::fprintf(stderr, "mtkit: %s: %s\n", file.c_str(), note.c_str());
}

std::vector<ListedTone> listed_tones_of(const Listing& listing, const std::string& file) {
    std::vector<ListedTone> listed;
    for (const ListedComponent& c : listing.components) {
        const double a = listing.amplitude_in_db ? std::pow(10.0, static_cast<double>(c.amplitude) / 20.0)
                                                 : static_cast<double>(c.amplitude);
        const ListedTone t{static_cast<double>(c.frequency_hz), a, static_cast<double>(c.phase_deg)};
        const char* bad = !std::isfinite(t.frequency_hz) ? "frequency"
                          : !std::isfinite(t.amplitude)  ? "amplitude"
                          : !std::isfinite(t.phase_deg)  ? "phase"
                                                         : nullptr;
        if (bad != nullptr) {
            const std::string what = bad;
            const long double value = what == "frequency"   ? c.frequency_hz
                                      : what == "amplitude" ? c.amplitude
                                                            : c.phase_deg;
            char shown[general_format_room];
            format_general(shown, value, 0, 9);
            const bool in_db = what == "amplitude" && listing.amplitude_in_db;
            throw Failure(file, "line " + std::to_string(c.line) + ": the " + what + " " + shown +
                                    (in_db ? " dB" : "") + " is beyond any a waveform can hold (" +
                                    (in_db ? "as a linear amplitude it" : "it") + " overflows a double)");
        }
        listed.push_back(t);
    }
    return listed;
}

std::string long_period_text(std::size_t period_samples) {
    return "the period of " + std::to_string(period_samples) + " samples is longer than the " +
           std::to_string(longest_analysed_period) +
           " whose exact true peak and tones mtkit works out (a file that does not repeat holds no multitone period)";
}

void FramesProgress::show(std::int64_t done, std::int64_t total) {
    if (!shown_) return;
    const int percent = static_cast<int>(100 * done / total);
    if (percent == last_percent_) return;
    last_percent_ = percent;
    std::fprintf(stderr, "\r%s: %d%% of %s frames written\033[K", verb_.c_str(), percent,
                 std::to_string(total).c_str());
    std::fflush(stderr);
}

FramesProgress::~FramesProgress() {
    if (last_percent_ >= 0) std::fputs("\r\033[K", stderr);
}

void refuse_output_on_inputs(const std::string& output, const std::vector<std::string>& inputs) {
    for (const std::string& input : inputs) {
        if (same_target(output, input)) throw Failure(output, "is the same file as the input \"" + input + "\"");
    }
}

namespace {

// What the handler of SIGINT, SIGTERM and SIGHUP needs, and all it may
// touch: the names of the temporary files being written, in storage of
// their own, and whether each is there. write_atomically and
// write_all_atomically never nest, so one table is enough; a slot's flag
// is set after its name is written and cleared before it changes, and is
// lock-free, so the handler, on whichever thread it runs, never reads a
// name half written.
constexpr std::size_t max_pending = max_outputs_at_once;
char pending_temporary[max_pending][PATH_MAX];
std::atomic<bool> pending_set[max_pending];
static_assert(std::atomic<bool>::is_always_lock_free);

// Removes the temporary file, then dies by the signal as the process would
// have without a handler: the default action restored and the signal
// raised again (it is delivered when the handler returns).
extern "C" void remove_temporary_and_die(int signal_number) {
    for (std::size_t i = 0; i < max_pending; ++i) {
        if (pending_set[i].load()) ::unlink(pending_temporary[i]);
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// While it lives, the three signals remove the temporary files it created
// before they end the process; a signal that was ignored when it began stays ignored.
// SIGXFSZ (a write past the file size limit) is ignored meanwhile, so that
// the write fails with EFBIG and is reported, the temporary file removed,
// instead of killing the process and leaving it.
class TemporaryOnSignals {
public:
    TemporaryOnSignals() {
        struct sigaction action {};
        action.sa_handler = remove_temporary_and_die;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(signals_); ++i) {
            struct sigaction previous {};
            installed_[i] = sigaction(signals_[i], nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN &&
                            sigaction(signals_[i], &action, &previous_[i]) == 0;
        }
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        size_limit_ignored_ = sigaction(SIGXFSZ, &ignore, &previous_size_limit_) == 0;
    }
    ~TemporaryOnSignals() {
        for (std::atomic<bool>& set : pending_set) set.store(false);
        if (size_limit_ignored_) sigaction(SIGXFSZ, &previous_size_limit_, nullptr);
        for (std::size_t i = 0; i < std::size(signals_); ++i) {
            if (installed_[i]) sigaction(signals_[i], &previous_[i], nullptr);
        }
    }
    TemporaryOnSignals(const TemporaryOnSignals&) = delete;
    TemporaryOnSignals& operator=(const TemporaryOnSignals&) = delete;

    // Creates the temporary file from `pattern` (mkstemp's) with the three
    // signals held back until its name is known to the handler, so that no
    // signal finds the file without its name; the name, or empty with errno
    // set when it cannot be created.
    std::string create(std::string pattern) {
        sigset_t held, previous;
        sigemptyset(&held);
        for (int s : signals_) sigaddset(&held, s);
        if (used_ == max_pending) {
            errno = EMFILE;
            return {};
        }
        pthread_sigmask(SIG_BLOCK, &held, &previous);
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        const int error = errno;
        std::string created;
        if (fd >= 0) {
            ::close(fd);
            created = name.data();
            char* slot = pending_temporary[used_];
            const std::size_t n = std::min(created.size(), std::size_t{PATH_MAX} - 1);
            std::memcpy(slot, created.data(), n);
            slot[n] = '\0';
            pending_set[used_].store(n == created.size());
            ++used_;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        errno = error;
        return created;
    }

private:
    static constexpr int signals_[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous_[3]{};
    bool installed_[3] = {false, false, false};
    struct sigaction previous_size_limit_ {};
    bool size_limit_ignored_ = false;
    std::size_t used_ = 0;
};

// The temporary file's name beside `target`: its name with ".tmp-XXXXXX",
// the name cut (at a character's start) so that the whole stays within
// what the folder allows (NAME_MAX, 255 bytes on most file systems).
std::string temporary_pattern(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, std::max<std::size_t>(slash, 1));
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    const long allowed = pathconf(folder.c_str(), _PC_NAME_MAX);
    const std::string suffix = ".tmp-XXXXXX";
    const std::size_t longest = (allowed > 0 ? static_cast<std::size_t>(allowed) : std::size_t{255}) - suffix.size();
    if (name.size() > longest) {
        std::size_t cut = longest;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return target.substr(0, slash == std::string::npos ? 0 : slash + 1) + name + suffix;
}

}  // namespace

void write_atomically(const std::string& output, const std::function<void(const std::string& temporary)>& write) {
    write_all_atomically({output}, [&](std::size_t, const std::string& temporary) { write(temporary); });
}

void write_all_atomically(const std::vector<std::string>& outputs,
                          const std::function<void(std::size_t index, const std::string& temporary)>& write) {
    if (outputs.size() > max_outputs_at_once) {
        throw Failure(outputs.front(), "more than " + std::to_string(max_outputs_at_once) + " outputs at once");
    }
    // Each temporary file lies beside its output, so that the rename stays
    // on one file system and is atomic; it is named after the output.
    struct Slot {
        std::string target;
        mode_t mode = 0;
        bool device = false;
        std::string temporary;
    };
    std::vector<Slot> slots(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        Slot& s = slots[i];
        s.target = resolved_path(outputs[i]);
        for (std::size_t j = 0; j < i; ++j) {
            if (same_target(outputs[i], outputs[j])) {
                throw Failure(outputs[i], "is also the file of another output (" + outputs[j] + ")");
            }
        }
        struct stat existing {};
        const bool exists = stat(s.target.c_str(), &existing) == 0;
        // A device or a FIFO (/dev/null, a pipe) is written as it is: there
        // is nothing to replace, and renaming over it would replace the
        // device itself. A folder is no output.
        if (exists && S_ISDIR(existing.st_mode)) throw Failure(outputs[i], std::strerror(EISDIR));
        s.device = exists && !S_ISREG(existing.st_mode);
        // The new file keeps the permissions of the one it replaces; a new
        // one gets those a newly created file would have.
        s.mode = existing.st_mode & 07777;
        if (!exists) {
            const mode_t mask = umask(0);
            umask(mask);
            s.mode = 0666 & ~mask;
        }
    }
    TemporaryOnSignals on_signals;
    const auto remove_temporaries = [&] {
        for (const Slot& s : slots) {
            if (!s.temporary.empty()) std::remove(s.temporary.c_str());
        }
    };
    try {
        // Every file is complete before any is put in place, so that a
        // failure leaves none of them.
        for (std::size_t i = 0; i < slots.size(); ++i) {
            Slot& s = slots[i];
            if (s.device) continue;
            s.temporary = on_signals.create(temporary_pattern(s.target));
            if (s.temporary.empty()) {
                throw Failure(outputs[i],
                              std::string("cannot create a temporary file beside it: ") + std::strerror(errno));
            }
            write(i, s.temporary);
            if (chmod(s.temporary.c_str(), s.mode) != 0) {
                throw Failure(outputs[i],
                              std::string("cannot give the new file its permissions: ") + std::strerror(errno));
            }
        }
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].device) write(i, slots[i].target);
        }
        for (std::size_t i = 0; i < slots.size(); ++i) {
            Slot& s = slots[i];
            if (s.device) continue;
            if (std::rename(s.temporary.c_str(), s.target.c_str()) != 0) {
                throw Failure(outputs[i], std::string("cannot put the new file in place: ") + std::strerror(errno));
            }
            s.temporary.clear();
        }
    } catch (...) {
        remove_temporaries();
        throw;
    }
}

void write_texts_atomically(const std::vector<std::string>& outputs, const std::vector<std::string>& texts,
                            const std::string& what) {
    write_all_atomically(outputs, [&](std::size_t i, const std::string& temporary) {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(texts[i].data(), static_cast<std::streamsize>(texts[i].size()));
        out.close();
        if (!out) throw Failure(outputs[i], "cannot write " + what + ": " + std::strerror(errno));
    });
}

}  // namespace multitone::mtkit
