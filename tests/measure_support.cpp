/*
 * Builds multitone stimuli from exact sine sums and gives the closed-form responses that measured
 * results are compared with. signal_on_bins fixes the tones, at evaluates their sum, period
 * quantises one cycle of it, and stimulus hands that cycle and the tone frequencies to the
 * measurement library. filter_periodic turns the cycle into a recording with biquad or FIR
 * coefficients, and response_at evaluates the same coefficients at a tone's frequency. The two
 * angle helpers let phases be compared across the wrap at 360 degrees.
 */
#include "measure_support.h"

#include <cmath>

namespace multitone::testing {

namespace {
constexpr long double two_pi_l = 6.28318530717958647692528676655900577L;
constexpr double pi_d = 3.14159265358979323846;
}  // namespace

long double TestSignal::at(long double t) const {
    long double sum = 0.0L;
    const long double L = static_cast<long double>(period_samples);
    for (const TestTone& tone : tones) {
        // The phase of the cycle reduced first, so that a large t keeps its
        // precision; the generator's t stays within a period anyway.
        long double cycles = static_cast<long double>(tone.bin) * t / L;
        // Subtracting the floor also brings a negative t into 0 to 1 cycle.
        cycles -= std::floor(cycles);
        sum += static_cast<long double>(tone.amplitude) *
               std::sin(two_pi_l * cycles + static_cast<long double>(tone.phase_deg) * (two_pi_l / 360.0L));
    }
    return sum;
}

std::vector<double> TestSignal::period() const {
    std::vector<double> p(static_cast<std::size_t>(period_samples));
    for (std::int64_t t = 0; t < period_samples; ++t) {
        // Halves round away from zero: a sum of 0.5 is 4194303.5 counts, becomes 4194304 and is
        // stored as exactly 0.5. Nothing clips, so the amplitudes must keep the sum within full
        // scale.
        long double counts = std::round(8388607.0L * at(static_cast<long double>(t)));
        p[static_cast<std::size_t>(t)] = static_cast<double>(counts / 8388608.0L);
    }
    return p;
}

std::vector<double> TestSignal::frequencies_hz() const {
    std::vector<double> f;
    for (const TestTone& tone : tones) {
        f.push_back(static_cast<double>(tone.bin) * rate_hz / static_cast<double>(period_samples));
    }
    return f;
}

MeasureStimulus TestSignal::stimulus() const {
    std::vector<double> p = period();
    std::vector<double> f = frequencies_hz();
    return stimulus_from_period(p, rate_hz, f);
}

TestSignal signal_on_bins(std::int64_t period_samples, double rate_hz, const std::vector<std::int64_t>& bins,
                          double amplitude) {
    TestSignal s;
    s.period_samples = period_samples;
    s.rate_hz = rate_hz;
    for (std::int64_t k : bins) {
        // The square is taken in integers, and the phase depends on the bin alone, so a bin keeps
        // its phase in whatever set it appears. Bin 3 gives 9 * 137.5 = 1237.5, which wraps to
        // 157.5 degrees.
        double phase = std::fmod(static_cast<double>(k * k) * 137.5, 360.0);
        s.tones.push_back({k, amplitude, phase});
    }
    return s;
}

std::vector<double> record(std::int64_t length, const std::function<double(std::int64_t)>& device) {
    std::vector<double> x(static_cast<std::size_t>(length));
    for (std::int64_t n = 0; n < length; ++n) x[static_cast<std::size_t>(n)] = device(n);
    return x;
}

// The output starts with the filter's transient, so it matches response_at only once that has died
// away. The period must not be empty, as its length is the divisor of the wrap.
std::vector<double> filter_periodic(const std::vector<double>& period, std::int64_t length,
                                    const std::vector<double>& b, const std::vector<double>& a) {
    const auto L = static_cast<std::int64_t>(period.size());
    std::vector<double> y(static_cast<std::size_t>(length), 0.0);
    for (std::int64_t n = 0; n < length; ++n) {
        long double acc = 0.0L;
        for (std::size_t i = 0; i < b.size(); ++i) {
            std::int64_t t = n - static_cast<std::int64_t>(i);
            if (t < 0) continue;  // the device was silent before the stimulus
            acc += static_cast<long double>(b[i]) * period[static_cast<std::size_t>(t % L)];
        }
        // a[0] is skipped rather than divided by, so the coefficients must already be normalised
        // to a[0] = 1.
        for (std::size_t i = 1; i < a.size(); ++i) {
            std::int64_t t = n - static_cast<std::int64_t>(i);
            if (t < 0) continue;
            acc -= static_cast<long double>(a[i]) * y[static_cast<std::size_t>(t)];
        }
        y[static_cast<std::size_t>(n)] = static_cast<double>(acc);
    }
    return y;
}

std::complex<double> response_at(const std::vector<double>& b, const std::vector<double>& a, double w) {
    std::complex<double> num(0.0, 0.0), den(0.0, 0.0);
    for (std::size_t i = 0; i < b.size(); ++i) num += b[i] * std::polar(1.0, -w * static_cast<double>(i));
    for (std::size_t i = 0; i < a.size(); ++i) den += a[i] * std::polar(1.0, -w * static_cast<double>(i));
    return num / den;
}

// From the Audio EQ Cookbook's formulas, normalised by a0.
Biquad rbj_low_pass(double fs, double f0, double q) {
    double w0 = 2.0 * pi_d * f0 / fs;
    double alpha = std::sin(w0) / (2.0 * q);
    double c = std::cos(w0);
    double a0 = 1.0 + alpha;
    return {{(1.0 - c) / 2.0 / a0, (1.0 - c) / a0, (1.0 - c) / 2.0 / a0}, {1.0, -2.0 * c / a0, (1.0 - alpha) / a0}};
}

Biquad rbj_peaking(double fs, double f0, double q, double gain_db) {
    // The divisor is 40 because the gain at f0 is A squared: alpha * A over alpha / A. For +6 dB,
    // A is about 1.413 and its square about 1.995.
    double A = std::pow(10.0, gain_db / 40.0);
    double w0 = 2.0 * pi_d * f0 / fs;
    double alpha = std::sin(w0) / (2.0 * q);
    double c = std::cos(w0);
    double a0 = 1.0 + alpha / A;
    return {{(1.0 + alpha * A) / a0, -2.0 * c / a0, (1.0 - alpha * A) / a0},
            {1.0, -2.0 * c / a0, (1.0 - alpha / A) / a0}};
}

double angle_difference_deg(double a, double b) {
    // fmod keeps the sign of a - b and stays inside ±360, so one correction is enough: 10 - 350 =
    // -340 becomes 20, and -180 becomes 180.
    double d = std::fmod(a - b, 360.0);
    if (d > 180.0) d -= 360.0;
    if (d <= -180.0) d += 360.0;
    return d;
}

double raw_phase_deg(const ToneMeasurement& t, const Measurement& m, std::int64_t period_samples) {
    // Whole turns are dropped before scaling to degrees: bin 3 with a latency of 2048 in 4096
    // samples is 1.5 turns, so 180 degrees are subtracted.
    double turns = static_cast<double>(t.bin) * m.latency_samples / static_cast<double>(period_samples);
    return angle_difference_deg(t.phase_deg, 360.0 * (turns - std::floor(turns)));
}

}  // namespace multitone::testing
