// The phase design's grid signal: a phased grid (interleaved smaller
// transforms) against the direct sum of the sines and against the whole
// transform it stands in for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "design/phase_design_internal.h"
#include "numeric/random.h"

using namespace multitone;
using phase_design_detail::GridSignal;
using phase_design_detail::Problem;

namespace {

constexpr double pi = 3.14159265358979323846;

// Bins go in as given, with source[i] = i, so no two tones are merged and bins, amplitudes and
// phases share one index. The seed fixes the amplitudes.
Problem problem_of(const std::vector<std::int64_t>& bins, std::uint64_t seed) {
    Problem p;
    Random random(seed);
    for (std::int64_t k : bins) {
        p.source.push_back(p.bins.size());
        p.bins.push_back(k);
        p.amplitudes.push_back(0.25 + random.uniform());
        p.top = std::max(p.top, k);
    }
    return p;
}

std::vector<double> random_phases(std::size_t n, std::uint64_t seed) {
    Random random(seed);
    std::vector<double> phases(n);
    for (double& phase : phases) phase = 2 * pi * random.uniform();
    return phases;
}

struct Case {
    const char* what;
    std::vector<std::int64_t> bins;
    std::size_t grid;
    // For a top bin of 100, twice the top is 200, the power of two is 256, and R = 32768 / 256 =
    // 128.
    std::size_t phases;  // R: the grid over the least power of two above twice the top bin
};

std::vector<Case> cases() {
    std::vector<std::int64_t> sparse, dense;
    for (double f = 4; f < 3700; f *= 1.12) sparse.push_back(static_cast<std::int64_t>(f));
    // The geometric walk truncates to 4, 4, 5, 5, 6 and so on. It never decreases, so equal bins
    // are adjacent and unique() alone removes them.
    sparse.erase(std::unique(sparse.begin(), sparse.end()), sparse.end());
    for (std::int64_t k = 1; k <= 100; ++k) dense.push_back(k);
    return {{"sparse, 12 % apart up to 3,700", sparse, 32768, 4},
            {"sparse on a finer grid", sparse, 131072, 16},
            {"dense, top bin 100", dense, 32768, 128},
            {"top bin at a quarter of the grid", {3, 64, 8191}, 32768, 2}};
}

// Computes a handful of samples from the definition, a sum of a * sin(2 pi k n / grid + phi), and
// looks them up where the phased grid stores them.
TEST(PhasedGrid, SamplesAreTheSinesInPhaseOrder) {
    for (const Case& c : cases()) {
        const Problem problem = problem_of(c.bins, 7);
        const std::vector<double> phi = random_phases(problem.size(), 8);
        GridSignal signal(problem, c.grid, true);
        signal.synthesise(phi.data());
        const std::vector<double>& x = signal.samples();
        ASSERT_EQ(x.size(), c.grid) << c.what;
        // The buffer holds R runs of s samples, run r having times r, r + R, r + 2R and so on.
        // With R = 4 and s = 8192, time 5 has r = 1, q = 1 and sits at x[8193].
        const std::size_t s = c.grid / c.phases;
        double largest = 0;
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, c.phases - 1, c.phases + 1, c.grid / 3, c.grid - 1}) {
            double sum = 0;
            for (std::size_t i = 0; i < problem.size(); ++i) {
                // Whole turns are dropped in integers, which keeps the sine's argument small and
                // its error below the tolerance. Bin 8191 at n = 32767 on 32768 points leaves
                // 24577.
                const auto turns = static_cast<double>(static_cast<std::size_t>(problem.bins[i]) * n % c.grid);
                sum += problem.amplitudes[i] * std::sin(2 * pi * turns / static_cast<double>(c.grid) + phi[i]);
            }
            const std::size_t r = n % c.phases, q = n / c.phases;
            EXPECT_NEAR(x[r * s + q], sum, 1e-12 * static_cast<double>(problem.size())) << c.what << ", sample " << n;
            largest = std::max(largest, std::abs(sum));
        }
        // At least one sum must be clearly nonzero, or a buffer of zeros could pass.
        EXPECT_GT(largest, 0.1) << c.what;
    }
}

// Runs both kinds of grid on the same tones and phases and expects equal log norms, equal
// gradients and the same phases after a clipping step.
TEST(PhasedGrid, NormsGradientsAndClippingAsTheWholeTransform) {
    for (const Case& c : cases()) {
        const Problem problem = problem_of(c.bins, 11);
        const std::vector<double> phi = random_phases(problem.size(), 12);
        double power = 0;
        // A sine of amplitude a has mean square a * a / 2, and tones in distinct bins add their
        // powers. The log of the RMS is therefore half the log of this sum.
        for (double a : problem.amplitudes) power += a * a / 2;
        GridSignal whole(problem, c.grid), phased(problem, c.grid, true);
        // p = 2 is the RMS on any grid above twice the top bin.
        EXPECT_NEAR(phased.lp_norm_log(phi.data(), 1, nullptr), 0.5 * std::log(power), 1e-12) << c.what;
        // The argument is the exponent of p, so these are the 4-, 64- and 2048-norms.
        for (int log2_p : {2, 6, 11}) {
            std::vector<double> g_whole(problem.size()), g_phased(problem.size());
            const double v_whole = whole.lp_norm_log(phi.data(), log2_p, g_whole.data());
            const double v_phased = phased.lp_norm_log(phi.data(), log2_p, g_phased.data());
            EXPECT_NEAR(v_phased, v_whole, 1e-12) << c.what << ", p = 2^" << log2_p;
            // (Three tones without a resonance of four have a 4-norm that no
            // phase moves: a gradient of rounding alone.)
            double scale = 1e-4;
            // Gradient errors are judged against the largest component; the floor of 1e-4 keeps
            // the tolerance from falling below 1e-14.
            for (double g : g_whole) scale = std::max(scale, std::abs(g));
            for (std::size_t i = 0; i < g_whole.size(); ++i)
                EXPECT_NEAR(g_phased[i], g_whole[i], 1e-10 * scale) << c.what << ", p = 2^" << log2_p << ", tone " << i;
        }
        // swap_step rewrites the phases in place, so both grids start from their own copy of phi,
        // which stays as the reference for the movement check.
        std::vector<double> swapped_whole = phi, swapped_phased = phi;
        whole.swap_step(swapped_whole.data(), 0.85);
        phased.swap_step(swapped_phased.data(), 0.85);
        double moved = 0;
        for (std::size_t i = 0; i < phi.size(); ++i) {
            // Phases are equal modulo a turn: remainder() maps a difference of 2 pi to 0 instead
            // of reporting an error.
            EXPECT_NEAR(std::remainder(swapped_phased[i] - swapped_whole[i], 2 * pi), 0, 1e-9)
                << c.what << ", tone " << i;
            moved = std::max(moved, std::abs(std::remainder(swapped_whole[i] - phi[i], 2 * pi)));
        }
        EXPECT_GT(moved, 1e-6) << c.what;  // the comparison is not of unmoved phases
    }
}

}  // namespace
