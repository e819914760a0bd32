#include "support/jack_device.h"

#include <jack/jack.h>

#include <chrono>
#include <thread>

namespace multitone::testing {

JackDevice::JackDevice(const std::string& name, DeviceResponse response)
    : name_(name), response_(std::move(response)), line_(static_cast<std::size_t>(response_.delay_samples), 0.0) {
    jack_status_t status{};
    client_ = jack_client_open(name_.c_str(), JackOptions(JackNoStartServer | JackUseExactName), &status);
    if (client_ == nullptr) {
        problem_ = "jack_client_open failed, status " + std::to_string(static_cast<int>(status));
        return;
    }
    in_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (in_ == nullptr || out_ == nullptr || jack_set_process_callback(client_, process, this) != 0 ||
        jack_activate(client_) != 0) {
        problem_ = "cannot register the ports or activate";
        jack_client_close(client_);
        client_ = nullptr;
    }
}

JackDevice::~JackDevice() {
    if (client_ != nullptr) {
        jack_deactivate(client_);
        jack_client_close(client_);
    }
}

int JackDevice::process(std::uint32_t frames, void* self) {
    JackDevice& d = *static_cast<JackDevice*>(self);
    const auto* x = static_cast<const float*>(jack_port_get_buffer(d.in_, frames));
    auto* y = static_cast<float*>(jack_port_get_buffer(d.out_, frames));
    const DeviceResponse& r = d.response_;
    bool stall = false;
    std::int64_t seen = d.signal_seen_.load(std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < frames; ++i) {
        double v = static_cast<double>(x[i]);
        if (v != 0.0 && ++seen == r.stall_after_signal) stall = true;
        if (!d.line_.empty()) {
            const double delayed = d.line_[d.line_at_];
            d.line_[d.line_at_] = v;
            d.line_at_ = (d.line_at_ + 1) % d.line_.size();
            v = delayed;
        }
        if (!r.biquad.empty()) {
            const double out =
                r.biquad[0] * v + r.biquad[1] * d.x1_ + r.biquad[2] * d.x2_ - r.biquad[3] * d.y1_ - r.biquad[4] * d.y2_;
            d.x2_ = d.x1_;
            d.x1_ = v;
            d.y2_ = d.y1_;
            d.y1_ = out;
            v = out;
        }
        if (!r.polynomial.empty()) {
            double sum = 0.0, power = 1.0;
            for (double c : r.polynomial) {
                power *= v;
                sum += c * power;
            }
            v = sum;
        }
        y[i] = static_cast<float>(r.gain * v);
    }
    d.signal_seen_.store(seen, std::memory_order_relaxed);
    if (stall && !d.stalled_.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(r.stall_ms));
    return 0;
}

}  // namespace multitone::testing
