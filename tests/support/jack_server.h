// A private JACK server for one test: jackd with its dummy backend (no
// sound card), named for this process alone so that tests running at the
// same time never share one, and stopped when the object goes, whatever
// the test did.
#pragma once

#include <sys/types.h>

#include <string>

namespace multitone::testing {

class JackServer {
public:
    // Starts `jackd --no-realtime -n NAME -d dummy -r RATE -p PERIOD` and
    // waits until a client can connect (a few seconds at most); sets
    // JACK_DEFAULT_SERVER to its name for this process and the programs it
    // starts, and unsets it again at the end.
    explicit JackServer(int rate_hz = 48000, int period_frames = 256);
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    bool running() const { return running_; }
    const std::string& name() const { return name_; }
    int period_frames() const { return period_frames_; }
    // The server stops running its cycles (SIGSTOP), as a hung server does,
    // or ends now (SIGTERM: a killed server would leave its entry in JACK's
    // table of at most eight servers until a server of its name starts).
    void freeze();
    void end_now();
    // What jackd printed, for a failure's message.
    std::string log() const;

private:
    void start(int rate_hz);

    std::string name_;
    std::string log_path_;
    int period_frames_;
    pid_t pid_ = -1;
    bool running_ = false;
};

// A server name that no server uses, for the tests of a server that is not
// running.
std::string unused_jack_server_name();

}  // namespace multitone::testing
