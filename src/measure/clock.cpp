// The clock offset between player and recorder, seen as a delay that grows
// by the same amount from each period to the next.

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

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
    const std::int64_t oversampling = grid_oversampling(L);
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

    const double w0 = 2.0 * pi / static_cast<double>(L);
    // Slope and curvature of Re sum_j C_j e^(i w_j d).
    auto derivatives = [&](double d) {
        cplx s1(0.0, 0.0), s2(0.0, 0.0);
        for (std::int64_t j = 1; j <= last; ++j) {
            double w = w0 * static_cast<double>(j);
            cplx t = c[static_cast<std::size_t>(j)] * std::polar(1.0, w * d);
            s1 += w * t;
            s2 += w * w * t;
        }
        return std::pair(-s1.imag(), -s2.real());
    };
    std::vector<double> candidates;
    for (std::int64_t n : highest_local_maxima(-reach, reach, at, highest - 0.1 * std::abs(highest), 8)) {
        candidates.push_back(newton_maximum(static_cast<double>(n) / K, 0.5 / K, 20, derivatives));
    }
    return candidates;
}

// The bins that carry the signal, period by period (row m holds the
// selected bins of period m), and each period's place in the recording (in
// periods; the ones given need not be consecutive).
struct SelectedBins {
    std::vector<double> omega;
    std::vector<cplx> rows;  // index.size() rows of omega.size()
    std::vector<double> index;
    double omega_max = 0.0;
    const cplx* row(std::size_t m) const { return rows.data() + m * omega.size(); }
};

// Bins whose mean power is within 60 dB of the strongest: the others add
// little to the fit but its cost.
SelectedBins select_bins(const PeriodSpectra& s, std::span<const double> index) {
    const std::int64_t last = last_drift_bin(s.period_samples);
    std::vector<double> power(static_cast<std::size_t>(last + 1), 0.0);
    for (std::int64_t m = 0; m < s.period_count; ++m) {
        const cplx* y = s.row(m);
        for (std::int64_t j = 1; j <= last; ++j) power[static_cast<std::size_t>(j)] += std::norm(y[j]);
    }
    double strongest = *std::max_element(power.begin(), power.end());
    SelectedBins sel;
    sel.index.assign(index.begin(), index.end());
    std::vector<std::int64_t> bins;
    const double w0 = 2.0 * pi / static_cast<double>(s.period_samples);
    for (std::int64_t j = 1; j <= last; ++j) {
        if (strongest > 0.0 && power[static_cast<std::size_t>(j)] >= 1e-6 * strongest) {
            bins.push_back(j);
            sel.omega.push_back(w0 * static_cast<double>(j));
        }
    }
    sel.rows.reserve(bins.size() * static_cast<std::size_t>(s.period_count));
    for (std::int64_t m = 0; m < s.period_count; ++m) {
        const cplx* y = s.row(m);
        for (std::int64_t j : bins) sel.rows.push_back(y[j]);
    }
    if (!sel.omega.empty()) sel.omega_max = sel.omega.back();
    return sel;
}

// e^(i w_j d m) for every selected bin, walked over the periods: one
// multiplication per period while they are consecutive, fresh values after
// a gap.
class Rotations {
public:
    Rotations(const SelectedBins& sel, double d) : sel_(sel), d_(d), step_(sel.omega.size()), value_(sel.omega.size()) {
        for (std::size_t j = 0; j < step_.size(); ++j) step_[j] = std::polar(1.0, sel.omega[j] * d);
    }
    const std::vector<cplx>& at(std::size_t i) {
        if (i == 0 || sel_.index[i] != sel_.index[i - 1] + 1.0) {
            for (std::size_t j = 0; j < value_.size(); ++j)
                value_[j] = std::polar(1.0, sel_.omega[j] * d_ * sel_.index[i]);
        } else {
            for (std::size_t j = 0; j < value_.size(); ++j) value_[j] *= step_[j];
        }
        return value_;
    }

private:
    const SelectedBins& sel_;
    double d_;
    std::vector<cplx> step_, value_;
};

// The coherence J(d) = sum_j |sum_m Y_m,j e^(i w_j m d)|^2 of the first
// `count` periods with the drift d undone, and its first two derivatives
// in d (m taken from the periods' mean, which leaves J unchanged).
struct Coherence {
    double value = 0.0;
    double slope = 0.0;
    double curvature = 0.0;
};

double mean_index(const SelectedBins& sel, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) sum += sel.index[i];
    return sum / static_cast<double>(count);
}

Coherence coherence(const SelectedBins& sel, std::size_t count, double d, bool with_derivatives) {
    const std::size_t bins = sel.omega.size();
    const double centre = mean_index(sel, count);
    Rotations rotations(sel, d);
    std::vector<cplx> b0(bins, cplx(0.0, 0.0)), b1, b2;
    if (with_derivatives) {
        b1.assign(bins, cplx(0.0, 0.0));
        b2.assign(bins, cplx(0.0, 0.0));
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<cplx>& z = rotations.at(i);
        const cplx* y = sel.row(i);
        if (with_derivatives) {
            const double u = sel.index[i] - centre;
            for (std::size_t j = 0; j < bins; ++j) {
                cplx t = y[j] * z[j];
                b0[j] += t;
                b1[j] += u * t;
                b2[j] += (u * u) * t;
            }
        } else {
            for (std::size_t j = 0; j < bins; ++j) b0[j] += y[j] * z[j];
        }
    }
    Coherence c;
    for (std::size_t j = 0; j < bins; ++j) {
        c.value += std::norm(b0[j]);
        if (with_derivatives) {
            const double w = sel.omega[j];
            c.slope += -2.0 * w * (std::conj(b0[j]) * b1[j]).imag();
            c.curvature += 2.0 * w * w * (std::norm(b1[j]) - (std::conj(b0[j]) * b2[j]).real());
        }
    }
    return c;
}

// Newton steps on J over the first `count` periods, each within a quarter
// of the main lobe (whose half-width is about pi / (w_max span)). Near the
// top, where J is concave and the step small, a step is taken as it comes;
// a larger one is kept only if J grows, else halved.
double maximise_coherence(const SelectedBins& sel, std::size_t count, double d) {
    const double span = sel.index[count - 1] - sel.index[0] + 1.0;
    const double max_step = 0.25 * pi / (sel.omega_max * span);
    for (int iteration = 0; iteration < 30; ++iteration) {
        Coherence c = coherence(sel, count, d, true);
        double step = c.curvature < 0.0 ? -c.slope / c.curvature : (c.slope > 0.0 ? max_step : -max_step);
        step = std::clamp(step, -max_step, max_step);
        if (!(std::abs(step) > 1e-9 * max_step)) break;
        if (!(c.curvature < 0.0 && std::abs(step) < 0.01 * max_step)) {
            int halving = 0;
            while (halving < 20 && coherence(sel, count, d + step, false).value < c.value) {
                step *= 0.5;
                ++halving;
            }
            if (halving == 20) break;
        }
        d += step;
    }
    return d;
}

// The standard error of d from the Fisher information of the first
// `periods` periods with the drift undone: each bin's mean mu_j and residual power s_j^2 give
// 2 w_j^2 |mu_j|^2 / s_j^2 per unit of sum_m (m - centre)^2.
double drift_sigma(const SelectedBins& sel, std::size_t periods, double d) {
    const std::size_t bins = sel.omega.size();
    const double p = static_cast<double>(periods);
    std::vector<cplx> mean(bins, cplx(0.0, 0.0));
    Rotations forward(sel, d);
    for (std::size_t i = 0; i < periods; ++i) {
        const std::vector<cplx>& z = forward.at(i);
        const cplx* y = sel.row(i);
        for (std::size_t j = 0; j < bins; ++j) mean[j] += y[j] * z[j];
    }
    for (cplx& v : mean) v /= p;
    std::vector<double> residual(bins, 0.0);
    Rotations again(sel, d);
    for (std::size_t i = 0; i < periods; ++i) {
        const std::vector<cplx>& z = again.at(i);
        const cplx* y = sel.row(i);
        for (std::size_t j = 0; j < bins; ++j) residual[j] += std::norm(y[j] * z[j] - mean[j]);
    }
    double information = 0.0;
    for (std::size_t j = 0; j < bins; ++j) {
        const double w = sel.omega[j];
        const double r = residual[j] / (p - 1.0);
        if (r > 0.0) {
            information += 2.0 * w * w * std::norm(mean[j]) / r;
        } else if (std::norm(mean[j]) > 0.0) {
            return 0.0;
        }
    }
    const double centre = mean_index(sel, periods);
    double spread = 0.0;
    for (std::size_t i = 0; i < periods; ++i) spread += (sel.index[i] - centre) * (sel.index[i] - centre);
    information *= spread;
    return information > 0.0 ? 1.0 / std::sqrt(information) : std::numeric_limits<double>::infinity();
}

std::vector<double> consecutive(std::int64_t count) {
    std::vector<double> index(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = static_cast<double>(i);
    return index;
}

}  // namespace

DriftEstimate estimate_period_drift(const PeriodSpectra& spectra, double search_samples, double enough_samples) {
    DriftEstimate e;
    if (spectra.period_count < 2) return e;
    SelectedBins sel = select_bins(spectra, consecutive(spectra.period_count));
    if (sel.omega.empty()) return e;
    // Over a few periods first, then more: the main lobe of J narrows as
    // 1 / M, and each estimate is well inside the next lobe. A wrong
    // carrier cycle loses coherence period after period, so the candidate
    // with the most coherence is the drift.
    const auto all = static_cast<std::size_t>(spectra.period_count);
    const double periods = static_cast<double>(all);
    double best = -1.0;
    std::size_t used = all;
    for (double d : coarse_drifts(spectra, search_samples)) {
        std::size_t M = std::min<std::size_t>(all, 8);
        for (;;) {
            d = maximise_coherence(sel, M, d);
            if (M == all || (M >= 64 && std::abs(d) * periods > enough_samples)) break;
            M = std::min(all, M * 8);
        }
        double j = coherence(sel, M, d, false).value;
        if (j > best) {
            best = j;
            e.drift_samples = d;
            used = M;
        }
    }
    e.sigma_samples = drift_sigma(sel, used, e.drift_samples);
    return e;
}

DriftEstimate refine_period_drift(const PeriodSpectra& spectra, std::span<const double> period_index, double start) {
    DriftEstimate e;
    e.drift_samples = start;
    if (spectra.period_count < 2) return e;
    SelectedBins sel = select_bins(spectra, period_index);
    if (sel.omega.empty()) return e;
    e.drift_samples = maximise_coherence(sel, sel.index.size(), start);
    e.sigma_samples = drift_sigma(sel, sel.index.size(), e.drift_samples);
    return e;
}

}  // namespace multitone::measure_detail
