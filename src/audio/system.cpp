#include <portaudio.h>

#include "audio/audio.h"
#include "audio/jack_graph.h"
#include "audio/portaudio_session.h"

namespace multitone {

namespace {

ErrorKind kind_of(AudioErrorCode code) {
    switch (code) {
        case AudioErrorCode::no_host_api:
        case AudioErrorCode::no_device:
        case AudioErrorCode::format_refused:
        case AudioErrorCode::no_port:
            return ErrorKind::invalid_argument;
        case AudioErrorCode::no_server:
        case AudioErrorCode::stream_failed:
        case AudioErrorCode::interrupted:
            break;
    }
    return ErrorKind::system;
}

}  // namespace

AudioError::AudioError(AudioErrorCode code, const std::string& message) : Error(kind_of(code), message), code_(code) {}

AudioSystem list_audio_system() {
    AudioSystem s;
    {
        audio_detail::PortAudioSession session("mtkit");
        for (PaHostApiIndex i = 0; i < Pa_GetHostApiCount(); ++i) {
            const PaHostApiInfo* info = Pa_GetHostApiInfo(i);
            if (info == nullptr) continue;
            s.host_apis.push_back(
                {i, info->name, info->type == paJACK, info->defaultInputDevice, info->defaultOutputDevice});
        }
        for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (info == nullptr) continue;
            s.devices.push_back({i, info->hostApi, info->name, info->maxInputChannels, info->maxOutputChannels,
                                 info->defaultSampleRate, info->defaultLowInputLatency, info->defaultLowOutputLatency});
        }
    }
    if (const auto graph = audio_detail::JackGraph::open("mtkit")) {
        s.jack = graph->info();
    } else {
        s.jack.server_name = audio_detail::jack_server_name();
    }
    return s;
}

}  // namespace multitone
