/*
 * Works out tone sums, sinc values and signal levels term by term in long double, every sine
 * coming from reference_sin. reference_waveform puts guard entries ahead of time 0, and
 * reference_levels reads a buffer of that layout. It builds one sinc table, then calls
 * reference_interpolation for each point between samples. The order of the sums is part of the
 * result, since it decides the rounding.
 */
#include "support/reference_dsp.h"

#include <mpfr.h>

#include <algorithm>
#include <cmath>

namespace multitone::testing {

long double reference_sin(long double x) {
#ifdef MULTITONE_LIBC_SINL
    return sinl(x);
#else
    mpfr_t v;
    mpfr_init2(v, 64);
    mpfr_set_ld(v, x, MPFR_RNDN);
    mpfr_sin(v, v, MPFR_RNDN);
    long double result = mpfr_get_ld(v, MPFR_RNDN);
    mpfr_clear(v);
    return result;
#endif
}

std::vector<long double> reference_waveform(const std::vector<ReferenceTone>& tones, std::int32_t cycle_length,
                                            std::int32_t guard, std::size_t entries) {
    std::vector<long double> wave(entries, 0.0L);
    for (const ReferenceTone& tone : tones) {
        long double omega = (static_cast<long double>(tone.cycles) / cycle_length) * reference_two_pi;
        long double phi = tone.phase_deg * reference_radians_per_degree;
        for (std::size_t i = 0; i < entries; ++i) {
            // Cast to signed before subtracting: in size_t the guard entries, where i < guard,
            // would wrap to huge times.
            long double t = static_cast<long double>(static_cast<long long>(i) - guard);
            wave[i] = wave[i] + tone.amplitude * reference_sin(t * omega + phi);
        }
    }
    return wave;
}

double reference_sinc(long double d) {
    long double x = d * reference_pi;
    return x == 0.0L ? 1.0 : static_cast<double>(reference_sin(x) / x);
}

std::vector<double> reference_sinc_table(int os, int taps) {
    const int c = taps / 2;
    std::vector<double> table;
    for (int offset = -c; offset <= c; ++offset) table.push_back(reference_sinc(static_cast<long double>(offset) / os));
    return table;
}

long double reference_interpolation(const long double* time0, std::int32_t j, int k, int os,
                                    const std::vector<double>& sinc_table) {
    const int c = static_cast<int>(sinc_table.size() / 2);
    long double acc = 0.0L;
    // One sample wider on each side than c / os, with the offset test dropping the excess. With c
    // = 10, os = 4, k = 3 the loop covers j - 3 to j + 3 at offsets -15 to 9, and keeps -7 to 9;
    // sample j + 3 is needed.
    for (std::int32_t n = j - c / os - 1; n <= j + c / os + 1; ++n) {
        int offset = (n - j) * os - k;  // in 1/os sample periods
        if (offset < -c || offset > c) continue;
        acc = time0[n] * static_cast<long double>(sinc_table[static_cast<std::size_t>(offset + c)]) + acc;
    }
    return acc;
}

ReferenceLevels reference_levels(const std::vector<long double>& buffer, std::int32_t guard, std::int32_t cycle_length,
                                 int os, int taps) {
    ReferenceLevels r;
    // Interpolation reaches past the cycle, so the buffer needs at least c / os entries before
    // time 0 and c / os + 1 after the cycle, where c = taps / 2.
    const long double* x = buffer.data() + guard;
    long double squares = 0.0L;
    for (std::int32_t j = 0; j < cycle_length; ++j) {
        r.peak_1x = std::max(r.peak_1x, fabsl(x[j]));
        squares = x[j] * x[j] + squares;
    }
    r.rms_1x = sqrtl(squares / cycle_length);
    const long double threshold = r.peak_1x * static_cast<long double>(0.44);
    const std::vector<double> sinc = reference_sinc_table(os, taps);
    long double all_squares = 0.0L;
    for (std::int32_t j = 0; j < cycle_length; ++j) {
        bool skipped = fabsl(x[j]) <= threshold && fabsl(x[j + 1]) <= threshold;
        if (!skipped) ++r.examined_peak_only;
        for (int k = 0; k < os; ++k) {
            // At k = 0 the sample itself is taken, as the rounded pi leaves the sinc at whole
            // periods not quite zero.
            long double y = k == 0 ? x[j] : reference_interpolation(x, j, k, os, sinc);
            r.peak_nx_full = std::max(r.peak_nx_full, fabsl(y));
            if (!skipped) r.peak_nx_peak_only = std::max(r.peak_nx_peak_only, fabsl(y));
            all_squares = y * y + all_squares;
        }
    }
    r.rms_nx_full = sqrtl(all_squares / (static_cast<long double>(os) * cycle_length));
    return r;
}

}  // namespace multitone::testing
