// The measurement against devices simulated from the generator's formula:
// gains, delays, filters and clocks whose response is known in closed form.

#include <gtest/gtest.h>

#include <cmath>

#include "measure/measure.h"
#include "measure_support.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

constexpr double pi = 3.14159265358979323846;

// Fibonacci bins: log-spaced from 14 Hz to 19 kHz at L = 4096, 48 kHz, with
// spacings whose common divisor is 1, so the latency is unambiguous.
const std::vector<std::int64_t> fibonacci_bins = {2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597};

TestSignal fibonacci_signal() { return signal_on_bins(4096, 48000.0, fibonacci_bins, 0.06); }

// A windowed-sinc fractional delay of `taps` taps (Blackman window) centred
// on delay_samples.
std::vector<double> windowed_sinc(int taps, double delay_samples) {
    std::vector<double> h(static_cast<std::size_t>(taps));
    for (int n = 0; n < taps; ++n) {
        double x = static_cast<double>(n) - delay_samples;
        double sinc = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
        double u = (x + 0.5 * taps) / taps;  // window position in 0 .. 1 around the centre
        double w = u <= 0.0 || u >= 1.0 ? 0.0 : 0.42 - 0.5 * std::cos(2 * pi * u) + 0.08 * std::cos(4 * pi * u);
        h[static_cast<std::size_t>(n)] = sinc * w;
    }
    return h;
}

}  // namespace

// Gain, delays (whole samples, a fraction through the ideal band-limited
// delay, a fraction through a windowed-sinc FIR), polarity and the start in
// the cycle: the recording holds the stimulus at sample n - latency, with
// latency = delay - start (modulo L).
TEST(MeasureLinear, GainDelayAndStartAreFoundAtEveryTone) {
    const TestSignal sig = fibonacci_signal();
    const MeasureStimulus stim = sig.stimulus();
    const std::int64_t L = sig.period_samples;
    const std::vector<double> period = sig.period();
    struct Case {
        const char* name;
        double gain;          // linear, negative for an inverting device
        double delay;         // samples
        std::int64_t start;   // stimulus sample at the recording's first sample, before the delay
        int fir_taps;         // 0: ideal delay of the continuous stimulus
    };
    const Case cases[] = {
        {"gain only", 0.5, 0.0, 0, 0},
        {"whole delay", 1.0, 37.0, 0, 0},
        {"fraction, start in the cycle", 0.8, 12.375, 1000, 0},
        {"inverting, fraction", -1.25, 100.25, 2222, 0},
        {"windowed sinc", 1.0, 31.3, 3001, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t length = 6 * L + 123;
        std::vector<double> x;
        std::vector<std::complex<double>> expected(sig.tones.size());
        if (c.fir_taps == 0) {
            x = record(length, [&](std::int64_t n) {
                return c.gain * (8388607.0 / 8388608.0) *
                       static_cast<double>(sig.at(static_cast<long double>(n + c.start) - static_cast<long double>(c.delay)));
            });
            for (std::size_t i = 0; i < sig.tones.size(); ++i) expected[i] = c.gain;
        } else {
            std::vector<double> h = windowed_sinc(c.fir_taps, c.delay);
            std::vector<double> shifted(period.size());
            for (std::int64_t t = 0; t < L; ++t) shifted[static_cast<std::size_t>(t)] = period[static_cast<std::size_t>((t + c.start) % L)];
            x = filter_periodic(shifted, length, h, {1.0});
            for (double& v : x) v *= c.gain;
            for (std::size_t i = 0; i < sig.tones.size(); ++i) {
                double w = 2 * pi * static_cast<double>(sig.tones[i].bin) / static_cast<double>(L);
                // The FIR's own response with its nominal delay taken out.
                expected[i] = c.gain * response_at(h, {1.0}, w) * std::polar(1.0, w * c.delay);
            }
        }
        Measurement m = measure_recording(x, sig.rate_hz, stim);
        double want_latency = std::fmod(c.delay - static_cast<double>(c.start) + 10.0 * static_cast<double>(L),
                                        static_cast<double>(L));
        EXPECT_NEAR(m.latency_samples, want_latency, 0.01);
        EXPECT_NEAR(m.latency_ms, want_latency / 48.0, 0.01 / 48.0);
        EXPECT_FALSE(m.latency_ambiguous);
        EXPECT_EQ(m.period_count, 5);
        EXPECT_EQ(m.first_sample, L);
        EXPECT_NEAR(m.clock_offset_ppm, 0.0, 1e-3);
        EXPECT_FALSE(m.clock_compensated);
        ASSERT_EQ(m.tones.size(), sig.tones.size());
        for (std::size_t i = 0; i < m.tones.size(); ++i) {
            const ToneMeasurement& t = m.tones[i];
            EXPECT_EQ(t.bin, sig.tones[i].bin);
            EXPECT_NEAR(t.gain_db, 20 * std::log10(std::abs(expected[i])), 0.01) << "bin " << t.bin;
            EXPECT_NEAR(angle_difference_deg(t.phase_deg, std::arg(expected[i]) * 180 / pi), 0.0, 0.1) << "bin " << t.bin;
            EXPECT_NEAR(t.level_dbfs, 20 * std::log10(0.06 * std::abs(expected[i])), 0.01) << "bin " << t.bin;
        }
    }
}
