// The BS.1770 true peak from libebur128 beside the exact one. A meter that
// oversamples by 4 sees the signal every quarter sample, so it can miss the
// peak by at most 1 - cos(w / 8) for a highest frequency of w radians per
// sample (0.69 dB at half the rate); its filter may read a little over.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis/bs1770.h"
#include "analysis/periodic.h"

using namespace multitone;

namespace {

constexpr double full_scale = 8388608.0;
constexpr double pi = 3.14159265358979323846;

std::vector<double> rounded_samples(const std::vector<Tone>& tones, std::int64_t period) {
    std::vector<double> x(static_cast<std::size_t>(period), 0.0);
    for (const Tone& t : tones) {
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] += t.amplitude * std::sin(2 * pi * static_cast<double>(t.bin) * static_cast<double>(i) /
                                               static_cast<double>(period) +
                                           t.phase_deg * pi / 180);
        }
    }
    for (double& v : x) v = std::round(v);
    return x;
}

double db(double ratio) { return 20 * std::log10(ratio); }

TEST(Bs1770Peak, BesideTheExactPeak) {
    struct Case {
        const char* what;
        std::vector<Tone> tones;
        std::int64_t period;
        double top_hz;  // highest frequency, for the under-read bound
    };
    std::vector<Tone> multitone;
    for (std::int64_t k = 3; k < 3500; k = k * 5 / 4 + 1)
        multitone.push_back(Tone{k, 3e5, static_cast<double>(k * 37 % 360)});
    const std::vector<Case> cases = {
        // 997 cycles in 48000 samples; the peak falls between samples.
        {"997 Hz", {{997, 0.5 * full_scale, 10}}, 48000, 997},
        // Samples at +-a / sqrt 2, the peak half way between two of them.
        {"quarter rate at 45 degrees", {{2048, 0.5 * full_scale, 45}}, 8192, 12000},
        {"multitone to 20 kHz", multitone, 8192, 20500},
    };
    for (const Case& c : cases) {
        const std::vector<double> x = rounded_samples(c.tones, c.period);
        const double exact = true_peak_of_samples(x).peak;
        const double meter = bs1770_true_peak(x, full_scale, 48000);
        const double w = 2 * pi * c.top_hz / 48000;
        const double under_read_bound_db = db(std::cos(w / 8));
        EXPECT_GE(db(meter / exact), under_read_bound_db - 0.05) << c.what;
        EXPECT_LE(db(meter / exact), 0.2) << c.what;
    }
}

TEST(Bs1770Peak, MeterSeesWhatTheSamplesMiss) {
    // At 4x a quarter-rate tone at 45 degrees is seen at its peak, 3 dB
    // above every sample.
    const std::vector<double> x = rounded_samples({{2, 0.25 * full_scale, 45}}, 8);
    double sample_peak = 0;
    for (double v : x) sample_peak = std::max(sample_peak, std::fabs(v));
    const double meter = bs1770_true_peak(x, full_scale, 48000);
    EXPECT_NEAR(db(meter / sample_peak), db(std::sqrt(2.0)), 0.2);
}

// The meter's range, by test: a tone at an eighth of the rate whose peak
// lies half way between two samples. Oversampling by 4 or by 2 puts a grid
// point on the peak, so the meter reads the amplitude (within its filter's
// ripple); without oversampling it reads the samples, a cos(pi / 8). Below
// the range libebur128 refuses the rate or writes past its buffers (16 and
// 17 Hz), above it refuses: the function refuses them all itself.
TEST(Bs1770Peak, ReadsAToneOfKnownPeakAcrossItsRangeAndRefusesTheRest) {
    const double a = 0.5 * full_scale;
    std::vector<double> x;
    for (int i = 0; i < 8; ++i) x.push_back(a * std::cos(2 * pi * (i - 0.5) / 8));
    for (long rate : {bs1770_lowest_rate_hz, 19L, 20L, 25L, 100L, 1000L, 8000L, 44100L, 48000L, 95999L, 96000L, 176400L,
                      191999L, 192000L, 384000L, bs1770_highest_rate_hz}) {
        ASSERT_TRUE(bs1770_rate_works(rate)) << rate;
        const int oversampling = rate < 96000 ? 4 : rate < 192000 ? 2 : 1;
        EXPECT_EQ(bs1770_oversampling(rate), oversampling) << rate;
        const double expected = oversampling > 1 ? a : a * std::cos(pi / 8);
        EXPECT_NEAR(db(bs1770_true_peak(x, full_scale, rate) / expected), 0.0, oversampling > 1 ? 0.01 : 1e-6)
            << rate << " Hz";
    }
    for (long rate : {0L, 1L, 15L, 16L, 17L, bs1770_highest_rate_hz + 1, 4000000L}) {
        EXPECT_FALSE(bs1770_rate_works(rate)) << rate;
        EXPECT_THROW(bs1770_true_peak(x, full_scale, rate), AnalysisError) << rate;
    }
}

TEST(Bs1770Peak, Refusals) {
    const std::vector<double> x = {1.0, -1.0};
    EXPECT_THROW(bs1770_true_peak(std::vector<double>{}, full_scale, 48000), AnalysisError);
    EXPECT_THROW(bs1770_true_peak(x, 0.0, 48000), AnalysisError);
    EXPECT_THROW(bs1770_true_peak(x, full_scale, 0), AnalysisError);
}

}  // namespace
