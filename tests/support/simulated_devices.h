// Stimuli made with the generator's formula and simulated devices for the
// measurement tests. Every expected value is worked out here from the
// device's closed form, never from the measurement.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <map>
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

// A sum of sines on bins of L: sum Re(c e^(2 pi i b t / L)) over the
// components {b, c}, b >= 0. What a linear device or a square does to the
// stimulus is exact on this form.
struct SineComponent {
    std::int64_t bin = 0;
    std::complex<double> c;
};
struct SineSum {
    std::int64_t period_samples = 0;
    std::vector<SineComponent> components;

    // The stimulus's tones as the quantised period holds them (scaled by
    // 8388607 / 8388608): a sin(w t + p) = Re(-i a e^(i p) e^(i w t)).
    static SineSum of(const TestSignal& s);
    // Each component times response(w), w = 2 pi b / L in radians per sample.
    SineSum through(const std::function<std::complex<double>(double)>& response) const;
    // The square, by Re(u) Re(v) = (Re(u v) + Re(u conj(v))) / 2, with the
    // components of one bin summed (negative bins, and bins above L / 2 as
    // sampling at the player's rate does, folded by conjugation).
    SineSum squared() const;
    SineSum plus(const SineSum& other, double scale) const;
    // The complex amplitude at a bin (0 when none).
    std::complex<double> at_bin(std::int64_t bin) const;
    // Samples n = 0 .. length - 1 recorded with `ratio` recording samples per
    // stimulus sample (a recorder clock off by (ratio - 1) 1e6 ppm): sample
    // n is the sum at time t = n / ratio + offset. Phases are reduced in
    // extended precision, so long recordings keep them exact.
    std::vector<double> sample(std::int64_t length, long double ratio = 1.0L, long double offset = 0.0L) const;
};

// Gaussian noise of standard deviation sigma added from a seeded generator.
void add_white_noise(std::vector<double>& x, double sigma, unsigned seed);

// `period` repeated to `length` samples from its sample `start`.
std::vector<double> tile(const std::vector<double>& period, std::int64_t length, std::int64_t start = 0);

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
Biquad rbj_high_pass(double fs, double f0, double q);
Biquad rbj_peaking(double fs, double f0, double q, double gain_db);
Biquad rbj_low_shelf(double fs, double f0, double q, double gain_db);
Biquad rbj_high_shelf(double fs, double f0, double q, double gain_db);

// A recording as it is made: `length` samples in which the player starts
// the stimulus (its period from sample 0, `periods` times over) so that
// its response through the filter (b, a; from rest, ringing on after the
// stimulus stops) begins at recording sample `start`, silence before.
std::vector<double> recording_of_playback(const std::vector<double>& period, std::int64_t periods, std::int64_t length,
                                          std::int64_t start, const std::vector<double>& b,
                                          const std::vector<double>& a);

// The phase the measurement saw before the latency was taken out, modulo
// 360 degrees: phase_deg - 360 k latency / L.
double raw_phase_deg(const ToneMeasurement& t, const Measurement& m, std::int64_t period_samples);

// Difference of two angles in degrees, in (-180, 180].
double angle_difference_deg(double a, double b);

}  // namespace multitone::testing
