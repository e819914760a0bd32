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

RunOutput run_in_process(const std::vector<std::string>& args, const std::string& cwd, unsigned thread_count) {
    WorkingFolder here(cwd);
    auto ctx = std::make_unique<RunContext>();
    ctx->thread_count = thread_count;
    ConsoleCapture console(*ctx);
    std::vector<std::string> copy;
    copy.push_back("multitone");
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

std::string be24_bytes(std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    return {static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
}

std::string expected_binary_header(int rate_code, const std::string& title, std::int32_t sample_count,
                                   std::int32_t trigger) {
    auto word = [](unsigned v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; };
    std::string h = word(5) + "TOMBL" + word(200) + word(2) + word(5);
    h += word(static_cast<unsigned>(rate_code)) + word(static_cast<unsigned>(title.size())) + title;
    if (h.size() < 249) h.append(249 - h.size(), '\0');
    auto count = static_cast<std::uint32_t>(sample_count);
    for (int shift = 0; shift < 32; shift += 8) h += static_cast<char>(count >> shift & 0xFF);
    return h + be24_bytes(trigger);
}

}  // namespace multitone::testing
