// The clock offset between player and recorder, seen as a delay that grows
// by the same amount from each period to the next.

#include <algorithm>
#include <cmath>
#include <limits>

#include "measure/measure_internal.h"

namespace multitone::measure_detail {

namespace {

// Bins used: DC carries no delay and the Nyquist bin of an even L no phase.
std::int64_t last_drift_bin(std::int64_t period_samples) { return (period_samples - 1) / 2; }

// Coarse: the delay d between consecutive periods maximises Re sum_j C_j
// e^(i w_j d), C_j = sum_m Y_(m+1),j conj(Y_m,j), the cross-correlation of
// each period with the next, evaluated on an oversampled grid within
// +-search_samples. A narrow-band signal (two tones near half the rate)
// gives a row of peaks one carrier cycle apart that the envelope tells
// apart by a few percent only, less than what a large drift leaks between
// bins: every grid peak within 10 % of the highest is returned (the
// highest first, at most 8), each refined by Newton steps, for the
// coherence over all periods to decide.
std::vector<double> coarse_drifts(const PeriodSpectra& s, double search_samples) {
    const std::int64_t L = s.period_samples;
    const std::int64_t last = last_drift_bin(L);
    std::vector<cplx> c(static_cast<std::size_t>(last + 1), cplx(0.0, 0.0));
    for (std::int64_t m = 0; m + 1 < s.period_count; ++m) {
        const cplx* a = s.row(m);
        const cplx* b = s.row(m + 1);
        for (std::int64_t j = 1; j <= last; ++j) c[static_cast<std::size_t>(j)] += b[j] * std::conj(a[j]);
    }
    const std::int64_t oversampling = L <= (std::int64_t{1} << 18) ? 4 : 2;
    const double K = static_cast<double>(oversampling);
    ComplexInverseDft grid(oversampling * L);
    grid.clear();
    for (std::int64_t j = 1; j <= last; ++j) grid.data()[j] = c[static_cast<std::size_t>(j)];
    grid.run();
    const std::int64_t n_grid = oversampling * L;
    const std::int64_t reach =
        std::min<std::int64_t>(n_grid / 2 - 2, static_cast<std::int64_t>(std::ceil(search_samples * K)));
    auto at = [&](std::int64_t n) { return grid.data()[(n + n_grid) % n_grid].real(); };
    double highest = -std::numeric_limits<double>::infinity();
    for (std::int64_t n = -reach; n <= reach; ++n) highest = std::max(highest, at(n));
    std::vector<std::pair<double, std::int64_t>> peaks;
    for (std::int64_t n = -reach; n <= reach; ++n) {
        double v = at(n);
        if (v >= at(n - 1) && v >= at(n + 1) && v >= highest - 0.1 * std::abs(highest)) peaks.emplace_back(v, n);
    }
    std::sort(peaks.begin(), peaks.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    if (peaks.size() > 8) peaks.resize(8);

    const double w0 = 2.0 * pi / static_cast<double>(L);
    std::vector<double> candidates;
    for (const auto& peak : peaks) {
        double d = static_cast<double>(peak.second) / K;
        for (int iteration = 0; iteration < 20; ++iteration) {
            cplx s1(0.0, 0.0), s2(0.0, 0.0);
            for (std::int64_t j = 1; j <= last; ++j) {
                double w = w0 * static_cast<double>(j);
                cplx t = c[static_cast<std::size_t>(j)] * std::polar(1.0, w * d);
                s1 += w * t;
                s2 += w * w * t;
            }
            double slope = -s1.imag();
            double curvature = -s2.real();
            if (!(curvature < 0.0)) break;
            double step = std::clamp(-slope / curvature, -0.5 / K, 0.5 / K);
            d += step;
            if (std::abs(step) < 1e-12) break;
        }
        candidates.push_back(d);
    }
    return candidates;
}

// The periods of the bins that carry the signal, one bin's periods
// contiguous.
struct SelectedBins {
    std::vector<double> omega;
    std::vector<cplx> rows;  // omega.size() rows of period_count
    std::int64_t period_count = 0;
    double omega_max = 0.0;
};

// Bins whose mean power is within 90 dB of the strongest: the others add
// only noise to the fit.
SelectedBins select_bins(const PeriodSpectra& s) {
    const std::int64_t last = last_drift_bin(s.period_samples);
    std::vector<double> power(static_cast<std::size_t>(last + 1), 0.0);
    for (std::int64_t m = 0; m < s.period_count; ++m) {
        const cplx* y = s.row(m);
        for (std::int64_t j = 1; j <= last; ++j) power[static_cast<std::size_t>(j)] += std::norm(y[j]);
    }
    double strongest = *std::max_element(power.begin(), power.end());
    SelectedBins sel;
    sel.period_count = s.period_count;
    const double w0 = 2.0 * pi / static_cast<double>(s.period_samples);
    for (std::int64_t j = 1; j <= last; ++j) {
        if (strongest > 0.0 && power[static_cast<std::size_t>(j)] >= 1e-9 * strongest) {
            sel.omega.push_back(w0 * static_cast<double>(j));
            for (std::int64_t m = 0; m < s.period_count; ++m) sel.rows.push_back(s.row(m)[j]);
        }
    }
    if (!sel.omega.empty()) sel.omega_max = sel.omega.back();
    return sel;
}

// The coherence J(d) = sum_j |sum_m Y_m,j e^(i w_j m d)|^2 of the first M
// periods with the drift d undone, and its first two derivatives in d
// (m centred on the middle period, which leaves J unchanged).
struct Coherence {
    double value = 0.0;
    double slope = 0.0;
    double curvature = 0.0;
};

Coherence coherence(const SelectedBins& sel, std::int64_t M, double d, bool with_derivatives) {
    Coherence c;
    const double centre = 0.5 * static_cast<double>(M - 1);
    for (std::size_t j = 0; j < sel.omega.size(); ++j) {
        const double w = sel.omega[j];
        const cplx* y = sel.rows.data() + j * static_cast<std::size_t>(sel.period_count);
        const cplx z = std::polar(1.0, w * d);
        cplx zm(1.0, 0.0), b0(0.0, 0.0), b1(0.0, 0.0), b2(0.0, 0.0);
        for (std::int64_t m = 0; m < M; ++m) {
            cplx t = y[m] * zm;
            b0 += t;
            if (with_derivatives) {
                double u = static_cast<double>(m) - centre;
                b1 += u * t;
                b2 += u * u * t;
            }
            zm *= z;
        }
        c.value += std::norm(b0);
        if (with_derivatives) {
            c.slope += -2.0 * w * (std::conj(b0) * b1).imag();
            c.curvature += 2.0 * w * w * (std::norm(b1) - (std::conj(b0) * b2).real());
        }
    }
    return c;
}

// Newton steps on J over the first M periods, each within a quarter of the
// main lobe (whose half-width is about pi / (w_max M)) and kept only if J
// grows.
double maximise_coherence(const SelectedBins& sel, std::int64_t M, double d) {
    const double max_step = 0.25 * pi / (sel.omega_max * static_cast<double>(M));
    for (int iteration = 0; iteration < 30; ++iteration) {
        Coherence c = coherence(sel, M, d, true);
        double step = c.curvature < 0.0 ? -c.slope / c.curvature : (c.slope > 0.0 ? max_step : -max_step);
        step = std::clamp(step, -max_step, max_step);
        if (!(std::abs(step) > 1e-15 * std::max(1.0, std::abs(d)))) break;
        bool improved = false;
        for (int halving = 0; halving < 10; ++halving) {
            if (coherence(sel, M, d + step, false).value >= c.value) {
                improved = true;
                break;
            }
            step *= 0.5;
        }
        if (!improved) break;
        d += step;
        if (std::abs(step) < 1e-13 * std::max(1.0, std::abs(d))) break;
    }
    return d;
}

// The standard error of d from the Fisher information of the periods with
// the drift undone: each bin's mean mu_j and residual power s_j^2 give
// 2 w_j^2 |mu_j|^2 / s_j^2 per unit of sum_m (m - centre)^2.
double drift_sigma(const SelectedBins& sel, double d) {
    const std::int64_t P = sel.period_count;
    double information = 0.0;
    for (std::size_t j = 0; j < sel.omega.size(); ++j) {
        const double w = sel.omega[j];
        const cplx* y = sel.rows.data() + j * static_cast<std::size_t>(P);
        const cplx z = std::polar(1.0, w * d);
        cplx zm(1.0, 0.0), mean(0.0, 0.0);
        for (std::int64_t m = 0; m < P; ++m, zm *= z) mean += y[m] * zm;
        mean /= static_cast<double>(P);
        double residual = 0.0;
        zm = cplx(1.0, 0.0);
        for (std::int64_t m = 0; m < P; ++m, zm *= z) residual += std::norm(y[m] * zm - mean);
        residual /= static_cast<double>(P - 1);
        if (residual > 0.0) {
            information += 2.0 * w * w * std::norm(mean) / residual;
        } else if (std::norm(mean) > 0.0) {
            return 0.0;
        }
    }
    const double p = static_cast<double>(P);
    const double spread = p * (p * p - 1.0) / 12.0;  // sum_m (m - centre)^2
    information *= spread;
    return information > 0.0 ? 1.0 / std::sqrt(information) : std::numeric_limits<double>::infinity();
}

}  // namespace

DriftEstimate estimate_period_drift(const PeriodSpectra& spectra, double search_samples) {
    DriftEstimate e;
    if (spectra.period_count < 2) return e;
    SelectedBins sel = select_bins(spectra);
    if (sel.omega.empty()) return e;
    // Over a few periods first, then more: the main lobe of J narrows as
    // 1 / M, and each estimate is well inside the next lobe. A wrong
    // carrier cycle loses coherence period after period, so the candidate
    // with the most coherence over all periods is the drift.
    double best = -1.0;
    for (double d : coarse_drifts(spectra, search_samples)) {
        std::int64_t M = std::min<std::int64_t>(spectra.period_count, 8);
        for (;;) {
            d = maximise_coherence(sel, M, d);
            if (M == spectra.period_count) break;
            M = std::min(spectra.period_count, M * 8);
        }
        double j = coherence(sel, spectra.period_count, d, false).value;
        if (j > best) {
            best = j;
            e.drift_samples = d;
        }
    }
    e.sigma_samples = drift_sigma(sel, e.drift_samples);
    return e;
}

}  // namespace multitone::measure_detail
