// Arguments for checking the correctly rounded sine, by kind, and MPFR's
// correctly rounded sine as the reference. Shared by tests/sine_test.cpp
// and the long run of bench/sine_verify.cpp.
#pragma once

#include <mpfr.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace multitone::sine_cases {

// The sine of x to the nearest long double, subnormal results included:
// MPFR at 64 bits with the exponent range of the 80-bit format.
inline long double reference_sin(long double x) {
    if (!std::isfinite(x)) return std::numeric_limits<long double>::quiet_NaN();
    const mpfr_exp_t emin = mpfr_get_emin();
    const mpfr_exp_t emax = mpfr_get_emax();
    mpfr_set_emin(-16444);  // 2^-16445, the smallest subnormal, is 0.5 * 2^-16444
    mpfr_set_emax(16384);
    mpfr_t v;
    mpfr_init2(v, 64);
    mpfr_set_ld(v, x, MPFR_RNDN);
    const int inexact = mpfr_sin(v, v, MPFR_RNDN);
    mpfr_subnormalize(v, inexact, MPFR_RNDN);
    const long double y = mpfr_get_ld(v, MPFR_RNDN);
    mpfr_clear(v);
    mpfr_set_emin(emin);
    mpfr_set_emax(emax);
    return y;
}

// Same 80 bits, or both NaN.
inline bool same_bits(long double a, long double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, 10) == 0;
}

enum class Kind {
    synthesis,         // t * omega + phi as the synthesis forms them
    fast_range,        // any binade of the fast path's range, both signs
    negative,          // the same, negative
    near_half_pi,      // within a few ulps of k pi / 2, |x| < 2^18
    near_half_pi_far,  // the same for 2^18 <= |x| < 2^40
    near_pi_hardest,   // from the continued fractions of 2^j / pi: nearest to multiples of pi
    near_power_of_2,   // sines within a few ulps either side of +-2^-j, j = 0 .. 60
    tiny,              // binades 2^-100 .. 2^-11, across the 2^-33 limit
    large,             // any exponent from 2^18 to the largest finite
    subnormal,
    special,  // zeros, infinities, NaNs, the limits of each range
};

struct KindName {
    Kind kind;
    const char* name;
};
inline constexpr KindName kinds[] = {
    {Kind::synthesis, "synthesis"},
    {Kind::fast_range, "fast range"},
    {Kind::negative, "negative"},
    {Kind::near_half_pi, "near k pi/2, below 2^18"},
    {Kind::near_half_pi_far, "near k pi/2, 2^18 to 2^40"},
    {Kind::near_pi_hardest, "nearest to k pi (continued fractions)"},
    {Kind::near_power_of_2, "sine near a power of 2"},
    {Kind::tiny, "tiny"},
    {Kind::large, "large"},
    {Kind::subnormal, "subnormal"},
    {Kind::special, "special"},
};

inline long double from_parts(bool negative, unsigned biased_exponent, std::uint64_t mantissa) {
    long double x = 0;
    unsigned char bytes[sizeof(long double)] = {};
    std::memcpy(bytes, &mantissa, 8);
    const std::uint16_t se = static_cast<std::uint16_t>((negative ? 0x8000u : 0u) | biased_exponent);
    std::memcpy(bytes + 8, &se, 2);
    std::memcpy(&x, bytes, sizeof x);
    return x;
}

// k pi / 2^j to the nearest long double.
inline long double nearest_multiple(std::uint64_t k, unsigned j) {
    mpfr_t pi, v;
    mpfr_init2(pi, 256);
    mpfr_init2(v, 64);
    mpfr_const_pi(pi, MPFR_RNDN);
    mpfr_mul_ui(pi, pi, static_cast<unsigned long>(k), MPFR_RNDN);
    mpfr_div_2ui(pi, pi, j, MPFR_RNDN);
    mpfr_set(v, pi, MPFR_RNDN);
    const long double x = mpfr_get_ld(v, MPFR_RNDN);
    mpfr_clear(pi);
    mpfr_clear(v);
    return x;
}

// asin(2^-j) + 2 pi turns, or for j = 0 pi/2 + 2 pi turns + offset, to
// the nearest long double.
inline long double nearest_asin_power(unsigned j, long turns, long double offset) {
    mpfr_t a, pi, v;
    mpfr_inits2(256, a, pi, static_cast<mpfr_ptr>(nullptr));
    mpfr_init2(v, 64);
    mpfr_set_ui_2exp(a, 1, -static_cast<mpfr_exp_t>(j), MPFR_RNDN);
    mpfr_asin(a, a, MPFR_RNDN);
    mpfr_const_pi(pi, MPFR_RNDN);
    mpfr_mul_si(pi, pi, 2 * turns, MPFR_RNDN);
    mpfr_add(a, a, pi, MPFR_RNDN);
    mpfr_set_ld(pi, offset, MPFR_RNDN);
    mpfr_add(a, a, pi, MPFR_RNDN);
    mpfr_set(v, a, MPFR_RNDN);
    const long double x = mpfr_get_ld(v, MPFR_RNDN);
    mpfr_clears(a, pi, v, static_cast<mpfr_ptr>(nullptr));
    return x;
}

// x moved by steps ulps.
inline long double step_ulps(long double x, int steps) {
    const long double toward =
        steps < 0 ? -std::numeric_limits<long double>::infinity() : std::numeric_limits<long double>::infinity();
    for (int s = 0; s < std::abs(steps); ++s) x = std::nextafter(x, toward);
    return x;
}

// The 64-bit significands M (2^63 <= M < 2^64) for which M 2^(e - 63) comes
// nearest to a multiple of pi: from the convergents q of 2^(e - 63) / pi,
// their smallest multiple that is a significand. Both signs; for every
// binade e of the fast range that holds a multiple of pi.
inline std::vector<long double> hardest_near_pi() {
    std::vector<long double> out;
    mpfr_t a, frac, tmp;
    mpfr_inits2(1024, a, frac, tmp, static_cast<mpfr_ptr>(nullptr));
    for (int e = 1; e <= 17; ++e) {
        // alpha = 2^(e - 63) / pi; its convergents' denominators by the
        // usual recurrence, while below 2^64.
        mpfr_const_pi(tmp, MPFR_RNDN);
        mpfr_ui_div(a, 1, tmp, MPFR_RNDN);
        mpfr_mul_2si(a, a, e - 63, MPFR_RNDN);
        long double q_prev = 0, q = 1;  // exact: integers below 2^64
        mpfr_set(frac, a, MPFR_RNDN);
        for (int step = 0; step < 200; ++step) {
            mpfr_floor(tmp, frac);
            const long double digit = mpfr_get_ld(tmp, MPFR_RNDN);
            mpfr_sub(frac, frac, tmp, MPFR_RNDN);
            if (step > 0) {
                const long double q_next = digit * q + q_prev;
                if (!(q_next < 0x1p64L)) break;
                q_prev = q;
                q = q_next;
                const long double multiple = std::ceil(0x1p63L / q);
                const long double m = multiple * q;
                if (m < 0x1p64L) {
                    const long double x = std::ldexp(m, e - 63);
                    out.push_back(x);
                    out.push_back(-x);
                    out.push_back(step_ulps(x, 1));
                    out.push_back(step_ulps(x, -1));
                }
            }
            if (mpfr_zero_p(frac)) break;
            mpfr_ui_div(frac, 1, frac, MPFR_RNDN);
        }
    }
    mpfr_clears(a, frac, tmp, static_cast<mpfr_ptr>(nullptr));
    return out;
}

inline std::vector<long double> special_arguments() {
    const long double inf = std::numeric_limits<long double>::infinity();
    std::vector<long double> out = {
        0.0L,
        -0.0L,
        inf,
        -inf,
        std::numeric_limits<long double>::quiet_NaN(),
        -std::numeric_limits<long double>::quiet_NaN(),
        std::numeric_limits<long double>::signaling_NaN(),
        LDBL_MAX,
        -LDBL_MAX,
        LDBL_MIN,
        -LDBL_MIN,
        std::numeric_limits<long double>::denorm_min(),
        -std::numeric_limits<long double>::denorm_min(),
        1.0L,
        -1.0L,
    };
    for (long double limit : {0x1p18L, 0x1p-33L, 0x1p-32L, 0x1p53L, 0x1p64L}) {
        for (int s = -3; s <= 3; ++s) {
            out.push_back(step_ulps(limit, s));
            out.push_back(-step_ulps(limit, s));
        }
    }
    // Every table point m pi / 512 over the first turn, and the points
    // half-way between (where n may be either neighbour).
    for (std::uint64_t m = 1; m < 2048; ++m) {
        out.push_back(nearest_multiple(m, 10));
        out.push_back(-nearest_multiple(m, 10));
    }
    return out;
}

// count arguments of a kind from a seeded generator (the special and
// hardest kinds are fixed lists; count is then ignored).
inline std::vector<long double> arguments(Kind kind, std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto bits = [&rng]() { return rng(); };
    // A binade from 2^low to 2^(high - 1), uniformly, and a random 64-bit
    // significand in it.
    const auto log_uniform = [&](int low, int high) {
        const int e = low + static_cast<int>(bits() % static_cast<std::uint64_t>(high - low));
        const long double m = static_cast<long double>(bits() | (std::uint64_t{1} << 63)) * 0x1p-63L;
        return std::ldexp(m, e);
    };
    std::vector<long double> out;
    out.reserve(count);
    switch (kind) {
        case Kind::synthesis: {
            constexpr long double two_pi = 6.28318530717958647692528676655900577L;
            constexpr long double radians_per_degree = 0.0174532925199432957692369076848861271L;
            while (out.size() < count) {
                const int length_log2 = 10 + static_cast<int>(bits() % 7);  // L = 1024 .. 65536
                const std::int64_t length = std::int64_t{1} << length_log2;
                const std::int64_t cycles =
                    1 + static_cast<std::int64_t>(bits() % static_cast<std::uint64_t>(length / 2));
                const long double omega =
                    (static_cast<long double>(cycles) / static_cast<long double>(length)) * two_pi;
                long double phase_deg = 0;
                switch (bits() % 4) {
                    case 0:
                        phase_deg = 0;
                        break;
                    case 1:
                        phase_deg = static_cast<long double>(45 * static_cast<int>(bits() % 8));
                        break;
                    default:  // as a list gives it: six decimals, read as a double
                        phase_deg = static_cast<long double>(std::round(unit(rng) * 360e6) / 1e6);
                }
                const long double phi = phase_deg * radians_per_degree;
                // A run of consecutive sample times, as one tone over a buffer.
                const std::int64_t first =
                    -200 + static_cast<std::int64_t>(bits() % static_cast<std::uint64_t>(length + 400));
                for (std::int64_t i = 0; i < 64 && out.size() < count; ++i) {
                    const long double t = static_cast<long double>(first + i);
                    out.push_back(t * omega + phi);
                }
            }
            break;
        }
        case Kind::fast_range:
        case Kind::negative:
            while (out.size() < count) {
                const long double x = log_uniform(-33, 18);
                out.push_back(kind == Kind::negative || (bits() & 1) != 0 ? -x : x);
            }
            break;
        case Kind::near_half_pi:
        case Kind::near_half_pi_far:
            while (out.size() < count) {
                const double low = kind == Kind::near_half_pi ? 0.0 : 18.0;
                const double high = kind == Kind::near_half_pi ? 18.0 : 40.0;
                // k pi / 2 within [2^low, 2^high)
                const double e = low + (high - low) * unit(rng);
                auto k = static_cast<std::uint64_t>(std::exp2(e) / 1.5707963267948966);
                if (kind == Kind::near_half_pi && k >= 166886) k = 166886;
                if (kind == Kind::near_half_pi_far && k < 166887) k = 166887;
                if (k == 0) k = 1;
                const long double centre = nearest_multiple(k, 1);
                for (int s = -4; s <= 4 && out.size() < count; ++s) {
                    const long double x = step_ulps(centre, s);
                    out.push_back((bits() & 1) != 0 ? -x : x);
                }
            }
            break;
        case Kind::near_pi_hardest:
            out = hardest_near_pi();
            break;
        case Kind::near_power_of_2:
            while (out.size() < count) {
                // sin(x) = 2^-j moves by cos(asin(2^-j)) ulp(x) an ulp of x:
                // a few ulps of x either side cross the power of 2 (x in
                // the first turn, ulp(x) no larger than ulp(sin x)). Near 1,
                // sin(pi/2 + d) = 1 - d^2/2 crosses 1 - 2^-65 (a midpoint
                // of the finer grid below 1) for d near 2^-32.5.
                const unsigned j = static_cast<unsigned>(bits() % 61);
                const long turns = j == 0 ? static_cast<long>(bits() % 20000) : 0;
                const long double offset =
                    j == 0 ? 0x1p-33L + std::ldexp(static_cast<long double>(bits() % 8192), -45) : 0;
                const long double centre = nearest_asin_power(j, turns, (bits() & 1) != 0 ? -offset : offset);
                for (int step = -6; step <= 6 && out.size() < count; ++step) {
                    const long double x = step_ulps(centre, step);
                    out.push_back((bits() & 1) != 0 ? -x : x);
                }
            }
            break;
        case Kind::tiny:
            while (out.size() < count) {
                const long double x = log_uniform(-100, -10);
                out.push_back((bits() & 1) != 0 ? -x : x);
            }
            break;
        case Kind::large:
            while (out.size() < count) {
                const unsigned exponent = 16383 + 18 + static_cast<unsigned>(bits() % (16383 - 18 + 1));
                out.push_back(from_parts((bits() & 1) != 0, exponent, bits() | (std::uint64_t{1} << 63)));
            }
            break;
        case Kind::subnormal:
            while (out.size() < count) {
                const std::uint64_t m = bits() >> (1 + bits() % 63);  // below 2^63, any length
                out.push_back(from_parts((bits() & 1) != 0, 0, m == 0 ? 1 : m));
            }
            break;
        case Kind::special:
            out = special_arguments();
            break;
    }
    return out;
}

}  // namespace multitone::sine_cases
