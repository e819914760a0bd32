// Whether a listed frequency lies on a bin of a period: the one rule that
// the check against a listing, the measurement and the pictures share.
//
// A listing gives each frequency with 9 significant digits, so a bin's
// frequency reads back within half a unit of its 9th digit, 5e-9 of itself,
// and its position f * L / rate within as much of the bin number. The rule
// allows four times that, for the rate's and the product's roundings, plus
// 1e-9 of a bin for frequencies of a few bins: a frequency a listing could
// not have printed for that bin (off by 1e-7 of it or more) is off the bins.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace multitone {

// Where a frequency falls among the bins of a period of `period_samples`
// at `rate_hz` (bin k is k * rate / L Hz).
inline double bin_position(double frequency_hz, std::int64_t period_samples, double rate_hz) {
    return frequency_hz * static_cast<double>(period_samples) / rate_hz;
}

// The bin a listed frequency names, or nothing when it is off the bins (or
// not a number). The bin may be 0 or negative, or lie at or above half the
// period (saturated to the 64-bit range far beyond it): the band is the
// caller's to check.
inline std::optional<std::int64_t> listed_bin(double frequency_hz, std::int64_t period_samples, double rate_hz) {
    const double x = bin_position(frequency_hz, period_samples, rate_hz);
    const double k = std::nearbyint(x);
    if (!(std::abs(x - k) <= 2e-8 * std::abs(x) + 1e-9)) return std::nullopt;
    constexpr double beyond = 0x1p62;
    if (std::abs(k) >= beyond)
        return k > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(k);
}

}  // namespace multitone
