// mtkit devices: what PortAudio and a running JACK server offer to play
// and record on, for measure's --host-api, --device and --connect-*.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "mtkit/common.h"

namespace multitone::mtkit {

namespace {

// Prints what list_audio_system reports on standard output, either as indented JSON or as text for
// a reader. The callback that add_devices registers takes one snapshot and hands it to json_of or
// print_text, neither of which queries the audio system again. Both list host APIs, then devices,
// then JACK, and both leave out the JACK rate, period and ports when no server is running. A
// negative default device index means that the host API has none: the JSON writes it as null, so
// that a reader of it cannot take it for a device.
nlohmann::json device_index(int index) { return index >= 0 ? nlohmann::json(index) : nlohmann::json(nullptr); }

// The ordered variant of the JSON type keeps keys in the order they are inserted, so the sections
// come out as host_apis, devices, jack.
nlohmann::ordered_json json_of(const AudioSystem& s) {
    nlohmann::ordered_json j;
    j["host_apis"] = nlohmann::ordered_json::array();
    for (const HostApiInfo& h : s.host_apis) {
        j["host_apis"].push_back({{"index", h.index},
                                  {"name", h.name},
                                  {"is_jack", h.is_jack},
                                  {"default_input_device", device_index(h.default_input_device)},
                                  {"default_output_device", device_index(h.default_output_device)}});
    }
    j["devices"] = nlohmann::ordered_json::array();
    for (const DeviceInfo& d : s.devices) {
        j["devices"].push_back({{"index", d.index},
                                {"host_api", d.host_api},
                                {"name", d.name},
                                {"input_channels", d.max_input_channels},
                                {"output_channels", d.max_output_channels},
                                {"default_rate_hz", d.default_rate_hz},
                                {"default_input_latency_s", d.default_input_latency_s},
                                {"default_output_latency_s", d.default_output_latency_s}});
    }
    nlohmann::ordered_json jack;
    jack["server"] = s.jack.server_name;
    jack["running"] = s.jack.running;
    // The keys rate_hz, period_frames and ports exist only with a running server, so a consumer
    // has to test "running" before reading them. A server without ports still gives an empty
    // array.
    if (s.jack.running) {
        jack["rate_hz"] = s.jack.rate_hz;
        jack["period_frames"] = s.jack.period_frames;
        jack["ports"] = nlohmann::ordered_json::array();
        for (const JackPortInfo& p : s.jack.ports) {
            jack["ports"].push_back({{"name", p.name},
                                     {"direction", p.is_input ? "input" : "output"},
                                     {"physical", p.is_physical},
                                     {"latency_frames", p.latency_frames}});
        }
    }
    j["jack"] = jack;
    return j;
}

// Matches on the index each host API carries, not on its place in the vector. An index that no
// entry carries gives "?", so the device's line is still printed.
std::string host_api_name_of(const AudioSystem& s, int index) {
    for (const HostApiInfo& h : s.host_apis) {
        if (h.index == index) return h.name;
    }
    return "?";
}

void print_text(const AudioSystem& s) {
    std::printf("Host APIs:\n");
    for (const HostApiInfo& h : s.host_apis) std::printf("  %d  %s\n", h.index, h.name.c_str());
    std::printf("\nDevices (index, host API, input and output channels, default rate, name):\n");
    if (s.devices.empty()) std::printf("  none\n");
    for (const DeviceInfo& d : s.devices) {
        // One device can be the default for input, for output or for both. Each match appends a
        // piece that starts with ", ", and substr(2) drops the first separator: ", default input,
        // default output" becomes " (default input, default output)".
        std::string defaults;
        for (const HostApiInfo& h : s.host_apis) {
            if (h.default_input_device == d.index) defaults += ", default input";
            if (h.default_output_device == d.index) defaults += ", default output";
        }
        const std::string note = defaults.empty() ? "" : " (" + defaults.substr(2) + ")";
        std::printf("  %d  %s  in %d  out %d  %g Hz  \"%s\"%s\n", d.index, host_api_name_of(s, d.host_api).c_str(),
                    d.max_input_channels, d.max_output_channels, d.default_rate_hz, d.name.c_str(), note.c_str());
    }
    if (!s.jack.running) {
        std::printf("\nJACK: no server is running (server \"%s\")\n", s.jack.server_name.c_str());
        return;
    }
    std::printf("\nJACK server \"%s\": %g Hz, %lld frames per period\n", s.jack.server_name.c_str(), s.jack.rate_hz,
                static_cast<long long>(s.jack.period_frames));
    // The ports are passed over twice, inputs first. The direction is the port's own: an input
    // port takes a signal, so it is what measure's output connects to, and the other way round.
    for (const bool inputs : {true, false}) {
        std::printf("  %s\n", inputs ? "Ports that take a signal (for --connect-output):"
                                     : "Ports that give a signal (for --connect-input):");
        bool any = false;
        for (const JackPortInfo& p : s.jack.ports) {
            if (p.is_input != inputs) continue;
            any = true;
            std::printf("    %s%s, latency %lld frames\n", p.name.c_str(), p.is_physical ? " (physical)" : "",
                        static_cast<long long>(p.latency_frames));
        }
        if (!any) std::printf("    none\n");
    }
}

}  // namespace

void add_devices(CLI::App& app) {
    // The flag is on the heap because the callback runs during parsing, after this function has
    // returned. CLI11 writes to it through a reference, and the callback's copy of the pointer
    // keeps it alive.
    auto json = std::make_shared<bool>(false);
    CLI::App* sub =
        app.add_subcommand("devices", "List the host APIs, devices and JACK ports that measure can play and record on");
    sub->footer(
        "Every host API PortAudio was built with, every device with its input and output channel counts and\n"
        "default rate, and, when a JACK server answers (JACK_DEFAULT_SERVER names it), every audio port one\n"
        "can connect to. A device is named in measure by its index or its name.");
    sub->add_flag("--json", *json, "Write the listing as JSON (host_apis, devices, jack) instead of text");
    sub->callback([json]() {
        const AudioSystem s = list_audio_system();
        if (*json) {
            std::printf("%s\n", json_of(s).dump(2).c_str());
        } else {
            print_text(s);
        }
    });
}

}  // namespace multitone::mtkit
