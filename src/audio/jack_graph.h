// Within the audio layer: JACK's graph through libjack, for what
// PortAudio's JACK host API cannot do (list every port, connect a stream's
// ports to ports named by the user).
#pragma once

#include <jack/types.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/audio.h"

namespace multitone::audio_detail {

// JACK_DEFAULT_SERVER, or "default" as libjack calls it when unset.
std::string jack_server_name();

// Keeps libjack from printing its own diagnostics (a server that does not
// answer is reported by the caller, in its words). Process-wide in libjack;
// called before each use.
void quiet_jack_messages();

// A client without ports that looks at and rewires the graph; it never
// starts a server and is never activated, so it takes no part in the
// audio.
class JackGraph {
public:
    // Null when no server answers.
    static std::unique_ptr<JackGraph> open(const std::string& client_name);
    ~JackGraph();
    JackGraph(const JackGraph&) = delete;
    JackGraph& operator=(const JackGraph&) = delete;

    JackServerInfo info() const;
    // AudioError no_port unless `port` exists and is an audio port that
    // takes a signal (is_input) or gives one; `option` names where it was
    // given, for the message.
    void check_port(const std::string& port, bool is_input, const std::string& option) const;
    // Disconnects `ours` from everything, then connects it to `theirs`;
    // `ours_is_output` gives the direction.
    void connect_only(const std::string& ours, const std::string& theirs, bool ours_is_output);
    std::vector<std::string> connections_of(const std::string& port) const;

private:
    explicit JackGraph(jack_client_t* client) : client_(client) {}
    jack_client_t* client_;
};

}  // namespace multitone::audio_detail
