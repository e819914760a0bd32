/*
 * Builds multitone stimuli and works out what simulated devices make of them, in two forms. A
 * TestSignal gives a quantised period, which tile, filter_periodic and recording_of_playback turn
 * into samples in the time domain. SineSum::of takes the same signal as complex amplitudes on
 * bins, which through, squared and plus transform in closed form before sample renders them or
 * at_bin reads one. The biquad designs supply coefficients that serve both the time-domain filters
 * and response_at. The two angle helpers at the end compare phases across the 360 degree wrap.
 */
#include "support/simulated_devices.h"

#include <algorithm>
#include <cmath>
#include <random>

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
        // floor rather than truncation, so that negative times also land in [0, 1): bin 3 at t =
        // -1 with L = 8 gives -0.375, which becomes 0.625.
        cycles -= std::floor(cycles);
        sum += static_cast<long double>(tone.amplitude) *
               std::sin(two_pi_l * cycles + static_cast<long double>(tone.phase_deg) * (two_pi_l / 360.0L));
    }
    return sum;
}

std::vector<double> TestSignal::period() const {
    std::vector<double> p(static_cast<std::size_t>(period_samples));
    for (std::int64_t t = 0; t < period_samples; ++t) {
        // Nothing is clipped here: tones whose sum peaks above 1 give counts beyond 8388607.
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
    // The stimulus is made from the quantised samples, so it carries the same rounding to counts
    // as the simulated recordings built from period().
    return stimulus_from_period(p, rate_hz, f);
}

TestSignal signal_on_bins(std::int64_t period_samples, double rate_hz, const std::vector<std::int64_t>& bins,
                          double amplitude) {
    TestSignal s;
    s.period_samples = period_samples;
    s.rate_hz = rate_hz;
    for (std::int64_t k : bins) {
        // The phase grows with the square of the bin, so that evenly spaced tones do not line up
        // into one tall peak. Bin 3 gets 9 * 137.5 = 1237.5, which is 157.5 degrees modulo 360.
        double phase = std::fmod(static_cast<double>(k * k) * 137.5, 360.0);
        s.tones.push_back({k, amplitude, phase});
    }
    return s;
}

SineSum SineSum::of(const TestSignal& s) {
    SineSum sum;
    sum.period_samples = s.period_samples;
    for (const TestTone& t : s.tones) {
        // Only the scale of the quantised period is carried over, not its rounding error. The
        // factor -i turns a sine into the real part of an exponential: a tone at phase 90 degrees
        // gets the real coefficient a, a cosine.
        double a = t.amplitude * (8388607.0 / 8388608.0);
        sum.components.push_back({t.bin, std::complex<double>(0.0, -a) * std::polar(1.0, t.phase_deg * pi_d / 180.0)});
    }
    return sum;
}

SineSum SineSum::through(const std::function<std::complex<double>(double)>& response) const {
    SineSum out = *this;
    for (SineComponent& c : out.components) {
        c.c *= response(2.0 * pi_d * static_cast<double>(c.bin) / static_cast<double>(period_samples));
    }
    return out;
}

SineSum SineSum::squared() const {
    std::map<std::int64_t, std::complex<double>> bins;
    for (const SineComponent& u : components) {
        // Each pair of different components is visited in both orders, so its two halves add up to
        // the full cross product. Tones on bins 3 and 5 give bins 6, 8 and 10 from the sums, and 2
        // and 0 from the differences.
        for (const SineComponent& v : components) {
            bins[u.bin + v.bin] += 0.5 * u.c * v.c;
            std::int64_t d = u.bin - v.bin;
            std::complex<double> c = 0.5 * u.c * std::conj(v.c);
            // Re(c e^(-i w t)) = Re(conj(c) e^(i w t)); at DC only Re(c) counts.
            if (d > 0) bins[d] += c;
            if (d < 0) bins[-d] += std::conj(c);
            if (d == 0) bins[0] += c.real();
        }
    }
    // A device squares samples at the player's rate: what lands above half
    // the rate folds back, e^(2 pi i b t / L) = e^(-2 pi i (L - b) t / L)
    // at whole t.
    std::map<std::int64_t, std::complex<double>> folded;
    for (const auto& [b, c] : bins) {
        // Bin L / 2 itself stays in place. With L = 16, bin 12 folds to bin 4. One fold is enough
        // while the input bins are at most L / 2, since their sums then do not exceed L.
        if (2 * b > period_samples) {
            folded[period_samples - b] += std::conj(c);
        } else {
            folded[b] += c;
        }
    }
    SineSum out;
    out.period_samples = period_samples;
    for (const auto& [b, c] : folded) out.components.push_back({b, c});
    return out;
}

SineSum SineSum::plus(const SineSum& other, double scale) const {
    // Bins are matched by number alone and the result takes this sum's period, so both sums must
    // have the same period_samples. The map merges components that share a bin.
    std::map<std::int64_t, std::complex<double>> bins;
    for (const SineComponent& u : components) bins[u.bin] += u.c;
    for (const SineComponent& u : other.components) bins[u.bin] += scale * u.c;
    SineSum out;
    out.period_samples = period_samples;
    for (const auto& [b, c] : bins) out.components.push_back({b, c});
    return out;
}

std::complex<double> SineSum::at_bin(std::int64_t bin) const {
    // The first match is returned. Sums from squared or plus hold one component per bin, but of()
    // keeps one per tone, so tones sharing a bin are not added up here.
    for (const SineComponent& u : components) {
        if (u.bin == bin) return u.c;
    }
    return {0.0, 0.0};
}

std::vector<double> SineSum::sample(std::int64_t length, long double ratio, long double offset) const {
    std::vector<double> x(static_cast<std::size_t>(length), 0.0);
    const long double L = static_cast<long double>(period_samples);
    for (const SineComponent& u : components) {
        const double magnitude = std::abs(u.c);
        const double phase = std::arg(u.c);
        const long double b = static_cast<long double>(u.bin);
        for (std::int64_t n = 0; n < length; ++n) {
            long double cycles = b * (static_cast<long double>(n) / ratio + offset) / L;
            // Whole turns are removed while the value is still long double; the cast to double
            // below then rounds a number under 1, however far n has run.
            cycles -= std::floor(cycles);
            x[static_cast<std::size_t>(n)] += magnitude * std::cos(2.0 * pi_d * static_cast<double>(cycles) + phase);
        }
    }
    return x;
}

void add_white_noise(std::vector<double>& x, double sigma, unsigned seed) {
    // One seed gives the same noise on each run with a given standard library; the algorithm
    // behind normal_distribution may differ between libraries.
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> normal(0.0, sigma);
    for (double& v : x) v += normal(generator);
}

std::vector<double> tile(const std::vector<double>& period, std::int64_t length, std::int64_t start) {
    // The period must not be empty, and start must not be negative: % keeps the sign, and a
    // negative index would become huge in the cast.
    const auto L = static_cast<std::int64_t>(period.size());
    std::vector<double> x(static_cast<std::size_t>(length));
    for (std::int64_t n = 0; n < length; ++n)
        x[static_cast<std::size_t>(n)] = period[static_cast<std::size_t>((n + start) % L)];
    return x;
}

std::vector<double> filter_periodic(const std::vector<double>& period, std::int64_t length,
                                    const std::vector<double>& b, const std::vector<double>& a) {
    const auto L = static_cast<std::int64_t>(period.size());
    std::vector<double> y(static_cast<std::size_t>(length), 0.0);
    for (std::int64_t n = 0; n < length; ++n) {
        // Each output is summed in long double, but fed back through y as a double. a[0] is not
        // read, so the coefficients must already be normalised to a_0 = 1. Starting from rest, the
        // output begins with the filter's transient before it settles into a periodic response.
        long double acc = 0.0L;
        for (std::size_t i = 0; i < b.size(); ++i) {
            std::int64_t t = n - static_cast<std::int64_t>(i);
            if (t < 0) continue;  // the device was silent before the stimulus
            acc += static_cast<long double>(b[i]) * period[static_cast<std::size_t>(t % L)];
        }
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
    // Unlike the time-domain filters, this sum includes a[0], so coefficients that are not
    // normalised also give the right ratio.
    for (std::size_t i = 0; i < a.size(); ++i) den += a[i] * std::polar(1.0, -w * static_cast<double>(i));
    return num / den;
}

// From the Audio EQ Cookbook's formulas, normalised by a0.
Biquad rbj_low_pass(double fs, double f0, double q) {
    // The gain is 1 at DC, where the b and the a coefficients have the same sum, (2 - 2c) / a0,
    // and q at f0.
    double w0 = 2.0 * pi_d * f0 / fs;
    double alpha = std::sin(w0) / (2.0 * q);
    double c = std::cos(w0);
    double a0 = 1.0 + alpha;
    return {{(1.0 - c) / 2.0 / a0, (1.0 - c) / a0, (1.0 - c) / 2.0 / a0}, {1.0, -2.0 * c / a0, (1.0 - alpha) / a0}};
}

Biquad rbj_high_pass(double fs, double f0, double q) {
    // The low pass mirrored: the b coefficients sum to 0, which blocks DC, and the gain is 1 at
    // half the rate.
    double w0 = 2.0 * pi_d * f0 / fs;
    double alpha = std::sin(w0) / (2.0 * q);
    double c = std::cos(w0);
    double a0 = 1.0 + alpha;
    return {{(1.0 + c) / 2.0 / a0, -(1.0 + c) / a0, (1.0 + c) / 2.0 / a0}, {1.0, -2.0 * c / a0, (1.0 - alpha) / a0}};
}

Biquad rbj_low_shelf(double fs, double f0, double q, double gain_db) {
    // A is the square root of the linear gain, hence 40 and not 20. The gain is A * A at DC and 1
    // at half the rate: for 6 dB, A is about 1.413 and the shelf about 1.995.
    double A = std::pow(10.0, gain_db / 40.0);
    double w0 = 2.0 * pi_d * f0 / fs;
    double alpha = std::sin(w0) / (2.0 * q);
    double c = std::cos(w0);
    double s = 2.0 * std::sqrt(A) * alpha;
    double a0 = (A + 1.0) + (A - 1.0) * c + s;
    return {{A * ((A + 1.0) - (A - 1.0) * c + s) / a0, 2.0 * A * ((A - 1.0) - (A + 1.0) * c) / a0,
             A * ((A + 1.0) - (A - 1.0) * c - s) / a0},
            {1.0, -2.0 * ((A - 1.0) + (A + 1.0) * c) / a0, ((A + 1.0) + (A - 1.0) * c - s) / a0}};
}

Biquad rbj_high_shelf(double fs, double f0, double q, double gain_db) {
    // The low shelf with the signs of the cosine terms turned round: the gain is 1 at DC and A * A
    // at half the rate.
    double A = std::pow(10.0, gain_db / 40.0);
    double w0 = 2.0 * pi_d * f0 / fs;
    double alpha = std::sin(w0) / (2.0 * q);
    double c = std::cos(w0);
    double s = 2.0 * std::sqrt(A) * alpha;
    double a0 = (A + 1.0) - (A - 1.0) * c + s;
    return {{A * ((A + 1.0) + (A - 1.0) * c + s) / a0, -2.0 * A * ((A - 1.0) + (A + 1.0) * c) / a0,
             A * ((A + 1.0) + (A - 1.0) * c - s) / a0},
            {1.0, 2.0 * ((A - 1.0) - (A + 1.0) * c) / a0, ((A + 1.0) - (A - 1.0) * c - s) / a0}};
}

std::vector<double> recording_of_playback(const std::vector<double>& period, std::int64_t periods, std::int64_t length,
                                          std::int64_t start, const std::vector<double>& b,
                                          const std::vector<double>& a) {
    const auto L = static_cast<std::int64_t>(period.size());
    // Sized to the recording left after start, so a start at or past the end gives pure silence.
    // start must not be negative, or the writes below would run outside x.
    std::vector<double> played(static_cast<std::size_t>(std::max<std::int64_t>(length - start, 0)), 0.0);
    // Samples after the last whole period stay 0, and the filter loop runs on over them, which
    // lets the response ring out.
    for (std::int64_t n = 0; n < std::min(periods * L, static_cast<std::int64_t>(played.size())); ++n)
        played[static_cast<std::size_t>(n)] = period[static_cast<std::size_t>(n % L)];
    std::vector<double> x(static_cast<std::size_t>(length), 0.0);
    std::vector<double> y(played.size(), 0.0);
    for (std::size_t n = 0; n < played.size(); ++n) {
        long double acc = 0.0L;
        for (std::size_t i = 0; i < b.size() && i <= n; ++i) acc += static_cast<long double>(b[i]) * played[n - i];
        for (std::size_t i = 1; i < a.size() && i <= n; ++i) acc -= static_cast<long double>(a[i]) * y[n - i];
        y[n] = static_cast<double>(acc);
        x[static_cast<std::size_t>(start) + n] = y[n];
    }
    return x;
}

Biquad rbj_peaking(double fs, double f0, double q, double gain_db) {
    // The gain is A * A at f0 and 1 at DC and at half the rate. At 0 dB, A is 1 and both
    // coefficient sets are equal, so the signal passes unchanged.
    double A = std::pow(10.0, gain_db / 40.0);
    double w0 = 2.0 * pi_d * f0 / fs;
    double alpha = std::sin(w0) / (2.0 * q);
    double c = std::cos(w0);
    double a0 = 1.0 + alpha / A;
    return {{(1.0 + alpha * A) / a0, -2.0 * c / a0, (1.0 - alpha * A) / a0},
            {1.0, -2.0 * c / a0, (1.0 - alpha / A) / a0}};
}

double angle_difference_deg(double a, double b) {
    // fmod leaves a value strictly between -360 and 360, so one correction is enough: 350 - 10 =
    // 340 becomes -20, and 10 - 190 = -180 becomes 180.
    double d = std::fmod(a - b, 360.0);
    if (d > 180.0) d -= 360.0;
    if (d <= -180.0) d += 360.0;
    return d;
}

double raw_phase_deg(const ToneMeasurement& t, const Measurement& m, std::int64_t period_samples) {
    // The latency counts as turns of this tone, and only the fraction matters. Bin 3 with L = 48
    // and a latency of 100.5 samples gives 6.28125 turns, so 101.25 degrees are subtracted.
    double turns = static_cast<double>(t.bin) * m.latency_samples / static_cast<double>(period_samples);
    return angle_difference_deg(t.phase_deg, 360.0 * (turns - std::floor(turns)));
}

}  // namespace multitone::testing
