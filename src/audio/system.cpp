/*
 * Lists PortAudio's host APIs and devices, then the state of the JACK server, on a watched thread
 * that fills a shared result; the caller copies it out once that thread has ended. PortAudio is
 * closed again before JACK is asked. Audio error codes are also sorted here into the library's
 * broader error kinds.
 */
#include <portaudio.h>

#include <memory>
#include <string>

#include "audio/audio.h"
#include "audio/jack_graph.h"
#include "audio/portaudio_session.h"
#include "audio/watched_work.h"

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
    // On a thread of its own, as a stream's calls are: PortAudio opening
    // JACK's host API waits without a limit for a server that does not
    // answer.
    constexpr double timeout_s = 3.0;
    // Held by pointer and captured by value below: run_watched throws on giving up while the
    // worker may still run, and the worker must not write into a frame that is gone.
    const auto result = std::make_shared<AudioSystem>();
    const auto watch = std::make_shared<audio_detail::WatchedWork>();
    const std::string server = "the JACK server \"" + audio_detail::jack_server_name() + "\"";
    audio_detail::run_watched(
        watch, timeout_s,
        [result, watch, server] {
            AudioSystem& s = *result;
            // Each step restarts the 3 s, so the whole listing may take longer than that without
            // being given up.
            watch->step("PortAudio did not open its host APIs within 3 s (does " + server + " run without answering?)");
            {
                audio_detail::PortAudioSession session("mtkit", *watch);
                for (PaHostApiIndex i = 0; i < Pa_GetHostApiCount(); ++i) {
                    const PaHostApiInfo* info = Pa_GetHostApiInfo(i);
                    // A skipped entry shifts the later ones, so each record carries PortAudio's
                    // own index, not its position in the vector.
                    if (info == nullptr) continue;
                    s.host_apis.push_back(
                        {i, info->name, info->type == paJACK, info->defaultInputDevice, info->defaultOutputDevice});
                }
                for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
                    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
                    if (info == nullptr) continue;
                    s.devices.push_back({i, info->hostApi, info->name, info->maxInputChannels, info->maxOutputChannels,
                                         info->defaultSampleRate, info->defaultLowInputLatency,
                                         info->defaultLowOutputLatency});
                }
                watch->step("PortAudio did not close within 3 s (does " + server + " run without answering?)");
            }
            // By now the caller has thrown, and nobody would read what JACK answers.
            if (watch->given_up()) return;
            watch->step(server + " did not answer within 3 s");
            if (const auto graph = audio_detail::JackGraph::open("mtkit")) {
                s.jack = graph->info();
            } else {
                s.jack.server_name = audio_detail::jack_server_name();
            }
        },
        {});
    // Reached only after the worker was joined, so nothing else writes to the result.
    return *result;
}

}  // namespace multitone
