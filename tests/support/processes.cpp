/*
 * Runs the programs under test, inside the test process or as children, and collects status,
 * signal and output in a RunOutput. The capturing child runs go through run_program_binary, which
 * forks, sets up the child's standard descriptors and limits, and execs; the terminal run and the
 * background run fork on their own. Captured output goes to temporary files, not pipes, so a child
 * that prints a lot does not block while the parent feeds it or waits. In a child, a failed chdir,
 * limit or exec ends in _exit(127), which the parent sees as status 127.
 */
#include "support/processes.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "app/driver.h"
#include "base/generator_run.h"
#include "support/files.h"
#include "support/stages.h"

namespace multitone::testing {

namespace {

// Changes the working folder for the lifetime of the object.
class WorkingFolder {
public:
    // previous_ is initialised before the body changes the folder. If the change throws, the
    // destructor does not run, and there is nothing to undo.
    explicit WorkingFolder(const std::string& path) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    // The working folder belongs to the whole process, so two of these objects must not overlap on
    // different threads.
    ~WorkingFolder() { std::filesystem::current_path(previous_); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    std::filesystem::path previous_;
};

RunOutput run_in_process_with(const std::string& program_path, const std::vector<std::string>& args,
                              const std::string& cwd, unsigned thread_count) {
    // Declared first and so destroyed last: the folder changes back after the capture and the
    // context are gone, and also when run_program throws.
    WorkingFolder here(cwd);
    GeneratorRun ctx;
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
    return run_binary_with(args, cwd, ChildStreams{});
}

namespace {

// Declared ahead for the wrappers below; its definition follows them. The default for limits
// stands here and may not be repeated there.
RunOutput run_program_binary(const char* program, const std::vector<std::string>& args, const std::string& cwd,
                             const ChildStreams& streams, const ChildLimits& limits = {});

// In the child, before exec.
void apply_limits(const ChildLimits& limits) {
    if (limits.address_space_bytes > 0) {
        // Soft and hard limit are equal, so the program cannot raise its own soft limit again.
        const rlimit limit{limits.address_space_bytes, limits.address_space_bytes};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    if (limits.file_size_bytes > 0) {
        const rlimit limit{limits.file_size_bytes, limits.file_size_bytes};
        // An ignored signal stays ignored across exec, so a write past the limit fails with EFBIG
        // in the program instead of killing it.
        signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
}

// Exit code 3 gives status 3 and signal 0; death by SIGINT gives status -1 and signal 2.
void ended(RunOutput& r, int wstatus) {
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
}

}  // namespace

RunOutput run_binary_with(const std::vector<std::string>& args, const std::string& cwd, const ChildStreams& streams) {
    return run_program_binary(MULTITONE_BINARY, args, cwd, streams);
}

RunOutput run_mtkit(const std::vector<std::string>& args, const std::string& cwd) {
    return run_program_binary(MTKIT_BINARY, args, cwd, ChildStreams{});
}

RunOutput run_mtkit_with(const std::vector<std::string>& args, const std::string& cwd, const ChildStreams& streams) {
    return run_program_binary(MTKIT_BINARY, args, cwd, streams);
}

RunOutput run_tool(const std::string& path, const std::vector<std::string>& args, const std::string& cwd) {
    return run_program_binary(path.c_str(), args, cwd, ChildStreams{});
}

RunOutput run_mtkit_with(const std::vector<std::string>& args, const std::string& cwd, const ChildLimits& limits) {
    return run_program_binary(MTKIT_BINARY, args, cwd, ChildStreams{}, limits);
}

RunOutput run_mtkit_fed(const std::vector<std::string>& args, const std::string& cwd, const std::string& input,
                        const ChildLimits& limits) {
    ChildStreams streams;
    streams.input = ChildStreams::Input::pipe;
    streams.input_text = input;
    return run_program_binary(MTKIT_BINARY, args, cwd, streams, limits);
}

RunOutput run_mtkit_on_terminal(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> all{MTKIT_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    ArgVector argv(all);
    int terminal = -1;
    // The new terminal becomes the child's stdin, stdout and stderr. Both output streams therefore
    // arrive mixed in r.out, and r.err stays as it was constructed.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) return {};
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        execv(MTKIT_BINARY, argv.argv());
        _exit(127);
    }
    RunOutput r;
    char buffer[4096];
    // Reads to the end before waitpid: a terminal buffers little, and a child blocked on a full
    // one would not exit.
    for (;;) {
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n > 0) {
            r.out.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed its side
        }
    }
    ::close(terminal);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ended(r, wstatus);
    return r;
}

int start_mtkit(const std::vector<std::string>& args, const std::string& cwd, const ChildLimits& limits) {
    std::vector<std::string> all{MTKIT_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    ArgVector argv(all);
    // Returns without waiting for the child; the caller passes the pid to wait_for_mtkit, which
    // reaps it.
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        apply_limits(limits);
        const int devnull = open("/dev/null", O_RDWR);
        // All three standard descriptors go to /dev/null, so a background run leaves no output to
        // collect, just its status and signal.
        for (int fd = 0; fd < 3; ++fd) dup2(devnull, fd);
        execv(MTKIT_BINARY, argv.argv());
        _exit(127);
    }
    return pid;
}

RunOutput wait_for_mtkit(int pid) {
    int wstatus = 0;
    RunOutput r;
    if (waitpid(pid, &wstatus, 0) == pid) ended(r, wstatus);
    return r;
}

namespace {

RunOutput run_program_binary(const char* program, const std::vector<std::string>& args, const std::string& cwd,
                             const ChildStreams& streams, const ChildLimits& limits) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    ArgVector argv(all);
    int input_pipe[2] = {-1, -1};
    int output_pipe[2] = {-1, -1};
    if (streams.input == ChildStreams::Input::pipe && pipe(input_pipe) != 0) return {};
    if (streams.output == ChildStreams::Output::broken_pipe) {
        // The read end is closed before the fork, so neither process holds one, and the child's
        // writes to stdout meet a broken pipe.
        if (pipe(output_pipe) != 0) return {};
        ::close(output_pipe[0]);  // nobody will read it
    }
    pid_t pid = fork();
    if (pid == 0) {
        // This comes first, so a relative program path or output_path is resolved from cwd, not
        // from the test's own folder.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        apply_limits(limits);
        dup2(fileno(err), 2);
        // The input first: /dev/null must not land on a descriptor that
        // is about to be closed.
        switch (streams.input) {
            case ChildStreams::Input::dev_null: {
                int devnull = open("/dev/null", O_RDONLY);
                if (devnull >= 0) dup2(devnull, 0);
                break;
            }
            case ChildStreams::Input::closed:
                ::close(0);
                break;
            case ChildStreams::Input::pipe:
                // The child has to drop its copy of the write end as well: while any copy is open,
                // reading stdin does not reach the end of input.
                dup2(input_pipe[0], 0);
                ::close(input_pipe[0]);
                ::close(input_pipe[1]);
                break;
        }
        switch (streams.output) {
            case ChildStreams::Output::captured:
                dup2(fileno(out), 1);
                break;
            case ChildStreams::Output::closed:
                ::close(1);
                break;
            case ChildStreams::Output::file: {
                // There is no O_CREAT, so output_path must already exist; otherwise the child ends
                // with 127 before the program starts.
                int fd = open(streams.output_path.c_str(), O_WRONLY);
                if (fd < 0) _exit(127);
                dup2(fd, 1);
                ::close(fd);
                break;
            }
            case ChildStreams::Output::broken_pipe:
                dup2(output_pipe[1], 1);
                ::close(output_pipe[1]);
                break;
        }
        execv(program, argv.argv());
        _exit(127);
    }
    if (streams.input == ChildStreams::Input::pipe) {
        // A child that stops reading must not end the tests with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        ::close(input_pipe[0]);
        const std::string& text = streams.input_text;
        // A pipe may take a long text in parts, so writing resumes where the last call stopped.
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = write(input_pipe[1], text.data() + done, text.size() - done);
            // A child that has exited or closed its stdin makes write fail; the rest of the input
            // is dropped and the run is still collected.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(input_pipe[1]);
    }
    if (output_pipe[1] >= 0) ::close(output_pipe[1]);
    // The delay counts from the end of feeding the input, not from the fork.
    if (streams.interrupt_after_ms > 0) {
        usleep(static_cast<useconds_t>(streams.interrupt_after_ms) * 1000u);
        kill(pid, SIGINT);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    RunOutput r;
    ended(r, wstatus);
    // Read after waitpid, when the child has written all it will. Parent and child share the
    // file's position, which is why read_stream rewinds first.
    r.out = read_stream(out);
    r.err = read_stream(err);
    std::fclose(out);
    std::fclose(err);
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

ListRun run_on_list(const std::string& list, const std::vector<std::string>& args, const std::string& output_name) {
    TempDir dir;
    write_file(dir.file("tone.dat"), list);
    std::vector<std::string> all = args;
    all.push_back("tone");
    ListRun r;
    r.run = run_in_process(all, dir.path());
    // The output has to be read here, because dir removes the folder on return. If the program
    // wrote no file of that name, output is empty.
    r.output = read_file(dir.file(output_name));
    return r;
}

std::string fatal_report(const std::string& program, const std::string& message) {
    // For program "mtkit" and message "no input" this gives a bell, a newline, "mtkit: no input."
    // and a newline.
    return "\a\n" + program + ": " + message + ".\n";
}

ArgVector::ArgVector(std::vector<std::string> args) : strings_(std::move(args)) {
    // The loop goes by reference so that the pointers lead into strings_ itself. Changing strings_
    // afterwards could leave them dangling.
    for (auto& s : strings_) pointers_.push_back(s.data());
    // execv finds the end of the arguments by this null pointer.
    pointers_.push_back(nullptr);
}

std::vector<std::string> ArgVector::entries(int count) const {
    std::vector<std::string> result;
    // Reads through pointers_, not strings_, so a reordering of the pointers shows in the result.
    // count must stop short of the closing null, from which no string can be built.
    for (int i = 0; i < count; ++i) result.emplace_back(pointers_.at(static_cast<std::size_t>(i)));
    return result;
}

}  // namespace multitone::testing
