// The Newton step of a minimax on its active functions, against solutions
// worked out by hand: squared distances to points (whose differences are
// affine, so one step lands on the minimax point), fourth powers of the
// distances (curved, so the steps converge quadratically only through the
// Hessian), and a concave pair whose step the trust region must hold.
#include "numeric/minimax_newton.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

using namespace multitone;

namespace {

using Point = std::array<double, 2>;

// F_j(x) = |x - a_j|^power, with gradients and the Lagrangian Hessian for
// weights l.
struct Distances {
    Distances(std::vector<Point> c, int p) : centres(std::move(c)), power(p) {}
    std::vector<Point> centres;
    int power;

    void at(const Point& x, std::vector<double>& f, std::vector<double>& g) const {
        f.clear();
        g.clear();
        for (const Point& a : centres) {
            const double rx = x[0] - a[0], ry = x[1] - a[1], r2 = rx * rx + ry * ry;
            const double h = power / 2.0;
            f.push_back(std::pow(r2, h));
            const double scale = 2 * h * std::pow(r2, h - 1);
            g.push_back(scale * rx);
            g.push_back(scale * ry);
        }
    }

    // sum_j l_j Hess F_j: for power 2, 2 I each; for power 4, 4 |r|^2 I + 8 r r'.
    std::function<void(const double*, double*)> hessian(const Point& x, const std::vector<double>& l) const {
        return [this, x, l](const double* v, double* out) {
            out[0] = out[1] = 0;
            for (std::size_t j = 0; j < centres.size(); ++j) {
                const double rx = x[0] - centres[j][0], ry = x[1] - centres[j][1];
                if (power == 2) {
                    out[0] += l[j] * 2 * v[0];
                    out[1] += l[j] * 2 * v[1];
                } else {
                    const double r2 = rx * rx + ry * ry, rv = rx * v[0] + ry * v[1];
                    out[0] += l[j] * (4 * r2 * v[0] + 8 * rx * rv);
                    out[1] += l[j] * (4 * r2 * v[1] + 8 * ry * rv);
                }
            }
        };
    }
};

struct OneStepCase {
    const char* what;
    Distances problem;
    Point start, solution;
    std::vector<double> multipliers;
};

TEST(MinimaxNewton, SquaredDistancesMeetInOneStep) {
    const std::vector<OneStepCase> cases = {
        // Two points: the midpoint, where the free direction (along the
        // bisector) is fixed by the curvature alone; equal weights by symmetry.
        {"two points", Distances({Point{1, 0}, Point{-1, 0}}, 2), Point{0.3, 0.2}, Point{0, 0}, {0.5, 0.5}},
        // An acute triangle: its circumcentre (1, 0.5), all three active and
        // no free direction. The weights l solve sum l_j (x - a_j) = 0 with
        // sum l = 1: l = (1/4, 5/12, 1/3) for a = (0,0), (2,0), (0.5,1.5)
        // (1/4 (1,0.5) + 5/12 (-1,0.5) + 1/3 (0.5,-1) = 0).
        {"acute triangle",
         Distances({Point{0, 0}, Point{2, 0}, Point{0.5, 1.5}}, 2),
         Point{-0.7, 2.1},
         Point{1, 0.5},
         {0.25, 5.0 / 12, 1.0 / 3}},
    };
    for (const auto& c : cases) {
        std::vector<double> f, g;
        c.problem.at(c.start, f, g);
        const std::vector<double> l(c.problem.centres.size(), 1.0 / static_cast<double>(c.problem.centres.size()));
        const MinimaxNewtonResult r = minimax_newton_step(f, g, 2, c.problem.hessian(c.start, l), 10.0, {});
        ASSERT_EQ(r.status, MinimaxNewtonStatus::solved) << c.what;
        EXPECT_TRUE(r.newton) << c.what;
        EXPECT_NEAR(c.start[0] + r.step[0], c.solution[0], 1e-12) << c.what;
        EXPECT_NEAR(c.start[1] + r.step[1], c.solution[1], 1e-12) << c.what;
        // The level is where the linearised functions meet: the same for each.
        for (std::size_t j = 0; j < f.size(); ++j)
            EXPECT_NEAR(f[j] + g[2 * j] * r.step[0] + g[2 * j + 1] * r.step[1], r.level, 1e-12) << c.what;
        ASSERT_EQ(r.multipliers.size(), c.multipliers.size());
        for (std::size_t j = 0; j < c.multipliers.size(); ++j)
            EXPECT_NEAR(r.multipliers[j], c.multipliers[j], 1e-12) << c.what;
    }
}

TEST(MinimaxNewton, CurvedFunctionsConvergeQuadratically) {
    // max(|x - a|^4, |x - b|^4) for a = (1, 0), b = (-1, 0) is least at the
    // midpoint, value 1, where the weights are 1/2 each. The differences are
    // not affine and the bisector's direction is fixed by the Hessian.
    const Distances problem({Point{1, 0}, Point{-1, 0}}, 4);
    Point x{{0.3, 0.2}};
    std::vector<double> l{0.5, 0.5}, errors;
    for (int k = 0; k < 7; ++k) {
        std::vector<double> f, g;
        problem.at(x, f, g);
        const MinimaxNewtonResult r = minimax_newton_step(f, g, 2, problem.hessian(x, l), 10.0, {});
        ASSERT_EQ(r.status, MinimaxNewtonStatus::solved);
        x[0] += r.step[0];
        x[1] += r.step[1];
        l = r.multipliers;
        errors.push_back(std::hypot(x[0], x[1]));
    }
    EXPECT_LT(errors.back(), 1e-14);
    EXPECT_NEAR(l[0], 0.5, 1e-12);
    // Each error at most a modest multiple of the square of the one before,
    // while they are above rounding.
    for (std::size_t k = 1; k < errors.size() && errors[k] > 1e-13; ++k)
        EXPECT_LE(errors[k], 10 * errors[k - 1] * errors[k - 1]) << "step " << k;
}

TEST(MinimaxNewton, TheRadiusHoldsAStepAlongNegativeCurvature) {
    // F = x - y^2 and -x - y^2: max = |x| - y^2 falls without bound along y.
    // At (0, 0.1) the constraints fix d_x = 0 and the level to first order;
    // the free direction has negative curvature, so the step is on the
    // radius, away from y = 0.
    const std::vector<double> f{-0.01, -0.01}, g{1, -0.2, -1, -0.2};
    auto hessian = [](const double* v, double* out) {
        out[0] = 0;
        out[1] = -2 * v[1];
    };
    const MinimaxNewtonResult r = minimax_newton_step(f, g, 2, hessian, 0.05, {});
    ASSERT_EQ(r.status, MinimaxNewtonStatus::solved);
    EXPECT_FALSE(r.newton);
    EXPECT_NEAR(r.free_length, 0.05, 1e-12);
    EXPECT_NEAR(r.step[0], 0.0, 1e-15);
    EXPECT_GT(r.step[1], 0.0);
    // The free unknowns are (d_y, t) along (1, -0.2) / |(1, -0.2)|.
    EXPECT_NEAR(r.step[1], 0.05 / std::hypot(1.0, 0.2), 1e-12);
    EXPECT_NEAR(r.level, -0.01 - 0.2 * r.step[1], 1e-15);
}

TEST(MinimaxNewton, StatusesAndRefusals) {
    auto none = [](const double*, double* out) { out[0] = 0; };
    // Three functions of one variable: more than the two unknowns (d, t).
    EXPECT_EQ(minimax_newton_step(std::vector<double>{1, 2, 3}, std::vector<double>{1, 2, 3}, 1, none, 1.0, {}).status,
              MinimaxNewtonStatus::too_many);
    // The same gradient twice, with the level's column: dependent.
    EXPECT_EQ(minimax_newton_step(std::vector<double>{1, 2}, std::vector<double>{1, 1}, 1, none, 1.0, {}).status,
              MinimaxNewtonStatus::dependent);
    EXPECT_EQ(
        minimax_newton_step(std::vector<double>{1, 2}, std::vector<double>{1, -1}, 1, none, 1.0, [] { return true; })
            .status,
        MinimaxNewtonStatus::stopped);
    EXPECT_THROW(minimax_newton_step({}, {}, 1, none, 1.0, {}), MinimaxNewtonError);
    EXPECT_THROW(minimax_newton_step(std::vector<double>{1}, std::vector<double>{1, 2}, 1, none, 1.0, {}),
                 MinimaxNewtonError);
    EXPECT_THROW(minimax_newton_step(std::vector<double>{NAN}, std::vector<double>{1}, 1, none, 1.0, {}),
                 MinimaxNewtonError);
}

}  // namespace
