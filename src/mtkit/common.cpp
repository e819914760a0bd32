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
#include <sstream>

#include "platform/paths.h"

namespace multitone::mtkit {

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) throw Failure(path, std::strerror(EISDIR));
    if (!in) throw Failure(path, std::strerror(errno));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw Failure(path, std::strerror(errno));
    return bytes.str();
}

WaveformData read_waveform(const std::string& path) {
    return blaming(path, [&] { return parse_waveform_file(read_whole_file(path)); });
}

Listing read_listing(const std::string& path) {
    return blaming(path, [&] { return parse_listing(read_whole_file(path)); });
}

void write_text_atomically(const std::string& output, const std::string& text, const std::string& what) {
    write_atomically(output, [&](const std::string& temporary) {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) throw Failure(output, "cannot write " + what + ": " + std::strerror(errno));
    });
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
