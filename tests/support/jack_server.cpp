#include "support/jack_server.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/files.h"

namespace multitone::testing {

namespace {

void quiet(const char*) {}

std::string unique_name(const char* prefix) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::string(prefix) + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

bool answers(const std::string& server) {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jack_status_t status{};
    jack_client_t* c =
        jack_client_open("probe", JackOptions(JackNoStartServer | JackServerName), &status, server.c_str());
    if (c == nullptr) return false;
    jack_client_close(c);
    return true;
}

}  // namespace

JackServer::JackServer(int rate_hz, int period_frames)
    : name_(unique_name("mtkit-test-")), log_path_("/tmp/" + name_ + ".log"), period_frames_(period_frames) {
    // JACK keeps at most eight servers on a machine: one that finds no room
    // ends at once, and is started again a little later.
    for (int attempt = 0; attempt < 20 && !running_; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        start(rate_hz);
        if (!running_ && pid_ > 0) break;  // it runs but never answered: no use trying again
    }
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
        _exit(127);
    }
    if (pid_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        if (answers(name_)) {
            running_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

JackServer::~JackServer() {
    unsetenv("JACK_DEFAULT_SERVER");
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        kill(pid_, SIGCONT);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        bool gone = false;
        while (!gone && std::chrono::steady_clock::now() < deadline) {
            gone = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!gone) {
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
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string JackServer::log() const { return file_exists(log_path_) ? read_file(log_path_) : std::string(); }

std::string unused_jack_server_name() { return unique_name("mtkit-test-none-"); }

}  // namespace multitone::testing
