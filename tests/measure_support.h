// Stimuli made with the generator's formula and simulated devices for the
// measurement tests. Every expected value is worked out here from the
// device's closed form, never from the measurement.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "measure/measure.h"

namespace multitone::testing {

struct TestTone {
    std::int64_t bin = 0;
    double amplitude = 0.0;  // full-scale units
    double phase_deg = 0.0;
};

struct TestSignal {
    std::int64_t period_samples = 0;
    double rate_hz = 0.0;
    std::vector<TestTone> tones;

    // sum a sin(2 pi k t / L + p pi / 180) at time t (any real t), as the
    // generator computes it, in extended precision.
    long double at(long double t) const;
    // One period as the generator writes it: 24-bit counts (full scale
    // 8388607, rounded) over 8388608.
    std::vector<double> period() const;
    std::vector<double> frequencies_hz() const;
    MeasureStimulus stimulus() const;
};

// Tones on the given bins, each of amplitude `amplitude`, with spread
// phases (k^2 * 137.5 degrees).
TestSignal signal_on_bins(std::int64_t period_samples, double rate_hz, const std::vector<std::int64_t>& bins,
                          double amplitude);

// The stimulus played `length` samples long through a device given by its
// output at each time: samples[n] = device(n) (the device sees the
// continuous stimulus, so delays and clock drift are exact).
std::vector<double> record(std::int64_t length, const std::function<double(std::int64_t)>& device);

// The periodic stimulus (from its quantised period) run through a filter
// y[n] = sum b_i x[n - i] - sum a_i y[n - i] (a_0 = 1) for `length` samples.
std::vector<double> filter_periodic(const std::vector<double>& period, std::int64_t length,
                                    const std::vector<double>& b, const std::vector<double>& a);

// H(e^(i w)) = sum b_i e^(-i w i) / sum a_i e^(-i w i).
std::complex<double> response_at(const std::vector<double>& b, const std::vector<double>& a, double w);

// Standard RBJ biquads at rate fs: (b, a) with a_0 = 1.
struct Biquad {
    std::vector<double> b, a;
};
Biquad rbj_low_pass(double fs, double f0, double q);
Biquad rbj_peaking(double fs, double f0, double q, double gain_db);

// The phase the measurement saw before the latency was taken out, modulo
// 360 degrees: phase_deg - 360 k latency / L.
double raw_phase_deg(const ToneMeasurement& t, const Measurement& m, std::int64_t period_samples);

// Difference of two angles in degrees, in (-180, 180].
double angle_difference_deg(double a, double b);

}  // namespace multitone::testing
