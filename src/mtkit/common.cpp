#include "mtkit/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace multitone::mtkit {

double counts_to_dbfs(double counts) { return 20.0 * std::log10(std::fabs(counts) / dbfs_reference_counts); }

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
    try {
        return parse_waveform_file(read_whole_file(path));
    } catch (const WaveformFileError& e) {
        throw Failure(path, e.what());
    }
}

Listing read_listing(const std::string& path) {
    try {
        return parse_listing(read_whole_file(path));
    } catch (const ListingFileError& e) {
        throw Failure(path, e.what());
    }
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
