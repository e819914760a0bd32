// Angles: the one pi of double-precision work, degrees per radian, and the
// wrapping of a phase in degrees into each of the two ranges in use.
// (The generator's synthesis keeps its own 80-bit constants.)
#pragma once

#include <cmath>
#include <numbers>

namespace multitone {

inline constexpr double pi = std::numbers::pi;
// For 80-bit work: pi rounded to the 64-bit significand (2 pi is its double).
inline constexpr long double pi_extended = std::numbers::pi_v<long double>;
inline constexpr double degrees_per_radian = 180.0 / pi;

// `deg` in [0, 360): a phase as a listing writes it.
inline double degrees_in_0_360(double deg) {
    double d = std::fmod(deg, 360.0);
    if (d < 0) d += 360.0;
    // A tiny negative d rounds to 360 when 360 is added.
    if (d >= 360.0) d -= 360.0;
    return d;
}

// `deg` in (-180, 180]: a phase difference, a response's phase. Both steps
// are exact (the operands lie within a factor of two of 360).
inline double degrees_in_pm180(double deg) {
    double d = std::fmod(deg, 360.0);
    if (d > 180.0) d -= 360.0;
    if (d <= -180.0) d += 360.0;
    return d;
}

}  // namespace multitone
