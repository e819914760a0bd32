// L-BFGS on functions whose minima are known in closed form.
#include "numeric/lbfgs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace multitone;

namespace {

auto never = [] { return false; };

TEST(Lbfgs, RosenbrockValleyToItsMinimum) {
    // f = (1 - x)^2 + 100 (y - x^2)^2, minimum 0 at (1, 1), from the
    // classic start (-1.2, 1).
    std::vector<double> x = {-1.2, 1.0};
    int calls = 0;
    Lbfgs(2, 5).minimise(
        x,
        [&](const double* v, double* g) {
            ++calls;
            const double a = 1 - v[0], b = v[1] - v[0] * v[0];
            g[0] = -2 * a - 400 * v[0] * b;
            g[1] = 200 * b;
            return a * a + 100 * b * b;
        },
        500, 1e-15, never);
    EXPECT_NEAR(x[0], 1.0, 1e-6);
    EXPECT_NEAR(x[1], 1.0, 1e-6);
    EXPECT_LT(calls, 500);
}

TEST(Lbfgs, IllConditionedQuadratic) {
    // sum c_i (x_i - i)^2 with c_i from 1 to 1e4: minimum at x_i = i.
    constexpr std::size_t n = 40;
    std::vector<double> x(n, 0.0);
    auto f = [&](const double* v, double* g) {
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double c = std::pow(1e4, static_cast<double>(i) / (n - 1));
            const double d = v[i] - static_cast<double>(i);
            g[i] = 2 * c * d;
            sum += c * d * d;
        }
        return sum;
    };
    Lbfgs(n, 10).minimise(x, f, 2000, 1e-18, never);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], static_cast<double>(i), 1e-4) << i;
}

TEST(Lbfgs, StopsWhenAskedAndNeverWorsens) {
    auto f = [](const double* v, double* g) {
        g[0] = 2 * (v[0] - 3);
        return (v[0] - 3) * (v[0] - 3);
    };
    std::vector<double> x = {10.0};
    Lbfgs(1, 3).minimise(x, f, 100, 0, [] { return true; });
    EXPECT_EQ(x[0], 10.0);
    // A few steps at most: each accepted point lowers f.
    int steps = 0;
    double last = 49;
    Lbfgs(1, 3).minimise(x, f, 100, 0, [&] {
        double g;
        const double now = f(x.data(), &g);
        EXPECT_LE(now, last);
        last = now;
        return ++steps > 3;
    });
    EXPECT_LT(last, 49.0);
}

}  // namespace
