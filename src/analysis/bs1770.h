// The true peak a BS.1770-4 loudness meter shows, measured by libebur128 on
// one period played in a loop.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "analysis/periodic.h"

namespace multitone {

// The rates at which libebur128's meter works, found by test
// (tests/bs1770_peak_test.cpp reads a tone of known peak at rates across
// the range and at both ends): it refuses rates below 16 Hz and above
// 2822400 Hz, and at 16 and 17 Hz it writes past its own buffers (a crash,
// or under valgrind invalid writes inside ebur128_add_frames_double), so
// it is never called there.
inline constexpr long bs1770_lowest_rate_hz = 18;
inline constexpr long bs1770_highest_rate_hz = 2822400;

bool bs1770_rate_works(long rate_hz);

// How finely the meter looks between samples at a rate: 4 times below
// 96 kHz, 2 times below 192 kHz, not at all above (what BS.1770-4 asks).
int bs1770_oversampling(long rate_hz);

// Why the meter gives no figure at a rate outside its range, as a clause:
// "the meter works at 18 to 2822400 Hz, not at 16 Hz".
std::string bs1770_rate_refusal(long rate_hz);

// The period x[0] .. x[P - 1] is looped through the meter until its
// interpolation filter has settled (bs1770_settle_samples, or whole periods
// of a shorter period, ending before x[0]), then for one more period and a
// few samples, and the
// meter's peak over that last stretch is returned in the unit of the
// samples. full_scale is the sample value the meter takes for 1.0 (0 dBTP),
// for example 8388608 counts; rate_hz chooses the meter's oversampling.
// Throws AnalysisError for an empty period, a full scale that is not
// positive and finite, or a rate outside the meter's range (before the
// meter sees it); std::bad_alloc when the meter cannot be made.
inline constexpr std::size_t bs1770_settle_samples = 4800;

double bs1770_true_peak(std::span<const double> period, double full_scale, long rate_hz);
// The same for a period of whole counts.
double bs1770_true_peak(std::span<const std::int32_t> period, double full_scale, long rate_hz);

}  // namespace multitone
