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
//
// That fit is only the coarse step: a minimum-phase filter (a high-pass,
// a shelf) turns the phases of the tones in its band, and a fit over
// log-spaced tones, most of them low, tilts with them. refine_latency
// divides out what the device's own magnitude explains: a minimum-phase
// response's phase is the Hilbert transform of its log-magnitude, so the
// response over the minimum-phase one of the same magnitude is a pure
// delay for a minimum-phase device (an all-pass and a delay in general).
// Its band-limited impulse response, over every bin between the lowest
// and highest tone, peaks at the delay, and that peak is the latency. The
// magnitude is known at the tones only: between them it is interpolated in
// log frequency by cubic Hermite pieces (slopes from the neighbours, so a
// shelf's smooth transition between sparse tones is followed closely: on
// third-octave tones an 8 kHz shelf moves the latency by 0.0005 sample
// where straight pieces moved it by 0.002), below the lowest tone it goes on with the slope of the two
// lowest (a high-pass's roll-off; never rising towards DC), and above the
// highest it stays flat. A roll-off above the highest tone is therefore not
// seen, and what it delays counts as latency (a cookbook low-pass's zero at
// half the rate: about half a sample with tones to 20 kHz of 48 kHz).

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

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

// The minimum phase (radians) at the given bins of the response whose
// log-magnitude is log_magnitude[i] at bins[i] (ascending), by the real
// cepstrum on a grid of N = L R points, R a power of two that makes N at
// least 2^16 so that the low bins are finely resolved.
std::vector<double> minimum_phase(std::int64_t L, std::span<const std::int64_t> bins,
                                  std::span<const double> log_magnitude) {
    std::int64_t R = 1;
    while (L * R < (std::int64_t{1} << 16)) R *= 2;
    const std::int64_t N = L * R;
    RealFft fft(static_cast<std::size_t>(N));
    const std::size_t T = bins.size();
    const double low_slope =
        T >= 2 ? std::max(0.0, (log_magnitude[1] - log_magnitude[0]) /
                                   std::log(static_cast<double>(bins[1]) / static_cast<double>(bins[0])))
               : 0.0;
    // The log-magnitude's slope in log frequency at each tone: the
    // neighbours' secants weighted by the other side's width (one-sided at
    // the ends).
    std::vector<double> u(T), slope(T, 0.0);
    for (std::size_t t = 0; t < T; ++t) u[t] = std::log(static_cast<double>(bins[t]));
    auto secant = [&](std::size_t t) { return (log_magnitude[t + 1] - log_magnitude[t]) / (u[t + 1] - u[t]); };
    if (T >= 2) {
        slope[0] = secant(0);
        slope[T - 1] = secant(T - 2);
        for (std::size_t t = 1; t + 1 < T; ++t) {
            slope[t] = (secant(t) * (u[t] - u[t - 1]) + secant(t - 1) * (u[t + 1] - u[t])) / (u[t + 1] - u[t - 1]);
        }
    }
    std::complex<double>* spectrum = fft.spectrum();
    std::size_t i = 0;
    for (std::int64_t j = 0; j <= N / 2; ++j) {
        // Grid point j is bin j / R of L.
        const double bin = static_cast<double>(std::max<std::int64_t>(j, 1)) / static_cast<double>(R);
        double value;
        if (bin <= static_cast<double>(bins[0])) {
            value = log_magnitude[0] + low_slope * std::log(bin / static_cast<double>(bins[0]));
        } else if (bin >= static_cast<double>(bins[T - 1])) {
            value = log_magnitude[T - 1];
        } else {
            while (static_cast<double>(bins[i + 1]) < bin) ++i;
            const double h = u[i + 1] - u[i];
            const double x = (std::log(bin) - u[i]) / h;
            const double x2 = x * x, x3 = x2 * x;
            value = (2 * x3 - 3 * x2 + 1) * log_magnitude[i] + (x3 - 2 * x2 + x) * h * slope[i] +
                    (-2 * x3 + 3 * x2) * log_magnitude[i + 1] + (x3 - x2) * h * slope[i + 1];
        }
        spectrum[j] = value;
    }
    // The cepstrum (even and real), folded onto positive quefrencies.
    fft.inverse();
    double* c = fft.real();
    const double scale = 1.0 / static_cast<double>(N);
    for (std::int64_t n = 0; n < N; ++n) {
        const double v = c[n] * scale;
        c[n] = n == 0 || 2 * n == N ? v : (2 * n < N ? 2.0 * v : 0.0);
    }
    fft.forward();
    std::vector<double> phase(T);
    for (std::size_t t = 0; t < T; ++t) phase[t] = fft.spectrum()[bins[t] * R].imag();
    return phase;
}

}  // namespace

double refine_latency(std::int64_t L, std::span<const std::int64_t> bins, std::span<const cplx> response,
                      std::span<const double> weights, double coarse) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        if (weights[i] > 1e-12 && std::abs(response[i]) > 0.0) order.push_back(i);
    }
    if (order.size() < 2) return coarse;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bins[a] < bins[b]; });
    const std::size_t T = order.size();
    std::vector<std::int64_t> k(T);
    std::vector<double> log_magnitude(T);
    for (std::size_t t = 0; t < T; ++t) {
        k[t] = bins[order[t]];
        log_magnitude[t] = std::log(std::abs(response[order[t]]));
    }
    const std::vector<double> phase_min = minimum_phase(L, k, log_magnitude);
    // The excess phase with the latency so far taken out, unwrapped along
    // the tones, then interpolated linearly over every bin between them:
    // a band-limited pulse, whose highest point on the grid, refined, is
    // the rest of the latency. The coarse fit may be several samples off
    // (a low-pass's group delay at the low tones pulls it), beyond the
    // pulse's main lobe and more than sparse tones unwrap correctly, so
    // the step is repeated from each new latency until it stands still.
    const double w0 = 2.0 * pi / static_cast<double>(L);
    const double K = static_cast<double>(grid_oversampling(L));
    double latency = coarse;
    for (int pass = 0; pass < 4; ++pass) {
        std::vector<double> psi(T);
        for (std::size_t t = 0; t < T; ++t) {
            const double turn = w0 * static_cast<double>(k[t]) * latency;
            psi[t] = std::arg(response[order[t]] * std::polar(1.0, turn - phase_min[t]));
            if (t > 0) psi[t] -= 2.0 * pi * std::round((psi[t] - psi[t - 1]) / (2.0 * pi));
        }
        std::vector<std::int64_t> every;
        std::vector<cplx> c;
        for (std::size_t t = 0; t + 1 < T; ++t) {
            const double span = static_cast<double>(k[t + 1] - k[t]);
            for (std::int64_t j = k[t]; j < k[t + 1]; ++j) {
                const double u = static_cast<double>(j - k[t]) / span;
                every.push_back(j);
                c.push_back(std::polar(1.0, psi[t] + u * (psi[t + 1] - psi[t])));
            }
        }
        every.push_back(k[T - 1]);
        c.push_back(std::polar(1.0, psi[T - 1]));
        const std::vector<double> f = grid_magnitudes(L, every, c);
        const auto n_grid = static_cast<std::int64_t>(f.size());
        const auto top = static_cast<std::int64_t>(std::max_element(f.begin(), f.end()) - f.begin());
        // The grid point as a shift in (-L/2, L/2].
        const double start = static_cast<double>(2 * top > n_grid ? top - n_grid : top) / K;
        const double step = refine_peak(L, every, c, start);
        latency += step;
        if (std::abs(step) < 1e-9) break;
    }
    return latency;
}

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
