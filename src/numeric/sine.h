// The sine of an 80-bit argument, correctly rounded: the long double
// nearest to the exact sine (ties to even, which never occur for a nonzero
// finite argument), the same on every machine and C library.
//
// Most arguments take a fast path: |x| from 2^-33 up to (not including)
// 2^18 radians, which covers every t * omega + phi of the synthesis. It
// reduces x by pi/512 with the constant split into three doubles, evaluates
// in double-double arithmetic and rounds once; a rounding test sends the
// rare arguments it cannot round with certainty to MPFR, as it does every
// argument beyond 2^18. Below 2^-33 the sine rounds to x itself.
//
// Non-finite arguments give NaN; zeros keep their sign. No call fails or
// throws (MPFR, like GMP, ends the process if it cannot allocate its few
// hundred bytes), and every function may be called from any number of
// threads at once (the module keeps no state besides constant tables).
//
// Built with MULTITONE_LIBC_SINL (a CMake option, for comparison), every
// function here calls the C library's sinl instead and is then neither
// correctly rounded nor the same from one C library to the next.
#pragma once

#include <cstddef>

namespace multitone {

// True when the module was built with MULTITONE_LIBC_SINL.
#ifdef MULTITONE_LIBC_SINL
inline constexpr bool sine_uses_libc = true;
#else
inline constexpr bool sine_uses_libc = false;
#endif

// The correctly rounded sine of x_rad.
long double correctly_rounded_sin(long double x_rad);

// out[i] = correctly_rounded_sin(x_rad[i]) for i = 0 .. count - 1, the same
// bits, several arguments at a time on processors with AVX2 and FMA (chosen
// at run time), one at a time otherwise. out may be x_rad itself; the
// arrays must not otherwise overlap. Returns how many of the arguments went
// to MPFR (beyond the fast range or not decided by the rounding test); 0
// with MULTITONE_LIBC_SINL.
std::size_t correctly_rounded_sin_n(const long double* x_rad, long double* out, std::size_t count);

// The same sines as pairs of doubles, hi[i] + lo[i] = correctly_rounded_sin(
// x_rad[i]) exactly (hi holding the upper 53 bits of the 64-bit
// significand, lo the other 11), for a caller that sums them in 80 bits:
// loading two doubles costs less than loading one 80-bit value. A sine of
// magnitude below 2^-959 (other than zero), or NaN, has no such pair: the
// function then returns false, and the pairs of those arguments are
// unspecified. x_rad must not overlap hi or lo. *mpfr_calls grows by the
// arguments that went to MPFR.
bool correctly_rounded_sin_n_split(const long double* x_rad, double* hi, double* lo, std::size_t count,
                                   std::size_t* mpfr_calls);

// The same, each argument x given as the pair that splits it exactly:
// xh[i] the double nearest to x (ties to even, as the x87 store to a
// double rounds), xl[i] = x - xh[i], a double (so x, a finite 80-bit
// value, is a multiple of 2^-1074 or at least 2^-1011 in magnitude, or 0).
// The caller that forms x in 80 bits stores two doubles instead of one
// 80-bit value, which costs less. A zero x with xl[i] = 0 is xh[i],
// sign included.
bool correctly_rounded_sin_pairs_split(const double* xh, const double* xl, double* hi, double* lo, std::size_t count,
                                       std::size_t* mpfr_calls);

// The two evaluation paths of correctly_rounded_sin_n by name, for the
// tests and benchmarks that compare them. The vector path exists only on
// processors for which sine_vector_path_available() is true; calling it
// elsewhere is undefined. The scalar path runs everywhere.
bool sine_vector_path_available();
std::size_t correctly_rounded_sin_n_vector(const long double* x_rad, long double* out, std::size_t count);
std::size_t correctly_rounded_sin_n_scalar(const long double* x_rad, long double* out, std::size_t count);

}  // namespace multitone
