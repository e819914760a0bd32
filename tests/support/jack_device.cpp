/*
 * Filters the input port to the output port, sample by sample, inside JACK's process callback. The
 * constructor prepares the delay line and, for a clock offset, the interpolation table before it
 * activates the client, because from then on the callback uses them on JACK's thread without a
 * lock. The test's thread learns of the callback's progress through two atomics. Filter and delay
 * state live in the object, so they carry over from one cycle to the next.
 */
#include "support/jack_device.h"

#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace multitone::testing {

namespace {

constexpr int half_taps = 24;
constexpr int phases = 512;
constexpr std::size_t history_length = 8192;

// The modified Bessel function I0, by its power series.
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k) {
        // At x = 8, the largest argument tap passes, the last of the 39 terms is below 1e-40.
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// The windowed sinc's coefficient for input sample i + k (k from
// -half_taps + 1 to half_taps) when reading at position i + f.
double tap(int k, double f) {
    const double pi = 3.14159265358979323846;
    const double beta = 8.0;
    const double t = static_cast<double>(k) - f;
    const double r = t / half_taps;
    if (std::abs(r) >= 1.0) return 0.0;
    const double sinc = t == 0.0 ? 1.0 : std::sin(pi * t) / (pi * t);
    return sinc * bessel_i0(beta * std::sqrt(1.0 - r * r)) / bessel_i0(beta);
}

}  // namespace

JackDevice::JackDevice(const std::string& name, DeviceResponse response)
    : name_(name),
      response_(std::move(response)),
      line_(static_cast<std::size_t>(response_.delay_samples), 0.0),
      noise_generator_(response_.noise_seed) {
    if (response_.clock_offset_ppm != 0.0) {
        history_.assign(history_length, 0.0);
        // One row of 48 coefficients per phase, 0 to 512; the extra row gives phase 511 a
        // neighbour to interpolate towards. Tap k sits in column k + 23, so k = -23 is column 0
        // and k = 24 is column 47.
        taps_.resize(static_cast<std::size_t>(phases + 1) * 2 * half_taps);
        for (int p = 0; p <= phases; ++p) {
            for (int k = -half_taps + 1; k <= half_taps; ++k) {
                taps_[static_cast<std::size_t>(p * 2 * half_taps + k + half_taps - 1)] =
                    tap(k, static_cast<double>(p) / phases);
            }
        }
    }
    jack_status_t status{};
    // An exact name is demanded because input_port() and output_port() are built from name_; a
    // name already taken must fail here, not be altered by JACK.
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

bool JackDevice::connect_output_to(const std::string& port) {
    return client_ != nullptr && jack_connect(client_, output_port().c_str(), port.c_str()) == 0;
}

// Takes input sample x[n] and gives u[n], the input at position
// n / (1 + ppm 1e-6) - clock_delay_samples; the coefficients of the two
// nearest phases interpolated linearly.
double JackDevice::on_own_clock(double x) {
    const std::int64_t n = inputs_++;
    history_[static_cast<std::size_t>(n) % history_length] = x;
    // At 100 ppm, n = 1000100 reads position 1000000 - 64 = 999936, so the lag has grown from 64
    // to 164 samples. The lag plus the taps must stay below history_length, or the samples wanted
    // are already overwritten.
    const double position = static_cast<double>(n) / (1.0 + response_.clock_offset_ppm * 1e-6) - clock_delay_samples;
    const double whole = std::floor(position);
    const auto i = static_cast<std::int64_t>(whole);
    const double phase = (position - whole) * phases;
    // A fraction of 0.3 gives phase 153.6: row 153, and 0.6 of the way to row 154. The limit of
    // 511 keeps the row after it inside the table.
    const auto p = std::min(static_cast<int>(phase), phases - 1);
    const double between = phase - p;
    const double* low = &taps_[static_cast<std::size_t>(p * 2 * half_taps)];
    const double* high = low + 2 * half_taps;
    double sum = 0.0;
    for (int k = -half_taps + 1; k <= half_taps; ++k) {
        const std::int64_t at = i + k;
        if (at < 0 || at > n) continue;
        const auto j = static_cast<std::size_t>(k + half_taps - 1);
        sum += history_[static_cast<std::size_t>(at) % history_length] * (low[j] + between * (high[j] - low[j]));
    }
    return sum;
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
        // Counted on the raw input, before any delay. The count rises by one at a time, so it
        // equals the threshold in one cycle at most.
        if (v != 0.0 && ++seen == r.stall_after_signal) stall = true;
        if (!d.history_.empty()) v = d.on_own_clock(v);
        if (!d.line_.empty()) {
            // The slot holds the sample written delay_samples steps ago, so it is read before it
            // is overwritten. With 3 slots, x[0] comes out at n = 3, after three zeros.
            const double delayed = d.line_[d.line_at_];
            d.line_[d.line_at_] = v;
            d.line_at_ = (d.line_at_ + 1) % d.line_.size();
            v = delayed;
        }
        if (!r.biquad.empty()) {
            // The states are this section's own input and output, taken before polynomial and
            // gain. A biquad that is not empty needs all five coefficients.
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
        v *= r.gain;
        if (r.noise_rms > 0.0) v += r.noise_rms * d.normal_(d.noise_generator_);
        y[i] = static_cast<float>(v);
    }
    d.signal_seen_.store(seen, std::memory_order_relaxed);
    // The sleep comes after the whole block is written and holds up JACK's process thread;
    // exchange() keeps it to one time.
    if (stall && !d.stalled_.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(r.stall_ms));
    return 0;
}

}  // namespace multitone::testing
