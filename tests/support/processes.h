// Running the program: the built binary in a child process, or run_program
// in-process on a fresh run context.
#pragma once

#include <string>
#include <vector>

namespace multitone::testing {

// What a run printed and how it ended.
struct RunOutput {
    int status = -1;  // the exit status; -1 when a signal ended the run
    int signal = 0;   // the signal that ended it, 0 when it exited
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the built multitone binary with `args` (argument 0 excluded) in the
// folder `cwd`, standard input on /dev/null.
RunOutput run_binary(const std::vector<std::string>& args, const std::string& cwd);

// Runs the built mtkit binary with `args` in the folder `cwd`, standard
// input on /dev/null.
RunOutput run_mtkit(const std::vector<std::string>& args, const std::string& cwd);

// Limits for run_mtkit_with, 0 for none: the address space (RLIMIT_AS), and
// the size of a file (RLIMIT_FSIZE, with SIGXFSZ ignored, so that a write
// past it fails with EFBIG as the program sees it on a full quota).
struct ChildLimits {
    unsigned long long address_space_bytes = 0;
    unsigned long long file_size_bytes = 0;
};
RunOutput run_mtkit_with(const std::vector<std::string>& args, const std::string& cwd, const ChildLimits& limits);

// Runs mtkit with `input` written into a pipe on its standard input (what
// it does not read is dropped when it closes the pipe).
RunOutput run_mtkit_fed(const std::vector<std::string>& args, const std::string& cwd, const std::string& input,
                        const ChildLimits& limits = {});

// Runs mtkit with its standard error (and output) on a pseudo-terminal,
// as a user at a terminal sees it: `out` holds everything the terminal
// showed, `err` stays empty.
RunOutput run_mtkit_on_terminal(const std::vector<std::string>& args, const std::string& cwd);

// Starts mtkit and leaves it running (standard streams on /dev/null);
// wait_for_mtkit waits for it and tells how it ended.
int start_mtkit(const std::vector<std::string>& args, const std::string& cwd, const ChildLimits& limits = {});
RunOutput wait_for_mtkit(int pid);

// Runs another program (its full path, such as /usr/bin/sox) the same way.
RunOutput run_tool(const std::string& path, const std::vector<std::string>& args, const std::string& cwd);

// How the child's standard streams are set up for run_binary_with.
struct ChildStreams {
    enum class Input { dev_null, closed, pipe } input = Input::dev_null;
    std::string input_text;  // written into the pipe, for Input::pipe
    enum class Output { captured, closed, file, broken_pipe } output = Output::captured;
    std::string output_path;     // for Output::file (for example /dev/full)
    int interrupt_after_ms = 0;  // SIGINT to the child this long after it starts, as Ctrl-C; 0 never
};
RunOutput run_binary_with(const std::vector<std::string>& args, const std::string& cwd, const ChildStreams& streams);
RunOutput run_mtkit_with(const std::vector<std::string>& args, const std::string& cwd, const ChildStreams& streams);

// Runs run_program in-process on a fresh context, argument 0 "multitone",
// in the folder `cwd` (file names relative to it), on `thread_count`
// threads (0: every CPU).
RunOutput run_in_process(const std::vector<std::string>& args, const std::string& cwd, unsigned thread_count = 0);

// The same with `program_path` as argument 0.
RunOutput run_in_process_as(const std::string& program_path, const std::vector<std::string>& args,
                            const std::string& cwd);

// A run of `args` followed by "tone" in-process on the component list
// `list`, stored as tone.dat in a fresh folder, and the bytes it left in
// the output `output_name` (for example "tone.wav").
struct ListRun {
    RunOutput run;
    std::string output;
};
ListRun run_on_list(const std::string& list, const std::vector<std::string>& args, const std::string& output_name);

// The report of a fatal error as standard error shows it.
std::string fatal_report(const std::string& program, const std::string& message);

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

}  // namespace multitone::testing
