// The arguments x = t * omega + phi of one tone over consecutive sample
// times t, formed as the x87 forms them in 80 bits (the product rounded to
// a 64-bit significand, to nearest with ties to even, then the sum rounded
// the same way), and handed on as the pairs that
// correctly_rounded_sin_pairs_split takes: xh the double nearest to x
// (ties to even), xl = x - xh.
//
// The pairs are exact doubles only when omega and phi are zero or from
// 2^-1000 to 2^980 in magnitude (then every product, sum and rest is a
// finite multiple of 2^-1074); the caller checks that first. Every function
// may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace multitone {

// xh[i], xl[i] for t = t0 + i, i = 0 .. n - 1: on processors with AVX2 and
// FMA (chosen at run time) by an exact emulation of the two roundings in
// double arithmetic, four times at a time, wherever it is shown to be
// exact; by the x87 itself otherwise. The same bits either way.
void ramp_pairs(long double omega, long double phi, std::int64_t t0, std::size_t n, double* xh, double* xl);

// The two ways by name, for the tests and benchmarks that compare them.
// ramp_pairs_x87 runs everywhere. ramp_pairs_vector exists only where
// sine_vector_path_available() is true; it returns false, its pairs then
// unspecified, when omega or phi lies outside 2^-900 .. 2^900 (zeros
// aside), when some |t| reaches 2^31, or when some sum it forms is not
// exact (arguments of very different magnitudes).
void ramp_pairs_x87(long double omega, long double phi, std::int64_t t0, std::size_t n, double* xh, double* xl);
bool ramp_pairs_vector(long double omega, long double phi, std::int64_t t0, std::size_t n, double* xh, double* xl);

}  // namespace multitone
