#include "design/phases.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>

#include "numeric/fft.h"
#include "platform/parallel.h"
#include "synth/placement.h"

namespace multitone {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double degrees_per_radian = 180.0 / pi;

using Clock = std::chrono::steady_clock;

// The optimiser's settings, chosen by the measurements in bench/ (see
// RESULTS.md there).
struct Tuning {
    int grid_oversampling = 4;      // main grid points per half period of the top bin
    int swap_iterations = 60;       // clipping-and-projection steps
    double swap_clip = 0.85;        // clip level, a fraction of the current peak
    int first_stage = 4;            // p = 4
    int last_stage = 22;            // p = 2048
    int stage_iterations = 300;     // L-BFGS iterations at most per p
    double stage_tolerance = 1e-7;  // relative decrease that ends a stage (3 in a row)
    int memory = 10;                // L-BFGS pairs kept
    std::size_t polish_one_in = 8;  // the best eighth of the starts is polished,
    std::size_t max_polished = 8;   // at most this many
    int polish_oversampling = 16;
    int polish_last_stage = 24;  // p = 2048, then 4096
    std::size_t max_grid = std::size_t{1} << 23;
};
constexpr Tuning tuning;

// xoshiro256** seeded through splitmix64: the same numbers on every
// platform, unlike the standard library's distributions.
class Random {
public:
    explicit Random(std::uint64_t seed) {
        for (auto& word : state_) {
            seed += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
    }
    std::uint64_t next() {
        const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }
    // Uniform in [0, 1), 53 bits.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t state_[4];
};

double wrap_degrees(double deg) {
    double d = std::fmod(deg, 360.0);
    if (d < 0) d += 360.0;
    if (d >= 360.0) d -= 360.0;
    return d;
}

// The tones whose phases are chosen: those of non-zero amplitude.
struct Problem {
    std::vector<std::size_t> source;  // index into the input tones
    std::vector<std::int64_t> bins;
    std::vector<double> amplitudes;
    std::int64_t top = 0;
    std::size_t size() const { return bins.size(); }
};

// The signal on a grid of M points over the period and the Lp norm with
// its gradient with respect to the phases (radians).
class GridSignal {
public:
    GridSignal(const Problem& problem, std::size_t grid) : problem_(problem), fft_(grid), x_(grid) {}

    std::size_t grid() const { return fft_.size(); }

    void synthesise(const double* phases) {
        std::complex<double>* y = fft_.spectrum();
        std::fill(y, y + fft_.size() / 2 + 1, std::complex<double>(0.0, 0.0));
        for (std::size_t i = 0; i < problem_.size(); ++i) {
            const double a = 0.5 * problem_.amplitudes[i];
            y[static_cast<std::size_t>(problem_.bins[i])] +=
                std::complex<double>(a * std::sin(phases[i]), -a * std::cos(phases[i]));
        }
        fft_.inverse();
        std::copy(fft_.real(), fft_.real() + fft_.size(), x_.begin());
    }

    double grid_peak() const {
        double m = 0;
        for (double v : x_) m = std::max(m, std::abs(v));
        return m;
    }

    // log of the p-norm (mean over the grid) at the phases, p = 2^log2_p
    // with log2_p >= 1; its gradient into gradient (may be null).
    double lp_norm_log(const double* phases, int log2_p, double* gradient) {
        synthesise(phases);
        const double peak = grid_peak();
        if (peak == 0) {
            if (gradient) std::fill(gradient, gradient + problem_.size(), 0.0);
            return -std::numeric_limits<double>::infinity();
        }
        const double inverse_peak = 1.0 / peak;
        double* w = fft_.real();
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
            for (; n < x_.size() && count < block; ++n) {
                const double r = std::abs(x_[n]) * inverse_peak;
                if (r >= r_min) {
                    at[count] = n;
                    t[count++] = r;
                }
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
        const double value = std::log(peak) + std::log(sum / static_cast<double>(x_.size())) / p;
        if (gradient) {
            fft_.forward();
            const std::complex<double>* W = fft_.spectrum();
            const double scale = 1.0 / (peak * sum);
            for (std::size_t i = 0; i < problem_.size(); ++i) {
                const std::complex<double> c = std::conj(W[static_cast<std::size_t>(problem_.bins[i])]);
                const std::complex<double> e(std::cos(phases[i]), std::sin(phases[i]));
                gradient[i] = problem_.amplitudes[i] * (e * c).real() * scale;
            }
        }
        return value;
    }

    // One clipping-and-projection step (time-frequency swapping): clip the
    // signal at clip_fraction of its peak and keep the phases the clipped
    // signal has at the tone bins.
    void swap_step(double* phases, double clip_fraction) {
        synthesise(phases);
        const double level = clip_fraction * grid_peak();
        double* w = fft_.real();
        for (std::size_t n = 0; n < x_.size(); ++n) w[n] = std::clamp(x_[n], -level, level);
        fft_.forward();
        const std::complex<double>* W = fft_.spectrum();
        for (std::size_t i = 0; i < problem_.size(); ++i) {
            const std::complex<double> c = W[static_cast<std::size_t>(problem_.bins[i])];
            if (c != std::complex<double>(0.0, 0.0)) phases[i] = std::arg(c) + 0.5 * pi;
        }
    }

private:
    const Problem& problem_;
    RealFft fft_;
    std::vector<double> x_;
};

// Limited-memory BFGS with a backtracking (Armijo) line search.
class Lbfgs {
public:
    Lbfgs(std::size_t n, int memory) : n_(n), memory_(static_cast<std::size_t>(memory)) {}

    template <class F, class Stop>
    void minimise(std::vector<double>& x, F&& f, int iterations, double tolerance, Stop&& stop) {
        std::vector<double> g(n_), d(n_), x_new(n_), g_new(n_);
        s_.clear();
        y_.clear();
        rho_.clear();
        double fx = f(x.data(), g.data());
        int quiet = 0;
        for (int it = 0; it < iterations; ++it) {
            if (stop()) return;
            direction(g, d);
            double slope = dot(g, d);
            if (!(slope < 0)) {
                for (std::size_t i = 0; i < n_; ++i) d[i] = -g[i];
                slope = -dot(g, g);
                s_.clear();
                y_.clear();
                rho_.clear();
                if (!(slope < 0)) return;
            }
            double step = 1.0;
            if (s_.empty()) step = 0.1 / std::max(1e-300, std::sqrt(dot(d, d) / static_cast<double>(n_)));
            double f_new = 0;
            bool accepted = false;
            for (int tries = 0; tries < 30; ++tries) {
                for (std::size_t i = 0; i < n_; ++i) x_new[i] = x[i] + step * d[i];
                f_new = f(x_new.data(), g_new.data());
                if (f_new <= fx + 1e-4 * step * slope) {
                    accepted = true;
                    break;
                }
                step *= 0.5;
            }
            if (!accepted) return;
            std::vector<double> s(n_), y(n_);
            for (std::size_t i = 0; i < n_; ++i) {
                s[i] = x_new[i] - x[i];
                y[i] = g_new[i] - g[i];
            }
            const double sy = dot(s, y);
            if (sy > 1e-12 * std::sqrt(dot(s, s) * dot(y, y))) {
                if (s_.size() == memory_) {
                    s_.erase(s_.begin());
                    y_.erase(y_.begin());
                    rho_.erase(rho_.begin());
                }
                s_.push_back(std::move(s));
                y_.push_back(std::move(y));
                rho_.push_back(1.0 / sy);
            }
            const double decrease = fx - f_new;
            x.swap(x_new);
            g.swap(g_new);
            fx = f_new;
            if (decrease <= tolerance * std::max(1.0, std::abs(fx))) {
                if (++quiet >= 3) return;
            } else {
                quiet = 0;
            }
        }
    }

private:
    static double dot(const std::vector<double>& a, const std::vector<double>& b) {
        double s = 0;
        for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
        return s;
    }

    void direction(const std::vector<double>& g, std::vector<double>& d) {
        d = g;
        std::vector<double> alpha(s_.size());
        for (std::size_t j = s_.size(); j-- > 0;) {
            alpha[j] = rho_[j] * dot(s_[j], d);
            for (std::size_t i = 0; i < n_; ++i) d[i] -= alpha[j] * y_[j][i];
        }
        if (!s_.empty()) {
            const double gamma = dot(s_.back(), y_.back()) / dot(y_.back(), y_.back());
            for (double& v : d) v *= gamma;
        }
        for (std::size_t j = 0; j < s_.size(); ++j) {
            const double beta = rho_[j] * dot(y_[j], d);
            for (std::size_t i = 0; i < n_; ++i) d[i] += (alpha[j] - beta) * s_[j][i];
        }
        for (double& v : d) v = -v;
    }

    std::size_t n_, memory_;
    std::vector<std::vector<double>> s_, y_;
    std::vector<double> rho_;
};

std::vector<Tone> with_phases(std::span<const Tone> tones, const std::vector<double>& phases_deg) {
    std::vector<Tone> out(tones.begin(), tones.end());
    for (std::size_t i = 0; i < out.size(); ++i) out[i].phase_deg = phases_deg[i];
    return out;
}

struct Exact {
    double crest = 0, peak = 0, rms = 0;
};

Exact exact_of(std::span<const Tone> tones, std::int64_t period_samples) {
    const TrigPolynomial s = trig_polynomial_of_tones(tones, period_samples);
    const double rms = rms_of(s);
    const double peak = find_true_peak(s).peak;
    return Exact{crest_factor(peak, rms), peak, rms};
}

// The law sweeps the frequency through the period, visiting the tones in
// the given order and spending on each a share of the time equal to its
// power share.
std::vector<double> sweep_radians(const Problem& problem, const std::vector<std::size_t>& order) {
    long double total = 0;
    for (double a : problem.amplitudes) total += static_cast<long double>(a) * a;
    std::vector<double> phases(problem.size());
    // phi_i = -2 pi sum_{l<i} (k_i - k_l) p_l, accumulated as
    // phi_i - phi_{i-1} = -2 pi (k_i - k_{i-1}) P_{i-1}, P the cumulative share,
    // in turns modulo 1 so that large sums keep their precision.
    long double turns = 0, cumulative = 0;
    for (std::size_t j = 0; j < order.size(); ++j) {
        const std::size_t i = order[j];
        if (j > 0) {
            const long double gap = static_cast<long double>(problem.bins[i] - problem.bins[order[j - 1]]);
            turns -= gap * cumulative;
            turns -= std::floor(turns);
        }
        phases[i] = static_cast<double>(2 * std::numbers::pi_v<long double> * turns);
        cumulative += static_cast<long double>(problem.amplitudes[i]) * problem.amplitudes[i] / total;
    }
    return phases;
}

std::vector<double> schroeder_radians(const Problem& problem) {
    std::vector<std::size_t> order(problem.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return problem.bins[a] < problem.bins[b]; });
    return sweep_radians(problem, order);
}

}  // namespace

double exact_crest_factor(std::span<const Tone> tones, std::int64_t period_samples) {
    return exact_of(tones, period_samples).crest;
}

PhaseDesignResult design_phases(std::span<const Tone> tones, std::int64_t period_samples,
                                const PhaseDesignSettings& settings) {
    if (tones.empty()) throw PhaseDesignError("no tones");
    if (period_samples < 3) throw PhaseDesignError("period shorter than 3 samples");
    if (settings.starts < 1) throw PhaseDesignError("starts below 1");
    if (settings.thread_count < 1) throw PhaseDesignError("thread count below 1");
    if (!(settings.time_limit_s >= 0) || !(settings.target_crest >= 0))
        throw PhaseDesignError("time limit or target crest negative");
    Problem problem;
    for (std::size_t i = 0; i < tones.size(); ++i) {
        const Tone& t = tones[i];
        if (t.bin < 1 || 2 * t.bin >= period_samples) throw PhaseDesignError("tone bin outside 1 .. L/2 - 1");
        if (!std::isfinite(t.amplitude) || !std::isfinite(t.phase_deg))
            throw PhaseDesignError("tone amplitude or phase not finite");
        if (t.amplitude == 0) continue;
        problem.source.push_back(i);
        problem.bins.push_back(t.bin);
        problem.amplitudes.push_back(t.amplitude);
        problem.top = std::max(problem.top, t.bin);
    }
    if (problem.size() == 0) throw PhaseDesignError("every amplitude is zero");

    PhaseDesignResult result;
    result.initial_crest = exact_of(tones, period_samples).crest;
    std::vector<double> phases_deg(tones.size());
    for (std::size_t i = 0; i < tones.size(); ++i) phases_deg[i] = wrap_degrees(tones[i].phase_deg);

    auto finish = [&](const std::vector<double>& out) {
        result.phases_deg = out;
        const Exact e = exact_of(with_phases(tones, out), period_samples);
        result.crest_factor = e.crest;
        result.peak = e.peak;
        result.rms = e.rms;
        return result;
    };
    auto from_radians = [&](const std::vector<double>& radians) {
        std::vector<double> out = phases_deg;
        for (std::size_t j = 0; j < problem.size(); ++j)
            out[problem.source[j]] = wrap_degrees(radians[j] * degrees_per_radian);
        return out;
    };

    if (problem.size() == 1) {
        result.nothing_to_optimise = true;
        return finish(phases_deg);
    }

    switch (settings.method) {
        case PhaseMethod::newman: {
            std::vector<double> out = phases_deg;
            for (std::size_t j = 0; j < problem.size(); ++j) {
                out[problem.source[j]] = wrap_degrees(static_cast<double>(quadratic_phase_deg(
                    static_cast<std::int32_t>(problem.bins[j]), static_cast<std::int64_t>(tones.size()))));
            }
            return finish(out);
        }
        case PhaseMethod::schroeder:
            return finish(from_radians(schroeder_radians(problem)));
        case PhaseMethod::random: {
            Random random(settings.seed);
            std::vector<double> radians(problem.size());
            for (double& r : radians) r = 2 * pi * random.uniform();
            return finish(from_radians(radians));
        }
        case PhaseMethod::optimise:
            break;
    }

    const Clock::time_point began = Clock::now();
    auto elapsed_s = [&] { return std::chrono::duration<double>(Clock::now() - began).count(); };
    std::atomic<bool> out_of_time{false};
    auto time_is_up = [&] {
        if (settings.time_limit_s <= 0) return false;
        if (!out_of_time.load(std::memory_order_relaxed) && elapsed_s() >= settings.time_limit_s)
            out_of_time.store(true, std::memory_order_relaxed);
        return out_of_time.load(std::memory_order_relaxed);
    };
    std::mutex progress_lock;
    PhaseProgress progress;
    progress.starts_total = settings.starts;
    double last_report_s = -1;
    // force: after a round; otherwise at most ten times a second.
    auto report = [&](bool force) {
        if (!settings.progress) return;
        std::lock_guard<std::mutex> hold(progress_lock);
        const double now = elapsed_s();
        if (!force && now - last_report_s < 0.1) return;
        last_report_s = now;
        progress.elapsed_s = now;
        settings.progress(progress);
    };

    // Stage s (even) minimises the norm of p = 2^(s / 2).
    auto p_of = [](int stage) { return std::ldexp(1.0, stage / 2); };
    // For an even p, x^p of a polynomial of degree K has degree p K, so its
    // mean and the gradient's transform are exact on a grid of more than
    // p K points: the low p need only small grids.
    auto oversampling_of = [&](int stage) {
        return std::min(tuning.grid_oversampling, std::max(2, static_cast<int>(std::ceil(p_of(stage) / 2))));
    };
    // In the variables a_i phi_i / mean |a| a phase step moves the signal in
    // proportion to the tone's size, which keeps unequal amplitudes as well
    // conditioned as equal ones.
    std::vector<double> scale(problem.size(), 1.0);
    {
        double mean = 0;
        for (double a : problem.amplitudes) mean += std::abs(a);
        mean /= static_cast<double>(problem.size());
        for (std::size_t i = 0; i < scale.size(); ++i) scale[i] = std::abs(problem.amplitudes[i]) / mean;
    }

    struct Workspace {
        std::vector<std::pair<int, std::unique_ptr<GridSignal>>> grids;
    };
    // The grid for an oversampling: a power of two of at least 2 * os *
    // top points, the oversampling lowered (to 2 at least) where that
    // would pass max_grid.
    auto grid_of = [&](Workspace& ws, int oversampling) -> GridSignal& {
        for (auto& g : ws.grids)
            if (g.first == oversampling) return *g.second;
        const std::size_t top = static_cast<std::size_t>(problem.top);
        std::size_t size = 1;
        while (size < 2 * static_cast<std::size_t>(oversampling) * top) size *= 2;
        while (size > tuning.max_grid && size / 2 >= 4 * top) size /= 2;
        ws.grids.emplace_back(oversampling, std::make_unique<GridSignal>(problem, size));
        return *ws.grids.back().second;
    };
    auto descend = [&](Workspace& ws, std::vector<double>& phi, int first_stage, int last_stage, int fixed_os) {
        std::vector<double> psi(problem.size()), local(problem.size());
        for (int stage = first_stage; stage <= last_stage && !time_is_up(); stage += 2) {
            const int log2_p = stage / 2;
            GridSignal& signal = grid_of(ws, fixed_os > 0 ? fixed_os : oversampling_of(stage));
            Lbfgs lbfgs(problem.size(), tuning.memory);
            for (std::size_t i = 0; i < psi.size(); ++i) psi[i] = phi[i] * scale[i];
            lbfgs.minimise(
                psi,
                [&](const double* v, double* g) {
                    for (std::size_t i = 0; i < local.size(); ++i) local[i] = v[i] / scale[i];
                    const double value = signal.lp_norm_log(local.data(), log2_p, g);
                    for (std::size_t i = 0; i < local.size(); ++i) g[i] /= scale[i];
                    return value;
                },
                tuning.stage_iterations, tuning.stage_tolerance, time_is_up);
            for (std::size_t i = 0; i < psi.size(); ++i) phi[i] = psi[i] / scale[i];
            report(false);
        }
    };
    auto initial = [&](std::size_t start) {
        if (start == 0) return schroeder_radians(problem);
        // Schroeder's sweep visiting the tones in a random order: a start
        // as good as the law itself, spread over the many orders.
        Random random(settings.seed ^ (0x632be59bd9b4e019ULL * start));
        std::vector<std::size_t> order(problem.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[random.next() % i]);
        return sweep_radians(problem, order);
    };

    // Runs job(i, workspace) for i = first .. first + count - 1, each index
    // on one thread, thread t with workspace t; results go by index.
    std::vector<Workspace> spaces(settings.thread_count);
    auto in_parallel = [&](std::size_t first, std::size_t count, auto&& job) {
        for_each_index(settings.thread_count, count,
                       [&](std::size_t i, unsigned worker) { job(first + i, spaces[worker]); });
    };

    struct StartResult {
        std::vector<double> radians;
        std::vector<double> phases_deg;
        Exact exact;
    };
    auto evaluate = [&](StartResult& r) {
        r.phases_deg = from_radians(r.radians);
        r.exact = exact_of(with_phases(tones, r.phases_deg), period_samples);
    };

    // Every start through clipping and the rising p on the main grid, in
    // rounds of one start per thread, each then evaluated exactly. Only the
    // best few are kept (by crest, then start number), for the polish.
    const std::size_t polished_at_most =
        std::min(tuning.max_polished, (settings.starts + tuning.polish_one_in - 1) / tuning.polish_one_in);
    std::vector<StartResult> kept;
    std::size_t starts_done = 0;
    bool reached = false;
    // The first round runs whatever the time, so that there is a result.
    for (std::size_t round = 0; round < settings.starts && !reached && (round == 0 || !time_is_up());
         round += settings.thread_count) {
        const std::size_t count = std::min<std::size_t>(settings.thread_count, settings.starts - round);
        std::vector<StartResult> results(count);
        in_parallel(round, count, [&](std::size_t i, Workspace& ws) {
            StartResult& r = results[i - round];
            r.radians = initial(i);
            GridSignal& signal = grid_of(ws, tuning.grid_oversampling);
            for (int it = 0; it < tuning.swap_iterations && !time_is_up(); ++it)
                signal.swap_step(r.radians.data(), tuning.swap_clip);
            descend(ws, r.radians, tuning.first_stage, tuning.last_stage, 0);
            evaluate(r);
        });
        for (StartResult& r : results) {
            if (settings.target_crest > 0 && r.exact.crest <= settings.target_crest) reached = true;
            kept.push_back(std::move(r));
        }
        // Stable: among equal crests the earlier start stays ahead.
        std::stable_sort(kept.begin(), kept.end(),
                         [](const StartResult& x, const StartResult& y) { return x.exact.crest < y.exact.crest; });
        if (kept.size() > polished_at_most) kept.resize(polished_at_most);
        starts_done += count;
        {
            std::lock_guard<std::mutex> hold(progress_lock);
            progress.starts_done = starts_done;
            progress.best_crest = kept.front().exact.crest;
        }
        report(true);
    }

    // The kept ones polished on a finer grid at the highest p.
    if (!reached) {
        in_parallel(0, kept.size(), [&](std::size_t j, Workspace& ws) {
            StartResult candidate = kept[j];
            descend(ws, candidate.radians, tuning.last_stage, tuning.polish_last_stage, tuning.polish_oversampling);
            evaluate(candidate);
            if (candidate.exact.crest < kept[j].exact.crest) kept[j] = std::move(candidate);
        });
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < kept.size(); ++i)
        if (kept[i].exact.crest < kept[best].exact.crest) best = i;
    const std::vector<StartResult>& results = kept;
    result.starts_done = starts_done;
    result.stop = reached ? PhaseStop::target_reached : time_is_up() ? PhaseStop::time_limit : PhaseStop::finished;
    result.phases_deg = results[best].phases_deg;
    result.crest_factor = results[best].exact.crest;
    result.peak = results[best].exact.peak;
    result.rms = results[best].exact.rms;
    {
        std::lock_guard<std::mutex> hold(progress_lock);
        progress.best_crest = result.crest_factor;
    }
    report(true);
    return result;
}

}  // namespace multitone
