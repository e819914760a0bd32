/*
 * Finds the largest magnitude of the interpolated curve in three stages. A scan of the samples
 * gives the first answer and a threshold, a parallel scan of grid points between samples collects
 * candidates, and golden section refines the strongest of them. The grid scan reads kernel weights
 * from a table built once and not changed afterwards, while the refinement computes the same
 * kernel directly, since its times fall off the grid. The answer is replaced only by something
 * strictly larger, so it cannot drop below the sample peak.
 */
#include "analysis/dense_peak.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "platform/parallel.h"

namespace multitone {

namespace {

constexpr double kaiser_beta = 9.0;
constexpr std::size_t taps_per_point = std::size_t{2} * dense_half_width;

// The windowed sinc at t (0 beyond the half width).
double kernel(double t) {
    const double x = t / dense_half_width;
    // The negated test also sends NaN to 0, and it keeps the square root's argument positive.
    if (!(std::abs(x) < 1.0)) return 0.0;
    const double window =
        std::cyl_bessel_i(0.0, kaiser_beta * std::sqrt(1.0 - x * x)) / std::cyl_bessel_i(0.0, kaiser_beta);
    // At 0 the sinc's limit is 1, but the division below would give NaN.
    if (t == 0.0) return window;
    const double a = std::numbers::pi * t;
    return std::sin(a) / a * window;
}

// The taps for each of the points between two samples: table[j][m] weighs
// sample i + m - (half width - 1) at t = i + j / points.
struct Taps {
    std::vector<double> table;
    Taps() : table(static_cast<std::size_t>(dense_points_per_sample) * taps_per_point) {
        for (int j = 0; j < dense_points_per_sample; ++j) {
            const double f = static_cast<double>(j) / dense_points_per_sample;
            for (int m = 0; m < 2 * dense_half_width; ++m) {
                // Tap 31 is the sample at i and tap 32 the next one: for j = 16 they get
                // kernel(0.5) and kernel(-0.5).
                table[static_cast<std::size_t>(j) * taps_per_point + static_cast<std::size_t>(m)] =
                    kernel(f - (m - (dense_half_width - 1)));
            }
        }
    }
};

// Takes signed indexes, so that a window may reach past either end and read silence there.
double sample_at(std::span<const double> x, std::int64_t i) {
    return i >= 0 && i < static_cast<std::int64_t>(x.size()) ? x[static_cast<std::size_t>(i)] : 0.0;
}

// A grid point's magnitude and time; the sign is found again when the point is refined.
struct Candidate {
    double magnitude = -1;
    double t = 0;
};

}  // namespace

double dense_curve_at(std::span<const double> samples, double t) {
    // Floor, not truncation, keeps the 64 samples centred for negative times: t = -0.25 gives base
    // -1 and samples -32 to 31.
    const auto base = static_cast<std::int64_t>(std::floor(t));
    double sum = 0;
    for (std::int64_t i = base - dense_half_width + 1; i <= base + dense_half_width; ++i) {
        const double v = sample_at(samples, i);
        if (v != 0.0) sum += v * kernel(t - static_cast<double>(i));
    }
    return sum;
}

DensePeak dense_true_peak(std::span<const double> samples) {
    DensePeak best;
    if (samples.empty()) return best;
    double sample_peak = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The strict comparison keeps the earliest of equal peaks.
        if (std::abs(samples[i]) > sample_peak) {
            sample_peak = std::abs(samples[i]);
            at = i;
        }
    }
    best = {sample_peak, static_cast<double>(at), samples[at]};
    if (sample_peak == 0) return best;
    static const Taps taps;
    const double threshold = sample_peak / 4;  // 12 dB below
    const auto n = static_cast<std::int64_t>(samples.size());
    // The intervals from -1 (the silence before) to n - 1 (the silence after), in blocks.
    constexpr std::int64_t block = 4096;
    // There are n + 1 intervals, rounded up to blocks: 4095 samples fill one block, 4096 need two.
    const auto blocks = static_cast<std::size_t>((n + 1 + block - 1) / block);
    constexpr std::size_t kept = 4;
    std::vector<std::vector<Candidate>> found(blocks);
    // Each call writes only its own block's list, so no lock is needed.
    for_each_index(usable_cpu_count(), blocks, [&](std::size_t b, unsigned) {
        std::vector<Candidate>& mine = found[b];
        const std::int64_t first = -1 + static_cast<std::int64_t>(b) * block;
        const std::int64_t last = std::min(first + block, n);  // exclusive
        for (std::int64_t i = first; i < last; ++i) {
            if (std::max(std::abs(sample_at(samples, i)), std::abs(sample_at(samples, i + 1))) < threshold) continue;
            // Starts at 1 because point 0 is the sample itself, which the first scan has covered.
            for (int j = 1; j < dense_points_per_sample; ++j) {
                const double* w = &taps.table[static_cast<std::size_t>(j) * taps_per_point];
                double y = 0;
                const std::int64_t from = i - dense_half_width + 1;
                // With the whole window inside the samples, the bounds checks can be skipped. For
                // n = 100 that holds for i from 31 to 67; below 64 samples it never does.
                if (from >= 0 && from + static_cast<std::int64_t>(taps_per_point) <= n) {
                    const double* x = &samples[static_cast<std::size_t>(from)];
                    for (int m = 0; m < 2 * dense_half_width; ++m) y += x[m] * w[m];
                } else {
                    for (int m = 0; m < 2 * dense_half_width; ++m) y += sample_at(samples, from + m) * w[m];
                }
                const Candidate c{std::abs(y),
                                  static_cast<double>(i) + static_cast<double>(j) / dense_points_per_sample};
                if (mine.size() < kept) {
                    mine.push_back(c);
                } else {
                    // A full list gives up its weakest entry. Four per block are enough, as one of
                    // the four strongest overall is also among the four strongest of its block.
                    auto low = std::min_element(mine.begin(), mine.end(), [](const Candidate& a, const Candidate& z) {
                        return a.magnitude < z.magnitude;
                    });
                    if (c.magnitude > low->magnitude) *low = c;
                }
            }
        }
    });
    std::vector<Candidate> all;
    for (const auto& f : found) all.insert(all.end(), f.begin(), f.end());
    std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& z) { return a.magnitude > z.magnitude; });
    if (all.size() > kept) all.resize(kept);
    // Golden section on |x(t)| within a grid step either side.
    const double step = 1.0 / dense_points_per_sample;
    for (const Candidate& c : all) {
        double a = c.t - step, z = c.t + step;
        // This ratio satisfies g * g = 1 - g, so one inner point of the old bracket serves the new
        // one and each round costs a single curve evaluation.
        const double g = (std::sqrt(5.0) - 1) / 2;
        double p = z - g * (z - a), q = a + g * (z - a);
        double fp = std::abs(dense_curve_at(samples, p)), fq = std::abs(dense_curve_at(samples, q));
        // Forty rounds shrink the bracket from 1/16 of a sample to about 3e-10.
        for (int k = 0; k < 40; ++k) {
            if (fp > fq) {
                z = q;
                q = p;
                fq = fp;
                p = z - g * (z - a);
                fp = std::abs(dense_curve_at(samples, p));
            } else {
                a = p;
                p = q;
                fp = fq;
                q = a + g * (z - a);
                fq = std::abs(dense_curve_at(samples, q));
            }
        }
        const double t = fp > fq ? p : q;
        const double v = dense_curve_at(samples, t);
        // The search ran on magnitudes, so the signed value is stored beside the peak.
        if (std::abs(v) > best.peak) best = {std::abs(v), t, v};
    }
    return best;
}

}  // namespace multitone
