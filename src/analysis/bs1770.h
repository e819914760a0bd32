// The true peak a BS.1770-4 loudness meter shows (4x oversampling below
// 96 kHz, 2x below 192 kHz, none above), measured by libebur128 on one
// period played in a loop.
#pragma once

#include <span>

#include "analysis/periodic.h"

namespace multitone {

// The period x[0] .. x[P - 1] is looped through the meter until its
// interpolation filter has settled (at least bs1770_settle_samples and one
// whole period), then for one more period and a few samples, and the
// meter's peak over that last stretch is returned in the unit of the
// samples. full_scale is the sample value the meter takes for 1.0 (0 dBTP),
// for example 8388608 counts; rate_hz chooses the meter's oversampling.
// Throws AnalysisError for an empty period, a full scale that is not
// positive and finite, or a rate libebur128 refuses; std::bad_alloc when
// the meter cannot be made.
inline constexpr std::size_t bs1770_settle_samples = 4800;

double bs1770_true_peak(std::span<const double> period, double full_scale, long rate_hz);

}  // namespace multitone
