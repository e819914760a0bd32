#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "design/phase_design_internal.h"
#include "numeric/angles.h"

namespace multitone::phase_design_detail {

namespace {

// A grid of at least 32 points per period of the top bin puts a grid point
// within 1/64 of that period of every maximum and, by Bernstein's
// inequality, below it by at most (2 pi / 64)^2 / 2 of the peak, under
// 0.5 %.
std::size_t peak_grid_size(const Problem& problem) {
    std::size_t size = 64;
    while (size < 32 * static_cast<std::size_t>(problem.top)) size *= 2;
    return size;
}

// The tones in rising bin order, cut into blocks of 32: a block whose bins
// lie within 64 of its first is evaluated from one exponential and a table
// of powers, any other tone by its own exponential.
constexpr std::size_t block = 32, table_size = 64;

// exp(i 2 pi k u) from k u reduced to [0, 1), so that the angle keeps its
// precision for any bin.
void unit(std::int64_t k, double u, double* re, double* im) {
    double turns = static_cast<double>(k) * u;
    turns -= std::floor(turns);
    *re = std::cos(2 * pi * turns);
    *im = std::sin(2 * pi * turns);
}

}  // namespace

bool distinct_bins(const Problem& problem) {
    std::vector<std::int64_t> bins = problem.bins;
    std::sort(bins.begin(), bins.end());
    return std::adjacent_find(bins.begin(), bins.end()) == bins.end();
}

namespace {

// Below this many points a whole grid's transform stays in the cache and
// interleaved ones are slower (bins 1-100 and 1-1000, on 1 Ki and 8 Ki
// points: bench/RESULTS.md).
constexpr std::size_t least_phased_grid = std::size_t{1} << 15;

// The transform size of a grid: S for a phased one (when that is below M),
// else M.
std::size_t transform_size(const Problem& problem, std::size_t grid, bool phased) {
    if (!phased || grid < least_phased_grid || (grid & (grid - 1)) != 0) return grid;
    std::size_t size = 2;
    while (size <= 2 * static_cast<std::size_t>(problem.top)) size *= 2;
    return std::min(size, grid);
}

}  // namespace

GridSignal::GridSignal(const Problem& problem, std::size_t grid, bool phased)
    : problem_(problem), fft_(transform_size(problem, grid, phased)), x_(grid), at_bins_(problem.size()) {
    phases_ = grid / fft_.size();
    if (phases_ == 1) return;
    w_.resize(grid);
    shift_.resize(phases_ * problem.size());
    for (std::size_t r = 0; r < phases_; ++r)
        for (std::size_t j = 0; j < problem.size(); ++j) {
            // k r reduced modulo M first, so that the angle is exact to rounding.
            const auto turns = static_cast<std::size_t>(problem.bins[j]) * r % grid;
            const double angle = 2 * pi * static_cast<double>(turns) / static_cast<double>(grid);
            shift_[r * problem.size() + j] = std::complex<double>(std::cos(angle), std::sin(angle));
        }
}

// A real transform of M points: about 2.5 M log2 M multiply-adds.
void GridSignal::count_transform() {
    const double m = static_cast<double>(fft_.size());
    work_ += 2.5 * m * std::log2(m);
}

void GridSignal::synthesise(const double* phases) {
    std::complex<double>* y = fft_.spectrum();
    if (phases_ > 1) {
        const std::size_t s = fft_.size(), n = problem_.size();
        for (std::size_t j = 0; j < n; ++j) {
            const double a = 0.5 * problem_.amplitudes[j];
            at_bins_[j] = std::complex<double>(a * std::sin(phases[j]), -a * std::cos(phases[j]));
        }
        for (std::size_t r = 0; r < phases_; ++r) {
            std::fill(y, y + s / 2 + 1, std::complex<double>(0.0, 0.0));
            for (std::size_t j = 0; j < n; ++j)
                y[static_cast<std::size_t>(problem_.bins[j])] += at_bins_[j] * shift_[r * n + j];
            fft_.inverse();
            std::copy(fft_.real(), fft_.real() + s, x_.begin() + static_cast<std::ptrdiff_t>(r * s));
            count_transform();
        }
        work_ += static_cast<double>(n * phases_);
        return;
    }
    std::fill(y, y + fft_.size() / 2 + 1, std::complex<double>(0.0, 0.0));
    for (std::size_t i = 0; i < problem_.size(); ++i) {
        const double a = 0.5 * problem_.amplitudes[i];
        y[static_cast<std::size_t>(problem_.bins[i])] +=
            std::complex<double>(a * std::sin(phases[i]), -a * std::cos(phases[i]));
    }
    fft_.inverse();
    std::copy(fft_.real(), fft_.real() + fft_.size(), x_.begin());
    work_ += static_cast<double>(problem_.size());
    count_transform();
}

double GridSignal::grid_peak() const {
    double m = 0;
    for (double v : x_) m = std::max(m, std::abs(v));
    return m;
}

double GridSignal::lp_norm_log(const double* phases, int log2_p, double* gradient) {
    synthesise(phases);
    const double peak = grid_peak();
    if (peak == 0) {
        if (gradient) std::fill(gradient, gradient + problem_.size(), 0.0);
        return -std::numeric_limits<double>::infinity();
    }
    const double inverse_peak = 1.0 / peak;
    double* w = weights();
    std::fill(w, w + x_.size(), 0.0);
    // Points where r = |x| / peak is below 2^(-64 / p) add less than
    // 2^-64 each to a sum of at least 1 and are left out; at high p that
    // is most of the grid. The rest, gathered, get their powers by
    // repeated squaring: t = r^p and q = r^(p - 1), no division.
    const double p = std::ldexp(1.0, log2_p);
    const double r_min = std::exp2(-64.0 / p);
    constexpr std::size_t block = 256;
    double t[block], q[block];
    std::size_t at[block];
    double sum = 0;
    std::size_t n = 0;
    while (n < x_.size()) {
        std::size_t count = 0;
        // Written always and kept where r passes: no branch to mispredict
        // where about half the points pass.
        for (; n < x_.size() && count < block; ++n) {
            const double r = std::abs(x_[n]) * inverse_peak;
            at[count] = n;
            t[count] = r;
            count += r >= r_min ? 1 : 0;
        }
        for (std::size_t j = 0; j < count; ++j) q[j] = 1.0;
        for (int step = 0; step < log2_p; ++step) {
            for (std::size_t j = 0; j < count; ++j) {
                q[j] *= t[j];
                t[j] *= t[j];
            }
        }
        double partial = 0;
        for (std::size_t j = 0; j < count; ++j) {
            partial += t[j];
            w[at[j]] = std::copysign(q[j], x_[at[j]]);
        }
        sum += partial;
    }
    work_ += static_cast<double>(x_.size()) * (2 + log2_p);
    const double value = std::log(peak) + std::log(sum / static_cast<double>(x_.size())) / p;
    if (gradient) {
        transform_at_bins(w);
        const double scale = 1.0 / (peak * sum);
        for (std::size_t i = 0; i < problem_.size(); ++i) {
            const std::complex<double> e(std::cos(phases[i]), std::sin(phases[i]));
            gradient[i] = problem_.amplitudes[i] * (e * std::conj(at_bins_[i])).real() * scale;
        }
    }
    return value;
}

// A whole grid's transform (w is its buffer); on a phased one W[k] = sum_r
// exp(-2 pi i k r / M) W_r[k], W_r the transform of phase r (k below S / 2).
void GridSignal::transform_at_bins(const double* w) {
    const std::size_t s = fft_.size(), n = problem_.size();
    if (phases_ == 1) {
        fft_.forward();
        count_transform();
        const std::complex<double>* W = fft_.spectrum();
        for (std::size_t j = 0; j < n; ++j) at_bins_[j] = W[static_cast<std::size_t>(problem_.bins[j])];
        return;
    }
    std::fill(at_bins_.begin(), at_bins_.end(), std::complex<double>(0.0, 0.0));
    for (std::size_t r = 0; r < phases_; ++r) {
        std::copy(w + r * s, w + (r + 1) * s, fft_.real());
        fft_.forward();
        count_transform();
        const std::complex<double>* W = fft_.spectrum();
        for (std::size_t j = 0; j < n; ++j)
            at_bins_[j] += std::conj(shift_[r * n + j]) * W[static_cast<std::size_t>(problem_.bins[j])];
    }
}

void GridSignal::swap_step(double* phases, double clip_fraction) {
    synthesise(phases);
    const double level = clip_fraction * grid_peak();
    double* w = weights();
    for (std::size_t n = 0; n < x_.size(); ++n) w[n] = std::clamp(x_[n], -level, level);
    transform_at_bins(w);
    for (std::size_t i = 0; i < problem_.size(); ++i)
        if (at_bins_[i] != std::complex<double>(0.0, 0.0)) phases[i] = std::arg(at_bins_[i]) + 0.5 * pi;
}

PeakFinder::PeakFinder(const Problem& problem)
    : problem_(problem), signal_(problem, peak_grid_size(problem)), order_(problem.size()) {
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return problem.bins[a] < problem.bins[b]; });
    const std::size_t n = order_.size();
    sorted_bins_.resize(n);
    offsets_.assign(n, -1);
    for (std::size_t r = 0; r < n; ++r) sorted_bins_[r] = problem.bins[order_[r]];
    for (std::size_t first = 0; first < n; first += block) {
        const std::size_t last = std::min(n, first + block);
        if (sorted_bins_[last - 1] - sorted_bins_[first] >= static_cast<std::int64_t>(table_size)) continue;
        for (std::size_t r = first; r < last; ++r) offsets_[r] = sorted_bins_[r] - sorted_bins_[first];
        uses_table_ = true;
    }
}

// Every local maximum of |x| on the grid above the band (less the grid's
// 0.5 %) is refined on the polynomial; those within the band of the highest
// are kept.
Peaks PeakFinder::find(const std::vector<double>& phases, double band, std::size_t max_peaks) {
    set_phases(phases);
    signal_.synthesise(phases.data());
    const std::vector<double>& x = signal_.samples();
    const std::size_t m = x.size();
    const double grid_max = signal_.grid_peak();
    const double floor = (1 - band - 0.005) * grid_max;
    struct Found {
        double u, value, sign;
    };
    std::vector<Found> found;
    for (std::size_t n = 0; n < m; ++n) {
        const double v = std::abs(x[n]);
        if (v < floor || v < std::abs(x[(n + m - 1) % m]) || v < std::abs(x[(n + 1) % m])) continue;
        if (v == std::abs(x[(n + m - 1) % m]) && n > 0) continue;  // a flat top counted once
        const double sign = x[n] >= 0 ? 1.0 : -1.0;
        // The vertex of the parabola through the three samples, then Newton.
        const double before = sign * x[(n + m - 1) % m], after = sign * x[(n + 1) % m], here = sign * x[n];
        const double bend = before - 2 * here + after;
        const double shift = bend < 0 ? std::clamp(0.5 * (before - after) / bend, -0.5, 0.5) : 0.0;
        const double h = 1.0 / static_cast<double>(m);
        double value = 0;
        double u = refine((static_cast<double>(n) + shift) * h, sign, (static_cast<double>(n) - 1) * h,
                          (static_cast<double>(n) + 1) * h, &value);
        u -= std::floor(u);
        found.push_back({u, value, sign});
    }
    Peaks peaks;
    for (const Found& f : found) peaks.highest = std::max(peaks.highest, f.value);
    std::erase_if(found, [&](const Found& f) { return f.value < (1 - band) * peaks.highest; });
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.value > b.value; });
    if (found.size() > max_peaks) found.resize(max_peaks);
    const std::size_t n_tones = problem_.size();
    peaks.values.reserve(found.size());
    peaks.gradient.resize(found.size() * n_tones);
    for (std::size_t j = 0; j < found.size(); ++j) {
        peaks.values.push_back(found[j].value);
        peaks.times.push_back(found[j].u);
        peaks.signs.push_back(found[j].sign);
        terms(found[j].u);
        double* row = &peaks.gradient[j * n_tones];
        for (std::size_t r = 0; r < n_tones; ++r) row[order_[r]] = found[j].sign * t_re_[r];
    }
    return peaks;
}

std::vector<double> PeakFinder::curvature_rows(const Peaks& peaks, const std::vector<std::size_t>& which,
                                               const std::vector<double>& phases) {
    set_phases(phases);
    const std::size_t n_tones = problem_.size();
    std::vector<double> rows(which.size() * n_tones);
    for (std::size_t r = 0; r < which.size(); ++r) {
        const std::size_t j = which[r];
        terms(peaks.times[j]);
        for (std::size_t k = 0; k < n_tones; ++k) rows[r * n_tones + order_[k]] = -peaks.signs[j] * t_im_[k];
    }
    return rows;
}

void PeakFinder::set_phases(const std::vector<double>& phases) {
    const std::size_t n = order_.size();
    c_re_.resize(n);
    c_im_.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t i = order_[r];
        c_re_[r] = problem_.amplitudes[i] * std::cos(phases[i]);
        c_im_[r] = problem_.amplitudes[i] * std::sin(phases[i]);
    }
}

// t_re_[r] + i t_im_[r] = a exp(i (2 pi k u + phase)) for the tone in
// sorted place r, whose imaginary part is the tone at u. The table's powers
// are products of at most 63 factors, a few dozen ulps off.
void PeakFinder::terms(double u) {
    const std::size_t n = order_.size();
    t_re_.resize(n);
    t_im_.resize(n);
    double table_re[table_size], table_im[table_size];
    if (uses_table_) {
        double step_re, step_im;
        unit(1, u, &step_re, &step_im);
        table_re[0] = 1;
        table_im[0] = 0;
        for (std::size_t j = 1; j < table_size; ++j) {
            table_re[j] = table_re[j - 1] * step_re - table_im[j - 1] * step_im;
            table_im[j] = table_re[j - 1] * step_im + table_im[j - 1] * step_re;
        }
    }
    for (std::size_t first = 0; first < n; first += block) {
        const std::size_t last = std::min(n, first + block);
        if (offsets_[first] < 0) {
            for (std::size_t r = first; r < last; ++r) {
                double p_re, p_im;
                unit(sorted_bins_[r], u, &p_re, &p_im);
                t_re_[r] = c_re_[r] * p_re - c_im_[r] * p_im;
                t_im_[r] = c_re_[r] * p_im + c_im_[r] * p_re;
            }
            continue;
        }
        double a_re, a_im;
        unit(sorted_bins_[first], u, &a_re, &a_im);
        for (std::size_t r = first; r < last; ++r) {
            const std::size_t j = static_cast<std::size_t>(offsets_[r]);
            const double p_re = a_re * table_re[j] - a_im * table_im[j];
            const double p_im = a_re * table_im[j] + a_im * table_re[j];
            t_re_[r] = c_re_[r] * p_re - c_im_[r] * p_im;
            t_im_[r] = c_re_[r] * p_im + c_im_[r] * p_re;
        }
    }
    work_ += 8.0 * static_cast<double>(n);
}

// x and its first two derivatives in u, in four running sums each.
PeakFinder::Derivatives PeakFinder::evaluate(double u) {
    terms(u);
    const std::size_t n = order_.size();
    work_ += 4.0 * static_cast<double>(n);
    double x[4] = {0, 0, 0, 0}, dx[4] = {0, 0, 0, 0}, ddx[4] = {0, 0, 0, 0};
    std::size_t r = 0;
    for (; r + 4 <= n; r += 4) {
        for (std::size_t l = 0; l < 4; ++l) {
            const double w = static_cast<double>(sorted_bins_[r + l]);
            x[l] += t_im_[r + l];
            dx[l] += w * t_re_[r + l];
            ddx[l] += w * w * t_im_[r + l];
        }
    }
    for (; r < n; ++r) {
        const double w = static_cast<double>(sorted_bins_[r]);
        x[0] += t_im_[r];
        dx[0] += w * t_re_[r];
        ddx[0] += w * w * t_im_[r];
    }
    const double two_pi = 2 * pi;
    return {(x[0] + x[1]) + (x[2] + x[3]), two_pi * ((dx[0] + dx[1]) + (dx[2] + dx[3])),
            -two_pi * two_pi * ((ddx[0] + ddx[1]) + (ddx[2] + ddx[3]))};
}

// The maximum of sign * x in (lo, hi), from u, by Newton steps on x' = 0
// kept inside the bracket (bisection where a step would leave it); its
// value into *value. A step below 1e-12 of a period is the last: the value
// then follows from the quadratic, within 1e-15 of the peak for any bin up
// to 4095 (x'' is at most (2 pi 4096)^2 |x|).
double PeakFinder::refine(double u, double sign, double lo, double hi, double* value) {
    for (int it = 0; it < 40; ++it) {
        const Derivatives d = evaluate(u);
        const double g1 = sign * d.dx, g2 = sign * d.ddx;
        *value = sign * d.x;
        if (g1 > 0)
            lo = u;
        else if (g1 < 0)
            hi = u;
        else
            break;
        const double newton = g2 < 0 ? -g1 / g2 : INFINITY;
        if (std::abs(newton) < 1e-12) {
            *value -= 0.5 * g1 * g1 / g2;
            return u + newton;
        }
        double next = u + newton;
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        if (hi - lo <= 1e-15) break;
        u = next;
    }
    return u;
}

}  // namespace multitone::phase_design_detail
