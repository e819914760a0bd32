// The linear minimax step: small problems solved by hand, and on random
// ones the duality certificate (for any weights l on the simplex,
// sum l f - radius sum_i |sum_j l_j g_ji| is a lower bound on the minimax
// value, and meeting it proves the step optimal).
#include "numeric/linear_minimax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numeric/random.h"

using namespace multitone;

namespace {

TEST(LinearMinimax, SmallProblemsByHand) {
    const struct {
        const char* what;
        std::vector<double> f, g;
        std::size_t n;
        double radius;
        double value;
        std::vector<double> step;
    } cases[] = {
        // max(1 - d, 0.5 + d): equal at d = 0.25.
        {"two lines meet", {1, 0.5}, {-1, 1}, 1, 1.0, 0.75, {0.25}},
        // The meeting point lies outside the box: the edge.
        {"the box holds it back", {1, 0.5}, {-1, 1}, 1, 0.1, 0.9, {0.1}},
        // max(d1, d2, -d1 - d2) + 0 is 0 at best, at d = 0.
        {"three planes", {0, 0, 0}, {1, 0, 0, 1, -1, -1}, 2, 1.0, 0.0, {0, 0}},
        // max(2 + d1, 1 - d1 + d2, -d2): -d2 is never the largest; the
        // first two meet lowest at d1 = -1 (the box), 1 + d2 = 1 - (-1) + d2.
        {"a corner", {2, 1, 0}, {1, 0, -1, 1, 0, -1}, 2, 1.0, 1.0, {-1, -1}},
    };
    for (const auto& c : cases) {
        const LinearMinimaxResult r = solve_linear_minimax(c.f, c.g, c.n, c.radius);
        EXPECT_TRUE(r.optimal) << c.what;
        EXPECT_NEAR(r.value, c.value, 1e-12) << c.what;
        for (std::size_t i = 0; i < c.n; ++i) EXPECT_NEAR(r.step[i], c.step[i], 1e-12) << c.what;
    }
}

TEST(LinearMinimax, RandomProblemsMeetTheirDualBound) {
    Random random(7);
    for (const auto& [m, n] : {std::pair<std::size_t, std::size_t>{5, 2}, {40, 10}, {200, 60}, {30, 30}}) {
        std::vector<double> f(m), g(m * n);
        for (double& v : f) v = random.uniform();
        for (double& v : g) v = 2 * random.uniform() - 1;
        for (double radius : {0.01, 0.3, 10.0}) {
            const LinearMinimaxResult r = solve_linear_minimax(f, g, n, radius);
            ASSERT_TRUE(r.optimal) << m << " x " << n;
            double total = 0, dual = 0;
            for (std::size_t j = 0; j < m; ++j) {
                EXPECT_GE(r.weights[j], 0.0);
                total += r.weights[j];
                dual += r.weights[j] * f[j];
            }
            for (std::size_t i = 0; i < n; ++i) {
                double s = 0;
                for (std::size_t j = 0; j < m; ++j) s += r.weights[j] * g[j * n + i];
                dual -= radius * std::abs(s);
                EXPECT_LE(std::abs(r.step[i]), radius);
            }
            EXPECT_NEAR(total, 1.0, 1e-12);
            EXPECT_NEAR(r.value, dual, 1e-9 * (1 + std::abs(r.value))) << m << " x " << n << ", radius " << radius;
            // Never above doing nothing.
            EXPECT_LE(r.value, *std::max_element(f.begin(), f.end()) + 1e-12);
        }
    }
}

TEST(LinearMinimax, APivotLimitOrAStopEndsTheSearchUnfinished) {
    Random random(3);
    const std::size_t m = 200, n = 60;
    std::vector<double> f(m), g(m * n);
    for (double& v : f) v = random.uniform();
    for (double& v : g) v = 2 * random.uniform() - 1;
    const LinearMinimaxResult full = solve_linear_minimax(f, g, n, 0.3);
    ASSERT_TRUE(full.optimal);
    ASSERT_GT(full.pivots, 40u);
    LinearMinimaxOptions limited;
    limited.max_pivots = 5;
    const LinearMinimaxResult cut = solve_linear_minimax(f, g, n, 0.3, limited);
    EXPECT_FALSE(cut.optimal);
    EXPECT_FALSE(cut.stopped);
    EXPECT_EQ(cut.pivots, 5u);
    int asked = 0;
    LinearMinimaxOptions stopping;
    stopping.stop = [&asked] { return ++asked == 2; };
    const LinearMinimaxResult stopped = solve_linear_minimax(f, g, n, 0.3, stopping);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.optimal);
    EXPECT_EQ(asked, 2);
    // Asked every 16 pivots: the second time after 31.
    EXPECT_EQ(stopped.pivots, 31u);
}

TEST(LinearMinimax, Refusals) {
    const std::vector<double> f = {1, 2}, g = {1, 2};
    EXPECT_THROW(solve_linear_minimax({}, {}, 1, 1.0), LinearMinimaxError);
    EXPECT_THROW(solve_linear_minimax(f, g, 2, 1.0), LinearMinimaxError);
    EXPECT_THROW(solve_linear_minimax(f, g, 1, 0.0), LinearMinimaxError);
    EXPECT_THROW(solve_linear_minimax(f, g, 1, INFINITY), LinearMinimaxError);
    EXPECT_THROW(solve_linear_minimax(std::vector<double>{1, NAN}, g, 1, 1.0), LinearMinimaxError);
}

}  // namespace
