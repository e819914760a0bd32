#include "design/phase_design.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <mutex>

#include "design/phase_design_internal.h"
#include "numeric/angles.h"
#include "numeric/lbfgs.h"
#include "numeric/random.h"
#include "platform/parallel.h"
#include "synth/placement.h"

namespace multitone {

namespace {

using Clock = std::chrono::steady_clock;
using phase_design_detail::distinct_bins;
using phase_design_detail::GridSignal;
using phase_design_detail::minimax_polish;
using phase_design_detail::PolishSettings;
using phase_design_detail::Problem;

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
    // A start within this fraction of the lowest crest so far is polished,
    // unless a start of the very same crest was (the same local minimum).
    double promising_margin = 0.003;
    int polish_oversampling = 16;
    int polish_last_stage = 24;  // p = 2048, then 4096
    std::size_t max_grid = std::size_t{1} << 23;
    // A promising start's minimax steps (linear programme and Newton), for
    // at most this many tones: beyond, a dense LP step costs seconds.
    int minimax_steps = 30;
    std::size_t most_minimax_tones = 400;
    // The exact polish of every polished start that is the lowest so far:
    // the work of this many starts (as start 0 did it) at most, and within
    // it the evaluations and steps at most.
    double exact_polish_starts = 4;
    int exact_smoothing_evaluations = 2000;
    int exact_steps = 2000;
    // With a time limit alone, the share of it kept for the last polish of
    // the best, which may then go on until the limit.
    double reserved_share = 0.1;
    // Starts below this one are sweeps whatever the tones (the default's
    // 32); a random start's clipping steps.
    std::size_t sweep_starts = 32;
    int random_swap_iterations = 200;
    // A random start's clipping steps run on a grid of this oversampling
    // (a quarter of the main one's points): they only steer the start, and
    // were a third of its cost on the main grid.
    int random_swap_oversampling = 1;
    // Starts from sweep_starts on run in generations of this many. Each is
    // screened: it goes on past p = 2^(screen_stage / 2) only while its
    // norm there is among the lowest screen_share of those of the earlier
    // generations' starts of its kind (the norm at p = 32 ranks the starts
    // almost as their polished crests do: bench/RESULTS.md).
    std::size_t generation = 16;
    int screen_stage = 10;
    double screen_share = 0.2;
    // Where perturbed starts are used, every second start from
    // sweep_starts + 1 on is a parent's phases with this share of them
    // (dense or sparse tones) drawn afresh: the lower minima lie near the
    // low ones, and a descent from p = 4 leaves the parent's basin.
    double perturbed_share_dense = 0.05;
    double perturbed_share_sparse = 0.3;
    // The lowest candidates the time a limit leaves polishes further, each
    // in pieces of this many exact polishes' work while a piece lowers its
    // crest by this fraction (a polish of 1000 tones stands still within
    // tens of seconds; the time is better spent on the next candidate).
    std::size_t leaders = 8;
    double further_piece = 8;
    double further_stall = 1e-5;
};
constexpr Tuning tuning;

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
        phases[i] = static_cast<double>(2 * pi_extended * turns);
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

void check_settings(const PhaseDesignSettings& settings, std::int64_t period_samples) {
    if (period_samples < 3) throw PhaseDesignError("period shorter than 3 samples");
    if (settings.starts < 1 && !(settings.time_limit_s > 0))
        throw PhaseDesignError("starts below 1 without a time limit");
    if (settings.thread_count < 1) throw PhaseDesignError("thread count below 1");
    if (!(settings.time_limit_s >= 0) || !(settings.target_crest >= 0))
        throw PhaseDesignError("time limit or target crest negative");
}

// The tones of non-zero amplitude, after checking every tone.
Problem problem_of(std::span<const Tone> tones, std::int64_t period_samples) {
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
    return problem;
}

// The input tones, their phases in [0, 360), and the problem's phases put
// back among them.
class Placement {
public:
    Placement(std::span<const Tone> tones, const Problem& problem) : tones_(tones), problem_(problem) {
        as_given_.resize(tones.size());
        for (std::size_t i = 0; i < tones.size(); ++i) as_given_[i] = degrees_in_0_360(tones[i].phase_deg);
    }
    const std::vector<double>& as_given() const { return as_given_; }
    std::vector<double> from_radians(const std::vector<double>& radians) const {
        std::vector<double> out = as_given_;
        for (std::size_t j = 0; j < problem_.size(); ++j)
            out[problem_.source[j]] = degrees_in_0_360(radians[j] * degrees_per_radian);
        return out;
    }
    Exact exact(const std::vector<double>& phases_deg, std::int64_t period_samples) const {
        return exact_of(with_phases(tones_, phases_deg), period_samples);
    }

private:
    std::span<const Tone> tones_;
    const Problem& problem_;
    std::vector<double> as_given_;
};

// The phases of the laws (every method but optimise), in degrees.
std::vector<double> law_phases(PhaseMethod method, const Problem& problem, const Placement& placement,
                               std::size_t tone_count, std::uint64_t seed) {
    switch (method) {
        case PhaseMethod::newman: {
            std::vector<double> out = placement.as_given();
            for (std::size_t j = 0; j < problem.size(); ++j) {
                out[problem.source[j]] = degrees_in_0_360(static_cast<double>(quadratic_phase_deg(
                    static_cast<std::int32_t>(problem.bins[j]), static_cast<std::int64_t>(tone_count))));
            }
            return out;
        }
        case PhaseMethod::schroeder:
            return placement.from_radians(schroeder_radians(problem));
        case PhaseMethod::random: {
            Random random(seed);
            std::vector<double> radians(problem.size());
            for (double& r : radians) r = 2 * pi * random.uniform();
            return placement.from_radians(radians);
        }
        case PhaseMethod::optimise:
            break;
    }
    return placement.as_given();
}

// The wall clock of a run against its limit; asked from any thread.
class Deadline {
public:
    explicit Deadline(double limit_s) : limit_s_(limit_s), began_(Clock::now()) {}
    double elapsed_s() const { return std::chrono::duration<double>(Clock::now() - began_).count(); }
    // Once true, true for the rest of the run.
    bool passed() {
        if (limit_s_ <= 0) return false;
        if (!passed_.load(std::memory_order_relaxed) && elapsed_s() >= limit_s_)
            passed_.store(true, std::memory_order_relaxed);
        return passed_.load(std::memory_order_relaxed);
    }

private:
    double limit_s_;
    Clock::time_point began_;
    std::atomic<bool> passed_{false};
};

// The progress callback, never entered by two threads at once.
class ProgressReport {
public:
    ProgressReport(const PhaseDesignSettings& settings, const Deadline& deadline)
        : callback_(settings.progress), deadline_(deadline) {
        progress_.starts_total = settings.starts;
    }
    void set(std::size_t starts_done, double best_crest) {
        std::lock_guard<std::mutex> hold(lock_);
        progress_.starts_done = starts_done;
        progress_.best_crest = best_crest;
    }
    void set_best(double best_crest) {
        std::lock_guard<std::mutex> hold(lock_);
        progress_.best_crest = best_crest;
    }
    // force: after a round; otherwise at most ten times a second.
    void report(bool force) {
        if (!callback_) return;
        std::lock_guard<std::mutex> hold(lock_);
        const double now = deadline_.elapsed_s();
        if (!force && now - last_report_s_ < 0.1) return;
        last_report_s_ = now;
        progress_.elapsed_s = now;
        callback_(progress_);
    }

private:
    const std::function<void(const PhaseProgress&)>& callback_;
    const Deadline& deadline_;
    std::mutex lock_;
    PhaseProgress progress_;
    double last_report_s_ = -1;
};

// One start's phases through the optimiser, and their exact figures.
struct Candidate {
    std::vector<double> radians;
    std::vector<double> phases_deg;
    Exact exact;
    double work = 0;    // of the start on the grids, multiply-adds
    double screen = 0;  // log of the norm at the screening stage (screened starts)
    bool left = false;  // screened out: stopped at the screening stage
    // Worked on phased grids: a start after the default's on sparse tones
    // (the default's keep the whole transforms, and so their results; on
    // dense tones only the polish's grid is large enough to gain, and the
    // rounding's changed path there ended bins 1-1000 higher).
    bool phased = false;
};

Candidate unreached() {
    Candidate c;
    c.exact.crest = std::numeric_limits<double>::infinity();
    return c;
}

// The optimiser. Starts run in rounds of one per thread, each through
// clipping and the rising p on the main grid and evaluated exactly. Taken
// in start order, a start whose exact crest is within a margin of the
// lowest so far is polished (on a finer grid at a higher p, then by a few
// minimax steps where they are cheap), and a polished start whose crest is
// the lowest so far is then polished exactly (minimax_polish, its work
// bounded by that of a few starts); the lowest crest of all is the result.
// Starts after the default's are screened, and some perturb an earlier
// result, against the generations before theirs alone. Whether a start is
// polished, and how, depends on the starts before it alone, so a run of
// more starts does all the work of a shorter one and more: its result is
// never worse, and without a time limit or target it does not depend on
// the thread count. A round starts only when the rounds so far say that it
// will end within the time limit, less a share kept for polishing the best
// further until the limit; a round that the limit cuts short all the same
// does not count, except the first, which always runs, so that there is a
// result, and is always polished.
class Optimiser {
public:
    Optimiser(const Problem& problem, const Placement& placement, std::int64_t period_samples,
              const PhaseDesignSettings& settings)
        : problem_(problem),
          placement_(placement),
          period_samples_(period_samples),
          settings_(settings),
          deadline_(settings.time_limit_s),
          progress_(settings, deadline_),
          scale_(amplitude_scale(problem)),
          spaces_(settings.thread_count),
          exact_(distinct_bins(problem)),
          minimax_(exact_ && problem.size() <= tuning.most_minimax_tones) {}

    PhaseDesignResult run() {
        const std::size_t starts = settings_.starts == 0 ? std::numeric_limits<std::size_t>::max() : settings_.starts;
        const double limit_s = settings_.time_limit_s;
        double reserve_s = limit_s * tuning.reserved_share;
        std::size_t round = 0;
        bool cut = false;
        for (;;) {
            cut = run_rounds(round, starts, limit_s - reserve_s) || cut;
            // The time a limit leaves goes to polishing the leading
            // candidates further: a polish never returns a higher crest.
            // When it ends early, the rounds go on, with a reserve for the
            // polish of a new leader of twice the longest one's so far.
            if (!exact_ || !(limit_s > 0) || deadline_.passed() || reached_) break;
            polish_further();
            if (round >= starts || deadline_.passed()) break;
            reserve_s = std::min(reserve_s, 2 * longest_leader_s_);
            if (deadline_.elapsed_s() + longest_round_s_ > limit_s - reserve_s) break;
        }
        PhaseDesignResult result;
        result.starts_done = starts_done_;
        result.stop = reached_ ? PhaseStop::target_reached : cut ? PhaseStop::time_limit : PhaseStop::finished;
        result.phases_deg = best_.phases_deg;
        result.crest_factor = best_.exact.crest;
        result.peak = best_.exact.peak;
        result.rms = best_.exact.rms;
        progress_.set_best(result.crest_factor);
        progress_.report(true);
        return result;
    }

private:
    // Rounds from `round` on while they fit before until_s (with a time
    // limit); true when the limit cut the starts short.
    bool run_rounds(std::size_t& round, std::size_t starts, double until_s) {
        while (round < starts && !reached_) {
            const double began_s = deadline_.elapsed_s();
            if (round > 0 && settings_.time_limit_s > 0 && began_s + longest_round_s_ > until_s) return true;
            // (A round ends at a generation's end, so that every start of a
            // generation is screened against the same earlier ones whatever
            // the thread count.)
            const std::size_t count =
                std::min({std::size_t{settings_.thread_count}, starts - round, generation_end(round) - round});
            if (round >= tuning.sweep_starts && (round - tuning.sweep_starts) % tuning.generation == 0)
                parent_ = sparse() ? best_.radians : own_lowest_.radians;
            std::vector<Candidate> polished = run_round(round, count);
            if (round > 0 && deadline_.passed()) return true;
            if (round_lowest_.exact.crest < own_lowest_.exact.crest) own_lowest_ = round_lowest_;
            for (int kind = 0; kind < 2; ++kind) {
                auto& pending = pending_screens_[kind];
                pending.insert(pending.end(), round_screens_[kind].begin(), round_screens_[kind].end());
                if (round + count != generation_end(round)) continue;
                screens_[kind].insert(screens_[kind].end(), pending.begin(), pending.end());
                std::sort(screens_[kind].begin(), screens_[kind].end());
                pending.clear();
            }
            for (Candidate& c : polished) {
                offer_leader(c);
                if (best_.radians.empty() || c.exact.crest < best_.exact.crest) best_ = std::move(c);
            }
            if (settings_.target_crest > 0 && best_.exact.crest <= settings_.target_crest) reached_ = true;
            starts_done_ += count;
            longest_round_s_ = std::max(longest_round_s_, deadline_.elapsed_s() - began_s);
            progress_.set(starts_done_, best_.exact.crest);
            progress_.report(true);
            round += count;
            if (deadline_.passed()) return starts_done_ < starts;
        }
        return false;
    }

    // The lowest candidates so far (distinct crests, rising) are the ones
    // the time a limit leaves polishes further.
    struct Leader {
        Candidate candidate;
        bool polished = false;
    };

    void offer_leader(const Candidate& c) {
        for (const Leader& l : leaders_)
            if (l.candidate.exact.crest == c.exact.crest) return;
        auto at = std::find_if(leaders_.begin(), leaders_.end(),
                               [&](const Leader& l) { return c.exact.crest < l.candidate.exact.crest; });
        if (at == leaders_.end() && leaders_.size() >= tuning.leaders) return;
        leaders_.insert(at, Leader{c, false});
        if (leaders_.size() > tuning.leaders) leaders_.pop_back();
    }

    // Each leader not yet polished further, lowest first, until the limit or
    // until it stands still: a polish never returns a higher crest, and the
    // exact polish of a candidate a little above the best may reach a lower
    // minimax point than the best's.
    void polish_further() {
        PolishSettings further;
        further.smoothing_evaluations = std::numeric_limits<int>::max();
        further.steps = std::numeric_limits<int>::max();
        further.work = tuning.further_piece * exact_work_;
        further.stop = [this] { return out_of_time(); };
        for (Leader& l : leaders_) {
            if (l.polished || out_of_time()) continue;
            const double began_s = deadline_.elapsed_s();
            Candidate c = l.candidate;
            for (double before = std::numeric_limits<double>::infinity();
                 c.exact.crest < before * (1 - tuning.further_stall) && !out_of_time();) {
                before = c.exact.crest;
                c.radians = minimax_polish(problem_, c.radians, further);
                evaluate(c);
            }
            l.polished = !out_of_time();
            longest_leader_s_ = std::max(longest_leader_s_, deadline_.elapsed_s() - began_s);
            if (c.exact.crest < l.candidate.exact.crest) l.candidate = c;
            if (c.exact.crest < best_.exact.crest) best_ = std::move(c);
            progress_.set_best(best_.exact.crest);
            progress_.report(true);
        }
    }

    // The grids of one thread, one for each oversampling in use.
    struct Workspace {
        struct Grid {
            int oversampling = 0;
            bool phased = false;
            std::unique_ptr<GridSignal> signal;
        };
        std::vector<Grid> grids;
    };

    // In the variables a_i phi_i / mean |a| a phase step moves the signal
    // in proportion to the tone's size, which keeps unequal amplitudes as
    // well conditioned as equal ones.
    static std::vector<double> amplitude_scale(const Problem& problem) {
        std::vector<double> scale(problem.size(), 1.0);
        double mean = 0;
        for (double a : problem.amplitudes) mean += std::abs(a);
        mean /= static_cast<double>(problem.size());
        for (std::size_t i = 0; i < scale.size(); ++i) scale[i] = std::abs(problem.amplitudes[i]) / mean;
        return scale;
    }

    // Stage s (even) minimises the norm of p = 2^(s / 2).
    static double p_of(int stage) { return std::ldexp(1.0, stage / 2); }

    // For an even p, x^p of a polynomial of degree K has degree p K, so its
    // mean and the gradient's transform are exact on a grid of more than
    // p K points: the low p need only small grids.
    static int oversampling_of(int stage) {
        return std::min(tuning.grid_oversampling, std::max(2, static_cast<int>(std::ceil(p_of(stage) / 2))));
    }

    // The grid for an oversampling: a power of two of at least 2 * os *
    // top points, the oversampling lowered (to 2 at least) where that
    // would pass max_grid; phased or not.
    GridSignal& grid_of(Workspace& ws, int oversampling, bool phased) {
        for (auto& g : ws.grids)
            if (g.oversampling == oversampling && g.phased == phased) return *g.signal;
        const std::size_t top = static_cast<std::size_t>(problem_.top);
        std::size_t size = 1;
        while (size < 2 * static_cast<std::size_t>(oversampling) * top) size *= 2;
        while (size > tuning.max_grid && size / 2 >= 4 * top) size /= 2;
        ws.grids.push_back({oversampling, phased, std::make_unique<GridSignal>(problem_, size, phased)});
        return *ws.grids.back().signal;
    }

    bool out_of_time() { return deadline_.passed(); }

    // Start 0 is Schroeder's law; start i > 0 is Schroeder's sweep visiting
    // the tones in a random order: a start as good as the law itself,
    // spread over the many orders. Where the tones are sparse among the
    // bins, every start from 33 on has independent random phases instead
    // (and more clipping steps): there the sweeps' local minima recur from
    // start to start, and random starts reach others, lower ones on the
    // third octaves (bench/RESULTS.md). A perturbed start is its parent
    // with a share of the phases drawn afresh.
    std::vector<double> initial(std::size_t start) const {
        if (start == 0) return schroeder_radians(problem_);
        Random random(settings_.seed ^ (0x632be59bd9b4e019ULL * start));
        if (perturbed(start)) {
            std::vector<double> phases = parent_;
            const double share = sparse() ? tuning.perturbed_share_sparse : tuning.perturbed_share_dense;
            for (double& phase : phases) {
                const double draw = random.uniform(), fresh = 2 * pi * random.uniform();
                if (draw < share) phase = fresh;
            }
            return phases;
        }
        if (random_start(start)) {
            std::vector<double> phases(problem_.size());
            for (double& phase : phases) phase = 2 * pi * random.uniform();
            return phases;
        }
        std::vector<std::size_t> order(problem_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[random.next() % i]);
        return sweep_radians(problem_, order);
    }

    // L-BFGS on the log Lp norm for each p of the stages, on the stage's
    // grid, or on the grid of fixed_os when it is not 0; phased grids for
    // the starts after the default's.
    void descend(Workspace& ws, std::vector<double>& phi, int first_stage, int last_stage, int fixed_os, bool phased) {
        std::vector<double> psi(problem_.size()), local(problem_.size());
        for (int stage = first_stage; stage <= last_stage && !out_of_time(); stage += 2) {
            const int log2_p = stage / 2;
            GridSignal& signal = grid_of(ws, fixed_os > 0 ? fixed_os : oversampling_of(stage), phased);
            Lbfgs lbfgs(problem_.size(), tuning.memory);
            for (std::size_t i = 0; i < psi.size(); ++i) psi[i] = phi[i] * scale_[i];
            lbfgs.minimise(
                psi,
                [&](const double* v, double* g) {
                    for (std::size_t i = 0; i < local.size(); ++i) local[i] = v[i] / scale_[i];
                    const double value = signal.lp_norm_log(local.data(), log2_p, g);
                    for (std::size_t i = 0; i < local.size(); ++i) g[i] /= scale_[i];
                    return value;
                },
                tuning.stage_iterations, tuning.stage_tolerance, [this] { return out_of_time(); });
            for (std::size_t i = 0; i < psi.size(); ++i) phi[i] = psi[i] / scale_[i];
            progress_.report(false);
        }
    }

    void evaluate(Candidate& c) const {
        c.phases_deg = placement_.from_radians(c.radians);
        c.exact = placement_.exact(c.phases_deg, period_samples_);
    }

    static double work_of(const Workspace& ws) {
        double work = 0;
        for (const auto& g : ws.grids) work += g.signal->work();
        return work;
    }

    // The first start after the generation of `start` (the default's starts
    // are one).
    static std::size_t generation_end(std::size_t start) {
        if (start < tuning.sweep_starts) return tuning.sweep_starts;
        return start + tuning.generation - (start - tuning.sweep_starts) % tuning.generation;
    }

    // The norm at the screening stage above which a start of the current
    // generation stops there; infinite before any start was screened.
    double screen_threshold(bool perturbed) const {
        const std::vector<double>& screens = screens_[perturbed ? 1 : 0];
        if (screens.empty()) return std::numeric_limits<double>::infinity();
        const auto at = static_cast<std::size_t>(tuning.screen_share * static_cast<double>(screens.size()));
        return screens[std::min(at, screens.size() - 1)];
    }

    // The top bin above 4 per tone.
    bool sparse() const { return problem_.top > 4 * static_cast<std::int64_t>(problem_.size()); }

    // Perturbed starts: on sparse tones from the best so far, on dense ones
    // of more than most_minimax_tones from the lowest of the starts after
    // the default's (from the default's best they found nothing lower).
    // Not on fewer dense tones: there a perturbed start is nearly always
    // promising, and its minimax steps cost several fresh starts, which
    // find the lower minima as often (bench/RESULTS.md).
    bool perturbed(std::size_t start) const {
        if (!sparse() && problem_.size() <= tuning.most_minimax_tones) return false;
        return start > tuning.sweep_starts && (start - tuning.sweep_starts) % 2 == 1 && !parent_.empty();
    }

    bool random_start(std::size_t start) const { return start >= tuning.sweep_starts && sparse() && !perturbed(start); }

    // A start through clipping (none for a perturbed one) and the rising p;
    // from sweep_starts on screened at screen_stage against `threshold`,
    // and when above it left there, its crest infinite (not evaluated).
    Candidate run_start(std::size_t start, Workspace& ws, double threshold) {
        const double work_before = work_of(ws);
        Candidate c;
        c.radians = initial(start);
        const bool random = random_start(start);
        c.phased = start >= tuning.sweep_starts && sparse();
        GridSignal& signal = grid_of(ws, random ? tuning.random_swap_oversampling : tuning.grid_oversampling, c.phased);
        const int swaps = perturbed(start) ? 0 : random ? tuning.random_swap_iterations : tuning.swap_iterations;
        for (int it = 0; it < swaps && !out_of_time(); ++it) signal.swap_step(c.radians.data(), tuning.swap_clip);
        if (start < tuning.sweep_starts) {
            descend(ws, c.radians, tuning.first_stage, tuning.last_stage, 0, false);
        } else {
            descend(ws, c.radians, tuning.first_stage, tuning.screen_stage, 0, c.phased);
            c.screen = grid_of(ws, oversampling_of(tuning.screen_stage), c.phased)
                           .lp_norm_log(c.radians.data(), tuning.screen_stage / 2, nullptr);
            if (c.screen <= threshold)
                descend(ws, c.radians, tuning.screen_stage + 2, tuning.last_stage, 0, c.phased);
            else
                c.left = true;
        }
        if (c.left) {
            c.exact.crest = std::numeric_limits<double>::infinity();
        } else {
            evaluate(c);
        }
        c.work = work_of(ws) - work_before;
        return c;
    }

    // Runs job(i, workspace) for i = first .. first + count - 1, each index
    // on one thread, thread t with workspace t.
    template <class Job>
    void in_parallel(std::size_t first, std::size_t count, Job&& job) {
        for_each_index(settings_.thread_count, count,
                       [&](std::size_t i, unsigned worker) { job(first + i, spaces_[worker]); });
    }

    // One round: its starts side by side, then, in start order, the choice
    // of the promising ones, their polish side by side, and the exact
    // polish of those that are the lowest so far. Returns the polished ones
    // in start order.
    std::vector<Candidate> run_round(std::size_t first, std::size_t count) {
        std::vector<Candidate> results(count);
        const double thresholds[2] = {screen_threshold(false), screen_threshold(true)};
        in_parallel(first, count, [&](std::size_t i, Workspace& ws) {
            results[i - first] = run_start(i, ws, thresholds[perturbed(i) ? 1 : 0]);
        });
        for (auto& screens : round_screens_) screens.clear();
        for (std::size_t i = first; i < first + count; ++i)
            if (i >= tuning.sweep_starts) round_screens_[perturbed(i) ? 1 : 0].push_back(results[i - first].screen);
        // (Never 0, which would bound nothing, when a limit cut start 0 short.)
        if (first == 0) exact_work_ = std::max(1.0, tuning.exact_polish_starts * results.front().work);
        std::vector<Candidate> chosen;
        round_lowest_ = unreached();
        for (Candidate& c : results) {
            if (c.left) continue;
            const double crest = c.exact.crest;
            const bool seen = std::binary_search(polished_crests_.begin(), polished_crests_.end(), crest);
            lowest_ = std::min(lowest_, crest);
            if (seen || !(crest <= lowest_ * (1 + tuning.promising_margin))) {
                if (first >= tuning.sweep_starts && crest < round_lowest_.exact.crest) round_lowest_ = c;
                continue;
            }
            polished_crests_.insert(std::upper_bound(polished_crests_.begin(), polished_crests_.end(), crest), crest);
            chosen.push_back(std::move(c));
        }
        const bool first_round = first == 0;
        in_parallel(0, chosen.size(), [&](std::size_t j, Workspace& ws) { polish(chosen[j], ws, first_round); });
        std::vector<std::size_t> lowest;
        for (std::size_t j = 0; j < chosen.size(); ++j) {
            if (!(chosen[j].exact.crest < lowest_polished_)) continue;
            lowest_polished_ = chosen[j].exact.crest;
            lowest.push_back(j);
        }
        in_parallel(0, lowest.size(), [&](std::size_t r, Workspace&) { exact_polish(chosen[lowest[r]], first_round); });
        for (const Candidate& c : chosen)
            if (first >= tuning.sweep_starts && c.exact.crest < round_lowest_.exact.crest) round_lowest_ = c;
        return chosen;
    }

    // The candidate improved, kept only where its exact crest falls. The
    // first round's polish runs whatever the time.
    void polish(Candidate& c, Workspace& ws, bool first_round) {
        Candidate polished = c;
        descend(ws, polished.radians, tuning.last_stage, tuning.polish_last_stage, tuning.polish_oversampling,
                c.phased);
        if (minimax_) {
            PolishSettings steps;
            steps.steps = tuning.minimax_steps;
            steps.stop = [&] { return !first_round && out_of_time(); };
            polished.radians = minimax_polish(problem_, polished.radians, steps);
        }
        evaluate(polished);
        if (polished.exact.crest < c.exact.crest) c = std::move(polished);
    }

    // The exact minimax polish, its work bounded by exact_work_ so that the
    // result does not depend on the machine; as the polish above.
    void exact_polish(Candidate& c, bool first_round) {
        if (!exact_) return;
        PolishSettings exact;
        exact.smoothing_evaluations = tuning.exact_smoothing_evaluations;
        exact.steps = tuning.exact_steps;
        exact.work = exact_work_;
        exact.stop = [&] { return !first_round && out_of_time(); };
        Candidate polished = c;
        polished.radians = minimax_polish(problem_, polished.radians, exact);
        evaluate(polished);
        if (polished.exact.crest < c.exact.crest) c = std::move(polished);
    }

    const Problem& problem_;
    const Placement& placement_;
    std::int64_t period_samples_;
    const PhaseDesignSettings& settings_;
    Deadline deadline_;
    ProgressReport progress_;
    std::vector<double> scale_;
    std::vector<Workspace> spaces_;
    bool exact_;    // the tones on distinct bins: the minimax polish applies
    bool minimax_;  // and a promising start's minimax steps are cheap
    double exact_work_ = 0;
    double longest_round_s_ = 0;
    double longest_leader_s_ = 0;                              // the longest polish of one leader by polish_further
    double lowest_ = std::numeric_limits<double>::infinity();  // the lowest crest of a start so far
    double lowest_polished_ = std::numeric_limits<double>::infinity();  // of a polished start, before the exact polish
    std::vector<double> polished_crests_;                               // of the starts polished, rising
    Candidate best_;
    std::vector<Leader> leaders_;
    // The screening norms of fresh and perturbed starts: of the
    // generations done (rising), of the current generation's rounds done,
    // and of the last round.
    std::vector<double> screens_[2], pending_screens_[2], round_screens_[2];
    // The lowest start (polished where it was) after the default's, of the
    // last round and of all; the phases this generation's perturbed starts
    // come from.
    Candidate round_lowest_, own_lowest_ = unreached();
    std::vector<double> parent_;
    std::size_t starts_done_ = 0;
    bool reached_ = false;
};

}  // namespace

double exact_crest_factor(std::span<const Tone> tones, std::int64_t period_samples) {
    return exact_of(tones, period_samples).crest;
}

PhaseDesignResult polish_phases(std::span<const Tone> tones, std::int64_t period_samples,
                                const PhasePolishSettings& settings) {
    if (tones.empty()) throw PhaseDesignError("no tones");
    if (period_samples < 3) throw PhaseDesignError("period shorter than 3 samples");
    const Problem problem = problem_of(tones, period_samples);
    const Placement placement(tones, problem);
    PhaseDesignResult result;
    result.initial_crest = exact_of(tones, period_samples).crest;
    result.nothing_to_optimise = problem.size() == 1;
    result.phases_deg = placement.as_given();
    if (!result.nothing_to_optimise && distinct_bins(problem)) {
        std::vector<double> radians(problem.size());
        for (std::size_t j = 0; j < problem.size(); ++j)
            radians[j] = tones[problem.source[j]].phase_deg / degrees_per_radian;
        Deadline deadline(settings.time_limit_s);
        PolishSettings polish;
        polish.steps = settings.steps;
        polish.smoothing_evaluations = settings.smoothing_evaluations;
        polish.newton = settings.newton;
        polish.stop = [&deadline] { return deadline.passed(); };
        const std::vector<double> polished = placement.from_radians(minimax_polish(problem, radians, polish));
        if (placement.exact(polished, period_samples).crest < result.initial_crest) result.phases_deg = polished;
    }
    const Exact e = placement.exact(result.phases_deg, period_samples);
    result.crest_factor = e.crest;
    result.peak = e.peak;
    result.rms = e.rms;
    return result;
}

PhaseDesignResult design_phases(std::span<const Tone> tones, std::int64_t period_samples,
                                const PhaseDesignSettings& settings) {
    if (tones.empty()) throw PhaseDesignError("no tones");
    check_settings(settings, period_samples);
    const Problem problem = problem_of(tones, period_samples);
    const Placement placement(tones, problem);
    const double initial_crest = exact_of(tones, period_samples).crest;

    PhaseDesignResult result;
    if (problem.size() == 1 || settings.method != PhaseMethod::optimise) {
        result.nothing_to_optimise = problem.size() == 1;
        result.phases_deg = result.nothing_to_optimise
                                ? placement.as_given()
                                : law_phases(settings.method, problem, placement, tones.size(), settings.seed);
        const Exact e = placement.exact(result.phases_deg, period_samples);
        result.crest_factor = e.crest;
        result.peak = e.peak;
        result.rms = e.rms;
    } else {
        result = Optimiser(problem, placement, period_samples, settings).run();
    }
    result.initial_crest = initial_crest;
    return result;
}

}  // namespace multitone
