// The latency from the phase slope across the tones.
//
// With u_i the unit phasor of tone i's response, a delay D gives u_i =
// e^(i(c - w_i D)), w_i = 2 pi k_i / L, for some common phase c (a
// polarity, a constant phase of the device). The latency maximises F(x) =
// |sum_i v_i u_i e^(i w_i x)|, v_i the tone's weight: the cross-correlation
// of the response with a pure delay, which is at its peak where the phases
// line up, whatever c. F is evaluated on an oversampled grid over one
// period to find the peak (no unwrapping of phases across tones), then
// refined by Newton steps on F^2 from the grid's best few local maxima.
//
// F repeats exactly every L / g samples, g the greatest common divisor of
// the bins' spacings: the latency is known only modulo that. A sparse tone
// set can also give an alias that fits nearly as well: the pattern F0 of
// the weights alone (a perfect delay) is searched for the nearest
// secondary peak of at least 0.9 of its main one.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "measure/measure_internal.h"

namespace multitone::measure_detail {

namespace {

constexpr double near_alias_ratio = 0.9;

// Between grid points a peak stands at most 1 - cos(pi / (2 K)) higher
// than on the nearest, the phase of a tone at half the rate missing by half
// a grid step: 8 % for K = 4, 29 % for K = 2. Grid values below this share
// of the highest cannot be the highest peak, and need no refining.
double grid_share(std::int64_t L) { return grid_oversampling(L) == 4 ? 0.9 : 0.7; }

// |sum_i c_i e^(2 pi i k_i n / (K L))| for n = 0 .. K L - 1.
std::vector<double> grid_magnitudes(std::int64_t L, std::span<const std::int64_t> bins, std::span<const cplx> c) {
    const std::int64_t K = grid_oversampling(L);
    ComplexInverseDft grid(K * L);
    grid.clear();
    for (std::size_t i = 0; i < bins.size(); ++i) grid.data()[bins[i]] += c[i];
    grid.run();
    std::vector<double> magnitude(static_cast<std::size_t>(K * L));
    for (std::int64_t n = 0; n < K * L; ++n) magnitude[static_cast<std::size_t>(n)] = std::abs(grid.data()[n]);
    return magnitude;
}

double magnitude_at(std::int64_t L, std::span<const std::int64_t> bins, std::span<const cplx> c, double x) {
    const double w0 = 2.0 * pi / static_cast<double>(L);
    cplx z(0.0, 0.0);
    for (std::size_t i = 0; i < bins.size(); ++i) z += c[i] * std::polar(1.0, w0 * static_cast<double>(bins[i]) * x);
    return std::abs(z);
}

double refine_peak(std::int64_t L, std::span<const std::int64_t> bins, std::span<const cplx> c, double x) {
    const double w0 = 2.0 * pi / static_cast<double>(L);
    const double max_step = 0.5 / static_cast<double>(grid_oversampling(L));
    // Slope and curvature of |sum_i c_i e^(i w_i x)|^2.
    return newton_maximum(x, max_step, 30, [&](double at) {
        cplx z(0.0, 0.0), z1(0.0, 0.0), z2(0.0, 0.0);
        for (std::size_t i = 0; i < bins.size(); ++i) {
            double w = w0 * static_cast<double>(bins[i]);
            cplx t = c[i] * std::polar(1.0, w * at);
            z += t;
            z1 += cplx(0.0, w) * t;
            z2 += -w * w * t;
        }
        return std::pair(2.0 * (std::conj(z) * z1).real(), 2.0 * (std::norm(z1) + (std::conj(z) * z2).real()));
    });
}

// The nearest shift of the latency that fits a perfect delay nearly as
// well: the first local maximum of the pattern past its main lobe (which
// ends at the first local minimum) reaching near_alias_ratio of the main
// peak, refined. The pattern is symmetric about half the period `modulus`,
// so the search stops there. ratio is the best seen when none reaches it.
struct Alias {
    double ratio = 0.0;
    double offset_samples = 0.0;
};

Alias nearest_alias(std::int64_t L, std::span<const std::int64_t> bins, std::span<const double> weights,
                    double modulus) {
    std::vector<cplx> c(weights.begin(), weights.end());
    std::vector<double> f = grid_magnitudes(L, bins, c);
    const double K = static_cast<double>(grid_oversampling(L));
    const std::int64_t half = std::min<std::int64_t>(static_cast<std::int64_t>(f.size()) - 2,
                                                     static_cast<std::int64_t>(std::floor(0.5 * modulus * K)));
    auto at = [&](std::int64_t n) { return f[static_cast<std::size_t>(n)]; };
    std::int64_t n = 0;
    while (n + 1 <= half && at(n + 1) <= at(n)) ++n;
    Alias a;
    for (++n; n <= half; ++n) {
        if (!(at(n) >= at(n - 1) && at(n) >= at(n + 1))) continue;
        if (at(n) < grid_share(L) * near_alias_ratio * f[0]) {
            a.ratio = std::max(a.ratio, at(n) / f[0]);
            continue;
        }
        double offset = refine_peak(L, bins, c, static_cast<double>(n) / K);
        double ratio = magnitude_at(L, bins, c, offset) / f[0];
        if (ratio > a.ratio) a = {ratio, offset};
        if (ratio >= near_alias_ratio) return {ratio, offset};
    }
    return a;
}

// x modulo m in [0, m), within a millionth of a sample below m counting as 0.
double positive_mod(double x, double m) {
    double r = std::fmod(x, m);
    if (r < 0.0) r += m;
    return r >= m - 1e-6 ? 0.0 : r;
}

}  // namespace

LatencyFit fit_latency(std::int64_t L, std::span<const std::int64_t> bins, std::span<const cplx> response,
                       std::span<const double> weights) {
    LatencyFit fit;
    const double length = static_cast<double>(L);
    if (bins.size() == 1) {
        // One tone: no slope. Its phase alone, as if the device had none.
        double w = 2.0 * pi * static_cast<double>(bins[0]) / length;
        fit.ambiguous = true;
        fit.ambiguity_samples = length / static_cast<double>(bins[0]);
        fit.latency_samples = positive_mod(-std::arg(response[0]) / w, fit.ambiguity_samples);
        return fit;
    }
    std::int64_t g = 0;
    for (std::int64_t k : bins) g = std::gcd(g, k - bins[0]);
    const double modulus = length / static_cast<double>(g);

    std::vector<cplx> c(bins.size());
    for (std::size_t i = 0; i < bins.size(); ++i) {
        double magnitude = std::abs(response[i]);
        c[i] = magnitude > 0.0 ? weights[i] * response[i] / magnitude : cplx(0.0, 0.0);
    }
    std::vector<double> f = grid_magnitudes(L, bins, c);
    const double K = static_cast<double>(grid_oversampling(L));
    const auto n_grid = static_cast<std::int64_t>(f.size());
    const std::int64_t end = std::min<std::int64_t>(n_grid, static_cast<std::int64_t>(std::ceil(modulus * K)));
    // The grid's highest local maxima, each refined: between grid points a
    // near alias can top the best fit, which refinement finds again.
    double highest = 0.0;
    for (std::int64_t n = 0; n < end; ++n) highest = std::max(highest, f[static_cast<std::size_t>(n)]);
    auto at = [&](std::int64_t n) { return f[static_cast<std::size_t>((n + n_grid) % n_grid)]; };
    double x = 0.0;
    double best = -1.0;
    for (std::int64_t n : highest_local_maxima(0, end - 1, at, grid_share(L) * highest, 8)) {
        double candidate = refine_peak(L, bins, c, static_cast<double>(n) / K);
        double value = magnitude_at(L, bins, c, candidate);
        if (value > best) {
            best = value;
            x = candidate;
        }
    }
    fit.latency_samples = positive_mod(x, modulus);
    if (g > 1) {
        fit.ambiguous = true;
        fit.ambiguity_samples = modulus;
    }
    Alias alias = nearest_alias(L, bins, weights, modulus);
    if (alias.ratio >= near_alias_ratio) {
        fit.ambiguous = true;
        fit.ambiguity_samples = alias.offset_samples;
    }
    return fit;
}

}  // namespace multitone::measure_detail
