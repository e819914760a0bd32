// The fast path of the correctly rounded sine, written once for a lane type
// V: a plain double (the scalar paths) or a vector of doubles (the AVX2
// path). Both run the same IEEE operations in the same order, so they give
// the same double-double results and the same rounding decisions. Private
// to src/numeric.
//
// Everything but the declarations at the end has internal linkage: the
// translation units that include this are compiled for different
// instruction sets, and none may pick up another's copy.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace multitone {
namespace sine_detail {

// Beyond the fast path: NaN for a non-finite x, x itself when |x| is below
// fast_min, else MPFR (adding one to *mpfr_calls).
long double sin_outside_fast_path(long double x, std::size_t* mpfr_calls);

// The paths of the instruction-set-specific unit (AVX2 and FMA).
long double sin_fma(long double x);
std::size_t sin_n_avx2(const long double* x, long double* out, std::size_t count);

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

// Bound on the error of the fast result (see the note at fast_sin).
inline constexpr double bound_per_table_value = 0x1p-87;
inline constexpr double bound_per_radian = 0x1p-89;
inline constexpr double reduction_bound = 0x1p-110;

// The lane operations for a plain double; a vector lane type brings its own.
inline double fmadd(double a, double b, double c) { return std::fma(a, b, c); }
inline double vabs(double a) { return std::fabs(a); }
inline double select_nonzero(double n, double c) { return n != 0 ? c : 0.0; }

template <class V>
struct DoubleWord {
    V hi, lo;
};

// hi + lo = a + b exactly, whatever their magnitudes.
template <class V>
inline DoubleWord<V> two_sum(V a, V b) {
    const V s = a + b;
    const V bb = s - a;
    const V err = (a - (s - bb)) + (b - bb);
    return {s, err};
}

// hi + lo = a + b exactly, given |a| >= |b| or a = 0.
template <class V>
inline DoubleWord<V> fast_two_sum(V a, V b) {
    const V s = a + b;
    return {s, b - (s - a)};
}

template <class V>
struct FastSine {
    V hi, lo;   // |lo| <= ulp(hi) / 2
    V bound;    // |sin(x) - (hi + lo)| < bound, with room for the test's roundings
};

// The sine of x = xh + xl (xh the double nearest to x, xl = x - xh, both
// exact), for fast_min <= |x| < fast_limit. Lookup(shifted, ...) gives
// sin(n pi / 512) and cos(n pi / 512) as double-words, n being read from
// the low bits of shifted = x * 512/pi + round_shift.
//
// Error bound, u = 2^-53, P = sin(n pi / 512), r the reduced argument:
// - Reduction. |n| < 2^25.35; step_1 has 26 bits, so n * step_1 is exact,
//   and so is xh - n * step_1 (both multiples of the smaller of their
//   ulps, the difference below 2^-8.2). n * step_2 is split exactly; the
//   three roundings that gather the small parts are each below
//   u^2 * 0.007, n * step_3 rounds by at most 2^-121.3, and the part of
//   pi/512 beyond step_3 contributes 2^25.35 * 2^-149.8: |error| below
//   2^-111.5 when n != 0; none when n = 0 (r is then x itself).
//   |r| <= rho = 0.0030680.
// - Evaluation. sin(x) = P cos r + Q sin r, Q = cos(n pi / 512), as
//   P + P (cos r - 1) + Q r + Q r (sin r / r - 1), the two corrections
//   as normalised double-words from their series to r^8: truncation below
//   rho^10 / 10! = 2^-105.3 (times |P|) and rho^10 / 11! (times |r|). The
//   leading r^2 terms are exact products; the rounding of the r^4..r^8
//   terms is the largest error, 6 u rho^4 / 24 = 2^-88.4 for cos, 6 u
//   rho^4 / 120 for sin. The table's double-words are within u^2 of the
//   sines; the products by the low words and the seven-term sum of the
//   low parts add at most 18 u^2 |P| + 36 u^2 |r|.
// - Total: below 2^-88.37 |P| + 2^-90.68 |r| + 2^-111.5. The bound used,
//   2^-87 |P| + 2^-89 |r| + 2^-110 (the last only when n != 0), exceeds it
//   by far more than the roundings of the bound itself and of lo +- bound
//   in the rounding test (a few u times the bound, u^2 |hi|).
template <class V, class Lookup>
inline FastSine<V> fast_sin(V xh, V xl, Lookup lookup) {
    const V shifted = xh * V(steps_per_radian) + V(round_shift);
    const V n = shifted - V(round_shift);

    // r = x - n pi / 512 as rh + rl.
    const V s1 = fmadd(-n, V(step_1), xh);
    const DoubleWord<V> a = two_sum(s1, xl);
    const V ph2 = n * V(step_2);
    const V pl2 = fmadd(n, V(step_2), -ph2);
    const DoubleWord<V> b = two_sum(a.hi, -ph2);
    const V ph3 = n * V(step_3);
    const V small = ((a.lo + b.lo) - pl2) - ph3;
    const DoubleWord<V> r = two_sum(b.hi, small);

    V ph, pl, qh, ql;
    lookup(shifted, ph, pl, qh, ql);

    // r^2 = z + e, and zz nearest to it for the higher terms.
    const V z = r.hi * r.hi;
    const V zl = fmadd(r.hi, r.hi, -z);
    const V e = fmadd(r.hi + r.hi, r.lo, zl);
    const V zz = z + e;
    const V w = zz * zz;
    const V pc = fmadd(zz, fmadd(zz, V(1.0 / 40320), V(-1.0 / 720)), V(1.0 / 24));
    const V ps = fmadd(zz, fmadd(zz, V(1.0 / 362880), V(-1.0 / 5040)), V(1.0 / 120));

    // cos r - 1 = -r^2/2 + r^4 pc.
    const DoubleWord<V> c = fast_two_sum(z * V(-0.5), fmadd(w, pc, e * V(-0.5)));
    // sin r / r - 1 = -r^2/6 + r^4 ps.
    const V sh0 = z * V(-sixth_hi);
    const V sl0 = fmadd(z, V(-sixth_hi), -sh0);
    const V sl1 = fmadd(w, ps, fmadd(e, V(-sixth_hi), fmadd(z, V(-sixth_lo), sl0)));
    const DoubleWord<V> s = fast_two_sum(sh0, sl1);

    // T = Q r, A = P (cos r - 1), B = T (sin r / r - 1).
    const V th = qh * r.hi;
    const V tl = fmadd(qh, r.lo, fmadd(ql, r.hi, fmadd(qh, r.hi, -th)));
    const V ah = ph * c.hi;
    const V al = fmadd(ph, c.lo, fmadd(pl, c.hi, fmadd(ph, c.hi, -ah)));
    const V bh = th * s.hi;
    const V bl = fmadd(th, s.lo, fmadd(tl, s.hi, fmadd(th, s.hi, -bh)));

    // |P| >= sin(pi/512) > rho >= |T| unless P = 0; |A + B| < 2^-17 (|P| + |r|)
    // while |P + T| > (|P| + |r|) / 3.
    const DoubleWord<V> pt = fast_two_sum(ph, th);
    const DoubleWord<V> ab = two_sum(ah, bh);
    const DoubleWord<V> top = fast_two_sum(pt.hi, ab.hi);
    const V low = (((((pl + tl) + al) + bl) + pt.lo) + ab.lo) + top.lo;
    const DoubleWord<V> y = fast_two_sum(top.hi, low);

    const V reduction = select_nonzero(n, V(reduction_bound));
    const V bound = fmadd(vabs(ph), V(bound_per_table_value), fmadd(vabs(r.hi), V(bound_per_radian), reduction));
    return {y.hi, y.lo, bound};
}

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
// is monotonic). Each x87 sum of two doubles is exact, then rounded once.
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

// One argument through the scalar fast path, or beyond it.
inline long double scalar_sin(long double x, std::size_t* mpfr_calls) {
    if (in_fast_range(x)) {
        const double xh = static_cast<double>(x);
        const double xl = static_cast<double>(x - static_cast<long double>(xh));
        const FastSine<double> f = fast_sin(xh, xl, ScalarLookup{});
        long double y;
        if (round_once(f.hi, f.lo - f.bound, f.lo + f.bound, &y)) return y;
    }
    return sine_detail::sin_outside_fast_path(x, mpfr_calls);
}

}  // namespace
}  // namespace multitone
