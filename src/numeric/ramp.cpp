/*
 * Tries the vector emulation first and falls back to a plain 80-bit loop over all the times.
 */
#include "numeric/ramp.h"

#include "numeric/sine.h"

namespace multitone {

void ramp_pairs_x87(long double omega, long double phi, std::int64_t t0, std::size_t n, double* xh, double* xl) {
    for (std::size_t i = 0; i < n; ++i) {
        // Any 64-bit integer fits the 64-bit significand, so only the product and the sum below
        // round.
        const long double t = static_cast<long double>(t0 + static_cast<std::int64_t>(i));
        const long double x = t * omega + phi;
        const double h = static_cast<double>(x);
        xh[i] = h;
        xl[i] = static_cast<double>(x - static_cast<long double>(h));
    }
}

void ramp_pairs(long double omega, long double phi, std::int64_t t0, std::size_t n, double* xh, double* xl) {
    // After a false return xh and xl may hold unusable pairs; the x87 loop overwrites all n.
    if (sine_vector_path_available() && ramp_pairs_vector(omega, phi, t0, n, xh, xl)) return;
    ramp_pairs_x87(omega, phi, t0, n, xh, xl);
}

}  // namespace multitone
