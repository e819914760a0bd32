// A device under test as a JACK client of the test process: it reads its
// port NAME:in, applies a response known in closed form, and writes its
// port NAME:out, every sample of every server cycle.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace multitone::testing {

// y[n] = gain * p(h(u[n - delay])) + noise, in this order: the delay in
// whole samples, then the biquad h, then the polynomial p; u is the input
// x, or, with a clock offset, x read on the device's own clock.
struct DeviceResponse {
    // A device whose converters run on a clock of its own, this far from
    // the server's: u[n] = x(n / (1 + ppm 1e-6) - clock_delay_samples),
    // read between x's samples through a windowed sinc (48 taps, Kaiser
    // with beta 8: within 1e-3 dB of flat up to 0.4 of the rate).
    // Positions before the first sample read 0. 0 for the server's clock.
    double clock_offset_ppm = 0.0;
    double gain = 1.0;
    std::int64_t delay_samples = 0;
    // b0, b1, b2, a1, a2 of y = b0 x + b1 x[-1] + b2 x[-2] - a1 y[-1] - a2 y[-2];
    // empty for none.
    std::vector<double> biquad{};
    // c1, c2, ... of p(x) = c1 x + c2 x^2 + ...; empty for p(x) = x.
    std::vector<double> polynomial{};
    // Gaussian white noise of this standard deviation (full scale 1.0),
    // from a generator seeded with noise_seed.
    double noise_rms = 0.0;
    unsigned noise_seed = 1;
    // Stalls once, for stall_ms, in the cycle where it has seen this many
    // samples of signal (any sample not 0); -1 never.
    std::int64_t stall_after_signal = -1;
    int stall_ms = 0;
};

class JackDevice {
public:
    // On the server JACK_DEFAULT_SERVER names; ok() is false when it could
    // not join it.
    JackDevice(const std::string& name, DeviceResponse response);
    ~JackDevice();
    JackDevice(const JackDevice&) = delete;
    JackDevice& operator=(const JackDevice&) = delete;

    bool ok() const { return client_ != nullptr; }
    const std::string& problem() const { return problem_; }
    std::string input_port() const { return name_ + ":in"; }
    std::string output_port() const { return name_ + ":out"; }
    bool has_stalled() const { return stalled_.load(); }
    bool has_seen_signal() const { return signal_seen_.load(std::memory_order_relaxed) > 0; }
    // The fixed part of the delay that reading on its own clock adds: the
    // interpolator's half length and a margin for the positions to drift.
    static constexpr int clock_delay_samples = 64;
    // Connects this device's output to `port` (another device's input).
    bool connect_output_to(const std::string& port);

private:
    static int process(std::uint32_t frames, void* self);

    std::string name_;
    std::string problem_;
    DeviceResponse response_;
    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    jack_port_t* out_ = nullptr;
    double on_own_clock(double x);

    std::vector<double> line_;  // the delay line, delay_samples long
    // With a clock offset: the input's last samples (a power of two of
    // them), how many came, and the interpolator's coefficients for each
    // of its phases.
    std::vector<double> history_;
    std::int64_t inputs_ = 0;
    std::vector<double> taps_;
    std::mt19937_64 noise_generator_;
    std::normal_distribution<double> normal_{0.0, 1.0};
    std::size_t line_at_ = 0;
    double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
    std::atomic<std::int64_t> signal_seen_{0};  // samples not 0 on the input; the callback's alone to change
    std::atomic<bool> stalled_{false};
};

}  // namespace multitone::testing
