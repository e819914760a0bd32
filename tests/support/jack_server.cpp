/*
 * Runs jackd as a child process for a test and tells how it fares. The constructor first gets the
 * process its own /dev/shm, then forks and execs the server and polls it with a probe client until
 * a cycle has run. Failures are left in problem_, not thrown. pid_ is positive while there is a
 * child to signal and reap, and -1 otherwise; whoever reaps the child early must reset it, since
 * the destructor and the signalling methods rely on it.
 */
#include "support/jack_server.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support/files.h"

namespace multitone::testing {

namespace {

using Clock = std::chrono::steady_clock;

void quiet(const char*) {}

// The process id separates test processes running at once, the microseconds separate servers
// started one after another in one process.
std::string unique_name(const char* prefix) {
    const auto now = Clock::now().time_since_epoch();
    return std::string(prefix) + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_proc(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    // The kernel wants an id map in a single write, so a short write counts as failure and is not
    // continued.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// The mount namespace and the tmpfs on /dev/shm, once per process: as root
// directly, else in a user namespace that maps the user onto itself (which
// lets it mount, and needs a process of one thread, as a test's is when it
// starts its first server). Empty when it worked, else what failed.
std::string take_private_shm() {
    if (unshare(CLONE_NEWNS) != 0) {
        // EPERM means the process may not make a mount namespace by itself; a user namespace can
        // help with that, but not with other errors.
        if (errno != EPERM) return failed("unshare(CLONE_NEWNS)");
        // The ids are read before the unshare: in a new user namespace without a map, getuid()
        // gives the overflow id instead.
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        // Without privileges, setgroups has to be denied before gid_map may be written. A map line
        // holds the inner id, the outer id and a length, so user 1000 writes "1000 1000 1".
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            return failed("mapping the user into its namespace");
        }
    }
    // Private first, so that the tmpfs is not propagated back to the
    // machine's mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making / private");
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        return failed("mounting a tmpfs on /dev/shm");
    }
    return {};
}

const std::string& private_shm_problem() {
    // The static makes later servers reuse the first result, also a failed one. A second mount
    // would cover the first tmpfs and hide the files of servers still running.
    static const std::string problem = take_private_shm();
    return problem;
}

// True once a client of `server` has been through one of its cycles: the
// server answers and runs its graph.
bool cycles(const std::string& server) {
    // Attempts made before the server is up are expected to fail, and JACK would print messages
    // for them. The handlers are set for the whole process and stay set.
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jack_status_t status{};
    jack_client_t* c =
        jack_client_open("probe", JackOptions(JackNoStartServer | JackServerName), &status, server.c_str());
    if (c == nullptr) return false;
    std::atomic<bool> ran{false};
    const auto process = [](jack_nframes_t, void* flag) {
        static_cast<std::atomic<bool>*>(flag)->store(true);
        return 0;
    };
    bool ok = jack_set_process_callback(c, process, &ran) == 0 && jack_activate(c) == 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (ok && !ran.load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok = ok && ran.load();
    // Closing the client before returning matters because the callback holds a pointer to the
    // local ran.
    jack_client_close(c);
    return ok;
}

}  // namespace

JackServer::JackServer(int rate_hz, int period_frames)
    : name_(unique_name("mtkit-test-")), log_path_("/dev/shm/" + name_ + ".log"), period_frames_(period_frames) {
    problem_ = private_shm_problem();
    if (!problem_.empty()) {
        problem_ = "the JACK tests need a /dev/shm of their own (root, or unprivileged user namespaces): " + problem_;
        return;
    }
    // This must follow the private mount, since both the server's state and its log file go to
    // /dev/shm.
    start(rate_hz);
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
}

void JackServer::start(int rate_hz) {
    const std::vector<std::string> args{JACKD_BINARY, "--no-realtime",
                                        "-n",         name_,
                                        "-d",         "dummy",
                                        "-r",         std::to_string(rate_hz),
                                        "-p",         std::to_string(period_frames_)};
    pid_ = fork();
    if (pid_ == 0) {
        // The server goes with the test process, even when that is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(JACKD_BINARY, argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process. The parent
        // sees a failed exec as "jackd ended".
        _exit(127);
    }
    if (pid_ < 0) {
        problem_ = failed("fork");
        return;
    }
    // Starting takes a few hundred milliseconds, longer on a loaded machine.
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // The child is reaped by now, so its number may be given to another process; -1 keeps
            // the destructor from signalling that one.
            pid_ = -1;
            problem_ = "jackd ended";
            return;
        }
        if (cycles(name_)) {
            // Records that the server came up; freeze(), end_now() and kill_now() leave it true.
            running_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // pid_ is kept here, so the destructor still stops the slow server.
    problem_ = "jackd did not run a cycle within 15 s";
}

JackServer::~JackServer() {
    unsetenv("JACK_DEFAULT_SERVER");
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // A server stopped by freeze() does not act on SIGTERM until it is continued.
        kill(pid_, SIGCONT);
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        bool gone = false;
        while (!gone && Clock::now() < deadline) {
            gone = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!gone) {
            // SIGKILL cannot be caught and works on a stopped process too, so the wait after it
            // needs no deadline.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::remove(log_path_.c_str());
}

void JackServer::freeze() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void JackServer::end_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void JackServer::kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string JackServer::log() const { return file_exists(log_path_) ? read_file(log_path_) : std::string(); }

// The log is read from its start on every call, so this is a running total; compare two readings
// to judge one step.
std::size_t JackServer::late_cycles() const {
    const std::string text = log();
    std::size_t count = 0;
    for (std::size_t at = text.find("XRun"); at != std::string::npos; at = text.find("XRun", at + 1)) ++count;
    return count;
}

std::string unused_jack_server_name() { return unique_name("mtkit-test-none-"); }

}  // namespace multitone::testing
