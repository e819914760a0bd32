// The fast path eight (or four) arguments at a time on AVX2 with FMA, and
// one at a time with the FMA instruction. Built with -mavx2 -mfma; called
// only when the processor has both.
#include <immintrin.h>

#include <cstdint>

#include "numeric/sine_kernel.h"

namespace multitone {
namespace {

struct V4 {
    __m256d v;
    V4() = default;
    V4(__m256d x) : v(x) {}  // NOLINT: implicit from the intrinsic type
    explicit V4(double c) : v(_mm256_set1_pd(c)) {}
};

inline V4 operator+(V4 a, V4 b) { return _mm256_add_pd(a.v, b.v); }
inline V4 operator-(V4 a, V4 b) { return _mm256_sub_pd(a.v, b.v); }
inline V4 operator*(V4 a, V4 b) { return _mm256_mul_pd(a.v, b.v); }
inline V4 operator-(V4 a) { return _mm256_xor_pd(a.v, _mm256_set1_pd(-0.0)); }
inline V4 mul_add(V4 a, V4 b, V4 c) { return _mm256_fmadd_pd(a.v, b.v, c.v); }
inline V4 product_error(V4 a, V4 b, V4 p) { return _mm256_fmsub_pd(a.v, b.v, p.v); }
inline V4 vabs(V4 a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a.v); }
inline V4 select_nonzero(V4 n, V4 c) {
    return _mm256_and_pd(_mm256_cmp_pd(n.v, _mm256_setzero_pd(), _CMP_NEQ_UQ), c.v);
}

// ScalarLookup, four lanes at a time.
struct VectorLookup {
    void operator()(V4 shifted, V4& ph, V4& pl, V4& qh, V4& ql) const {
        const __m256i n = _mm256_castpd_si256(shifted.v);
        entry(n, ph, pl);
        entry(_mm256_add_epi64(n, _mm256_set1_epi64x(256)), qh, ql);
    }
    static void entry(__m256i n, V4& hi, V4& lo) {
        const __m256i m = _mm256_and_si256(n, _mm256_set1_epi64x(511));
        const __m256i index = _mm256_add_epi64(m, m);
        const __m256d sign = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(n, _mm256_set1_epi64x(512)), 54));
        hi = _mm256_xor_pd(_mm256_i64gather_pd(sine_table, index, 8), sign);
        lo = _mm256_xor_pd(_mm256_i64gather_pd(sine_table + 1, index, 8), sign);
    }
};

// Two vectors of four lanes, each operation done for both in turn: the
// fast path's steps depend on each other all the way, and two chains side
// by side keep more of the work in flight than one. Every lane sees the
// same operations as with V4.
struct V8 {
    V4 a, b;
    V8() = default;
    V8(V4 x, V4 y) : a(x), b(y) {}
    explicit V8(double c) : a(c), b(c) {}
};

inline V8 operator+(V8 x, V8 y) { return {x.a + y.a, x.b + y.b}; }
inline V8 operator-(V8 x, V8 y) { return {x.a - y.a, x.b - y.b}; }
inline V8 operator*(V8 x, V8 y) { return {x.a * y.a, x.b * y.b}; }
inline V8 operator-(V8 x) { return {-x.a, -x.b}; }
inline V8 mul_add(V8 x, V8 y, V8 z) { return {mul_add(x.a, y.a, z.a), mul_add(x.b, y.b, z.b)}; }
inline V8 product_error(V8 x, V8 y, V8 p) { return {product_error(x.a, y.a, p.a), product_error(x.b, y.b, p.b)}; }
inline V8 vabs(V8 x) { return {vabs(x.a), vabs(x.b)}; }
inline V8 select_nonzero(V8 n, V8 c) { return {select_nonzero(n.a, c.a), select_nonzero(n.b, c.b)}; }

struct VectorLookup8 {
    void operator()(V8 shifted, V8& ph, V8& pl, V8& qh, V8& ql) const {
        VectorLookup{}(shifted.a, ph.a, pl.a, qh.a, ql.a);
        VectorLookup{}(shifted.b, ph.b, pl.b, qh.b, ql.b);
    }
};

constexpr std::size_t lanes = 4;

inline __m256i splat(std::int64_t v) { return _mm256_set1_epi64x(v); }

// The fast path's results for four arguments, lanes holding x[0], x[2],
// x[1], x[3]: the order that unpacking two pairs gives, and that packing
// undoes. A lane's result is the 80-bit value of significand and
// sign_exponent when its bit of `decided` is set.
struct FourSines {
    __m256i pair_01, pair_23;  // the arguments as loaded
    __m256i significand, sign_exponent;
    int decided, fast;
};

// The rounded results of the fast path, lane by lane.
struct RoundedSines {
    __m256i significand, sign_exponent;
    int decided;
};

RoundedSines rounded_sin_4(__m256d xh, __m256d xl, __m256i fast);

// Four 80-bit arguments as loaded, and as pairs of doubles for the fast
// path (lanes in the order of FourSines).
struct Unpacked {
    __m256i pair_01, pair_23, fast;
    __m256d xh, xl;
};

// The 80-bit values are taken apart and put together with integer
// operations.
inline Unpacked unpack_4(const long double* x) {
    const __m256i pair_01 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    const __m256i pair_23 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 2));
    const __m256i mantissa = _mm256_unpacklo_epi64(pair_01, pair_23);
    const __m256i sign_exponent = _mm256_and_si256(_mm256_unpackhi_epi64(pair_01, pair_23), splat(0xffff));
    const __m256i exponent = _mm256_and_si256(sign_exponent, splat(0x7fff));

    // The fast range, 2^-33 <= |x| < 2^18, is the binades 2^-33 .. 2^17;
    // and the significand must have its explicit leading bit.
    const __m256i binade = _mm256_sub_epi64(exponent, splat(16383 - 33));
    const __m256i fast =
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi64(binade, splat(-1)), _mm256_cmpgt_epi64(splat(51), binade)),
                         _mm256_cmpgt_epi64(_mm256_setzero_si256(), mantissa));

    // |x| = (mh 2^32 + ml) 2^(exponent - 16383 - 63), each half exact in a
    // double; their sum rounded and its error give xh and xl.
    const __m256d two_52 = _mm256_set1_pd(0x1p52);
    const __m256i two_52_bits = _mm256_castpd_si256(two_52);
    const __m256d mh = _mm256_mul_pd(
        _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(mantissa, 32), two_52_bits)), two_52),
        _mm256_set1_pd(0x1p32));
    const __m256d ml = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(mantissa, splat(0xffffffff)), two_52_bits)), two_52);
    const DoubleWord<V4> m = fast_two_sum(V4(mh), V4(ml));
    const __m256d scale =
        _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(exponent, splat(1023 - 16383 - 63)), 52));
    const __m256d sign = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_srli_epi64(sign_exponent, 15), 63));
    // Lanes outside the fast range compute the sine of 1, unused.
    const __m256d fast_pd = _mm256_castsi256_pd(fast);
    const __m256d xh =
        _mm256_blendv_pd(_mm256_set1_pd(1.0), _mm256_xor_pd(_mm256_mul_pd(m.hi.v, scale), sign), fast_pd);
    const __m256d xl = _mm256_and_pd(_mm256_xor_pd(_mm256_mul_pd(m.lo.v, scale), sign), fast_pd);

    return {pair_01, pair_23, fast, xh, xl};
}

inline FourSines four_sines(const Unpacked& u, const RoundedSines& r) {
    return {u.pair_01,       u.pair_23, r.significand,
            r.sign_exponent, r.decided, _mm256_movemask_pd(_mm256_castsi256_pd(u.fast))};
}

FourSines fast_sin_4(const long double* x) {
    const Unpacked u = unpack_4(x);
    return four_sines(u, rounded_sin_4(u.xh, u.xl, u.fast));
}

// The fast path and its rounding test for xh + xl, the lanes outside the
// fast range (fast clear) holding any finite values.
RoundedSines rounding_test(const FastSine<V4>& f, __m256i fast);

RoundedSines rounded_sin_4(__m256d xh, __m256d xl, __m256i fast) {
    return rounding_test(fast_sin(V4(xh), V4(xl), VectorLookup{}), fast);
}

// The same for two sets of four.
void rounded_sin_8(const __m256d xh[2], const __m256d xl[2], const __m256i fast[2], RoundedSines r[2]) {
    const FastSine<V8> f = fast_sin(V8(xh[0], xh[1]), V8(xl[0], xl[1]), VectorLookup8{});
    r[0] = rounding_test({f.hi.a, f.lo.a, f.bound.a}, fast[0]);
    r[1] = rounding_test({f.hi.b, f.lo.b, f.bound.b}, fast[1]);
}

// The rounding test of a fast result, lane by lane.
inline RoundedSines rounding_test(const FastSine<V4>& f, __m256i fast) {
    // The rounding test on the grid of 64-bit significands around hi:
    // spacing gamma = ulp(hi) / 2^11, or half that below a power of two
    // when lo lowers the value into the binade beneath. With |lo| measured
    // along hi's sign and in units of gamma, the sine rounds to hi + k gamma
    // when both ends of the bound round to the same integer k.
    const __m256i hi_bits = _mm256_castpd_si256(f.hi.v);
    const __m256d hi_sign = _mm256_and_pd(f.hi.v, _mm256_set1_pd(-0.0));
    const __m256d lo_along = _mm256_xor_pd(f.lo.v, hi_sign);
    const __m256i biased = _mm256_and_si256(_mm256_srli_epi64(hi_bits, 52), splat(0x7ff));
    const __m256i fraction = _mm256_and_si256(hi_bits, splat((std::int64_t{1} << 52) - 1));
    const __m256i below_power =
        _mm256_and_si256(_mm256_cmpeq_epi64(fraction, _mm256_setzero_si256()),
                         _mm256_castpd_si256(_mm256_cmp_pd(lo_along, _mm256_setzero_pd(), _CMP_LT_OQ)));
    // 1 / gamma = 2^(63 - e) for hi in 2^e .. 2^(e+1), one more below a power.
    const __m256d per_gamma = _mm256_castsi256_pd(
        _mm256_slli_epi64(_mm256_sub_epi64(_mm256_sub_epi64(splat(2109), biased), below_power), 52));
    const __m256d q = _mm256_mul_pd(lo_along, per_gamma);
    const __m256d reach = _mm256_mul_pd(f.bound.v, per_gamma);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d k = _mm256_floor_pd(_mm256_add_pd(_mm256_sub_pd(q, reach), half));
    const __m256d k_above = _mm256_floor_pd(_mm256_add_pd(_mm256_add_pd(q, reach), half));
    // A reach below a quarter keeps the bound from straddling the change of
    // spacing at a power of two (it also keeps it inside hi's binade), and
    // hi far from the ends of the range keeps per_gamma a power of two.
    const __m256i decided =
        _mm256_and_si256(_mm256_and_si256(fast, _mm256_castpd_si256(_mm256_cmp_pd(k, k_above, _CMP_EQ_OQ))),
                         _mm256_and_si256(_mm256_castpd_si256(_mm256_cmp_pd(reach, _mm256_set1_pd(0.25), _CMP_LT_OQ)),
                                          _mm256_cmpgt_epi64(biased, splat(123))));

    // The significand: hi's 53 bits at the top of 64, plus k; below a power
    // of two with k < 0, twice that plus k (modulo 2^64) one binade down.
    const __m256i steps =
        _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(k, _mm256_set1_pd(0x1.8p52))), splat(0x4338000000000000));
    const __m256i hi_significand =
        _mm256_or_si256(_mm256_slli_epi64(fraction, 11), splat(static_cast<std::int64_t>(std::uint64_t{1} << 63)));
    const __m256i down = _mm256_and_si256(below_power, _mm256_cmpgt_epi64(_mm256_setzero_si256(), steps));
    const __m256i significand =
        _mm256_add_epi64(_mm256_add_epi64(hi_significand, steps), _mm256_and_si256(down, hi_significand));
    const __m256i y_sign_exponent =
        _mm256_or_si256(_mm256_add_epi64(_mm256_add_epi64(biased, splat(16383 - 1023)), down),
                        _mm256_slli_epi64(_mm256_srli_epi64(hi_bits, 63), 15));

    return {significand, y_sign_exponent, _mm256_movemask_pd(_mm256_castsi256_pd(decided))};
}

constexpr std::size_t element_of_lane[lanes] = {0, 2, 1, 3};

// The sine of argument j of the four (lane `lane`) that the fast path left
// undecided.
long double undecided_lane(const FourSines& f, const long double* saved, std::size_t lane, std::size_t* mpfr_calls) {
    const std::size_t j = element_of_lane[lane];
    if ((f.fast >> lane & 1) != 0) return undecided_sin(saved[j], static_cast<double>(saved[j]), mpfr_calls);
    return sine_detail::sin_outside_fast_path(saved[j], mpfr_calls);
}

// Eight arguments, as two sets of four side by side.
void fast_sin_8(const long double* x, FourSines f[2]) {
    const Unpacked u0 = unpack_4(x);
    const Unpacked u1 = unpack_4(x + lanes);
    const __m256d xh[2] = {u0.xh, u1.xh};
    const __m256d xl[2] = {u0.xl, u1.xl};
    const __m256i fast[2] = {u0.fast, u1.fast};
    RoundedSines r[2];
    rounded_sin_8(xh, xl, fast, r);
    f[0] = four_sines(u0, r[0]);
    f[1] = four_sines(u1, r[1]);
}

// The sines of four arguments from their fast results f, written to out
// (which may be the arguments themselves: f holds them).
std::size_t finish_4(const FourSines& f, long double* out) {
    alignas(32) long double saved[lanes];
    if (f.decided != 0xf) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(saved), f.pair_01);
        _mm256_store_si256(reinterpret_cast<__m256i*>(saved + 2), f.pair_23);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_unpacklo_epi64(f.significand, f.sign_exponent));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2), _mm256_unpackhi_epi64(f.significand, f.sign_exponent));
    if (f.decided == 0xf) return 0;

    std::size_t mpfr_calls = 0;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        if ((f.decided >> lane & 1) == 0) out[element_of_lane[lane]] = undecided_lane(f, saved, lane, &mpfr_calls);
    }
    return mpfr_calls;
}

// Four arguments; out may be x.
std::size_t sin_4(const long double* x, long double* out) { return finish_4(fast_sin_4(x), out); }

// Eight; out may be x.
std::size_t sin_8(const long double* x, long double* out) {
    FourSines f[2];
    fast_sin_8(x, f);
    return finish_4(f[0], out) + finish_4(f[1], out + lanes);
}

// Four arguments, their sines as pairs of doubles: hi the significand's
// upper 53 bits, lo its lower 11, each with the sine's sign and exact. A
// decided lane's sine is at least 2^-900 in magnitude (its hi's exponent
// passed the rounding test's check), so both are normal doubles. x may not
// overlap hi or lo. Returns false when an undecided lane's sine cannot be
// split (see split_sine).
// A decided lane's 80-bit sine as hi, the significand's upper 53 bits, and
// lo, its lower 11, each with the sine's sign and exact.
DoubleWord<V4> split_decided(__m256i significand, __m256i sign_exponent) {
    const __m256i exponent = _mm256_and_si256(sign_exponent, splat(0x7fff));
    const __m256i sign = _mm256_slli_epi64(_mm256_srli_epi64(sign_exponent, 15), 63);
    const __m256i hi_bits =
        _mm256_or_si256(_mm256_or_si256(sign, _mm256_slli_epi64(_mm256_add_epi64(exponent, splat(1023 - 16383)), 52)),
                        _mm256_and_si256(_mm256_srli_epi64(significand, 11), splat((std::int64_t{1} << 52) - 1)));
    // The low 11 bits as a double (2^52 + bits, less 2^52), times the
    // weight of the significand's last bit.
    const __m256d two_52 = _mm256_set1_pd(0x1p52);
    const __m256d low_bits = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(significand, splat(0x7ff)), _mm256_castpd_si256(two_52))),
        two_52);
    const __m256d weight =
        _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(exponent, splat(1023 - 16383 - 63)), 52));
    return {_mm256_castsi256_pd(hi_bits), _mm256_xor_pd(_mm256_mul_pd(low_bits, weight), _mm256_castsi256_pd(sign))};
}

bool sin_4_split(const long double* x, double* hi, double* lo, std::size_t* mpfr_calls) {
    const FourSines f = fast_sin_4(x);
    const DoubleWord<V4> y = split_decided(f.significand, f.sign_exponent);
    // Lanes 0, 2, 1, 3 back to elements 0 .. 3.
    _mm256_storeu_pd(hi, _mm256_permute4x64_pd(y.hi.v, 0xd8));
    _mm256_storeu_pd(lo, _mm256_permute4x64_pd(y.lo.v, 0xd8));
    if (f.decided == 0xf) return true;

    alignas(32) long double saved[lanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(saved), f.pair_01);
    _mm256_store_si256(reinterpret_cast<__m256i*>(saved + 2), f.pair_23);
    bool exact = true;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        if ((f.decided >> lane & 1) != 0) continue;
        const std::size_t j = element_of_lane[lane];
        exact = split_sine(undecided_lane(f, saved, lane, mpfr_calls), &hi[j], &lo[j]) && exact;
    }
    return exact;
}

// Four arguments given as exact pairs (see sin_n_pairs_avx2), loaded for
// the fast path: strict bounds on xh keep x itself in the fast range, and
// the lanes at or beyond them compute the sine of 1, unused.
struct PairLanes {
    __m256d h, l, fast;
};

inline PairLanes pair_lanes(const double* xh, const double* xl) {
    const __m256d h = _mm256_loadu_pd(xh);
    const __m256d l = _mm256_loadu_pd(xl);
    const __m256d magnitude = vabs(V4(h)).v;
    const __m256d fast = _mm256_and_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p-33), _CMP_GT_OQ),
                                       _mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p18), _CMP_LT_OQ));
    return {_mm256_blendv_pd(_mm256_set1_pd(1.0), h, fast), _mm256_and_pd(l, fast), fast};
}

// Their sines as pairs, lanes in element order, from the fast path's
// results; a lane it left undecided or did not take goes the scalar way.
inline bool finish_pairs(const RoundedSines& r, __m256d fast_pd, const double* xh, const double* xl, double* hi,
                         double* lo, std::size_t* mpfr_calls) {
    const DoubleWord<V4> y = split_decided(r.significand, r.sign_exponent);
    _mm256_storeu_pd(hi, y.hi.v);
    _mm256_storeu_pd(lo, y.lo.v);
    if (r.decided == 0xf) return true;

    const int fast = _mm256_movemask_pd(fast_pd);
    bool exact = true;
    for (std::size_t j = 0; j < lanes; ++j) {
        if ((r.decided >> j & 1) != 0) continue;
        // x itself, its sign kept when it is a zero.
        const long double x = xl[j] == 0 ? static_cast<long double>(xh[j])
                                         : static_cast<long double>(xh[j]) + static_cast<long double>(xl[j]);
        const long double y_j = (fast >> j & 1) != 0 ? undecided_sin(x, xh[j], mpfr_calls)
                                                     : sine_detail::sin_outside_fast_path(x, mpfr_calls);
        exact = split_sine(y_j, &hi[j], &lo[j]) && exact;
    }
    return exact;
}

bool sin_4_pairs(const double* xh, const double* xl, double* hi, double* lo, std::size_t* mpfr_calls) {
    const PairLanes x = pair_lanes(xh, xl);
    const RoundedSines r = rounded_sin_4(x.h, x.l, _mm256_castpd_si256(x.fast));
    return finish_pairs(r, x.fast, xh, xl, hi, lo, mpfr_calls);
}

// Eight arguments, as two sets of four.
bool sin_8_pairs(const double* xh, const double* xl, double* hi, double* lo, std::size_t* mpfr_calls) {
    const PairLanes x0 = pair_lanes(xh, xl);
    const PairLanes x1 = pair_lanes(xh + lanes, xl + lanes);
    const __m256d h[2] = {x0.h, x1.h};
    const __m256d l[2] = {x0.l, x1.l};
    const __m256i fast[2] = {_mm256_castpd_si256(x0.fast), _mm256_castpd_si256(x1.fast)};
    RoundedSines r[2];
    rounded_sin_8(h, l, fast, r);
    const bool first = finish_pairs(r[0], x0.fast, xh, xl, hi, lo, mpfr_calls);
    return finish_pairs(r[1], x1.fast, xh + lanes, xl + lanes, hi + lanes, lo + lanes, mpfr_calls) && first;
}

}  // namespace

namespace sine_detail {

bool sin_n_pairs_avx2(const double* xh, const double* xl, double* hi, double* lo, std::size_t count,
                      std::size_t* mpfr_calls) {
    bool exact = true;
    std::size_t i = 0;
    for (; i + 2 * lanes <= count; i += 2 * lanes) {
        exact = sin_8_pairs(xh + i, xl + i, hi + i, lo + i, mpfr_calls) && exact;
    }
    for (; i + lanes <= count; i += lanes) exact = sin_4_pairs(xh + i, xl + i, hi + i, lo + i, mpfr_calls) && exact;
    if (i < count) {
        double rest_h[lanes] = {1.0, 1.0, 1.0, 1.0};
        double rest_l[lanes] = {0.0, 0.0, 0.0, 0.0};
        double rest_hi[lanes], rest_lo[lanes];
        for (std::size_t j = 0; i + j < count; ++j) {
            rest_h[j] = xh[i + j];
            rest_l[j] = xl[i + j];
        }
        exact = sin_4_pairs(rest_h, rest_l, rest_hi, rest_lo, mpfr_calls) && exact;
        for (std::size_t j = 0; i + j < count; ++j) {
            hi[i + j] = rest_hi[j];
            lo[i + j] = rest_lo[j];
        }
    }
    return exact;
}

long double sin_fma(long double x) {
    std::size_t mpfr_calls = 0;
    return scalar_sin(x, &mpfr_calls);
}

std::size_t sin_n_avx2(const long double* x, long double* out, std::size_t count) {
    std::size_t mpfr_calls = 0;
    std::size_t i = 0;
    for (; i + 2 * lanes <= count; i += 2 * lanes) mpfr_calls += sin_8(x + i, out + i);
    for (; i + lanes <= count; i += lanes) mpfr_calls += sin_4(x + i, out + i);
    if (i < count) {
        long double rest[lanes] = {1.0L, 1.0L, 1.0L, 1.0L};
        for (std::size_t j = 0; i + j < count; ++j) rest[j] = x[i + j];
        mpfr_calls += sin_4(rest, rest);
        for (std::size_t j = 0; i + j < count; ++j) out[i + j] = rest[j];
    }
    return mpfr_calls;
}

bool sin_n_split_avx2(const long double* x, double* hi, double* lo, std::size_t count, std::size_t* mpfr_calls) {
    bool exact = true;
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes) exact = sin_4_split(x + i, hi + i, lo + i, mpfr_calls) && exact;
    if (i < count) {
        long double rest[lanes] = {1.0L, 1.0L, 1.0L, 1.0L};
        double rest_hi[lanes], rest_lo[lanes];
        for (std::size_t j = 0; i + j < count; ++j) rest[j] = x[i + j];
        exact = sin_4_split(rest, rest_hi, rest_lo, mpfr_calls) && exact;
        for (std::size_t j = 0; i + j < count; ++j) {
            hi[i + j] = rest_hi[j];
            lo[i + j] = rest_lo[j];
        }
    }
    return exact;
}

}  // namespace sine_detail
}  // namespace multitone
