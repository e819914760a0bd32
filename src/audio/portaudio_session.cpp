/*
 * Brings PortAudio up and down around one piece of watched work, and turns the host API and device
 * names in a request into PortAudio indices. The session comes first, because the lookups read the
 * lists that initialisation builds. A host API index found here can then narrow the device search.
 * Both lookups share one name-matching rule and throw AudioError, listing the names there are when
 * none or several match. Once the work is given up or the session abandoned, PortAudio is left
 * initialised.
 */
#include "audio/portaudio_session.h"

#include <alsa/asoundlib.h>
#include <pa_jack.h>
#include <portaudio.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "audio/jack_graph.h"

namespace multitone::audio_detail {

namespace {

// ALSA prints every card it fails to find on a machine without sound cards.
void discard_alsa_message(const char*, int, const char*, int, const char*, ...) {}

std::string lower(std::string text) {
    // tolower is undefined for a negative char, hence the cast to unsigned char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The one entry of `names` that `wanted` names: equal to it in any case, or
// else the only one that contains it; -1 for none, -2 for several.
int pick_by_name(const std::vector<std::string>& names, const std::string& wanted) {
    const std::string w = lower(wanted);
    int found = -1;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (lower(names[i]) == w) return static_cast<int>(i);
    }
    // Runs after the whole equality pass, so a full name wins over longer ones containing it: with
    // "USB" and "USB 2", "usb" gives 0 but "us" gives -2.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (lower(names[i]).find(w) == std::string::npos) continue;
        if (found != -1) return -2;
        found = static_cast<int>(i);
    }
    return found;
}

std::string quoted_list(const std::vector<std::string>& names) {
    if (names.empty()) return "none";
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "\"" : ", \"") + n + "\"";
    return text;
}

}  // namespace

// The name is on the heap because PortAudio keeps the pointer without copying the string. A throw
// from here skips the destructor: a failed initialisation therefore frees the name itself, while a
// given-up one leaves it allocated.
PortAudioSession::PortAudioSession(const std::string& jack_client_name, const WatchedWork& watch)
    : client_name_(new std::string(jack_client_name)), watch_(watch) {
    // The handler, the silencing and the client name must precede Pa_Initialize, which probes ALSA
    // and connects to JACK.
    snd_lib_error_set_handler(discard_alsa_message);
    quiet_jack_messages();
    PaJack_SetClientName(client_name_->c_str());
    const PaError e = Pa_Initialize();
    if (watch_.given_up()) {
        // Too late: the caller has reported the failure, and whatever
        // follows must not touch the library.
        throw AudioError(AudioErrorCode::stream_failed, "given up");
    }
    if (e != paNoError) {
        delete client_name_;
        throw AudioError(AudioErrorCode::stream_failed,
                         std::string("PortAudio did not initialise: ") + Pa_GetErrorText(e));
    }
}

PortAudioSession::~PortAudioSession() {
    if (abandoned_ || watch_.given_up()) return;
    // Terminating comes before the delete, as PortAudio may refer to the name until then.
    Pa_Terminate();
    delete client_name_;
}

// Cannot be undone; wait_for calls it when the host API has ended the stream, so that the
// destructor does not enter PortAudio again.
void PortAudioSession::abandon() { abandoned_ = true; }

std::string host_api_name(int host_api) {
    const PaHostApiInfo* info = Pa_GetHostApiInfo(host_api);
    // An index out of range, such as the -1 device_text passes for an unknown device, gives "?".
    return info != nullptr ? info->name : "?";
}

bool host_api_is_jack(int host_api) {
    const PaHostApiInfo* info = Pa_GetHostApiInfo(host_api);
    return info != nullptr && info->type == paJACK;
}

int find_host_api(const std::string& name) {
    if (name.empty()) {
        const PaHostApiIndex d = Pa_GetDefaultHostApi();
        if (d < 0) throw AudioError(AudioErrorCode::no_host_api, "PortAudio has no host API on this machine");
        return d;
    }
    std::vector<std::string> names;
    // The count is a negative error code on failure, which would become a huge size if cast
    // unclamped.
    names.reserve(static_cast<std::size_t>(std::max(Pa_GetHostApiCount(), 0)));
    for (PaHostApiIndex i = 0; i < Pa_GetHostApiCount(); ++i) names.push_back(host_api_name(i));
    const int found = pick_by_name(names, name);
    // Every host API was pushed in order, so the position in names is the PortAudio index.
    if (found >= 0) return found;
    // PortAudio leaves JACK out when no server answers.
    if (found == -1 && lower("JACK Audio Connection Kit").find(lower(name)) != std::string::npos) {
        // The probe client closes at once. If a server does answer, the general error below is
        // thrown instead.
        if (!JackGraph::open("mtkit-probe")) {
            throw AudioError(AudioErrorCode::no_server,
                             "no JACK server is running (server \"" + jack_server_name() + "\"): start one (jackd)");
        }
    }
    throw AudioError(AudioErrorCode::no_host_api,
                     (found == -2 ? "the host API \"" + name + "\" is ambiguous" : "no host API \"" + name + "\"") +
                         "; PortAudio has " + quoted_list(names));
}

int find_device(const std::string& name, int host_api, const std::string& role) {
    const int count = Pa_GetDeviceCount();
    int index = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), index);
    // The whole text must be a number to count as an index: "2" is device 2, while "2i2" stops at
    // the "i" and is looked up as a name. "-1" parses too, and is refused for having no device
    // info.
    if (error == std::errc() && end == name.data() + name.size()) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info == nullptr) {
            throw AudioError(AudioErrorCode::no_device, role + ": no device " + name + "; PortAudio has " +
                                                            std::to_string(std::max(count, 0)) +
                                                            " (mtkit devices lists them)");
        }
        if (host_api >= 0 && info->hostApi != host_api) {
            throw AudioError(AudioErrorCode::no_device, role + ": device " + name + " (\"" + info->name +
                                                            "\") belongs to " + host_api_name(info->hostApi) +
                                                            ", not " + host_api_name(host_api));
        }
        return index;
    }
    std::vector<std::string> names;
    std::vector<int> indices;
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        // Skipped devices make positions in names differ from device indices, so indices maps them
        // back: if devices 4 and 5 are kept, position 1 is device 5.
        if (info == nullptr || (host_api >= 0 && info->hostApi != host_api)) continue;
        names.emplace_back(info->name);
        indices.push_back(i);
    }
    // With no host API given, a full name that two of them share picks the lower index.
    const int found = pick_by_name(names, name);
    if (found >= 0) return indices[static_cast<std::size_t>(found)];
    const std::string where = host_api >= 0 ? host_api_name(host_api) : std::string("PortAudio");
    throw AudioError(
        AudioErrorCode::no_device,
        role + ": " + (found == -2 ? "the device name \"" + name + "\" is ambiguous" : "no device \"" + name + "\"") +
            "; " + where + " has " + quoted_list(names));
}

}  // namespace multitone::audio_detail
