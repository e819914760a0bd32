// Full scale of the 24-bit counts, in the two senses that are both right:
// the generator's level puts a peak at most at 2^23 - 1 counts, the largest
// count a 24-bit sample holds; levels in dBFS take 0 dBFS as 2^23 counts,
// as audio files (a count over 2^23 is the float sample) and meters do, so
// that 2^23 - 1 counts is -0.000001 dBFS.
#pragma once

#include <cmath>
#include <cstdint>

namespace multitone {

inline constexpr long double full_scale_counts = 8388607.0L;  // 2^23 - 1
inline constexpr double dbfs_reference_counts = 8388608.0;    // 2^23
// The largest value of a 24-bit field, a count or a trigger.
inline constexpr std::int32_t largest_24_bit_count = 8388607;

// A level in counts as dBFS; -inf for 0.
inline double counts_to_dbfs(double counts) { return 20.0 * std::log10(std::fabs(counts) / dbfs_reference_counts); }

}  // namespace multitone
