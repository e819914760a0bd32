// The fast path four arguments at a time on AVX2 with FMA, and one at a
// time with the FMA instruction. Built with -mavx2 -mfma; called only when
// the processor has both.
#include <immintrin.h>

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
inline V4 fmadd(V4 a, V4 b, V4 c) { return _mm256_fmadd_pd(a.v, b.v, c.v); }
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
        const __m256d sign =
            _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(n, _mm256_set1_epi64x(512)), 54));
        hi = _mm256_xor_pd(_mm256_i64gather_pd(sine_table, index, 8), sign);
        lo = _mm256_xor_pd(_mm256_i64gather_pd(sine_table + 1, index, 8), sign);
    }
};

constexpr std::size_t lanes = 4;

// Four arguments; out may be x.
std::size_t sin_4(const long double* x, long double* out) {
    long double arg[lanes];
    bool fast[lanes];
    alignas(32) double xh[lanes];
    alignas(32) double xl[lanes];
    for (std::size_t j = 0; j < lanes; ++j) {
        arg[j] = x[j];
        fast[j] = in_fast_range(arg[j]);
        // Other lanes compute the sine of 1, unused.
        xh[j] = fast[j] ? static_cast<double>(arg[j]) : 1.0;
        xl[j] = fast[j] ? static_cast<double>(arg[j] - static_cast<long double>(xh[j])) : 0.0;
    }
    const FastSine<V4> f = fast_sin(V4(_mm256_load_pd(xh)), V4(_mm256_load_pd(xl)), VectorLookup{});
    alignas(32) double hi[lanes];
    alignas(32) double below[lanes];
    alignas(32) double above[lanes];
    _mm256_store_pd(hi, f.hi.v);
    _mm256_store_pd(below, _mm256_sub_pd(f.lo.v, f.bound.v));
    _mm256_store_pd(above, _mm256_add_pd(f.lo.v, f.bound.v));
    std::size_t mpfr_calls = 0;
    for (std::size_t j = 0; j < lanes; ++j) {
        if (!fast[j]) {
            out[j] = sine_detail::sin_outside_fast_path(arg[j], &mpfr_calls);
        } else if (!round_once(hi[j], below[j], above[j], &out[j])) {
            out[j] = undecided_sin(arg[j], xh[j], &mpfr_calls);
        }
    }
    return mpfr_calls;
}

}  // namespace

namespace sine_detail {

long double sin_fma(long double x) {
    std::size_t mpfr_calls = 0;
    return scalar_sin(x, &mpfr_calls);
}

std::size_t sin_n_avx2(const long double* x, long double* out, std::size_t count) {
    std::size_t mpfr_calls = 0;
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes) mpfr_calls += sin_4(x + i, out + i);
    if (i < count) {
        long double rest[lanes] = {1.0L, 1.0L, 1.0L, 1.0L};
        for (std::size_t j = 0; i + j < count; ++j) rest[j] = x[i + j];
        mpfr_calls += sin_4(rest, rest);
        for (std::size_t j = 0; i + j < count; ++j) out[i + j] = rest[j];
    }
    return mpfr_calls;
}

}  // namespace sine_detail
}  // namespace multitone
