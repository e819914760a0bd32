// The fast path of the correctly rounded sine, written once for a lane type
// V: a plain double (the scalar paths) or a vector of doubles (the AVX2
// path). With FMA, the vector and scalar paths run the same IEEE
// operations in the same order, so they give the same double-double
// results and the same rounding decisions; without FMA, each mul_add
// rounds twice, which the error bound allows for. Private to src/numeric.
//
// Everything but the declarations at the end has internal linkage: the
// translation units that include this are compiled for different
// instruction sets, and none may pick up another's copy.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "numeric/exact_sums.h"

namespace multitone {
namespace sine_detail {

// Beyond the fast path: NaN for a non-finite x, x itself when |x| is below
// fast_min, else MPFR (adding one to *mpfr_calls).
long double sin_outside_fast_path(long double x, std::size_t* mpfr_calls);

// The paths of the instruction-set-specific unit (AVX2 and FMA).
long double sin_fma(long double x);
std::size_t sin_n_avx2(const long double* x, long double* out, std::size_t count);
bool sin_n_split_avx2(const long double* x, double* hi, double* lo, std::size_t count, std::size_t* mpfr_calls);
bool sin_n_pairs_avx2(const double* xh, const double* xl, double* hi, double* lo, std::size_t count,
                      std::size_t* mpfr_calls);

}  // namespace sine_detail

namespace {

#include "numeric/sine_table.inc"

// The fast path takes fast_min <= |x| < fast_limit; below fast_min the
// sine rounds to x itself (x - sin x < |x|^3 / 6 is below a quarter of the
// gap to the next long double toward zero).
inline constexpr long double fast_min = 0x1p-33L;
inline constexpr long double fast_limit = 0x1p18L;

// 512 / pi, nearest double; any value close to it serves, the reduction
// being exact for whatever integer n it picks.
inline constexpr double steps_per_radian = 0x1.45f306dc9c883p+7;
// Added and subtracted, rounds a double below 2^51 to an integer, ties to
// even, and leaves the integer's low bits at the bottom of the sum.
inline constexpr double round_shift = 0x1.8p52;

// Bound on the error of the fast result (see the notes at reduce and
// evaluate).
inline constexpr double bound_per_table_value = 0x1p-87;
inline constexpr double bound_per_radian = 0x1p-89;
inline constexpr double reduction_bound = 0x1p-110;

// The lane operations for a plain double; a vector lane type brings its own.
// mul_add is a * b + c, fused where the instruction set has FMA and rounded
// twice where not; product_error is a * b - p exactly for p the rounded
// product, by FMA or else by Dekker's splitting (exact for the magnitudes
// here, far from overflow and underflow).
#if defined(__FMA__)
inline double mul_add(double a, double b, double c) { return std::fma(a, b, c); }
inline double product_error(double a, double b, double p) { return std::fma(a, b, -p); }
#else
inline double mul_add(double a, double b, double c) { return a * b + c; }
inline double product_error(double a, double b, double p) {
    constexpr double splitter = 0x1p27 + 1;
    const double ca = splitter * a;
    const double ah = ca - (ca - a);
    const double al = a - ah;
    const double cb = splitter * b;
    const double bh = cb - (cb - b);
    const double bl = b - bh;
    return ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}
#endif
inline double vabs(double a) { return std::fabs(a); }
inline double select_nonzero(double n, double c) { return n != 0 ? c : 0.0; }

template <class V>
struct FastSine {
    V hi, lo;  // |lo| <= ulp(hi) / 2
    V bound;   // |sin(x) - (hi + lo)| < bound, with room for the test's roundings
};

// x = n pi / 512 + r: n from shifted = x * 512/pi + round_shift (its low
// bits, or shifted - round_shift), |r| <= rho = 0.0030680.
template <class V>
struct Reduced {
    V shifted, n;
    DoubleWord<V> r;  // |r.lo| <= ulp(r.hi) / 2
};

// x = xh + xl (xh the double nearest to x, xl = x - xh, both exact), for
// fast_min <= |x| < fast_limit.
//
// Error: |n| < 2^25.35; step_1 has 26 bits, so n * step_1 is exact, and
// so is xh - n * step_1 (both multiples of the smaller of their ulps, the
// difference below 2^-8.2), fused or not. n * step_2 is split exactly; the three
// roundings that gather the small parts are each below u^2 * 0.007 (u =
// 2^-53), n * step_3 rounds by at most 2^-121.3, and the part of pi/512
// beyond step_3 contributes 2^25.35 * 2^-149.8: r is within 2^-111.5 of
// x - n pi / 512 when n != 0, and is x itself when n = 0.
template <class V>
inline Reduced<V> reduce(V xh, V xl) {
    const V shifted = xh * V(steps_per_radian) + V(round_shift);
    const V n = shifted - V(round_shift);
    const V s1 = mul_add(-n, V(step_1), xh);
    const DoubleWord<V> a = two_sum(s1, xl);
    const V ph2 = n * V(step_2);
    const V pl2 = product_error(n, V(step_2), ph2);
    const DoubleWord<V> b = two_sum(a.hi, -ph2);
    const V ph3 = n * V(step_3);
    const V small = ((a.lo + b.lo) - pl2) - ph3;
    return {shifted, n, two_sum(b.hi, small)};
}

// sin(n pi / 512 + r) from the table entries P = sin(n pi / 512) and Q =
// cos(n pi / 512) that lookup gives for shifted, with reduction_error the
// bound on the error of r.
//
// Error: sin(x) = P cos r + Q sin r is evaluated as P + P (cos r - 1) +
// Q r + Q r (sin r / r - 1), the two corrections as normalised
// double-words from their series to r^8: truncation below rho^10 / 10! =
// 2^-105.3 (times |P|) and rho^10 / 11! (times |r|). The leading r^2 terms
// are exact products; the rounding of the r^4..r^8 terms is the largest
// error, 6 u rho^4 / 24 = 2^-88.4 for cos, 6 u rho^4 / 120 for sin. The
// table's double-words are within u^2 of the sines; the products by the
// low words and the seven-term sum of the low parts add at most
// 18 u^2 |P| + 36 u^2 |r|. In all, below 2^-88.37 |P| + 2^-90.68 |r| +
// reduction_error. Without FMA, the products by w round apart: 7 u rho^4
// / 24 and 7 u rho^4 / 120, and a few u^2 more: below 2^-88.14 |P| +
// 2^-90.45 |r| + reduction_error. The bound returned, 2^-87 |P| + 2^-89 |r|
// + reduction_error, exceeds either by far more than the roundings of the
// bound itself and of lo +- bound in the rounding test (a few u times the
// bound, u^2 |hi|), and than an error of u^2 |r| in r.
template <class V, class Lookup>
inline FastSine<V> evaluate(const Reduced<V>& x, Lookup lookup, V reduction_error) {
    const DoubleWord<V>& r = x.r;
    V ph, pl, qh, ql;
    lookup(x.shifted, ph, pl, qh, ql);

    // r^2 = z + e, and zz nearest to it for the higher terms.
    const V z = r.hi * r.hi;
    const V zl = product_error(r.hi, r.hi, z);
    const V e = mul_add(r.hi + r.hi, r.lo, zl);
    const V zz = z + e;
    const V w = zz * zz;
    const V pc = mul_add(zz, mul_add(zz, V(1.0 / 40320), V(-1.0 / 720)), V(1.0 / 24));
    const V ps = mul_add(zz, mul_add(zz, V(1.0 / 362880), V(-1.0 / 5040)), V(1.0 / 120));

    // cos r - 1 = -r^2/2 + r^4 pc.
    const DoubleWord<V> c = fast_two_sum(z * V(-0.5), mul_add(w, pc, e * V(-0.5)));
    // sin r / r - 1 = -r^2/6 + r^4 ps.
    const V sh0 = z * V(-sixth_hi);
    const V sl0 = product_error(z, V(-sixth_hi), sh0);
    const V sl1 = mul_add(w, ps, mul_add(e, V(-sixth_hi), mul_add(z, V(-sixth_lo), sl0)));
    const DoubleWord<V> s = fast_two_sum(sh0, sl1);

    // T = Q r, A = P (cos r - 1), B = T (sin r / r - 1).
    const V th = qh * r.hi;
    const V tl = mul_add(qh, r.lo, mul_add(ql, r.hi, product_error(qh, r.hi, th)));
    const V ah = ph * c.hi;
    const V al = mul_add(ph, c.lo, mul_add(pl, c.hi, product_error(ph, c.hi, ah)));
    const V bh = th * s.hi;
    const V bl = mul_add(th, s.lo, mul_add(tl, s.hi, product_error(th, s.hi, bh)));

    // |P| >= sin(pi/512) > rho >= |T| unless P = 0; |A + B| < 2^-17 (|P| + |r|)
    // while |P + T| > (|P| + |r|) / 3.
    const DoubleWord<V> pt = fast_two_sum(ph, th);
    const DoubleWord<V> ab = two_sum(ah, bh);
    const DoubleWord<V> top = fast_two_sum(pt.hi, ab.hi);
    const V low = (((((pl + tl) + al) + bl) + pt.lo) + ab.lo) + top.lo;
    const DoubleWord<V> y = fast_two_sum(top.hi, low);

    const V bound =
        mul_add(vabs(ph), V(bound_per_table_value), mul_add(vabs(r.hi), V(bound_per_radian), reduction_error));
    return {y.hi, y.lo, bound};
}

template <class V, class Lookup>
inline FastSine<V> fast_sin(V xh, V xl, Lookup lookup) {
    const Reduced<V> x = reduce(xh, xl);
    return evaluate(x, lookup, select_nonzero(x.n, V(reduction_bound)));
}

// r = x - n pi / 512 for fast_min <= |x| < fast_limit and the n that
// reduce picks, n != 0: exact in fixed point at 2^-250 modulo 2^6 (the high
// words of x and n pi / 512 cancel), then rounded to a double-word. Error:
// 2^25.35 * 2^-251 from the rounding of step_fixed, and a relative u^2
// from the rounding to a double-word. The first reduction's absolute
// error, 2^-111.5, decides nothing when sin(x) is within 2^-20 of 0; this
// one decides nearly all of those.
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

inline DoubleWord<double> exact_reduction(long double x, double n) {
    std::uint64_t mantissa;
    std::uint16_t sign_exponent;
    std::memcpy(&mantissa, &x, sizeof mantissa);
    std::memcpy(&sign_exponent, reinterpret_cast<const unsigned char*>(&x) + 8, sizeof sign_exponent);
    // |x| = mantissa * 2^(shift - 250); shift in 154 .. 204.
    const int shift = (sign_exponent & 0x7fff) - 16383 - 63 + 250;
    std::uint64_t fixed_x[4] = {0, 0, 0, 0};
    const int word = shift / 64;
    const int bit = shift % 64;
    fixed_x[word] = mantissa << bit;
    if (bit != 0 && word < 3) fixed_x[word + 1] = mantissa >> (64 - bit);

    // |x| - |n| pi / 512, modulo 2^256.
    const std::uint64_t count = static_cast<std::uint64_t>(std::fabs(n));
    std::uint64_t d[4];
    std::uint64_t carry = 0;
    unsigned borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 product = static_cast<u128>(count) * step_fixed[i] + carry;
        carry = static_cast<std::uint64_t>(product >> 64);
        const std::uint64_t p = static_cast<std::uint64_t>(product);
        const std::uint64_t diff = fixed_x[i] - p - borrow;
        borrow = (fixed_x[i] < p || (fixed_x[i] == p && borrow != 0)) ? 1u : 0u;
        d[i] = diff;
    }
    bool negative = (d[3] >> 63) != 0;
    if (negative) {  // two's complement
        unsigned add = 1;
        for (std::uint64_t& limb : d) {
            limb = ~limb + add;
            add = (add != 0 && limb == 0) ? 1u : 0u;
        }
    }
    if (std::signbit(x)) negative = !negative;

    // The leading 128 bits as high and next, and the weight of high's
    // lowest bit; e is d with two zero words below.
    const std::uint64_t e[7] = {0, 0, d[0], d[1], d[2], d[3], 0};
    int top = 3;
    while (top > 0 && d[top] == 0) --top;
    if (d[top] == 0) return {0.0, 0.0};
    const int lead = 64 * top + 63 - __builtin_clzll(d[top]);
    const auto bits_from = [&e](int position) {  // bits position .. position + 63 of d
        const int q = position + 128;
        const int w = q / 64;
        const int b = q % 64;
        return b == 0 ? e[w] : (e[w] >> b) | (e[w + 1] << (64 - b));
    };
    const std::uint64_t high = bits_from(lead - 63);
    const std::uint64_t next = bits_from(lead - 127);
    const int weight = lead - 63 - 250;

    const double hi = static_cast<double>(high);
    const i128 rest = (static_cast<i128>(high) - static_cast<i128>(static_cast<u128>(hi))) * (i128{1} << 64) +
                      static_cast<i128>(next);
    const double lo = static_cast<double>(rest);
    const DoubleWord<double> r = fast_two_sum(std::ldexp(hi, weight), std::ldexp(lo, weight - 64));
    return negative ? DoubleWord<double>{-r.hi, -r.lo} : r;
}

inline constexpr double exact_reduction_bound = 0x1p-220;

// sin(n pi / 512) and cos(n pi / 512) = sin((n + 256) pi / 512) for the n in
// the low bits of shifted: the table holds the first half turn.
struct ScalarLookup {
    void operator()(double shifted, double& ph, double& pl, double& qh, double& ql) const {
        std::uint64_t bits;
        std::memcpy(&bits, &shifted, sizeof bits);
        entry(bits, ph, pl);
        entry(bits + 256, qh, ql);
    }
    static void entry(std::uint64_t n, double& hi, double& lo) {
        const std::size_t m = static_cast<std::size_t>(n & 511);
        hi = sine_table[2 * m];
        lo = sine_table[2 * m + 1];
        if ((n & 512) != 0) {
            hi = -hi;
            lo = -lo;
        }
    }
};

// The rounding test: when hi + below and hi + above, the ends of the bound,
// round to the same long double, the sine rounds to it as well (rounding
// is monotonic). Each x87 sum of two doubles is rounded once, to 64 bits.
inline bool round_once(double hi, double below, double above, long double* out) {
    const long double lower = static_cast<long double>(hi) + static_cast<long double>(below);
    const long double upper = static_cast<long double>(hi) + static_cast<long double>(above);
    if (lower != upper) return false;
    *out = lower;
    return true;
}

// False for NaN as well.
inline bool in_fast_range(long double x) {
    const long double magnitude = std::fabs(x);
    return magnitude >= fast_min && magnitude < fast_limit;
}

// The sine of an x in the fast range (xh the double nearest to it) whose
// fast result the test could not round: near a multiple of pi, once more
// with the exact reduction; else by MPFR.
inline long double undecided_sin(long double x, double xh, std::size_t* mpfr_calls) {
    const double shifted = xh * steps_per_radian + round_shift;
    const double n = shifted - round_shift;
    std::uint64_t bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    if (n != 0 && (bits & 511) == 0) {
        const Reduced<double> reduced{shifted, n, exact_reduction(x, n)};
        const FastSine<double> f = evaluate(reduced, ScalarLookup{}, exact_reduction_bound);
        long double y;
        if (round_once(f.hi, f.lo - f.bound, f.lo + f.bound, &y)) return y;
    }
    return sine_detail::sin_outside_fast_path(x, mpfr_calls);
}

// y = hi + lo exactly, hi the double nearest to y and lo the rest (at most
// 11 significant bits, as y has 64), for y zero or finite with |y| >=
// 2^-959, where both are normal doubles or zeros of y's sign; false for
// any other y, which no pair of doubles need hold.
inline bool split_sine(long double y, double* hi, double* lo) {
    if (y == 0) {
        *hi = static_cast<double>(y);
        *lo = *hi;
        return true;
    }
    if (!(std::fabs(y) >= 0x1p-959L) || !(std::fabs(y) <= 0x1p1000L)) return false;
    *hi = static_cast<double>(y);
    *lo = static_cast<double>(y - static_cast<long double>(*hi));
    return true;
}

// One argument through the scalar fast path, or beyond it.
inline long double scalar_sin(long double x, std::size_t* mpfr_calls) {
    if (!in_fast_range(x)) return sine_detail::sin_outside_fast_path(x, mpfr_calls);
    const double xh = static_cast<double>(x);
    const double xl = static_cast<double>(x - static_cast<long double>(xh));
    const FastSine<double> f = fast_sin(xh, xl, ScalarLookup{});
    long double y;
    if (round_once(f.hi, f.lo - f.bound, f.lo + f.bound, &y)) return y;
    return undecided_sin(x, xh, mpfr_calls);
}

}  // namespace
}  // namespace multitone
