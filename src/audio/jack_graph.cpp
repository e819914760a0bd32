/*
 * Talks to a running JACK server as a client of its own: lists the audio ports, checks port names
 * given by the user, and rewires ports. Opening yields either a connected client or null, so the
 * other methods can rely on a live handle, which the destructor closes. Name arrays from libjack
 * are copied into strings and freed at once, so results stay valid while the graph changes. Ports
 * are looked up by name again in each call, as other clients can remove them at any time.
 */
#include "audio/jack_graph.h"

#include <jack/jack.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace multitone::audio_detail {

namespace {

void discard_message(const char*) {}

// jack_get_ports' result, freed with jack_free.
std::vector<std::string> take_names(const char** names) {
    // libjack returns null rather than an empty array when nothing matches, so null becomes an
    // empty list. Otherwise a null pointer ends the array.
    std::vector<std::string> list;
    if (names == nullptr) return list;
    for (const char** p = names; *p != nullptr; ++p) list.emplace_back(*p);
    jack_free(names);
    return list;
}

std::string port_list_text(const std::vector<std::string>& names) {
    if (names.empty()) return "none";
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

}  // namespace

std::string jack_server_name() {
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    return name != nullptr && *name != '\0' ? name : "default";
}

// The handlers belong to the whole process, not to a client, so they are set before the open;
// otherwise libjack would print its own messages when no server runs.
void quiet_jack_messages() {
    jack_set_error_function(discard_message);
    jack_set_info_function(discard_message);
}

std::unique_ptr<JackGraph> JackGraph::open(const std::string& client_name) {
    quiet_jack_messages();
    jack_status_t status{};
    // JackNoStartServer keeps libjack from launching a server just because one was looked for.
    jack_client_t* client = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
    if (client == nullptr) return nullptr;
    return std::unique_ptr<JackGraph>(new JackGraph(client));
}

JackGraph::~JackGraph() { jack_client_close(client_); }

JackServerInfo JackGraph::info() const {
    JackServerInfo s;
    s.running = true;
    s.server_name = jack_server_name();
    s.rate_hz = static_cast<double>(jack_get_sample_rate(client_));
    s.period_frames = static_cast<std::int64_t>(jack_get_buffer_size(client_));
    for (const std::string& name : take_names(jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0))) {
        jack_port_t* port = jack_port_by_name(client_, name.c_str());
        // The port can vanish between the listing and this lookup; it is then left out.
        if (port == nullptr) continue;
        const int flags = jack_port_flags(port);
        JackPortInfo p;
        p.name = name;
        p.is_input = (flags & JackPortIsInput) != 0;
        p.is_physical = (flags & JackPortIsPhysical) != 0;
        jack_latency_range_t range{};
        // A signal entering an input port travels on towards playback, while one leaving an output
        // port came from capture, so the direction selects the latency.
        jack_port_get_latency_range(port, p.is_input ? JackPlaybackLatency : JackCaptureLatency, &range);
        p.latency_frames = static_cast<std::int64_t>(range.max);
        s.ports.push_back(p);
    }
    return s;
}

// Returns quietly only for an audio port of the wanted direction. With is_input true, an audio
// output port fails the flag test and is reported as "an output port", followed by the input ports
// that would do.
void JackGraph::check_port(const std::string& port, bool is_input, const std::string& option) const {
    const unsigned long wanted = is_input ? JackPortIsInput : JackPortIsOutput;
    jack_port_t* p = jack_port_by_name(client_, port.c_str());
    const bool audio = p != nullptr && std::string(jack_port_type(p)) == JACK_DEFAULT_AUDIO_TYPE;
    if (audio && (static_cast<unsigned long>(jack_port_flags(p)) & wanted) != 0) return;
    const std::vector<std::string> candidates =
        take_names(jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, wanted));
    const std::string kind = is_input ? "input ports (they take a signal)" : "output ports (they give one)";
    if (p == nullptr) {
        throw AudioError(AudioErrorCode::no_port, option + ": the JACK server \"" + jack_server_name() +
                                                      "\" has no port \"" + port + "\"; its audio " + kind + ": " +
                                                      port_list_text(candidates));
    }
    throw AudioError(AudioErrorCode::no_port,
                     option + ": the JACK port \"" + port + "\" is " +
                         (audio ? (is_input ? "an output port" : "an input port") : std::string("not an audio port")) +
                         "; " + option + " takes " + kind + ": " + port_list_text(candidates));
}

// Drops every connection of our port, one to theirs included, then makes the single one wanted.
// JACK takes the source first, hence the swapped arguments.
void JackGraph::connect_only(const std::string& ours, const std::string& theirs, bool ours_is_output) {
    for (const std::string& other : connections_of(ours)) {
        if (ours_is_output) {
            jack_disconnect(client_, ours.c_str(), other.c_str());
        } else {
            jack_disconnect(client_, other.c_str(), ours.c_str());
        }
    }
    const std::string& source = ours_is_output ? ours : theirs;
    const std::string& destination = ours_is_output ? theirs : ours;
    const int r = jack_connect(client_, source.c_str(), destination.c_str());
    // EEXIST means that the connection already stands, which is the result wanted.
    if (r != 0 && r != EEXIST) {
        throw AudioError(AudioErrorCode::stream_failed,
                         "the JACK server refused to connect " + source + " to " + destination);
    }
}

std::vector<std::string> JackGraph::connections_of(const std::string& port) const {
    jack_port_t* p = jack_port_by_name(client_, port.c_str());
    if (p == nullptr) return {};
    return take_names(jack_port_get_all_connections(client_, p));
}

}  // namespace multitone::audio_detail
