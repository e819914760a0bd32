// Choosing the phases of a set of tones for a low crest factor.
//
// A tone set is tones on bins k_i of a period of L samples with amplitudes
// a_i (any linear unit: the crest factor does not depend on it) and phases
// in degrees in the listing's sine convention, a_i sin(2 pi k_i t / L +
// phase_i). The crest factor is always the exact one: the continuous true
// peak of the band-limited signal (find_true_peak) over its RMS, computed
// from the phases exactly as they are returned, i.e. as they will be
// written and read back. (The generator reads a listing's phases as double
// values, so writing each with "%.17g" reproduces it exactly.)
//
// Calls fail by throwing PhaseDesignError: no tones, every amplitude zero,
// a bin outside 1 .. L / 2 - 1 (a tone the generator refuses), a value that
// is not finite, or settings out of range. std::bad_alloc when memory runs
// out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

#include "analysis/periodic.h"
#include "base/library_error.h"

namespace multitone {

class PhaseDesignError : public Error {
public:
    explicit PhaseDesignError(const std::string& message) : Error(ErrorKind::invalid_argument, message) {}
};

enum class PhaseMethod {
    // The generator's quadratic law (its /X): 180 (k - 1)^2 / N degrees
    // for bin k of N tones, as quadratic_phase_deg gives it.
    newman,
    // Schroeder's amplitude-weighted law for tones in increasing bin order,
    // phi_i = -2 pi sum_{l < i} (k_i - k_l) p_l with power shares
    // p_l = a_l^2 / sum a^2 (for consecutive bins k_i - k_l = i - l);
    // phi_1 = 0.
    schroeder,
    // Independent phases uniform in [0, 360) from the seed.
    random,
    // Minimises the crest factor (see design_phases).
    optimise,
};

struct PhaseProgress {
    std::size_t starts_done = 0;
    std::size_t starts_total = 0;  // 0: as many as the time limit allows
    double best_crest = 0;         // exact crest of the best polished start; 0 before the first
    double elapsed_s = 0;
};

struct PhaseDesignSettings {
    PhaseMethod method = PhaseMethod::optimise;
    std::uint64_t seed = 1;
    // Starting points tried by optimise; 0 for as many as the time limit
    // allows (bench/RESULTS.md has figures for both).
    std::size_t starts = 32;
    // Wall-clock limit for optimise in seconds; 0 for none. When it ends
    // the run, the best polished phases so far are returned; a round it
    // cuts short does not count, except the first (always run and
    // polished, so that there is a result).
    double time_limit_s = 0;
    // optimise stops after the first round of thread_count starts that
    // brings the best polished crest to this or below; 0 for none.
    double target_crest = 0;
    // Threads running starts and polishes side by side, at least 1.
    unsigned thread_count = 1;
    // Called after each round of thread_count starts, at the end, and in
    // between at most about ten times a second, never from two threads at
    // once (possibly from a worker thread); may be empty.
    std::function<void(const PhaseProgress&)> progress;
};

enum class PhaseStop {
    finished,        // all starts done, or a method without iterations
    target_reached,  // a start reached target_crest
    time_limit,      // time_limit_s ran out
};

struct PhaseDesignResult {
    // One phase per input tone, in input order, in [0, 360) degrees (for a
    // single tone, and for tones of zero amplitude, the input phase).
    std::vector<double> phases_deg;
    double crest_factor = 0;      // exact, of the tones with phases_deg
    double peak = 0;              // true peak, amplitude unit
    double rms = 0;               // RMS, amplitude unit
    double initial_crest = 0;     // exact, of the tones as given
    std::size_t starts_done = 0;  // optimise: starts that counted
    PhaseStop stop = PhaseStop::finished;
    bool nothing_to_optimise = false;  // one tone of non-zero amplitude
};

// The phases for the tones by the method of the settings; each tone's
// phase_deg is only read for the initial crest and kept where nothing is to
// be chosen. The result is the same for the same tones, seed and starts,
// unless the time limit or the target ends the run.
//
// optimise: start 0 is Schroeder's law; start i > 0 is Schroeder's sweep
// visiting the tones in an order shuffled from the seed and i, except that
// where the top bin is above 4 per tone, starts from 32 on have random
// phases from the seed and i. Each start is improved by 60
// clipping-and-projection steps (time-frequency swapping; 200 from random
// phases), then by minimising the Lp norm of the signal with L-BFGS while
// p doubles from 4 to 2048 (p-norms tend to the peak), on a grid of 8
// points per period of the top bin (exact for the low p on smaller grids),
// in variables scaled by the amplitudes, and evaluated exactly. Where the
// top bin is above 4 per tone, starts from 32 on work their grids as
// interleaved grids of the least power of two above twice the top bin, by
// smaller transforms (the same values to rounding, faster where a whole
// grid's transform leaves the cache). Starts from 32 on run in
// generations of 16: random starts clip on a grid of 2 points per period
// of the top bin; from 33 on every second start is a parent's phases with
// a share of them drawn afresh (30 %; 5 % on dense tones), without
// clipping, where the parent is the lowest result when the
// generation began (on sparse tones) or the lowest of the starts from 32 on
// (on dense tones above 400; none on fewer); and a start stops at p = 32,
// left out, unless its norm there is among the lowest fifth of the earlier
// generations' starts of its kind (fresh or perturbed). Taken in
// start order, a start whose crest is within 0.3 % of the lowest so far
// (and not equal to that of a start already polished) is polished: at
// p = 2048 and 4096 on a grid four times finer, then, for at most 400
// tones, by 30 exact minimax steps. A polished start whose crest is then
// the lowest so far gets the exact minimax polish of polish_phases
// (smoothing of the exact peaks, Madsen's linear-programming steps and
// Newton steps on the equal-peak conditions), for any number of tones on
// distinct bins, its work bounded by four times that of start 0. The
// lowest crest wins. As every choice depends only on the starts before,
// more starts never give a higher crest, and without a time limit or
// target the result does not depend on the thread count. With a time
// limit, a round of thread_count starts is begun only while the longest
// round so far fits in 90 % of it; the rest of the time polishes the eight
// lowest candidates further, lowest first, each until its crest stands
// still or the limit ends it, and when time is left the rounds go on.
// starts = 0 runs starts until then (the limit must be set). The cost of a start
// grows with the number of tones and the top bin (bench/ has figures).
PhaseDesignResult design_phases(std::span<const Tone> tones, std::int64_t period_samples,
                                const PhaseDesignSettings& settings);

struct PhasePolishSettings {
    // Linear-programming and Newton steps at most.
    int steps = 1000;
    // Evaluations of the smoothed peaks at most, before those steps; 0 for
    // none.
    int smoothing_evaluations = 0;
    // Wall-clock limit in seconds; 0 for none. Every long part of the
    // polish is cut short by it (one linear programme within 16 pivots, one
    // factorisation within 16 of its columns).
    double time_limit_s = 0;
    // Newton steps on the equal-peak conditions (off: Madsen's linear
    // steps alone, for comparison in bench/).
    bool newton = true;
};

// The tones' own phases improved by the exact minimax polish alone (the
// one that ends optimise): the result's crest factor is never above that
// of the tones as given. The tones must lie on distinct bins (else the RMS
// depends on the phases and the tones are returned as given). Throws as
// design_phases does.
PhaseDesignResult polish_phases(std::span<const Tone> tones, std::int64_t period_samples,
                                const PhasePolishSettings& settings);

// The exact crest factor of the tones over the period (the value
// design_phases reports), for showing a listing's crest before and after.
double exact_crest_factor(std::span<const Tone> tones, std::int64_t period_samples);

}  // namespace multitone
