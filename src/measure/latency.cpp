// The latency from the phase slope across the tones.
//
// With u_i the unit phasor of tone i's response, a delay D gives u_i =
// e^(i(c - w_i D)), w_i = 2 pi k_i / L, for some common phase c (a
// polarity, a constant phase of the device). The latency maximises F(x) =
// |sum_i v_i u_i e^(i w_i x)|, v_i the tone's weight: the cross-correlation
// of the response with a pure delay, which is at its peak where the phases
// line up, whatever c. F is evaluated on an oversampled grid over one
// period to find the peak (no unwrapping of phases across tones), then
// refined by Newton steps on F^2.
//
// F repeats exactly every L / g samples, g the greatest common divisor of
// the bins' spacings: the latency is known only modulo that. A sparse tone
// set can also give an alias that fits nearly as well: the pattern F0 of
// the weights alone (a perfect delay) is searched for a secondary peak of
// at least 0.9 of its main one.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "measure/measure_internal.h"

namespace multitone::measure_detail {

namespace {

constexpr double near_alias_ratio = 0.9;

std::int64_t grid_oversampling(std::int64_t L) { return L <= (std::int64_t{1} << 18) ? 4 : 2; }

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

double refine_peak(std::int64_t L, std::span<const std::int64_t> bins, std::span<const cplx> c, double x) {
    const double w0 = 2.0 * pi / static_cast<double>(L);
    const double max_step = 0.5 / static_cast<double>(grid_oversampling(L));
    for (int iteration = 0; iteration < 30; ++iteration) {
        cplx z(0.0, 0.0), z1(0.0, 0.0), z2(0.0, 0.0);
        for (std::size_t i = 0; i < bins.size(); ++i) {
            double w = w0 * static_cast<double>(bins[i]);
            cplx t = c[i] * std::polar(1.0, w * x);
            z += t;
            z1 += cplx(0.0, w) * t;
            z2 += -w * w * t;
        }
        double slope = 2.0 * (std::conj(z) * z1).real();
        double curvature = 2.0 * (std::norm(z1) + (std::conj(z) * z2).real());
        if (!(curvature < 0.0)) break;
        double step = std::clamp(-slope / curvature, -max_step, max_step);
        x += step;
        if (std::abs(step) < 1e-12) break;
    }
    return x;
}

// The highest peak of the pattern outside its main lobes at 0 and at the
// period `modulus`, as a fraction of the main peak, and where it is; the
// lobes end at the first local minimum walking away from each.
struct Alias {
    double ratio = 0.0;
    double offset_samples = 0.0;
};

Alias strongest_alias(std::int64_t L, std::span<const std::int64_t> bins, std::span<const double> weights,
                      double modulus) {
    std::vector<cplx> c(weights.begin(), weights.end());
    std::vector<double> f = grid_magnitudes(L, bins, c);
    const double K = static_cast<double>(grid_oversampling(L));
    const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(f.size()) - 1,
                                                    static_cast<std::int64_t>(std::floor(modulus * K)));
    std::int64_t lo = 0;
    while (lo + 1 <= end && f[static_cast<std::size_t>(lo + 1)] <= f[static_cast<std::size_t>(lo)]) ++lo;
    std::int64_t hi = end;
    while (hi - 1 >= lo && f[static_cast<std::size_t>(hi - 1)] <= f[static_cast<std::size_t>(hi)]) --hi;
    Alias a;
    const double peak = f[0];
    for (std::int64_t n = lo; n <= hi; ++n) {
        double r = f[static_cast<std::size_t>(n)] / peak;
        if (r > a.ratio) {
            a.ratio = r;
            a.offset_samples = static_cast<double>(n) / K;
        }
    }
    return a;
}

double positive_mod(double x, double m) {
    double r = std::fmod(x, m);
    if (r < 0.0) r += m;
    return r >= m ? 0.0 : r;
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
    const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(f.size()),
                                                    static_cast<std::int64_t>(std::ceil(modulus * K)));
    std::int64_t best = 0;
    for (std::int64_t n = 1; n < end; ++n) {
        if (f[static_cast<std::size_t>(n)] > f[static_cast<std::size_t>(best)]) best = n;
    }
    double x = refine_peak(L, bins, c, static_cast<double>(best) / K);
    fit.latency_samples = positive_mod(x, modulus);
    if (g > 1) {
        fit.ambiguous = true;
        fit.ambiguity_samples = modulus;
    }
    Alias alias = strongest_alias(L, bins, weights, modulus);
    if (alias.ratio >= near_alias_ratio) {
        fit.ambiguous = true;
        fit.ambiguity_samples = fit.ambiguous && g > 1 ? std::min(modulus, alias.offset_samples) : alias.offset_samples;
    }
    return fit;
}

}  // namespace multitone::measure_detail
