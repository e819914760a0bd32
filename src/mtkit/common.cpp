#include "mtkit/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/paths.h"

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

std::string read_whole_file(const std::string& path) {
    return read_bounded(
        path, [](std::string_view) { return std::optional<std::uint64_t>(longest_list_bytes); },
        [&](const std::string&, std::uint64_t size, bool at_least) {
            throw Failure(path, "holds " + std::string(at_least ? "more than " : "") + std::to_string(size) +
                                    " bytes, more than a list of " + std::to_string(longest_list_lines) +
                                    " lines can (" + std::to_string(longest_list_bytes) + " bytes)");
        });
}

WaveformData parse_waveform_path(const std::string& path) {
    const std::string bytes = read_bounded(
        path, [](std::string_view beginning) { return waveform_size_limit(beginning); },
        [](const std::string& beginning, std::uint64_t size, bool at_least) {
            throw oversized_waveform_error(beginning, size, at_least);
        });
    return parse_waveform_file(bytes);
}

WaveformData read_waveform(const std::string& path) {
    return within_memory(path, "its samples", [&] { return blaming(path, [&] { return parse_waveform_path(path); }); });
}

Listing read_listing(const std::string& path) {
    return within_memory(path, "its lines",
                         [&] { return blaming(path, [&] { return parse_listing(read_whole_file(path)); }); });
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

std::vector<ListedTone> listed_tones_of(const Listing& listing) {
    std::vector<ListedTone> listed;
    for (const ListedComponent& c : listing.components) {
        const double a = listing.amplitude_in_db ? std::pow(10.0, static_cast<double>(c.amplitude) / 20.0)
                                                 : static_cast<double>(c.amplitude);
        listed.push_back({static_cast<double>(c.frequency_hz), a, static_cast<double>(c.phase_deg)});
    }
    return listed;
}

std::string long_period_text(std::size_t period_samples) {
    return "the period of " + std::to_string(period_samples) + " samples is longer than the " +
           std::to_string(longest_analysed_period) +
           " whose exact true peak and tones mtkit works out (a file that does not repeat holds no multitone period)";
}

void refuse_output_on_inputs(const std::string& output, const std::vector<std::string>& inputs) {
    for (const std::string& input : inputs) {
        if (same_target(output, input)) throw Failure(output, "is the same file as the input \"" + input + "\"");
    }
}

void write_atomically(const std::string& output, const std::function<void(const std::string& temporary)>& write) {
    // The temporary file lies beside the output, so that the rename stays on
    // one file system and is atomic; it is named after the output.
    const std::string target = resolved_path(output);
    struct stat existing {};
    if (stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        // A device or a FIFO (/dev/null, a pipe) is written as it is: there
        // is nothing to replace, and renaming over it would replace the
        // device itself. A folder is no output.
        if (S_ISDIR(existing.st_mode)) throw Failure(output, std::strerror(EISDIR));
        write(target);
        return;
    }
    std::string pattern = target + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) throw Failure(output, std::string("cannot create a temporary file beside it: ") + std::strerror(errno));
    ::close(fd);
    const std::string temporary(name.data());
    try {
        write(temporary);
        // The new file gets the permissions a newly created file would have.
        const mode_t mask = umask(0);
        umask(mask);
        chmod(temporary.c_str(), 0666 & ~mask);
        if (std::rename(temporary.c_str(), target.c_str()) != 0) {
            throw Failure(output, std::string("cannot put the new file in place: ") + std::strerror(errno));
        }
    } catch (...) {
        std::remove(temporary.c_str());
        throw;
    }
}

}  // namespace multitone::mtkit
