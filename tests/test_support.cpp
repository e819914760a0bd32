/*
 * Lets tests run the whole program, as a child process or inside the test, or prepare single
 * stages, and gives them independent figures to compare with. Both ways of running collect console
 * text in temporary files and return it with the exit status. The reference functions compute the
 * waveform, the interpolation and the levels by plain loops in extended precision, building on one
 * another: the sinc table feeds the interpolation, which feeds the levels. Byte helpers decode and
 * build the file formats' numbers.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/driver.h"
#include "app/fatal.h"
#include "input/line_reader.h"
#include "synth/placement.h"
#include "synth/synthesis.h"

namespace multitone::testing {

namespace {

std::string read_stream(std::FILE* f) {
    // Buffered text must reach the file before it is read from the start. The seek to the end
    // afterwards lets later prints append, so a stream can be read more than once during a run.
    std::fflush(f);
    std::string text;
    std::rewind(f);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fseek(f, 0, SEEK_END);
    return text;
}

// Changes the working folder for the lifetime of the object.
class WorkingFolder {
public:
    // The old folder is saved before the change. The working folder belongs to the whole process,
    // so other threads see the change too.
    explicit WorkingFolder(const std::string& path) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~WorkingFolder() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "multitone-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
    // the pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without throwing a filesystem error, which
    // must not leave a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, so callers that must tell the two apart
// check for existence.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

RunOutput run_binary(const std::vector<std::string>& args, const std::string& cwd) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // The child inherits both temporary files, so what it writes is there for the parent to read
    // after waitpid.
    pid_t pid = fork();
    if (pid == 0) {
        // _exit skips the exit handlers and the stdio flush, which would otherwise run a second
        // time in this copy of the test process.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        std::vector<char*> argv;
        std::string program = MULTITONE_BINARY;
        argv.push_back(program.data());
        // execv wants pointers to writable characters, so the arguments are copied; the copy is
        // complete before pointers into it are taken.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    RunOutput r;
    // A child ended by a signal has no exit status and is reported as -1.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = read_stream(out);
    r.err = read_stream(err);
    std::fclose(out);
    std::fclose(err);
    return r;
}

namespace {

RunOutput run_in_process_with(const std::string& program_path, const std::vector<std::string>& args,
                              const std::string& cwd, unsigned thread_count) {
    WorkingFolder here(cwd);
    auto ctx = std::make_unique<RunContext>();
    ctx->thread_count = thread_count;
    ConsoleCapture console(*ctx);
    std::vector<std::string> copy;
    copy.push_back(program_path);
    copy.insert(copy.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only after the last insertion, since a growing vector would move the
    // strings. The closing null is not counted: {"tone", "again"} gives an argument count of 3 and
    // four pointers.
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    RunOutput r;
    r.status = run_program(*ctx, static_cast<int>(copy.size()), argv.data());
    // Files still open after a fatal error close with the context, as at exit.
    ctx.reset();
    r.out = console.out();
    r.err = console.err();
    return r;
}

}  // namespace

RunOutput run_in_process(const std::vector<std::string>& args, const std::string& cwd, unsigned thread_count) {
    return run_in_process_with("multitone", args, cwd, thread_count);
}

RunOutput run_in_process_as(const std::string& program_path, const std::vector<std::string>& args,
                            const std::string& cwd) {
    return run_in_process_with(program_path, args, cwd, 0);
}

// The pointers lead into `strings_`, which must not change after this.
ArgVector::ArgVector(std::vector<std::string> args) : strings_(std::move(args)) {
    for (auto& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

// `count` must stop short of the closing null pointer, from which no string can be built.
std::vector<std::string> ArgVector::entries(int count) const {
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) result.emplace_back(pointers_.at(static_cast<std::size_t>(i)));
    return result;
}

int fatal_code_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const FatalError& e) {
        return e.code;
    }
    return no_fatal_error;
}

StageContext::StageContext(const std::string& input)
    : ctx_(std::make_unique<RunContext>()), console_(*ctx_) {
    write_file(dir_.file("input.txt"), input);
    if (!ctx_->input_file.open(dir_.file("input.txt"))) throw std::runtime_error("cannot open stage input");
    if (!ctx_->listing_file.create(dir_.file("listing.daf"), FileMode::text)) {
        throw std::runtime_error("cannot create stage listing");
    }
    ctx_->settings.waveform_output = false;
    allocate_line_buffer(*ctx_);
    allocate_bin_table(*ctx_);
}

std::string StageContext::listing() {
    ctx_->listing_file.close();
    return read_file(dir_.file("listing.daf"));
}

// The arguments go before the list name. A failed run marks the test as failed but does not stop
// it, and the output file is still read.
std::string output_of_list(const std::string& list, const std::vector<std::string>& args,
                           const std::string& output_name) {
    TempDir dir;
    write_file(dir.file("tone.dat"), list);
    std::vector<std::string> all = args;
    all.push_back("tone");
    RunOutput run = run_in_process(all, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    return read_file(dir.file(output_name));
}

ConsoleCapture::ConsoleCapture(RunContext& ctx) : out_(std::tmpfile()), err_(std::tmpfile()) {
    ctx.console_out = out_;
    ctx.console_err = err_;
}

ConsoleCapture::~ConsoleCapture() {
    std::fclose(out_);
    std::fclose(err_);
}

std::string ConsoleCapture::out() const { return read_stream(out_); }
std::string ConsoleCapture::err() const { return read_stream(err_); }

StageRun::StageRun(int taps, int oversampling, std::int32_t buffer_length, std::int32_t cycle_length)
    : ctx_(std::make_unique<RunContext>()), console_(*ctx_) {
    RunSettings& s = ctx_->settings;
    s.taps = static_cast<std::int16_t>(taps);
    s.oversampling = static_cast<std::int16_t>(oversampling);
    s.buffer_length = buffer_length;
    s.cycle_length = cycle_length;
    // Both allocations receive nothing but the context, so the lengths and the filter must be in
    // its settings by now.
    allocate_bin_table(*ctx_);
    allocate_sample_buffer(*ctx_);
}

std::uint32_t le16(const std::string& b, std::size_t o) {
    return static_cast<unsigned char>(b.at(o)) | static_cast<unsigned>(static_cast<unsigned char>(b.at(o + 1))) << 8;
}

std::int32_t le32(const std::string& b, std::size_t o) {
    std::uint32_t v = 0;
    // Starts at the highest byte, which is stored last, and shifts it up as the lower ones follow.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(o + static_cast<std::size_t>(i)));
    return static_cast<std::int32_t>(v);
}

std::int32_t be24(const std::string& b, std::size_t o) {
    std::uint32_t v = 0;
    for (int i = 0; i < 3; ++i) v = v << 8 | static_cast<unsigned char>(b.at(o + static_cast<std::size_t>(i)));
    // Extends the sign from bit 23: the bytes FF FF FE give 0xFFFFFE, then 0xFFFFFFFE, which is
    // -2.
    if (v & 0x800000u) v |= 0xFF000000u;
    return static_cast<std::int32_t>(v);
}

// Tests compare this result bit for bit, so the order of operations matters: the cycle ratio is
// formed before the factor two pi, the argument is not reduced, and tones add in list order. Entry
// i belongs to sample time i - guard, so with a guard of 25 entry 0 is time -25.
std::vector<long double> reference_waveform(const std::vector<ReferenceTone>& tones, std::int32_t cycle_length,
                                            std::int32_t guard, std::size_t entries) {
    std::vector<long double> wave(entries, 0.0L);
    for (const ReferenceTone& tone : tones) {
        long double omega = (static_cast<long double>(tone.cycles) / cycle_length) * reference_two_pi;
        long double phi = tone.phase_deg * reference_radians_per_degree;
        for (std::size_t i = 0; i < entries; ++i) {
            long double t = static_cast<long double>(static_cast<long long>(i) - guard);
            wave[i] = wave[i] + tone.amplitude * sinl(t * omega + phi);
        }
    }
    return wave;
}

double reference_sinc(long double d) {
    long double x = d * reference_pi;
    // At zero the quotient would be 0 / 0; its limit is 1.
    return x == 0.0L ? 1.0 : static_cast<double>(sinl(x) / x);
}

// Holds 2 * (taps / 2) + 1 values in steps of 1/os sample, with the peak of 1 in the middle at
// index taps / 2.
std::vector<double> reference_sinc_table(int os, int taps) {
    const int c = taps / 2;
    std::vector<double> table;
    for (int offset = -c; offset <= c; ++offset) table.push_back(reference_sinc(static_cast<long double>(offset) / os));
    return table;
}

// Value at time j + k / os. The loop runs one sample wider than needed on each side and skips
// offsets outside the table before reading. With 401 taps, os 8 and k 3, sample j + 25 has offset
// 197 and counts, while j - 25 has -203 and is skipped.
long double reference_interpolation(const long double* time0, std::int32_t j, int k, int os,
                                    const std::vector<double>& sinc_table) {
    const int c = static_cast<int>(sinc_table.size() / 2);
    long double acc = 0.0L;
    for (std::int32_t n = j - c / os - 1; n <= j + c / os + 1; ++n) {
        int offset = (n - j) * os - k;  // in 1/os sample periods
        if (offset < -c || offset > c) continue;
        acc = time0[n] * static_cast<long double>(sinc_table[static_cast<std::size_t>(offset + c)]) + acc;
    }
    return acc;
}

ReferenceLevels reference_levels(const std::vector<long double>& buffer, std::int32_t guard,
                                 std::int32_t cycle_length, int os, int taps) {
    ReferenceLevels r;
    const long double* x = buffer.data() + guard;
    long double squares = 0.0L;
    for (std::int32_t j = 0; j < cycle_length; ++j) {
        r.peak_1x = std::max(r.peak_1x, fabsl(x[j]));
        squares = x[j] * x[j] + squares;
    }
    r.rms_1x = sqrtl(squares / cycle_length);
    // An interval is examined when either of its end samples exceeds this share of the 1X peak:
    // for a peak of 0.5 the limit is 0.22. The last interval reads the entry just after the cycle,
    // so the buffer must hold it.
    const long double threshold = r.peak_1x * static_cast<long double>(0.44);
    const std::vector<double> sinc = reference_sinc_table(os, taps);
    long double all_squares = 0.0L;
    for (std::int32_t j = 0; j < cycle_length; ++j) {
        bool examined = fabsl(x[j]) > threshold || fabsl(x[j + 1]) > threshold;
        if (examined) ++r.examined_peak_only;
        for (int k = 0; k < os; ++k) {
            // At k = 0 the sample itself is taken, since the sinc values at whole samples are only
            // nearly zero and would disturb it.
            long double y = k == 0 ? x[j] : reference_interpolation(x, j, k, os, sinc);
            r.peak_nx_full = std::max(r.peak_nx_full, fabsl(y));
            if (examined) r.peak_nx_peak_only = std::max(r.peak_nx_peak_only, fabsl(y));
            all_squares = y * y + all_squares;
        }
    }
    r.rms_nx_full = sqrtl(all_squares / (static_cast<long double>(os) * cycle_length));
    return r;
}

std::string format_text(const char* format, ...) {
    char buf[1024];
    std::va_list args;
    va_start(args, format);
    // Text beyond 1023 characters is cut off.
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// The reverse of be24: -2 becomes FF FF FE.
std::string be24_bytes(std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    return {static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
}

std::string expected_binary_header(int rate_code, const std::string& title, std::int32_t sample_count,
                                   std::int32_t trigger) {
    auto word = [](unsigned v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; };
    std::string h = word(5) + "TOMBL" + word(200) + word(2) + word(5);
    h += word(static_cast<unsigned>(rate_code)) + word(static_cast<unsigned>(title.size())) + title;
    // The fixed fields take 17 bytes before the title, so a title of 4 characters is followed by
    // 228 zeros. The 4 count bytes, lowest first, and the 3 trigger bytes then complete 256. A
    // title above 232 characters gets no padding and makes the header longer.
    if (h.size() < 249) h.append(249 - h.size(), '\0');
    auto count = static_cast<std::uint32_t>(sample_count);
    for (int shift = 0; shift < 32; shift += 8) h += static_cast<char>(count >> shift & 0xFF);
    return h + be24_bytes(trigger);
}

}  // namespace multitone::testing
