// Shared by the fuzz targets of mtkit's verbs: files in memory under a
// path the verbs can open, and one run of a verb's command line that ends
// in nothing but a result or a reported failure.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "mtkit/common.h"

namespace multitone::fuzz {

// A file in memory, replaced by every write; its path is a name of the
// descriptor, which open() and libsndfile take like any file's.
class MemoryFile {
public:
    explicit MemoryFile(const char* name) : fd_(memfd_create(name, 0)), path_("/proc/self/fd/" + std::to_string(fd_)) {}
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& path() const { return path_; }
    void write(std::string_view bytes) {
        if (ftruncate(fd_, 0) != 0) __builtin_trap();
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n <= 0) __builtin_trap();
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    std::string path_;
};

// What the verbs print goes nowhere. Standard error's descriptor stays
// as it is, for the fuzzer's and the sanitizers' reports, which write to
// it directly; only the C stream the verbs print through is replaced.
inline void quiet_streams() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) __builtin_trap();
    std::FILE* null = std::fopen("/dev/null", "w");
    if (null == nullptr) __builtin_trap();
    stderr = null;
}

// Runs `args` (the verb first) through a fresh command line holding the
// verb that `add` adds. A run ends in a result or in one of the failures
// mtkit reports (a Failure, a library error, a usage error, memory running
// out); anything else escapes to the fuzzer as a crash.
template <class Add>
void run_verb(Add&& add, const std::vector<std::string>& args) {
    CLI::App app{"mtkit", "mtkit"};
    app.require_subcommand(1);
    add(app);
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::Error&) {
    } catch (const Error&) {
    } catch (const std::bad_alloc&) {
    }
    std::fflush(stdout);
}

}  // namespace multitone::fuzz
