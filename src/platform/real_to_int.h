// Conversions of an extended real to a 32-bit integer that are never out of
// range: every real the tool turns into an integer goes through these.
#pragma once

#include <cmath>
#include <cstdint>

namespace multitone {

// Truncated toward zero, saturated at the 32-bit limits; NaN gives 0.
inline std::int32_t truncate_to_int32(long double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0L) return INT32_MAX;
    if (x <= -2147483648.0L) return INT32_MIN;
    return static_cast<std::int32_t>(x);
}

// Rounded half away from zero: 0.5 is added to a value that is not
// negative and subtracted from a negative one, then the sum is truncated.
inline std::int32_t round_to_int32(long double x) { return truncate_to_int32(x < 0 ? x - 0.5L : x + 0.5L); }

}  // namespace multitone
