// Helpers shared by the tests: temporary folders, whole-file reads and
// writes, and running the program in-process or as the built binary.
#pragma once

#include <cstdint>
#include <functional>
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

// Runs `args` followed by "tone" in-process on the component list `list`
// (stored as tone.dat in a fresh folder), expects success and returns the
// bytes of the output `output_name` (for example "tone.wav").
std::string output_of_list(const std::string& list, const std::vector<std::string>& args,
                           const std::string& output_name);

// The same with `program_path` as argument 0.
RunOutput run_in_process_as(const std::string& program_path, const std::vector<std::string>& args,
                            const std::string& cwd);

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

// An argument vector as main receives it: owned copies of the strings and
// a null entry behind them. args[0] is the program's path.
class ArgVector {
public:
    explicit ArgVector(std::vector<std::string> args);
    int argc() const { return static_cast<int>(strings_.size()); }
    char** argv() { return pointers_.data(); }
    // The first `count` entries as they stand now (after any rearranging).
    std::vector<std::string> entries(int count) const;

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// The code with which `call` ends the run (usage_code for the usage text),
// or no_fatal_error when it returns.
inline constexpr int no_fatal_error = -1000;
int fatal_code_of(const std::function<void()>& call);

// A run context for testing the text stages directly: the console is
// captured, input_file reads `input` (stored in a temporary file),
// line_buffer and the BinTable are allocated with the default settings and
// listing_file is created in text mode. Waveform output is off, so no
// sample buffer is needed; a test that changes L calls allocate_bin_table
// again.
class StageContext {
public:
    explicit StageContext(const std::string& input = "");
    RunContext& ctx() { return *ctx_; }
    std::string out() const { return console_.out(); }
    std::string err() const { return console_.err(); }
    // Closes listing_file and returns its bytes.
    std::string listing();
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::unique_ptr<RunContext> ctx_;
    ConsoleCapture console_;
};

// A context for driving the stages directly: the given filter, ratio and
// lengths, its BinTable and SampleBuffer allocated (all zero), its console
// captured.
class StageRun {
public:
    StageRun(int taps = 401, int oversampling = 8, std::int32_t buffer_length = 8192,
             std::int32_t cycle_length = 8192);
    RunContext& ctx() { return *ctx_; }
    RunSettings& settings() { return ctx_->settings; }
    LevelResults& levels() { return ctx_->levels; }
    std::int32_t guard() const { return guard_length(ctx_->settings); }
    // The SampleBuffer entry of sample time t (-guard .. S + guard).
    long double& at(std::int32_t t) { return ctx_->sample_buffer.at(static_cast<std::size_t>(t + guard())); }
    std::string out() const { return console_.out(); }

private:
    std::unique_ptr<RunContext> ctx_;
    ConsoleCapture console_;
};

// printf into a string.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Little helpers to check bytes of binary files.
std::uint32_t le16(const std::string& bytes, std::size_t offset);
std::int32_t le32(const std::string& bytes, std::size_t offset);
std::int32_t be24(const std::string& bytes, std::size_t offset);  // sign-extended

// Reference computations, with their own constants, written out from the
// formulas of the synthesis and the level analysis to check them against.

// The 80-bit values nearest to 2 pi, pi / 180 and pi.
inline constexpr long double reference_two_pi = 0xc.90fdaa22168c235p-1L;
inline constexpr long double reference_radians_per_degree = 0x8.efa351294e9c8aep-9L;
inline constexpr long double reference_pi = 0xc.90fdaa22168c235p-2L;

struct ReferenceTone {
    std::int32_t cycles;
    long double amplitude;  // linear
    long double phase_deg;
};

// The sum of the tones, in the order given, at sample times -guard to
// entries - guard - 1: entry i is time i - guard.
std::vector<long double> reference_waveform(const std::vector<ReferenceTone>& tones, std::int32_t cycle_length,
                                            std::int32_t guard, std::size_t entries);

// sin(pi d) / (pi d) rounded to a double, 1 at d = 0.
double reference_sinc(long double d);

// The sinc at the filter's offsets -c .. c in 1/os sample periods
// (c = taps / 2), by offset + c.
std::vector<double> reference_sinc_table(int os, int taps);

// The truncated-sinc interpolation at time j + k / os of the waveform whose
// time 0 is at `time0`: the samples n within c / os periods of that time,
// earliest first, each times the sinc at its offset.
long double reference_interpolation(const long double* time0, std::int32_t j, int k, int os,
                                    const std::vector<double>& sinc_table);

// One cycle's levels worked out from a sample buffer: at the sample rate,
// and from the interpolated points of every position (full search) or of
// the positions with an end sample above 0.44 peak_1x (peak-only search).
struct ReferenceLevels {
    long double peak_1x = 0;
    long double rms_1x = 0;
    long double peak_nx_full = 0;
    long double peak_nx_peak_only = 0;
    long double rms_nx_full = 0;  // over os * L points
    int examined_peak_only = 0;
};
ReferenceLevels reference_levels(const std::vector<long double>& buffer, std::int32_t guard,
                                 std::int32_t cycle_length, int os, int taps);

// The three bytes of a value's low 24 bits, most significant first.
std::string be24_bytes(std::int32_t value);

// The header a binary waveform file must start with, assembled from the
// format's layout: counted magic "TOMBL", the fixed values 200, 2 and 5,
// the rate code, the counted title, zero fill up to offset 249 (none for a
// title of 232 bytes or more), the sample count and the trigger.
std::string expected_binary_header(int rate_code, const std::string& title, std::int32_t sample_count,
                                   std::int32_t trigger);

}  // namespace multitone::testing
