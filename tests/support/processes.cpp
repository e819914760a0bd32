#include "support/processes.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "app/driver.h"
#include "base/run_context.h"
#include "support/files.h"
#include "support/stages.h"

namespace multitone::testing {

namespace {

// Changes the working folder for the lifetime of the object.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::string& path) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~WorkingFolder() { std::filesystem::current_path(previous_); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    std::filesystem::path previous_;
};

RunOutput run_in_process_with(const std::string& program_path, const std::vector<std::string>& args,
                              const std::string& cwd, unsigned thread_count) {
    WorkingFolder here(cwd);
    RunContext ctx;
    ctx.thread_count = thread_count;
    ConsoleCapture console(ctx);
    std::vector<std::string> all{program_path};
    all.insert(all.end(), args.begin(), args.end());
    ArgVector argv(all);
    RunOutput r;
    r.status = run_program(ctx, argv.argc(), argv.argv());
    r.out = console.out();
    r.err = console.err();
    return r;
}

}  // namespace

RunOutput run_binary(const std::vector<std::string>& args, const std::string& cwd) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::vector<std::string> all{MULTITONE_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    ArgVector argv(all);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execv(MULTITONE_BINARY, argv.argv());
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
    return run_in_process_with("multitone", args, cwd, thread_count);
}

RunOutput run_in_process_as(const std::string& program_path, const std::vector<std::string>& args,
                            const std::string& cwd) {
    return run_in_process_with(program_path, args, cwd, 0);
}

ListRun run_on_list(const std::string& list, const std::vector<std::string>& args, const std::string& output_name) {
    TempDir dir;
    write_file(dir.file("tone.dat"), list);
    std::vector<std::string> all = args;
    all.push_back("tone");
    ListRun r;
    r.run = run_in_process(all, dir.path());
    r.output = read_file(dir.file(output_name));
    return r;
}

std::string fatal_report(const std::string& program, const std::string& message) {
    return "\a\n" + program + ": " + message + ".\n";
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

}  // namespace multitone::testing
