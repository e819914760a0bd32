#include "numeric/sine.h"

#include <mpfr.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "numeric/sine_kernel.h"

// The fast path takes the x87 format apart: 64-bit significand with its
// explicit leading bit, then sign and exponent, in 16 bytes.
static_assert(std::numeric_limits<long double>::digits == 64 && sizeof(long double) == 16,
              "the correctly rounded sine needs the x86-64 80-bit long double");

namespace multitone {

namespace sine_detail {

namespace {

// MPFR keeps its flags and caches per thread when built thread-safe (as
// Debian's is); a build without that gets one caller at a time.
const bool mpfr_per_thread = mpfr_buildopt_tls_p() != 0;
std::mutex mpfr_lock;

// Frees, when its thread ends, the caches (of pi) that MPFR built for the
// thread: MPFR itself leaves them.
struct MpfrCaches {
    ~MpfrCaches() {
        std::unique_lock<std::mutex> hold(mpfr_lock, std::defer_lock);
        if (!mpfr_per_thread) hold.lock();
        mpfr_free_cache2(MPFR_FREE_LOCAL_CACHE);
    }
};

}  // namespace

long double sin_outside_fast_path(long double x, std::size_t* mpfr_calls) {
    if (!std::isfinite(x)) return x - x;
    if (std::fabs(x) < fast_min) return x;
    static thread_local MpfrCaches caches;
    std::unique_lock<std::mutex> hold(mpfr_lock, std::defer_lock);
    if (!mpfr_per_thread) hold.lock();
    // 64 bits of precision are the long double's own, and the results of
    // these arguments are far from the subnormal range: MPFR's rounding is
    // the format's.
    mpfr_t v;
    mpfr_init2(v, 64);
    mpfr_set_ld(v, x, MPFR_RNDN);
    mpfr_sin(v, v, MPFR_RNDN);
    const long double y = mpfr_get_ld(v, MPFR_RNDN);
    mpfr_clear(v);
    ++*mpfr_calls;
    return y;
}

}  // namespace sine_detail

namespace {

// x from its exact pair, a zero's sign kept.
long double joined(double xh, double xl) {
    return xl == 0 ? static_cast<long double>(xh) : static_cast<long double>(xh) + static_cast<long double>(xl);
}

bool cpu_has_avx2_fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

const bool avx2_fma = cpu_has_avx2_fma();

}  // namespace

bool sine_vector_path_available() { return avx2_fma; }

#ifdef MULTITONE_LIBC_SINL

long double correctly_rounded_sin(long double x_rad) { return std::sin(x_rad); }

std::size_t correctly_rounded_sin_n(const long double* x_rad, long double* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = std::sin(x_rad[i]);
    return 0;
}

std::size_t correctly_rounded_sin_n_vector(const long double* x_rad, long double* out, std::size_t count) {
    return correctly_rounded_sin_n(x_rad, out, count);
}

bool correctly_rounded_sin_pairs_split(const double* xh, const double* xl, double* hi, double* lo, std::size_t count,
                                       std::size_t*) {
    bool exact = true;
    for (std::size_t i = 0; i < count; ++i) exact = split_sine(std::sin(joined(xh[i], xl[i])), &hi[i], &lo[i]) && exact;
    return exact;
}

bool correctly_rounded_sin_n_split(const long double* x_rad, double* hi, double* lo, std::size_t count, std::size_t*) {
    bool exact = true;
    for (std::size_t i = 0; i < count; ++i) exact = split_sine(std::sin(x_rad[i]), &hi[i], &lo[i]) && exact;
    return exact;
}

std::size_t correctly_rounded_sin_n_scalar(const long double* x_rad, long double* out, std::size_t count) {
    return correctly_rounded_sin_n(x_rad, out, count);
}

#else

long double correctly_rounded_sin(long double x_rad) {
    if (avx2_fma) return sine_detail::sin_fma(x_rad);
    std::size_t mpfr_calls = 0;
    return scalar_sin(x_rad, &mpfr_calls);
}

std::size_t correctly_rounded_sin_n(const long double* x_rad, long double* out, std::size_t count) {
    if (avx2_fma) return sine_detail::sin_n_avx2(x_rad, out, count);
    return correctly_rounded_sin_n_scalar(x_rad, out, count);
}

std::size_t correctly_rounded_sin_n_vector(const long double* x_rad, long double* out, std::size_t count) {
    return sine_detail::sin_n_avx2(x_rad, out, count);
}

bool correctly_rounded_sin_pairs_split(const double* xh, const double* xl, double* hi, double* lo, std::size_t count,
                                       std::size_t* mpfr_calls) {
    if (avx2_fma) return sine_detail::sin_n_pairs_avx2(xh, xl, hi, lo, count, mpfr_calls);
    bool exact = true;
    for (std::size_t i = 0; i < count; ++i) {
        exact = split_sine(scalar_sin(joined(xh[i], xl[i]), mpfr_calls), &hi[i], &lo[i]) && exact;
    }
    return exact;
}

bool correctly_rounded_sin_n_split(const long double* x_rad, double* hi, double* lo, std::size_t count,
                                   std::size_t* mpfr_calls) {
    if (avx2_fma) return sine_detail::sin_n_split_avx2(x_rad, hi, lo, count, mpfr_calls);
    bool exact = true;
    for (std::size_t i = 0; i < count; ++i) {
        exact = split_sine(scalar_sin(x_rad[i], mpfr_calls), &hi[i], &lo[i]) && exact;
    }
    return exact;
}

std::size_t correctly_rounded_sin_n_scalar(const long double* x_rad, long double* out, std::size_t count) {
    std::size_t mpfr_calls = 0;
    for (std::size_t i = 0; i < count; ++i) out[i] = scalar_sin(x_rad[i], &mpfr_calls);
    return mpfr_calls;
}

#endif

}  // namespace multitone
