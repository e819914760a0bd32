// The dense true peak of samples played once, against sines whose peak is
// known: faded in and out, so that the file's ends add nothing.
#include "analysis/dense_peak.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace multitone;

namespace {

// a sin(2 pi f t + phase) for t = 0 .. n - 1 (f in cycles per sample),
// under a raised-cosine fade of `fade` samples at either end.
std::vector<double> faded_sine(double a, double f, double phase, std::size_t n, std::size_t fade) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        double g = 1.0;
        const double edge = static_cast<double>(std::min(i, n - 1 - i));
        if (edge < static_cast<double>(fade))
            g = 0.5 - 0.5 * std::cos(std::numbers::pi * edge / static_cast<double>(fade));
        x[i] = g * a * std::sin(2 * std::numbers::pi * f * t + phase);
    }
    return x;
}

}  // namespace

TEST(DensePeak, FindsASinesPeakBetweenItsSamples) {
    const struct {
        double f, phase;
    } cases[] = {
        {0.25, std::numbers::pi / 4},  // every sample a / sqrt 2: the peak lies midway
        {0.1234567, 0.3},
        {0.41, 1.0},
        {0.003, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.f);
        const std::vector<double> x = faded_sine(0.5, c.f, c.phase, 6000, 1000);
        double sample_peak = 0;
        for (double v : x) sample_peak = std::max(sample_peak, std::abs(v));
        const DensePeak p = dense_true_peak(x);
        EXPECT_NEAR(p.peak, 0.5, 0.5e-4);
        EXPECT_GE(p.peak, sample_peak);
        // It lies where the sine peaks: its phase there is +-90 degrees.
        EXPECT_NEAR(std::abs(std::cos(2 * std::numbers::pi * c.f * p.time_samples + c.phase)), 0.0, 0.02);
        EXPECT_EQ(p.value, p.peak * (std::sin(2 * std::numbers::pi * c.f * p.time_samples + c.phase) > 0 ? 1 : -1));
        // The curve passes through the samples.
        EXPECT_NEAR(dense_curve_at(x, 3000.0), x[3000], 1e-12);
    }
}

TEST(DensePeak, SilenceAndASingleSample) {
    EXPECT_EQ(dense_true_peak(std::vector<double>(100, 0.0)).peak, 0.0);
    EXPECT_EQ(dense_true_peak(std::vector<double>{}).peak, 0.0);
    // One sample: the curve is the kernel, whose peak is the sample itself.
    const DensePeak one = dense_true_peak(std::vector<double>{0.0, -0.75, 0.0});
    EXPECT_NEAR(one.peak, 0.75, 1e-9);
    EXPECT_NEAR(one.time_samples, 1.0, 1e-3);
    EXPECT_LT(one.value, 0.0);
}
