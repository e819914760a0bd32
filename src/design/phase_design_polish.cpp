// The exact minimax polish: phases whose highest true peak is a local
// minimum of the highest peak, the peaks that hold it up equal.
//
// The peaks F_j(phi) = s_j x(t_j(phi), phi) are smooth functions of the
// phases while they stay apart (t_j moves with the phases, and x_t = 0
// there). Their minimax is found in three stages:
//
// 1. Smoothing (for many tones the longest way down): L-BFGS on
//    F_mu = max_j F_j + mu log sum_j exp((F_j - max_j F_j) / mu), a smooth
//    bound within mu log m of the highest peak, for mu = max / p with p
//    rising by 4 from 4096 (where the Lp norms on the grid leave off):
//    the peaks are the exact ones, which no grid Lp norm sees below its
//    grid's error.
// 2. Madsen's trust-region method (Madsen 1975, numeric/linear_minimax.h):
//    each step the linear minimax of the peaks within a band, linearised in
//    the phases, within a box of the trust radius; taken when the true
//    highest peak falls, the radius following how well the model predicted
//    the fall. It converges where as many peaks are equal as there are free
//    phases, and only creeps where fewer are.
// 3. Newton's method on the equal-peak conditions of the peaks the linear
//    programme holds up (Hald and Madsen's second stage, 1981,
//    numeric/minimax_newton.h), with the exact Hessian of each peak: from
//    H_j = s_j (x_phiphi - x_phit x_phit' / x_tt), with h_ji = -s_j a_i
//    sin(theta_ji), H_j = diag(h_j) + e_j e_j' / kappa_j, e_ji = k_i h_ji,
//    kappa_j = -sum_i k_i^2 h_ji > 0 (the 2 pi's cancel). A shift in time
//    moves every phase by k_i tau and no peak: the phase of the top bin is
//    held to take that direction out. Newton's method is no descent method
//    for a maximum (the linearised equalities miss by the square of the
//    step), so its steps are taken as they come and the best point kept,
//    until two in a row bring no new best; then stage 2 again.
//
// The tones must lie on distinct bins, so that the RMS does not depend on
// the phases. Every stage keeps the lowest highest peak it has seen, so the
// result is never above the phases given.
#include <algorithm>
#include <cmath>
#include <limits>

#include "design/phase_design_internal.h"
#include "numeric/lbfgs.h"
#include "numeric/linear_minimax.h"
#include "numeric/minimax_newton.h"

namespace multitone::phase_design_detail {

namespace {

// Peaks within this fraction of the highest enter the linear programme, at
// most peaks_per_tone per tone.
constexpr double band = 0.03;
constexpr std::size_t peaks_per_tone = 3;
// Madsen's radius (radians) at the start and the least it may shrink to; a
// step predicting a fall below this fraction of the peak ends stage 2.
constexpr double first_radius = 0.02;
constexpr double smallest_radius = 1e-13;
constexpr double least_decrease = 1e-10;
// Smoothing: p = max / mu from 4096 by factors of 4 up to 2^40, at most
// this many L-BFGS iterations each; peaks whose weight could reach 1e-20
// are found.
constexpr double first_p = 4096, last_p = 1099511627776.0;
constexpr int level_iterations = 100;
constexpr int lbfgs_memory = 10;

// Work done and the bound on it.
class Budget {
public:
    Budget(const PolishSettings& settings, const PeakFinder& finder) : settings_(settings), finder_(finder) {}
    void add(double work) { own_ += work; }
    double remaining() const {
        return settings_.work > 0 ? settings_.work - (finder_.work() + own_) : std::numeric_limits<double>::infinity();
    }
    bool stopped() const { return settings_.stop && settings_.stop(); }
    bool over() const { return remaining() <= 0 || stopped(); }

private:
    const PolishSettings& settings_;
    const PeakFinder& finder_;
    double own_ = 0;
};

// The best phases seen and their peaks.
struct Best {
    std::vector<double> phi;
    double highest = std::numeric_limits<double>::infinity();
    void offer(const std::vector<double>& at, double peak) {
        if (peak < highest) {
            highest = peak;
            phi = at;
        }
    }
};

std::size_t held_tone(const Problem& problem) {
    return static_cast<std::size_t>(std::max_element(problem.bins.begin(), problem.bins.end()) - problem.bins.begin());
}

// The weights of the peaks in the smoothed maximum and its value.
struct Smoothed {
    double value = 0;
    std::vector<double> weights;
};

Smoothed smoothed_of(const Peaks& peaks, double mu) {
    Smoothed s;
    s.weights.resize(peaks.size());
    double sum = 0;
    for (std::size_t j = 0; j < peaks.size(); ++j)
        sum += s.weights[j] = std::exp((peaks.values[j] - peaks.highest) / mu);
    for (double& w : s.weights) w /= sum;
    s.value = peaks.highest + mu * std::log(sum);
    return s;
}

// Stage 1, in the variables a_i phi_i / mean |a| (as the grid's descent).
// Returns the last mu, 0 when there was none.
double smooth(const Problem& problem, PeakFinder& finder, Best& best, int evaluations, Budget& budget) {
    const std::size_t n = problem.size();
    const std::size_t max_peaks = peaks_per_tone * n + 8;
    std::vector<double> scale(n);
    double mean = 0;
    for (double a : problem.amplitudes) mean += std::abs(a);
    mean /= static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) scale[i] = std::abs(problem.amplitudes[i]) / mean;
    int used = 0;
    double mu = 0;
    std::vector<double> phi(n);
    auto out_of_work = [&] { return used >= evaluations || budget.over(); };
    for (double p = first_p; p <= last_p && !out_of_work(); p *= 4) {
        const double before = best.highest;
        mu = best.highest / p;
        const double level_band = std::min(band, 46 / p + 0.002);
        std::vector<double> psi(n);
        for (std::size_t i = 0; i < n; ++i) psi[i] = best.phi[i] * scale[i];
        Lbfgs lbfgs(n, lbfgs_memory);
        lbfgs.minimise(
            psi,
            [&](const double* v, double* g) {
                ++used;
                for (std::size_t i = 0; i < n; ++i) phi[i] = v[i] / scale[i];
                const Peaks peaks = finder.find(phi, level_band, max_peaks);
                best.offer(phi, peaks.highest);
                const Smoothed s = smoothed_of(peaks, mu);
                std::fill(g, g + n, 0.0);
                for (std::size_t j = 0; j < peaks.size(); ++j) {
                    if (!(s.weights[j] > 1e-300)) continue;
                    const double* row = &peaks.gradient[j * n];
                    for (std::size_t i = 0; i < n; ++i) g[i] += s.weights[j] * row[i];
                }
                for (std::size_t i = 0; i < n; ++i) g[i] /= scale[i];
                budget.add(2.0 * static_cast<double>(peaks.size() * n));
                return s.value;
            },
            level_iterations, 1e-15, out_of_work);
        if (!(best.highest < before)) break;
    }
    return mu;
}

// One Newton step from phi on the peaks `active` (indices into peaks)
// with multipliers `weights`, its free part within `radius`; the step is
// cut where a peak outside the set would, to first order, rise to the
// set's level.
struct NewtonTrial {
    bool solved = false;
    std::vector<double> phi;
    std::vector<double> multipliers;
    double free_length = 0;
    bool newton = false;  // the free part inside the radius
};

NewtonTrial newton_trial(const Problem& problem, PeakFinder& finder, const Peaks& peaks,
                         const std::vector<std::size_t>& active, const std::vector<double>& weights,
                         const std::vector<double>& phi, double radius, Budget& budget) {
    const std::size_t n = problem.size();
    const std::size_t p = active.size();
    const std::size_t held = held_tone(problem);
    const std::size_t free_count = n - 1;
    auto to_free = [held](std::size_t i) { return i < held ? i : i - 1; };
    std::vector<double> f(p), g(p * free_count);
    for (std::size_t r = 0; r < p; ++r) {
        const std::size_t j = active[r];
        f[r] = peaks.values[j];
        for (std::size_t i = 0; i < n; ++i)
            if (i != held) g[r * free_count + to_free(i)] = peaks.gradient[j * n + i];
    }
    const std::vector<double> h = finder.curvature_rows(peaks, active, phi);
    // W = D + sum_r e~_r e~_r', D = sum_r l_r h_r, e~_r = sqrt(l_r / kappa_r) e_r.
    std::vector<double> diagonal(n, 0.0), e(p * n);
    for (std::size_t r = 0; r < p; ++r) {
        double kappa = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double k = static_cast<double>(problem.bins[i]);
            kappa -= k * k * h[r * n + i];
        }
        if (!(kappa > 0) || !(weights[r] >= 0)) return {};
        const double scale = std::sqrt(weights[r] / kappa);
        for (std::size_t i = 0; i < n; ++i) {
            diagonal[i] += weights[r] * h[r * n + i];
            e[r * n + i] = scale * static_cast<double>(problem.bins[i]) * h[r * n + i];
        }
    }
    auto hessian_times = [&](const double* v, double* out) {
        std::vector<double> full(n, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            if (i != held) full[i] = v[to_free(i)];
        std::vector<double> product(n);
        for (std::size_t i = 0; i < n; ++i) product[i] = diagonal[i] * full[i];
        for (std::size_t r = 0; r < p; ++r) {
            const double* er = &e[r * n];
            double dot = 0;
            for (std::size_t i = 0; i < n; ++i) dot += er[i] * full[i];
            for (std::size_t i = 0; i < n; ++i) product[i] += dot * er[i];
        }
        for (std::size_t i = 0; i < n; ++i)
            if (i != held) out[to_free(i)] = product[i];
    };
    const double pd = static_cast<double>(p), nd = static_cast<double>(n);
    const double qd = nd - std::min(nd, pd);
    budget.add(nd * pd * pd - pd * pd * pd / 3 + (qd + 2) * 2 * pd * nd);
    const MinimaxNewtonResult step =
        minimax_newton_step(f, g, free_count, hessian_times, radius, [&] { return budget.stopped(); });
    if (step.status != MinimaxNewtonStatus::solved) return {};
    std::vector<double> full(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        if (i != held) full[i] = step.step[to_free(i)];
    // The fraction of the step at which the first peak outside the set
    // meets the level, which runs from the set's highest now to the step's.
    std::vector<bool> in_set(peaks.size(), false);
    for (std::size_t j : active) in_set[j] = true;
    const double start_level = *std::max_element(f.begin(), f.end());
    double fraction = 1;
    for (std::size_t j = 0; j < peaks.size(); ++j) {
        if (in_set[j]) continue;
        double rise = 0;
        for (std::size_t i = 0; i < n; ++i) rise += peaks.gradient[j * n + i] * full[i];
        const double gap = start_level - peaks.values[j];
        const double closing = rise - (step.level - start_level);
        if (closing > 0 && gap < fraction * closing) fraction = std::max(0.0, gap / closing);
    }
    budget.add(static_cast<double>(peaks.size() * n));
    NewtonTrial trial;
    trial.solved = true;
    trial.free_length = step.free_length;
    trial.newton = step.newton;
    trial.phi = phi;
    for (std::size_t i = 0; i < n; ++i) trial.phi[i] += fraction * full[i];
    trial.multipliers = step.multipliers;
    return trial;
}

// The peaks of `now` that continue those of `before` listed in `which`: for
// each, the nearest peak of the same sign, within a tenth of the top bin's
// period. Empty when one has none or two share one.
std::vector<std::size_t> continued(const Peaks& before, const std::vector<std::size_t>& which, const Peaks& now,
                                   std::int64_t top) {
    const double reach = 0.1 / static_cast<double>(top);
    std::vector<std::size_t> out;
    std::vector<bool> taken(now.size(), false);
    for (std::size_t j : which) {
        std::size_t nearest = now.size();
        double distance = reach;
        for (std::size_t c = 0; c < now.size(); ++c) {
            if (now.signs[c] != before.signs[j]) continue;
            double d = std::abs(now.times[c] - before.times[j]);
            d = std::min(d, 1 - d);
            if (d < distance) {
                distance = d;
                nearest = c;
            }
        }
        if (nearest == now.size() || taken[nearest]) return {};
        taken[nearest] = true;
        out.push_back(nearest);
    }
    return out;
}

// Stages 2 and 3 from phi (whose peaks are `peaks`).
class HaldMadsen {
public:
    HaldMadsen(const Problem& problem, PeakFinder& finder, Budget& budget, int steps, bool newton)
        : problem_(problem), finder_(finder), budget_(budget), steps_(steps), newton_(newton) {}

    // Newton steps from the peaks `active` of the current point with their
    // multipliers, as long as they bring a new best within two steps; the
    // point ends at the best. True when it is below where they began.
    bool newton(std::vector<double>& phi, Peaks& peaks, std::vector<std::size_t> active, std::vector<double> weights,
                double newton_radius) {
        const std::size_t max_peaks = peaks_per_tone * problem_.size() + 8;
        std::vector<double> best_phi = phi;
        Peaks best_peaks = peaks;
        bool improved = false;
        for (int misses = 0; misses < 2 && !active.empty() && steps_done_ < steps_ && !budget_.over(); ++steps_done_) {
            NewtonTrial t = newton_trial(problem_, finder_, peaks, active, weights, phi, newton_radius, budget_);
            if (!t.solved) break;
            Peaks at_trial = finder_.find(t.phi, band, max_peaks);
            const std::vector<std::size_t> next = continued(peaks, active, at_trial, problem_.top);
            if (next.empty()) break;
            phi = std::move(t.phi);
            peaks = std::move(at_trial);
            active = next;
            for (std::size_t r = 0; r < next.size(); ++r) weights[r] = std::max(0.0, t.multipliers[r]);
            if (peaks.highest < best_peaks.highest) {
                reach_ = 0;
                for (std::size_t i = 0; i < phi.size(); ++i) reach_ = std::max(reach_, std::abs(phi[i] - best_phi[i]));
                best_phi = phi;
                best_peaks = peaks;
                improved = true;
                misses = 0;
                if (!t.newton) newton_radius *= 2;
            } else {
                ++misses;
                if (t.free_length > 0) newton_radius = 0.25 * t.free_length;
            }
        }
        phi = std::move(best_phi);
        peaks = std::move(best_peaks);
        return improved;
    }

    void run(std::vector<double>& phi, Peaks& peaks) {
        const std::size_t n = problem_.size();
        double radius = first_radius;
        std::vector<double> trial(n);
        while (steps_done_ < steps_ && radius > smallest_radius && !budget_.over()) {
            ++steps_done_;
            const double per_pivot =
                2.0 * static_cast<double>((n + 1) * (n + 1)) + static_cast<double>(peaks.size() * n);
            LinearMinimaxOptions options;
            options.stop = [this] { return budget_.stopped(); };
            const double affordable = budget_.remaining() / per_pivot;
            if (affordable < static_cast<double>(50 * (peaks.size() + n)))
                options.max_pivots = static_cast<std::size_t>(std::max(1.0, affordable));
            const LinearMinimaxResult lp = solve_linear_minimax(peaks.values, peaks.gradient, n, radius, options);
            budget_.add(per_pivot * static_cast<double>(lp.pivots));
            if (!lp.optimal) break;
            const double predicted = peaks.highest - lp.value;
            if (!(predicted > least_decrease * peaks.highest)) break;
            std::vector<std::size_t> active;
            std::vector<double> weights;
            for (std::size_t j = 0; j < peaks.size(); ++j) {
                if (!(lp.weights[j] > 0)) continue;
                active.push_back(j);
                weights.push_back(lp.weights[j]);
            }
            // The linear programme's radius follows the Newton steps' reach,
            // so that the peaks it holds up stay those of the region the
            // steps move in.
            if (newton_ && newton(phi, peaks, active, weights, 4 * std::sqrt(static_cast<double>(n)) * radius)) {
                radius = std::max(radius, reach_);
                continue;
            }
            double step_size = 0;
            for (std::size_t i = 0; i < n; ++i) {
                trial[i] = phi[i] + lp.step[i];
                step_size = std::max(step_size, std::abs(lp.step[i]));
            }
            Peaks at_trial = finder_.find(trial, band, peaks_per_tone * n + 8);
            const double ratio = (peaks.highest - at_trial.highest) / predicted;
            if (ratio > 1e-3) {
                phi = trial;
                peaks = std::move(at_trial);
            }
            if (ratio < 0.25)
                radius = 0.25 * std::min(radius, step_size);
            else if (ratio > 0.75 && step_size > 0.99 * radius)
                radius *= 2;
        }
    }

private:
    const Problem& problem_;
    PeakFinder& finder_;
    Budget& budget_;
    int steps_;
    bool newton_;
    int steps_done_ = 0;
    double reach_ = 0;  // the largest phase change of the last Newton step that brought a new best
};

}  // namespace

std::vector<double> minimax_polish(const Problem& problem, std::vector<double> phi, const PolishSettings& settings) {
    PeakFinder finder(problem);
    Budget budget(settings, finder);
    const std::size_t n = problem.size();
    const std::size_t max_peaks = peaks_per_tone * n + 8;
    Best best;
    Peaks peaks = finder.find(phi, band, max_peaks);
    best.offer(phi, peaks.highest);
    HaldMadsen stages(problem, finder, budget, settings.steps, settings.newton);
    // Where a linear programme is cheap (a solution takes about 2 (m + n)
    // pivots; cheap is an eighth of the budget, or 1e9 multiply-adds, a
    // fraction of a second, without one: up to about 300 tones), stages 2
    // and 3 come first: they reach the nearest minimax point long before
    // the smoothing would, which then looks for a lower one from there.
    const double per_pivot = 2.0 * static_cast<double>((n + 1) * (n + 1)) + static_cast<double>(peaks.size() * n);
    const double solution = 2 * static_cast<double>(peaks.size() + n) * per_pivot;
    const bool cheap = solution < (settings.work > 0 ? settings.work / 8 : 1e9);
    if (cheap) {
        stages.run(phi, peaks);
        best.offer(phi, peaks.highest);
    }
    if (settings.smoothing_evaluations > 0 && !budget.over()) {
        const double mu = smooth(problem, finder, best, settings.smoothing_evaluations, budget);
        // Newton steps straight from the smoothed weights, the largest as
        // the multipliers of as many peaks as there are unknowns at most:
        // where a linear programme costs too much, they are the way on to
        // equal peaks.
        if (mu > 0 && settings.newton && !budget.over()) {
            phi = best.phi;
            peaks = finder.find(phi, band, max_peaks);
            const Smoothed s = smoothed_of(peaks, mu);
            const double top = *std::max_element(s.weights.begin(), s.weights.end());
            std::vector<std::size_t> active;
            for (std::size_t j = 0; j < peaks.size(); ++j)
                if (s.weights[j] >= 1e-3 * top) active.push_back(j);
            std::stable_sort(active.begin(), active.end(),
                             [&](std::size_t a, std::size_t b) { return s.weights[a] > s.weights[b]; });
            if (active.size() > n) active.resize(n);
            std::vector<double> weights(active.size());
            for (std::size_t r = 0; r < active.size(); ++r) weights[r] = s.weights[active[r]];
            stages.newton(phi, peaks, active, weights, 4 * std::sqrt(static_cast<double>(n)) * first_radius);
            best.offer(phi, peaks.highest);
        }
        phi = best.phi;
        peaks = finder.find(phi, band, max_peaks);
        stages.run(phi, peaks);
        best.offer(phi, peaks.highest);
    } else if (!cheap) {
        stages.run(phi, peaks);
        best.offer(phi, peaks.highest);
    }
    return best.phi;
}

}  // namespace multitone::phase_design_detail
