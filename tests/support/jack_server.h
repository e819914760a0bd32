// A private JACK server for one test: jackd with its dummy backend (no
// sound card), stopped when the object goes, whatever the test did.
//
// JACK keeps its state for the whole machine in /dev/shm: a table of at
// most eight servers, whose entries a killed server never frees (only a
// later server of the same name reclaims one), and a socket per client
// named after the client alone, so that two clients called "mtkit" on two
// servers at once take each other's socket and one of them fails or hangs.
// So the first server of a test process gives that process a /dev/shm of
// its own (a tmpfs in a mount namespace of its own), which its servers,
// its clients and the programs it starts share, and which goes away with
// them: tests running beside each other, or another run's leftovers after
// a crash, never meet.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace multitone::testing {

class JackServer {
public:
    // Starts `jackd --no-realtime -n NAME -d dummy -r RATE -p PERIOD` and
    // waits until a client of it has been through a server cycle (a few
    // seconds at most); sets JACK_DEFAULT_SERVER to its name for this
    // process and the programs it starts, and unsets it again at the end.
    explicit JackServer(int rate_hz = 48000, int period_frames = 1024);
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // False when it did not start; problem() and log() say why.
    bool running() const { return running_; }
    const std::string& problem() const { return problem_; }
    const std::string& name() const { return name_; }
    int period_frames() const { return period_frames_; }
    // The server stops running its cycles (SIGSTOP), as a hung server does;
    // ends now, as when it is stopped (SIGTERM); or is killed (SIGKILL).
    void freeze();
    void end_now();
    void kill_now();
    // What jackd printed, for a failure's message.
    std::string log() const;
    // The cycles the server has reported late so far (its log's "XRun"
    // lines): without real-time priority on a busy machine it misses some,
    // and every client is told of a dropout.
    std::size_t late_cycles() const;

private:
    void start(int rate_hz);

    std::string name_;
    std::string log_path_;
    std::string problem_;
    int period_frames_;
    pid_t pid_ = -1;
    bool running_ = false;
};

// A server name that no server uses, for the tests of a server that is not
// running.
std::string unused_jack_server_name();

}  // namespace multitone::testing
