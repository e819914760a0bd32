// Helpers shared by the tests: temporary folders, whole-file reads and
// writes, and running the program in-process or as the built binary.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/run_context.h"

namespace multitone::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// What a run printed and how it ended.
struct RunOutput {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the built multitone binary with `args` (argument 0 excluded) in the
// folder `cwd`.
RunOutput run_binary(const std::vector<std::string>& args, const std::string& cwd);

// Runs run_program in-process on a fresh context, argument 0 "multitone",
// in the folder `cwd` (file names relative to it). `thread_count` is passed
// to the context.
RunOutput run_in_process(const std::vector<std::string>& args, const std::string& cwd,
                         unsigned thread_count = 0);

// A context whose console streams are temporary files, for testing a stage
// directly. console_text() gives what was written so far.
class ConsoleCapture {
public:
    explicit ConsoleCapture(RunContext& ctx);
    ~ConsoleCapture();
    std::string out() const;
    std::string err() const;

private:
    std::FILE* out_;
    std::FILE* err_;
};

// Little helpers to check bytes of binary files.
std::uint32_t le16(const std::string& bytes, std::size_t offset);
std::int32_t le32(const std::string& bytes, std::size_t offset);
std::int32_t be24(const std::string& bytes, std::size_t offset);  // sign-extended

// The three bytes of a value's low 24 bits, most significant first.
std::string be24_bytes(std::int32_t value);

// The header a binary waveform file must start with, assembled from the
// format's layout: counted magic "TOMBL", the fixed values 200, 2 and 5,
// the rate code, the counted title, zero fill up to offset 249 (none for a
// title of 232 bytes or more), the sample count and the trigger.
std::string expected_binary_header(int rate_code, const std::string& title, std::int32_t sample_count,
                                   std::int32_t trigger);

}  // namespace multitone::testing
