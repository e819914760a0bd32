// Within the audio layer: PortAudio initialised for the lifetime of an
// object, and the host APIs and devices found by what the user calls them.
#pragma once

#include <string>

#include "audio/audio.h"
#include "audio/watched_work.h"

namespace multitone::audio_detail {

// Pa_Initialize in the constructor, Pa_Terminate in the destructor; JACK's
// client name set first, and ALSA's and JACK's own diagnostics quieted
// (what fails is reported as an AudioError). One at a time per process,
// on the thread of `watch`'s work: once that is given up, the library is
// left initialised.
class PortAudioSession {
public:
    PortAudioSession(const std::string& jack_client_name, const WatchedWork& watch);
    ~PortAudioSession();
    PortAudioSession(const PortAudioSession&) = delete;
    PortAudioSession& operator=(const PortAudioSession&) = delete;
    // Leaves the library initialised: Pa_Terminate would close a stream
    // that can no longer be stopped.
    void abandon();

private:
    std::string* client_name_;  // PortAudio keeps the pointer, so an abandoned session keeps the name
    const WatchedWork& watch_;
    bool abandoned_ = false;
};

// The host API `name` names (whole, or a part that names one alone, any
// case); PortAudio's default for an empty name. AudioError no_host_api (or
// no_server for JACK when its server does not answer).
int find_host_api(const std::string& name);

// The device `name` names: an index, or a name (whole, or a part that names
// one alone, any case) among the host API's devices (every host API's when
// `host_api` is -1). AudioError no_device naming the candidates.
int find_device(const std::string& name, int host_api, const std::string& role);

std::string host_api_name(int host_api);
bool host_api_is_jack(int host_api);

}  // namespace multitone::audio_detail
