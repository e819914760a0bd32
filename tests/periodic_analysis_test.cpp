// Analysis of one period: the period of a sample sequence, the exact true
// peak of the band-limited interpolant, the tones and the floor, against
// closed forms and an independent dense evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "analysis/periodic.h"

using namespace multitone;

namespace {

constexpr long double pi_l = 3.14159265358979323846264338327950288L;

// a * sin(2 pi k t / P + phase) summed, in extended precision, straight
// from the definition.
long double direct_sum(const std::vector<Tone>& tones, std::int64_t period, long double t) {
    long double sum = 0;
    for (const Tone& tone : tones) {
        sum += tone.amplitude * std::sin(2 * pi_l * static_cast<long double>(tone.bin) * t / period +
                                         static_cast<long double>(tone.phase_deg) * pi_l / 180);
    }
    return sum;
}

std::vector<double> samples_of(const std::vector<Tone>& tones, std::int64_t period) {
    std::vector<double> x(static_cast<std::size_t>(period));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<double>(direct_sum(tones, period, static_cast<long double>(i)));
    return x;
}

// The brute-force peak: every point of a grid of `density` per sample, then
// golden-section search around the best grid points, all by direct_sum.
long double brute_force_peak(const std::vector<Tone>& tones, std::int64_t period, int density) {
    const long double h = 1.0L / density;
    const std::int64_t points = period * density;
    std::vector<long double> v(static_cast<std::size_t>(points));
    long double grid_max = 0;
    for (std::int64_t j = 0; j < points; ++j) {
        v[static_cast<std::size_t>(j)] = std::fabs(direct_sum(tones, period, j * h));
        grid_max = std::max(grid_max, v[static_cast<std::size_t>(j)]);
    }
    long double best = grid_max;
    for (std::int64_t j = 0; j < points; ++j) {
        const long double here = v[static_cast<std::size_t>(j)];
        if (here < 0.99L * grid_max) continue;
        if (here < v[static_cast<std::size_t>((j + points - 1) % points)] ||
            here < v[static_cast<std::size_t>((j + 1) % points)])
            continue;
        long double a = (j - 1) * h, b = (j + 1) * h;
        const long double g = (std::sqrt(5.0L) - 1) / 2;
        for (int it = 0; it < 100; ++it) {
            const long double c = b - g * (b - a), d = a + g * (b - a);
            if (std::fabs(direct_sum(tones, period, c)) > std::fabs(direct_sum(tones, period, d))) {
                b = d;
            } else {
                a = c;
            }
        }
        best = std::max(best, std::fabs(direct_sum(tones, period, (a + b) / 2)));
    }
    return best;
}

TEST(Period, Cases) {
    auto ramp = [](std::size_t period, std::size_t n) {
        // Distinct values within a period, so no shorter shift repeats.
        std::vector<std::int32_t> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<std::int32_t>((i % period) * 1000 + 7);
        return x;
    };
    struct Case {
        const char* what;
        std::vector<std::int32_t> samples;
        std::size_t period;
        bool whole;
        bool found;
    };
    std::vector<Case> cases = {
        {"one period: no shorter repetition", ramp(8192, 8192), 8192, true, false},
        {"three whole periods", ramp(100, 300), 100, true, true},
        {"two and a half periods", ramp(100, 250), 100, false, true},
        {"a repetition of 10 samples does not confirm", ramp(100, 110), 110, true, false},
        {"32 samples confirm", ramp(100, 132), 100, false, true},
        {"short period, two whole", {1, 5, 9, 2, 1, 5, 9, 2}, 4, true, true},
        {"short period, overlap below the period", {1, 5, 9, 2, 1, 5}, 6, true, false},
        {"constant", std::vector<std::int32_t>(50, -3), 1, true, true},
        {"one sample", {42}, 1, true, false},
    };
    // Rounding may make repeated samples differ by one count.
    std::vector<std::int32_t> jitter = ramp(100, 300);
    jitter[150] += 1;
    jitter[260] -= 1;
    cases.push_back({"one-count differences", jitter, 100, true, true});
    std::vector<std::int32_t> broken = ramp(100, 300);
    broken[150] += 2;
    // ... so the next shift that skips the broken pair is the period.
    cases.push_back({"a two-count difference breaks the period", broken, 200, false, true});
    for (const Case& c : cases) {
        const PeriodResult r = find_period(c.samples);
        EXPECT_EQ(r.period_samples, c.period) << c.what;
        EXPECT_EQ(r.whole_periods, c.whole) << c.what;
        EXPECT_EQ(r.repetition_found, c.found) << c.what;
    }
    EXPECT_THROW(find_period(std::vector<std::int32_t>{}), AnalysisError);
}

TEST(Period, LongStillFiles) {
    // Silence with one click: no shift repeats it. Twice over: half is the
    // period.
    std::vector<std::int32_t> click(100000, 0);
    click.back() = 1000;
    PeriodResult r = find_period(click);
    EXPECT_EQ(r.period_samples, click.size());
    EXPECT_FALSE(r.repetition_found);
    std::vector<std::int32_t> twice(200000, 0);
    twice[40000] = twice[140000] = -5000;
    r = find_period(twice);
    EXPECT_EQ(r.period_samples, 100000u);
    EXPECT_TRUE(r.whole_periods);
}

// A slow, quiet tone moves by less than a count from one sample to the
// next: compared with the sample before, every shift of one would pass.
// Each sample is compared with its counterpart in the first period.
TEST(Period, AToneSlowerThanACountPerSampleIsNotAShortPeriod) {
    const std::vector<double> x = samples_of({{1, 839, 0}}, 8192);
    std::vector<std::int32_t> counts(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) counts[i] = static_cast<std::int32_t>(std::lround(x[i]));
    PeriodResult r = find_period(counts);
    EXPECT_EQ(r.period_samples, 8192u);
    EXPECT_FALSE(r.repetition_found);
    std::vector<std::int32_t> twice = counts;
    twice.insert(twice.end(), counts.begin(), counts.end());
    r = find_period(twice);
    EXPECT_EQ(r.period_samples, 8192u);
    EXPECT_TRUE(r.repetition_found);
}

// A file that repeats a short pattern for all but its last few hundred
// samples passes every check of a shift of a multiple of the pattern but
// the ones at its end: each such shift would compare the whole file again
// (quadratic work) but for the search remembering where shifts failed.
TEST(Period, AFileThatChangesOnlyAtItsEndIsSearchedInBoundedWork) {
    std::vector<std::int32_t> x(400000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 2 == 0 ? 5000 : -5000;
    for (std::size_t i = x.size() - 300; i < x.size(); ++i) x[i] = static_cast<std::int32_t>(i * 7919 % 10007);
    const PeriodResult r = find_period(x);
    EXPECT_EQ(r.period_samples, x.size());
    EXPECT_FALSE(r.repetition_found);
    EXPECT_TRUE(r.search_complete);
}

TEST(Period, EvenBinsOnlyRepeatEveryHalfCycle) {
    const std::vector<Tone> tones = {{2, 1e6, 10}, {6, 5e5, 70}, {40, 2e5, 200}};
    const std::vector<double> x = samples_of(tones, 1024);
    std::vector<std::int32_t> counts(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) counts[i] = static_cast<std::int32_t>(std::lround(x[i]));
    const PeriodResult r = find_period(counts);
    EXPECT_EQ(r.period_samples, 512u);
    EXPECT_TRUE(r.whole_periods);
}

TEST(TruePeak, QuarterRateToneAt45Degrees) {
    const double a = 3e6;
    const std::vector<Tone> tone = {{2048, a, 45}};
    const std::vector<double> x = samples_of(tone, 8192);
    for (double v : x) EXPECT_NEAR(std::fabs(v), a / std::sqrt(2.0), 1e-6);
    for (const TruePeak& p : {true_peak_of_samples(x), true_peak_of_tones(tone, 8192)}) {
        EXPECT_NEAR(p.peak, a, a * 1e-12);
        // sin(pi t / 2 + pi / 4) = +-1 at t = 0.5 + 2 m.
        EXPECT_NEAR(std::fmod(p.time_samples, 2.0), 0.5, 1e-6);
        EXPECT_DOUBLE_EQ(std::fabs(p.value), p.peak);
    }
}

TEST(TruePeak, ClosedForms) {
    // sin u + sin 2u peaks where cos u + 2 cos 2u = 0, cos u = (sqrt 33 - 1) / 8.
    const double c = (std::sqrt(33.0) - 1) / 8;
    const double two_harmonics = std::sqrt(1 - c * c) * (1 + 2 * c);
    struct Case {
        const char* what;
        std::vector<Tone> tones;
        std::int64_t period;
        double peak;
    };
    const std::vector<Case> cases = {
        {"one tone near the Nyquist bin", {{4095, 2.5, 17}}, 8192, 2.5},
        {"one tone, odd period", {{3, 1.0, 0}}, 7, 1.0},
        {"one low tone", {{1, 7.0, 33}}, 8192, 7.0},
        {"cosines add at t = 0", {{3, 1.0, 90}, {50, 2.0, 90}, {511, 0.5, 90}}, 1024, 3.5},
        {"a tone and its second harmonic", {{5, 2.0, 0}, {10, 2.0, 0}}, 1000, 2 * two_harmonics},
        {"the same, high", {{300, 1.0, 0}, {600, 1.0, 0}}, 1202, two_harmonics},
    };
    for (const Case& k : cases) {
        EXPECT_NEAR(true_peak_of_tones(k.tones, k.period).peak, k.peak, k.peak * 1e-12) << k.what;
        EXPECT_NEAR(true_peak_of_samples(samples_of(k.tones, k.period)).peak, k.peak, k.peak * 1e-11) << k.what;
    }
}

TEST(TruePeak, RandomToneSetAgainstDenseEvaluation) {
    std::mt19937_64 random(12345);
    for (int set = 0; set < 3; ++set) {
        const std::int64_t period = set == 2 ? 1001 : 1024;
        std::vector<Tone> tones;
        for (int i = 0; i < 20; ++i) {
            tones.push_back(Tone{static_cast<std::int64_t>(1 + random() % static_cast<std::uint64_t>((period - 1) / 2)),
                                 0.1 + static_cast<double>(random() % 1000) / 1000.0,
                                 static_cast<double>(random() % 360000) / 1000.0});
        }
        const long double expected = brute_force_peak(tones, period, 32);
        const double from_tones = true_peak_of_tones(tones, period).peak;
        const double from_samples = true_peak_of_samples(samples_of(tones, period)).peak;
        EXPECT_NEAR(from_tones, static_cast<double>(expected), 1e-11 * static_cast<double>(expected)) << set;
        EXPECT_NEAR(from_samples, static_cast<double>(expected), 1e-10 * static_cast<double>(expected)) << set;
    }
}

TEST(TruePeak, NyquistTermIsTheCosineThroughTheSamples) {
    // Samples +-c: the interpolant c cos(pi t), peak c at the samples.
    const std::vector<double> x = {1.5, -1.5, 1.5, -1.5, 1.5, -1.5};
    const TrigPolynomial s = trig_polynomial_of_samples(x);
    ASSERT_EQ(s.terms.size(), 3u);
    EXPECT_EQ(s.terms.back().bin, 3);
    EXPECT_NEAR(s.terms.back().coefficient.real(), 1.5, 1e-15);
    EXPECT_EQ(s.terms.back().coefficient.imag(), 0.0);
    EXPECT_NEAR(static_cast<double>(evaluate(s, 0.5L)), 0.0, 1e-15);
    EXPECT_NEAR(find_true_peak(s).peak, 1.5, 1e-14);
    EXPECT_NEAR(rms_of(s), 1.5, 1e-15);
}

TEST(TruePeak, InterpolantPassesThroughTheSamples) {
    std::mt19937_64 random(7);
    std::vector<double> x(97);
    for (double& v : x) v = static_cast<double>(random() % 20001) - 10000.0;
    const TrigPolynomial s = trig_polynomial_of_samples(x);
    long double power = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(evaluate(s, static_cast<long double>(i))), x[i], 1e-9);
        power += static_cast<long double>(x[i]) * x[i];
    }
    EXPECT_NEAR(rms_of(s), static_cast<double>(std::sqrt(power / 97)), 1e-9);
}

TEST(TruePeak, CrestFactorOfEqualTones) {
    // N equal tones of amplitude A: RMS A sqrt(N / 2); in cosine phase the
    // peak is N A.
    std::vector<Tone> tones;
    for (std::int64_t k = 1; k <= 10; ++k) tones.push_back(Tone{k * 7, 0.25, 90});
    const TrigPolynomial s = trig_polynomial_of_tones(tones, 8192);
    EXPECT_NEAR(rms_of(s), 0.25 * std::sqrt(5.0), 1e-15);
    EXPECT_NEAR(crest_factor(find_true_peak(s).peak, rms_of(s)), std::sqrt(20.0), 1e-12);
    EXPECT_EQ(crest_factor(1.0, 0.0), 0.0);
}

TEST(TruePeak, Refusals) {
    const std::vector<Tone> bad_bin = {{4097, 1.0, 0}};
    EXPECT_THROW(trig_polynomial_of_tones(bad_bin, 8192), AnalysisError);
    const std::vector<Tone> not_finite = {{5, std::nan(""), 0}};
    EXPECT_THROW(trig_polynomial_of_tones(not_finite, 8192), AnalysisError);
    EXPECT_THROW(trig_polynomial_of_samples(std::vector<double>{}), AnalysisError);
    EXPECT_THROW(find_true_peak(TrigPolynomial{}, 8), AnalysisError);
    EXPECT_EQ(find_true_peak(TrigPolynomial{4, -2.0, {}}).peak, 2.0);
}

TEST(Tones, AmplitudesAndPhasesRecovered) {
    const std::vector<Tone> tones = {{1, 1000.0, 0}, {17, 250.5, 123.25}, {300, 3.0, 359.5}, {511, 77.0, 271}};
    const PeriodSpectrum spectrum = spectrum_of_period(samples_of(tones, 1024));
    ASSERT_EQ(spectrum.bins.size(), 511u);
    for (const Tone& t : tones) {
        const Tone& got = spectrum.bins[static_cast<std::size_t>(t.bin - 1)];
        EXPECT_EQ(got.bin, t.bin);
        EXPECT_NEAR(got.amplitude, t.amplitude, 1e-10);
        EXPECT_NEAR(std::remainder(got.phase_deg - t.phase_deg, 360.0), 0.0, 1e-9) << t.bin;
    }
    const ToneAnalysis found = find_tones(spectrum);
    ASSERT_EQ(found.tones.size(), tones.size());
    for (std::size_t i = 0; i < tones.size(); ++i) EXPECT_EQ(found.tones[i].bin, tones[i].bin);
}

TEST(Tones, FloorOfRoundedSamples) {
    // Rounding to whole counts adds noise of variance 1/12: every bin then
    // holds an amplitude of RMS 2 sqrt(1/12) / sqrt(P).
    struct Case {
        const char* what;
        std::vector<Tone> tones;
        std::int64_t period;
    };
    std::vector<Tone> sparse = {{3, 1e6, 0}, {171, 2e6, 90}, {1000, 5e5, 45}, {3413, 3e3, 200}};
    std::vector<Tone> quiet_one = sparse;
    quiet_one.push_back(Tone{2000, 5.0, 10});  // 60 dB above the floor, far below the rest
    std::vector<Tone> every_bin;
    for (std::int64_t k = 1; k < 512; ++k) every_bin.push_back(Tone{k, 3e3, static_cast<double>(k % 360)});
    for (const Case& c :
         {Case{"sparse", sparse, 8192}, Case{"a quiet tone", quiet_one, 8192}, Case{"every bin", every_bin, 1024}}) {
        const std::int64_t period = c.period;
        std::vector<double> x = samples_of(c.tones, period);
        for (double& v : x) v = std::round(v);
        const PeriodSpectrum spectrum = spectrum_of_period(x);
        const ToneAnalysis found = find_tones(spectrum);
        ASSERT_EQ(found.tones.size(), c.tones.size()) << c.what;
        const double expected_floor = 2 * std::sqrt(1.0 / 12) / std::sqrt(static_cast<double>(period));
        if (c.tones.size() < 100) {
            EXPECT_NEAR(found.floor, expected_floor, 0.05 * expected_floor) << c.what;
            std::vector<std::int64_t> bins;
            for (const Tone& t : c.tones) bins.push_back(t.bin);
            EXPECT_DOUBLE_EQ(floor_excluding(spectrum, bins), found.floor) << c.what;
        } else {
            // Only the mean and the Nyquist bin are empty.
            EXPECT_EQ(found.floor_bins, 2u);
            EXPECT_LT(found.floor, 20 * expected_floor);
        }
    }
}

TEST(Tones, NoiseAloneHoldsNoTone) {
    std::mt19937_64 random(99);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<double> x(4096);
        for (double& v : x) v = static_cast<double>(random() % 2001) - 1000.0;
        const ToneAnalysis found = find_tones(spectrum_of_period(x));
        EXPECT_TRUE(found.tones.empty()) << trial;
        EXPECT_EQ(found.floor_bins, 2047u);
    }
    const ToneAnalysis silence = find_tones(spectrum_of_period(std::vector<double>(64, 0.0)));
    EXPECT_TRUE(silence.tones.empty());
    EXPECT_EQ(silence.floor, 0.0);
    EXPECT_THROW(find_tones(spectrum_of_period(std::vector<double>(64, 0.0)), 0.0), AnalysisError);
}

}  // namespace
