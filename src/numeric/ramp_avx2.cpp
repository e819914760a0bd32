// ramp_pairs_vector: the x87's two roundings emulated exactly in double
// arithmetic, eight sample times at a time. Built with -mavx2 -mfma; called
// only when the processor has both.
//
// Notation: RN64 rounds to a 64-bit significand (the x87), RN to a double;
// both to nearest, ties to even. omega = oh + ol and phi = fh + fl, oh and
// fh the nearest doubles, ol and fl the exact rests (at most 11 significant
// bits each). For omega in 2^E .. 2^(E+1), let g = 2^(E - 63), the last bit
// of omega; with |omega| and |phi| from 2^-900 to 2^900 and |t| < 2^31
// (integers), nothing below overflows and every value is a multiple of
// 2^-964, so no rest is lost to underflow.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "numeric/exact_sums.h"
#include "numeric/ramp.h"

namespace multitone {
namespace {

constexpr std::size_t lanes = 4;
// Groups of four times taken together, each step of the computation done
// for all of them in turn: one group's steps depend on each other all the
// way, and one group at a time leaves the processor waiting.
constexpr std::size_t groups = 2;

inline __m256d set(double v) { return _mm256_set1_pd(v); }

// `groups` vectors of four doubles, and the operations used below on each.
struct Wide {
    __m256d v[groups];
};

template <class F>
inline Wide each(F f, const Wide& a, const Wide& b) {
    Wide r;
#pragma GCC unroll 8
    for (std::size_t j = 0; j < groups; ++j) r.v[j] = f(a.v[j], b.v[j]);
    return r;
}
template <class F>
inline Wide each(F f, const Wide& a) {
    Wide r;
#pragma GCC unroll 8
    for (std::size_t j = 0; j < groups; ++j) r.v[j] = f(a.v[j]);
    return r;
}
inline Wide splat(__m256d c) {
    Wide r;
#pragma GCC unroll 8
    for (std::size_t j = 0; j < groups; ++j) r.v[j] = c;
    return r;
}
inline Wide operator+(const Wide& a, const Wide& b) {
    return each([](__m256d x, __m256d y) { return _mm256_add_pd(x, y); }, a, b);
}
inline Wide operator-(const Wide& a, const Wide& b) {
    return each([](__m256d x, __m256d y) { return _mm256_sub_pd(x, y); }, a, b);
}
inline Wide operator*(const Wide& a, __m256d c) {
    return each([c](__m256d x) { return _mm256_mul_pd(x, c); }, a);
}
inline Wide operator|(const Wide& a, const Wide& b) {
    return each([](__m256d x, __m256d y) { return _mm256_or_pd(x, y); }, a, b);
}

// The sum of a and b, its rest ORed into inexact when `checked`.
template <bool checked>
inline Wide sum_of(const Wide& a, const Wide& b, Wide& inexact) {
    if (!checked) return a + b;
    Wide hi, lo;
    two_sum(a, b, hi, lo);
    inexact = inexact | lo;
    return hi;
}

// hi + lo = a + b exactly, by the shorter form when `ordered` (|a| >= |b|
// known). The pairs of Wide go through references (see exact_sums.h).
template <bool ordered>
inline void leading_sum(const Wide& a, const Wide& b, Wide& hi, Wide& lo) {
    if (ordered) {
        fast_two_sum(a, b, hi, lo);
    } else {
        two_sum(a, b, hi, lo);
    }
}

// Given s = RN(v) and e = v - s for an exact v, returns the r for which
// s + r = RN64(v). v lies in the binade of s, its 64-bit spacing u = ulp(s)
// / 2^11, except when s is a power of two and e takes v below it: then
// u = ulp(s) / 2^12. |e| <= 2^11 u, and adding c = 1.5 * 2^52 u rounds e
// to a multiple of u (the spacing of doubles from 2^52 u to 2^53 u), ties
// to an even multiple, which is the tie of RN64 too, s being an even
// multiple of u; subtracting c again is exact. s = 0 gives c = 0 and
// r = e = 0. The finer spacing is taken whenever s is a power of two and
// e has the other sign bit, a zero e included: it rounds to zero on
// either grid.
inline Wide rounding_to_64(const Wide& s, const Wide& e) {
    const Wide c = each(
        [](__m256d sj, __m256d ej) {
            const __m256d power = _mm256_and_pd(sj, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7ff0000000000000)));
            const __m256i fraction =
                _mm256_and_si256(_mm256_castpd_si256(sj), _mm256_set1_epi64x((std::int64_t{1} << 52) - 1));
            // The sign bit set where s is a power of two and e's sign is not s's.
            const __m256d below = _mm256_and_pd(
                _mm256_castsi256_pd(_mm256_cmpeq_epi64(fraction, _mm256_setzero_si256())), _mm256_xor_pd(ej, sj));
            return _mm256_mul_pd(power, _mm256_blendv_pd(set(0x1.8p-11), set(0x1.8p-12), below));
        },
        s, e);
    return (e + c) - c;
}

struct Tone {
    __m256d oh, ol, fh, fl;
};

// The times 4 * groups at a time, in two passes over the block: the
// products, then the sums. A pass's steps depend on each other all the
// way; two short chains keep more of the work in flight than one long.
inline Wide load(const double* p) {
    Wide r;
#pragma GCC unroll 8
    for (std::size_t j = 0; j < groups; ++j) r.v[j] = _mm256_loadu_pd(p + lanes * j);
    return r;
}
inline void store(double* p, const Wide& v) {
#pragma GCC unroll 8
    for (std::size_t j = 0; j < groups; ++j) _mm256_storeu_pd(p + lanes * j, v.v[j]);
}

// x1 = RN64(t * omega) as s + r, stored in xh and xl.
inline void wide_products(const Tone& w, const Wide& t, double* xh, double* xl) {
    // t * omega = A + B + C exactly: A = RN(t oh), B = t oh - A by FMA;
    // C = t ol has at most 31 + 11 bits. B and C are multiples of g,
    // |B| <= ulp(A) / 2 <= 2^42 g and |C| <= 2^41 g, so D = B + C is exact,
    // and |D| < |A| unless A = 0 (t = 0 or omega = 0, D = 0 then). D is
    // C + B by one FMA, exact as the sum is.
    const Wide a_prod = t * w.oh;
    const Wide b_prod = each([&w](__m256d tj, __m256d aj) { return _mm256_fmsub_pd(tj, w.oh, aj); }, t, a_prod);
    const Wide d = each([&w](__m256d tj, __m256d bj) { return _mm256_fmadd_pd(tj, w.ol, bj); }, t, b_prod);
    Wide s, e;
    fast_two_sum(a_prod, d, s, e);
    store(xh, s);
    store(xl, rounding_to_64(s, e));
}

// x = RN64(x1 + phi) from x1 = s + r in xh and xl, replaced by the pair of
// x. `ordered`: |t * omega| >= 2 |phi| at every t, so that the sums below
// may take the shorter form; `checked`: the sums of the small terms are not
// known to be exact, and their rests are ORed into inexact; `may_vanish`:
// x may be zero.
template <bool ordered, bool checked, bool may_vanish>
inline void wide_sums(const Tone& w, const Wide& t, double* xh, double* xl, Wide& inexact) {
    const Wide s = load(xh);
    const Wide r = load(xl);
    // x1 + phi = (a + b) + (r + fl), a + b = s + fh exactly; c = b + r + fl
    // in two sums (see ramp_pairs_vector for when they are exact), then
    // x1 + phi = a + c = s2 + e2 exactly. With |s| >= 2 |fh|, |a| >= |s| / 2
    // is far above |c| (a few ulp(a)).
    const Wide q = sum_of<checked>(r, splat(w.fl), inexact);
    Wide a, b;
    leading_sum<ordered>(s, splat(w.fh), a, b);
    const Wide c = sum_of<checked>(b, q, inexact);
    Wide s2, e2;
    leading_sum<ordered>(a, c, s2, e2);
    // x = s2 + r2, and its nearest double, with the rest.
    const Wide r2 = rounding_to_64(s2, e2);
    // l is never -0 (as the x87's x - xh is never): for x != 0, c != 0 in
    // rounding_to_64, and a zero r2 or l is a difference of equal values;
    // for x = 0, c = 0 and r2 = e2 + 0 - 0.
    Wide h, l;
    fast_two_sum(s2, r2, h, l);
    // x = 0: -0 when both t * omega and phi are -0 (t oh has the sign of
    // the x87's product then), +0 otherwise, cancellation included.
    if (may_vanish) {
        h = each(
            [&w](__m256d hj, __m256d tj) {
                const __m256d zero = _mm256_cmp_pd(hj, _mm256_setzero_pd(), _CMP_EQ_OQ);
                const __m256d product = _mm256_mul_pd(tj, w.oh);
                return _mm256_blendv_pd(hj, _mm256_and_pd(_mm256_and_pd(product, w.fh), set(-0.0)), zero);
            },
            h, t);
    }
    store(xh, h);
    store(xl, l);
}

// The times t0 + i from `first`, 4 * groups of them.
inline Wide times_from(double first) {
    Wide t;
#pragma GCC unroll 8
    for (std::size_t j = 0; j < groups; ++j) {
        const double tj = first + static_cast<double>(lanes * j);
        t.v[j] = _mm256_setr_pd(tj, tj + 1, tj + 2, tj + 3);
    }
    return t;
}

// The pairs of t0 .. t0 + n - 1; false when some checked sum was not
// exact.
template <bool ordered, bool checked, bool may_vanish>
bool all_pairs(const Tone& w, std::int64_t t0, std::size_t n, double* xh, double* xl) {
    constexpr std::size_t step = lanes * groups;
    const std::size_t whole = n / step * step;
    const Wide next = splat(set(static_cast<double>(step)));
    Wide t = times_from(static_cast<double>(t0));
    for (std::size_t i = 0; i < whole; i += step) {
        wide_products(w, t, xh + i, xl + i);
        t = t + next;
    }
    Wide inexact = splat(_mm256_setzero_pd());
    t = times_from(static_cast<double>(t0));
    for (std::size_t i = 0; i < whole; i += step) {
        wide_sums<ordered, checked, may_vanish>(w, t, xh + i, xl + i, inexact);
        t = t + next;
    }
    if (whole < n) {
        // The missing times repeat the last one, so that every time is one
        // of the range.
        const std::int64_t t_last = t0 + static_cast<std::int64_t>(n) - 1;
        double times[step];
        for (std::size_t j = 0; j < step; ++j) {
            times[j] = static_cast<double>(whole + j < n ? t0 + static_cast<std::int64_t>(whole + j) : t_last);
        }
        t = load(times);
        double rest_h[step], rest_l[step];
        wide_products(w, t, rest_h, rest_l);
        wide_sums<ordered, checked, may_vanish>(w, t, rest_h, rest_l, inexact);
        for (std::size_t j = 0; whole + j < n; ++j) {
            xh[whole + j] = rest_h[j];
            xl[whole + j] = rest_l[j];
        }
    }
    if (!checked) return true;
    __m256d any = inexact.v[0];
    for (std::size_t j = 1; j < groups; ++j) any = _mm256_or_pd(any, inexact.v[j]);
    // A rest of -0 is exact as well.
    return _mm256_testz_si256(_mm256_castpd_si256(any), _mm256_set1_epi64x(0x7fffffffffffffff)) != 0;
}

// floor(log2 |v|) for a v in range other than zero (a normal 80-bit value:
// its biased exponent less the bias), read from the bits: the library's
// ilogbl costs more than the rest of a short call.
int exponent_of(long double v) {
    std::uint16_t sign_exponent;
    std::memcpy(&sign_exponent, reinterpret_cast<const unsigned char*>(&v) + 8, sizeof sign_exponent);
    return (sign_exponent & 0x7fff) - 16383;
}

bool in_range(long double v) { return v == 0 || (std::fabs(v) >= 0x1p-900L && std::fabs(v) <= 0x1p900L); }

}  // namespace

bool ramp_pairs_vector(long double omega, long double phi, std::int64_t t0, std::size_t n, double* xh, double* xl) {
    if (n == 0) return true;
    constexpr std::int64_t t_limit = std::int64_t{1} << 31;
    const std::int64_t t_last = t0 + static_cast<std::int64_t>(n) - 1;
    if (!in_range(omega) || !in_range(phi) || t0 <= -t_limit || t0 >= t_limit || t_last >= t_limit) return false;
    const double oh = static_cast<double>(omega);
    const double fh = static_cast<double>(phi);
    const Tone w{set(oh), set(static_cast<double>(omega - static_cast<long double>(oh))), set(fh),
                 set(static_cast<double>(phi - static_cast<long double>(fh)))};

    // The sums of the small terms: b (the rest of s + fh), r and fl are
    // multiples of G = min(2^(e_omega - 64), 2^(e_phi - 63)), e_v being
    // the exponent of v (v in 2^e_v .. 2^(e_v + 1)); |s| <= 2^(e_omega + 32),
    // so with K = max(e_omega + 33, e_phi + 2), |b|, |r| and |fl| are at
    // most 2^(K - 54) and each sum at most 2^(K - 52). Both are exact when
    // that is below 2^53 G, K - log2 G <= 104, which holds for e_phi from
    // e_omega - 8 to e_omega + 38; and with omega or phi zero (b = 0, and
    // r = 0 or fl = r = 0).
    const int e_omega = exponent_of(omega);
    const int e_phi = exponent_of(phi);
    const bool exact = omega == 0 || phi == 0 || (e_phi >= e_omega - 8 && e_phi <= e_omega + 38);
    // The least |t| of the range times |omega|, rounded, against 2 |phi|:
    // a margin far beyond the roundings of s and fh.
    const std::int64_t least_t =
        t0 <= 0 && t_last >= 0 ? 0 : std::min(t0 < 0 ? -t0 : t0, t_last < 0 ? -t_last : t_last);
    const bool ordered = static_cast<long double>(least_t) * std::fabs(omega) >= 2 * std::fabs(phi);
    // With |t * omega| >= 2 |phi| > 0 or |t| >= 1 and phi = 0 at every t,
    // x is never zero.
    const bool may_vanish = !ordered || least_t == 0 || omega == 0;
    using Pairs = bool (*)(const Tone&, std::int64_t, std::size_t, double*, double*);
    static constexpr Pairs ways[8] = {
        all_pairs<false, false, false>, all_pairs<false, false, true>, all_pairs<false, true, false>,
        all_pairs<false, true, true>,   all_pairs<true, false, false>, all_pairs<true, false, true>,
        all_pairs<true, true, false>,   all_pairs<true, true, true>,
    };
    return ways[(ordered ? 4 : 0) + (exact ? 0 : 2) + (may_vanish ? 1 : 0)](w, t0, n, xh, xl);
}

}  // namespace multitone
