// The oversampled period against the interpolant summed directly from a DFT
// computed here in extended precision.

#include "analysis/oversample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "analysis/periodic.h"

using namespace multitone;

namespace {

constexpr long double two_pi = 6.28318530717958647692528676655900577L;

// x(t) = (1/P) sum over k in (-P/2, P/2) of X_k e^(2 pi i k t / P), plus the
// Nyquist bin of an even P as the real cosine X_(P/2) cos(pi t) / P.
long double direct(const std::vector<double>& x, long double t) {
    const auto n = static_cast<long>(x.size());
    long double sum = 0.0L;
    for (long k = -(n - 1) / 2; k <= n / 2; ++k) {
        std::complex<long double> X = 0.0L;
        for (long j = 0; j < n; ++j)
            X += static_cast<long double>(x[static_cast<std::size_t>(j)]) *
                 std::polar(1.0L, -two_pi * static_cast<long double>(k * j % n) / n);
        const long double angle = two_pi * static_cast<long double>(k) * t / static_cast<long double>(n);
        if (2 * k == n) {
            sum += X.real() * std::cos(angle);
        } else {
            sum += (X * std::polar(1.0L, angle)).real();
        }
    }
    return sum / static_cast<long double>(n);
}

}  // namespace

TEST(OversamplePeriod, MatchesTheDirectSumOfTheInterpolant) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (std::size_t n : {1u, 2u, 15u, 16u}) {
        std::vector<double> x(n);
        for (double& v : x) v = value(random);
        for (std::size_t factor : {1u, 2u, 7u}) {
            std::vector<double> y = oversample_period(x, factor);
            ASSERT_EQ(y.size(), n * factor);
            for (std::size_t j = 0; j < y.size(); ++j) {
                const long double t = static_cast<long double>(j) / static_cast<long double>(factor);
                EXPECT_NEAR(y[j], static_cast<double>(direct(x, t)), 1e-13)
                    << "n " << n << " factor " << factor << " j " << j;
            }
            for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(y[j * factor], x[j], 1e-14);
        }
    }
}

TEST(OversamplePeriod, RefusesWhatItCannotDo) {
    const std::vector<double> x = {1.0, 2.0};
    EXPECT_THROW(oversample_period({}, 4), AnalysisError);
    EXPECT_THROW(oversample_period(x, 0), AnalysisError);
    EXPECT_THROW(oversample_period(x, std::size_t{1} << 31), AnalysisError);
}
