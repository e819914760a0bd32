// What the files of the phase design share; not for use outside it.
//
// Phases are in radians here, in the order of the tones of non-zero
// amplitude (Problem); times are in periods, [0, 1). Work is counted in
// estimated multiply-adds, so that a budget of work gives the same result
// on every run, whatever the machine's load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "numeric/fft.h"

namespace multitone::phase_design_detail {

// The tones whose phases are chosen: those of non-zero amplitude.
struct Problem {
    std::vector<std::size_t> source;  // index into the input tones
    std::vector<std::int64_t> bins;
    std::vector<double> amplitudes;
    std::int64_t top = 0;
    std::size_t size() const { return bins.size(); }
};

// True when no two tones share a bin: then the RMS does not depend on the
// phases, and the lowest peak is the lowest crest factor.
bool distinct_bins(const Problem& problem);

// The signal on a grid of M points over the period, and the Lp norm with
// its gradient with respect to the phases.
//
// A phased grid (M a power of two of 2^15 points or more; a smaller one is
// whole) is worked as R = M / S interleaved grids of S points, S the least
// power of two above twice the top bin, by R transforms of S points each:
// the same values to rounding, though not the same bits, and faster where
// a transform of M points no longer fits in the cache. Its samples are
// kept by phase: sample R q + r at r S + q.
class GridSignal {
public:
    GridSignal(const Problem& problem, std::size_t grid, bool phased = false);

    std::size_t grid() const { return x_.size(); }
    void synthesise(const double* phases);
    // In time order, unless phased.
    const std::vector<double>& samples() const { return x_; }
    double grid_peak() const;

    // log of the p-norm (mean over the grid) at the phases, p = 2^log2_p
    // with log2_p >= 1; its gradient into gradient (may be null).
    double lp_norm_log(const double* phases, int log2_p, double* gradient);

    // One clipping-and-projection step (time-frequency swapping): clip the
    // signal at clip_fraction of its peak and keep the phases the clipped
    // signal has at the tone bins.
    void swap_step(double* phases, double clip_fraction);

    double work() const { return work_; }

private:
    void count_transform();
    // The transform of w (laid out as the samples are; weights()) at each
    // tone's bin, W[k] = sum_n w[n] exp(-2 pi i k n / M), into at_bins_.
    void transform_at_bins(const double* w);
    double* weights() { return phases_ > 1 ? w_.data() : fft_.real(); }

    const Problem& problem_;
    RealFft fft_;  // of S points when phased, else of M
    std::vector<double> x_;
    std::size_t phases_ = 1;                   // R
    std::vector<std::complex<double>> shift_;  // row r: exp(2 pi i k_j r / M)
    std::vector<double> w_;                    // phased: the weights, as the samples
    std::vector<std::complex<double>> at_bins_;
    double work_ = 0;
};

// The peaks of the signal that a minimax step must hold down: local maxima
// of |x|, located on the polynomial itself, with their signs and their
// gradients in the phases.
struct Peaks {
    double highest = 0;
    std::vector<double> values;    // |x| at each peak, highest first
    std::vector<double> gradient;  // row j: d|x(t_j)| / d phase_i, i = 0 .. N - 1
    std::vector<double> times;     // t_j
    std::vector<double> signs;     // the sign of x(t_j)
    std::size_t size() const { return values.size(); }
};

class PeakFinder {
public:
    explicit PeakFinder(const Problem& problem);

    // The peaks within `band` (a fraction) of the highest, the highest
    // first kept when there are more than max_peaks.
    Peaks find(const std::vector<double>& phases, double band, std::size_t max_peaks);

    // Row r of the result: -sign_j a_i sin(2 pi k_i t_j + phase_i), i = 0
    // .. N - 1, for peak j = which[r] of the phases: the second derivative
    // of peak j in phase i with t_j held.
    std::vector<double> curvature_rows(const Peaks& peaks, const std::vector<std::size_t>& which,
                                       const std::vector<double>& phases);

    double work() const { return work_ + signal_.work(); }

private:
    struct Derivatives {
        double x = 0, dx = 0, ddx = 0;
    };
    void set_phases(const std::vector<double>& phases);
    void terms(double u);
    Derivatives evaluate(double u);
    double refine(double u, double sign, double lo, double hi, double* value);

    const Problem& problem_;
    GridSignal signal_;
    std::vector<std::size_t> order_;  // tones by rising bin
    std::vector<std::int64_t> sorted_bins_;
    std::vector<std::int64_t> offsets_;  // in the block's table of powers, or -1
    bool uses_table_ = false;
    std::vector<double> c_re_, c_im_, t_re_, t_im_;  // in sorted order
    double work_ = 0;
};

// How far a minimax polish may go. Every bound is on work or on counts, so
// that the result is the same on every run, except through stop().
struct PolishSettings {
    // Evaluations of the smoothed peaks at most (0: no smoothing stage).
    int smoothing_evaluations = 0;
    // Linear-programming and Newton steps at most.
    int steps = 30;
    // Work at most, in multiply-adds (estimated); 0 for no bound.
    double work = 0;
    // Newton steps (off: Madsen's steps alone, for comparison).
    bool newton = true;
    // Asked between steps and inside the long ones; may be empty.
    std::function<bool()> stop;
};

// The phases improved by an exact minimax polish of the true peaks (see
// phase_design_polish.cpp): their highest peak is never above that of the
// phases given. The tones must lie on distinct bins.
std::vector<double> minimax_polish(const Problem& problem, std::vector<double> phi, const PolishSettings& settings);

}  // namespace multitone::phase_design_detail
