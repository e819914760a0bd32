// The measurement against devices simulated from the generator's formula:
// gains, delays, filters and clocks whose response is known in closed form.

#include "measure/measure.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/simulated_devices.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr std::int64_t L = 4096;
constexpr double rate = 48000.0;

// Fibonacci bins: log-spaced from 23 Hz to 18.7 kHz at L = 4096, 48 kHz,
// with spacings whose common divisor is 1, so the latency is unambiguous.
const std::vector<std::int64_t> fibonacci_bins = {2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597};

TestSignal fibonacci_signal() { return signal_on_bins(L, rate, fibonacci_bins, 0.06); }

// A windowed-sinc fractional delay of `taps` taps (Blackman window)
// centred on delay_samples.
std::vector<double> windowed_sinc(int taps, double delay_samples) {
    std::vector<double> h(static_cast<std::size_t>(taps));
    for (int n = 0; n < taps; ++n) {
        double x = static_cast<double>(n) - delay_samples;
        double sinc = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
        double u = (x + 0.5 * taps) / taps;  // window position, 0 .. 1 about the centre
        double w = u <= 0.0 || u >= 1.0 ? 0.0 : 0.42 - 0.5 * std::cos(2 * pi * u) + 0.08 * std::cos(4 * pi * u);
        h[static_cast<std::size_t>(n)] = sinc * w;
    }
    return h;
}

double omega_of(std::int64_t bin) { return 2 * pi * static_cast<double>(bin) / static_cast<double>(L); }

// x moved by whole periods into (-L/2, L/2], where a latency known
// modulo the period is reported.
double centred(double x, double period = static_cast<double>(L)) {
    double r = x - period * std::round(x / period);
    if (r <= -period / 2) r += period;
    return r;
}

}  // namespace

// Gain, delays (whole samples, a fraction through the ideal band-limited
// delay, a fraction through a windowed-sinc FIR), polarity and the start
// in the cycle: the recording holds the stimulus at sample n - latency,
// latency = delay - start (modulo L, in (-L/2, L/2]) when the stimulus
// plays from before the recording. The FIR starts from silence with the
// stimulus's first sample at the recording's first, so its onset is in
// the recording and the latency is the absolute delay.
TEST(MeasureLinear, GainDelayAndStartAreFoundAtEveryTone) {
    const TestSignal sig = fibonacci_signal();
    const MeasureStimulus stim = sig.stimulus();
    const SineSum sines = SineSum::of(sig);
    struct Case {
        const char* name;
        double gain;         // linear, negative for an inverting device
        double delay;        // samples
        std::int64_t start;  // stimulus sample at the recording's first sample, before the delay
        int fir_taps;        // 0: the ideal delay of the continuous stimulus
    };
    const Case cases[] = {
        {"gain only", 0.5, 0.0, 0, 0},
        {"whole delay", 1.0, 37.0, 0, 0},
        {"fraction, start in the cycle", 0.8, 12.375, 1000, 0},
        {"inverting, fraction", -1.25, 100.25, 2222, 0},
        {"windowed sinc from silence", 1.0, 31.3, 0, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t length = 6 * L + 123;
        std::vector<double> x;
        std::vector<std::complex<double>> expected(sig.tones.size());
        if (c.fir_taps == 0) {
            SineSum device = sines.through([&](double w) { return c.gain * std::polar(1.0, -w * c.delay); });
            x = tile(device.sample(L, 1.0L, static_cast<long double>(c.start)), length);
            for (auto& e : expected) e = c.gain;
        } else {
            std::vector<double> h = windowed_sinc(c.fir_taps, c.delay);
            std::vector<double> shifted = tile(sig.period(), L, c.start);
            x = filter_periodic(shifted, length, h, {1.0});
            for (std::size_t i = 0; i < sig.tones.size(); ++i) {
                double w = omega_of(sig.tones[i].bin);
                // The FIR's response with its nominal delay taken out.
                expected[i] = c.gain * response_at(h, {1.0}, w) * std::polar(1.0, w * c.delay);
            }
        }
        Measurement m = measure_recording(x, rate, stim);
        const bool from_silence = c.fir_taps > 0;
        double want_latency = centred(c.delay - static_cast<double>(c.start));
        EXPECT_NEAR(m.latency_samples, want_latency, 0.01);
        EXPECT_NEAR(m.latency_ms, want_latency / 48.0, 0.01 / 48.0);
        EXPECT_EQ(m.latency_source, from_silence ? LatencySource::onset : LatencySource::periodic);
        EXPECT_EQ(m.onset_found, from_silence);
        EXPECT_EQ(m.latency_ambiguous, !from_silence);
        EXPECT_EQ(m.latency_ambiguity_samples, from_silence ? 0.0 : static_cast<double>(L));
        EXPECT_EQ(m.period_count, 5);
        EXPECT_EQ(m.first_sample, m.onset_sample + L);
        EXPECT_TRUE(m.periods_dropped.empty());
        EXPECT_FALSE(m.clock_compensated);
        EXPECT_NEAR(m.clock_offset_ppm, 0.0, 1e-3);
        ASSERT_EQ(m.tones.size(), sig.tones.size());
        for (std::size_t i = 0; i < m.tones.size(); ++i) {
            const ToneMeasurement& t = m.tones[i];
            EXPECT_EQ(t.bin, sig.tones[i].bin);
            EXPECT_DOUBLE_EQ(t.frequency_hz, static_cast<double>(t.bin) * rate / static_cast<double>(L));
            EXPECT_NEAR(t.gain_db, 20 * std::log10(std::abs(expected[i])), 0.01) << "bin " << t.bin;
            EXPECT_NEAR(angle_difference_deg(t.phase_deg, std::arg(expected[i]) * 180 / pi), 0.0, 0.1)
                << "bin " << t.bin;
            EXPECT_NEAR(t.level_dbfs, 20 * std::log10(0.06 * std::abs(expected[i])), 0.01) << "bin " << t.bin;
        }
    }
    // Fewer periods on request, and a settling time of one's own.
    MeasureOptions options;
    options.max_periods = 2;
    options.settle_samples = 1000;
    Measurement m = measure_recording(tile(sig.period(), 6 * L), rate, stim, options);
    EXPECT_EQ(m.period_count, 2);
    EXPECT_EQ(m.first_sample, 1000);
    EXPECT_NEAR(m.latency_samples, 0.0, 0.01);
    for (const ToneMeasurement& t : m.tones) EXPECT_NEAR(t.gain_db, 0.0, 0.01);
}

// RBJ biquads run sample by sample from silence: after settling, the
// response at every tone is the closed form's. The latency absorbs part of
// the filter's phase, so the phase compared is the one before it was
// taken out.
TEST(MeasureLinear, BiquadsMatchTheirClosedFormAtEveryTone) {
    const TestSignal sig = fibonacci_signal();
    const MeasureStimulus stim = sig.stimulus();
    struct Case {
        const char* name;
        Biquad filter;
        std::int64_t settle;  // a narrow peak rings for thousands of samples
    };
    const Case cases[] = {
        {"low-pass 1 kHz, Q 0.707", rbj_low_pass(rate, 1000.0, 0.7071), -1},
        {"low-pass 12 kHz, Q 2", rbj_low_pass(rate, 12000.0, 2.0), -1},
        {"peaking 3 kHz, Q 2, +6 dB", rbj_peaking(rate, 3000.0, 2.0, 6.0), -1},
        {"peaking 100 Hz, Q 4, -9 dB", rbj_peaking(rate, 100.0, 4.0, -9.0), 3 * L},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x = filter_periodic(sig.period(), 8 * L, c.filter.b, c.filter.a);
        MeasureOptions options;
        options.settle_samples = c.settle;
        Measurement m = measure_recording(x, rate, stim, options);
        for (const ToneMeasurement& t : m.tones) {
            std::complex<double> h = response_at(c.filter.b, c.filter.a, omega_of(t.bin));
            EXPECT_NEAR(t.gain_db, 20 * std::log10(std::abs(h)), 0.01) << "bin " << t.bin;
            EXPECT_NEAR(angle_difference_deg(raw_phase_deg(t, m, L), std::arg(h) * 180 / pi), 0.0, 0.1)
                << "bin " << t.bin;
        }
    }
}

// A recorder whose clock is off: the stimulus sampled at n / (1 + ppm
// 1e-6). The offset is found, and after resampling the response is the
// locked recording's. Two tones near half the rate drifting by almost the
// limit are the hard case: their cross-correlation from one period to the
// next repeats every carrier cycle.
TEST(MeasureClock, DriftIsFoundAndCompensatedAsOnALockedRecording) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> bins;
        double ppm;
        std::int64_t period;   // L
        std::int64_t periods;  // recorded
    };
    const Case cases[] = {
        {"Fibonacci, +50 ppm", fibonacci_bins, 50.0, L, 24},
        {"Fibonacci, -50 ppm", fibonacci_bins, -50.0, L, 24},
        {"Fibonacci, +3.3 ppm", fibonacci_bins, 3.3, L, 24},
        {"19 and 20 kHz, -950 ppm", {1621, 1706}, -950.0, L, 24},
        // Where the resampler's passband droops by 0.5 dB, divided out.
        {"100 Hz and 0.4966 of the rate, +50 ppm", {9, 2034}, 50.0, L, 24},
        // Enough periods for the residual to be fitted at the span's ends.
        {"Fibonacci to bin 377 of 1024, -50 ppm", {2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377}, -50.0, 1024, 100},
    };
    const long double start = 777.0L;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t length = c.periods * c.period;
        const TestSignal sig = signal_on_bins(c.period, rate, c.bins, 0.06);
        const MeasureStimulus stim = sig.stimulus();
        const SineSum device = SineSum::of(sig).through([](double w) { return 0.7 * std::polar(1.0, -w * 20.5); });
        Measurement locked = measure_recording(tile(device.sample(c.period, 1.0L, start), length), rate, stim);
        EXPECT_FALSE(locked.clock_compensated);
        const long double ratio = 1.0L + static_cast<long double>(c.ppm) * 1e-6L;
        // Recording sample n at stimulus time n / ratio + start.
        Measurement m = measure_recording(device.sample(length, ratio, start), rate, stim);
        EXPECT_NEAR(m.clock_offset_ppm, c.ppm, 1.0);
        EXPECT_TRUE(m.clock_compensated);
        EXPECT_GE(m.resampling_passes, 1);
        EXPECT_NEAR(m.latency_samples, locked.latency_samples, 0.01);
        ASSERT_EQ(m.tones.size(), locked.tones.size());
        for (std::size_t i = 0; i < m.tones.size(); ++i) {
            EXPECT_NEAR(m.tones[i].gain_db, locked.tones[i].gain_db, 0.05) << "bin " << m.tones[i].bin;
            EXPECT_NEAR(angle_difference_deg(m.tones[i].phase_deg, locked.tones[i].phase_deg), 0.0, 0.1);
        }
        // What the drift would smear into noise is gone.
        EXPECT_LT(m.noise_db, -120.0);
    }
    const std::int64_t length = 24 * L;
    // Left uncompensated, a drift smears the averaged periods.
    const TestSignal sig = fibonacci_signal();
    MeasureOptions raw;
    raw.compensate_clock = false;
    Measurement smeared =
        measure_recording(SineSum::of(sig).sample(length, 1.00005L, start), rate, sig.stimulus(), raw);
    EXPECT_NEAR(smeared.clock_offset_ppm, 50.0, 1.0);
    EXPECT_FALSE(smeared.clock_compensated);
    EXPECT_GT(smeared.noise_db, -60.0);
}

// Latencies that the tones cannot pin down: exactly periodic fits (one
// tone, two tones, tones on multiples of 10) and a sparse set with a near
// alias. The true latency is reported modulo the ambiguity, and the phases
// left after taking it out are common to all tones.
TEST(MeasureLatency, AmbiguityIsReportedWithTheLatencyModuloIt) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> bins;
        double delay;
        double ambiguity;  // expected
        bool exact;        // latency reported modulo the ambiguity
    };
    const Case cases[] = {
        {"one tone", {100}, 30.3, 4096.0 / 100, true},
        {"two tones", {100, 130}, 500.0, 4096.0 / 30, true},
        {"multiples of 10", {10, 20, 30, 50, 80, 130, 210, 340}, 1000.5, 409.6, true},
        {"sparse, near alias", {400, 801, 1203}, 700.25, 4096.0 / 401, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSignal sig = signal_on_bins(L, rate, c.bins, 0.2);
        SineSum device = SineSum::of(sig).through([&](double w) { return std::polar(1.0, -w * c.delay); });
        Measurement m = measure_recording(tile(device.sample(L), 4 * L), rate, sig.stimulus());
        EXPECT_TRUE(m.latency_ambiguous);
        EXPECT_NEAR(m.latency_ambiguity_samples, c.ambiguity, c.exact ? 1e-9 : 0.5);
        double want = c.exact ? centred(c.delay, c.ambiguity) : c.delay;
        EXPECT_NEAR(m.latency_samples, want, 0.01);
        for (const ToneMeasurement& t : m.tones)
            EXPECT_NEAR(angle_difference_deg(t.phase_deg, m.tones[0].phase_deg), 0.0, 0.1);
    }
}
