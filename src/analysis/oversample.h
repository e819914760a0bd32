// The band-limited periodic signal through one period, on a finer grid:
// the interpolant of periodic.h (trig_polynomial_of_samples) evaluated at
// every 1 / factor of a sample, through one FFT of the period and one of
// the grid, for pictures and for anything that wants the whole curve.
//
// Calls fail by throwing AnalysisError (periodic.h) for an empty period, a
// factor of 0 or a grid beyond INT_MAX points; std::bad_alloc when memory
// runs out. No state is kept between calls.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace multitone {

// y[j] = x(j / factor) for j = 0 .. P * factor - 1, x the trigonometric
// interpolant through period[0 .. P - 1] (for an even P its Nyquist term is
// the real cosine, as periodic.h has it), so y[j * factor] = period[j]. Each
// value is within a few units of double rounding times the RMS of the
// period of the direct sum of the polynomial. factor 1 gives the period.
std::vector<double> oversample_period(std::span<const double> period, std::size_t factor);

}  // namespace multitone
