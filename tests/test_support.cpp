#include "test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace multitone::testing {

namespace {

std::string read_stream(std::FILE* f) {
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
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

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
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        std::vector<char*> argv;
        std::string program = MULTITONE_BINARY;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    RunOutput r;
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

ArgVector::ArgVector(std::vector<std::string> args) : strings_(std::move(args)) {
    for (auto& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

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

std::uint32_t le16(const std::string& b, std::size_t o) {
    return static_cast<unsigned char>(b.at(o)) | static_cast<unsigned>(static_cast<unsigned char>(b.at(o + 1))) << 8;
}

std::int32_t le32(const std::string& b, std::size_t o) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(o + static_cast<std::size_t>(i)));
    return static_cast<std::int32_t>(v);
}

std::int32_t be24(const std::string& b, std::size_t o) {
    std::uint32_t v = 0;
    for (int i = 0; i < 3; ++i) v = v << 8 | static_cast<unsigned char>(b.at(o + static_cast<std::size_t>(i)));
    if (v & 0x800000u) v |= 0xFF000000u;
    return static_cast<std::int32_t>(v);
}

}  // namespace multitone::testing
