// The true peak of samples that are not whole periods of a periodic signal
// (a recording, a file cut from a loop): the band-limited curve of the
// samples as played once, silence before and after, found by dense
// interpolation. Where the samples are whole periods, periodic.h's exact
// true peak is the figure; this one is an estimate, good to about 1e-4 of
// the peak for content up to 0.45 of the rate.
//
// The curve is the samples convolved with a sinc of 2 * dense_half_width
// taps under a Kaiser window (beta 9), evaluated at dense_points_per_sample
// points per sample wherever one of a sample interval's ends comes within
// 12 dB of the sample peak; the best grid points are refined by golden
// section on the curve itself. Times are in samples, values in the unit of
// the samples. Nothing is kept between calls; std::bad_alloc when memory
// runs out.
#pragma once

#include <span>

namespace multitone {

inline constexpr int dense_points_per_sample = 32;
inline constexpr int dense_half_width = 32;

struct DensePeak {
    double peak = 0;          // max |x(t)| found, never below the largest sample
    double time_samples = 0;  // where, in [-1, n]
    double value = 0;         // x there: +peak or -peak
};

// The curve at t (samples outside 0 .. n - 1 are 0).
double dense_curve_at(std::span<const double> samples, double t);

// The peak of the curve; 0 at time 0 for no samples.
DensePeak dense_true_peak(std::span<const double> samples);

}  // namespace multitone
