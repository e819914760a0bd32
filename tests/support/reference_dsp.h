// Reference computations for the synthesis and the level analysis, with
// constants of their own, written out from the formulas to check the
// program against: the sum of the tones, the truncated sinc and its
// interpolation by sample offsets, and the levels of one cycle.
#pragma once

#include <cstdint>
#include <vector>

namespace multitone::testing {

// The 80-bit values nearest to 2 pi, pi / 180 and pi.
inline constexpr long double reference_two_pi = 0xc.90fdaa22168c235p-1L;
inline constexpr long double reference_radians_per_degree = 0x8.efa351294e9c8aep-9L;
inline constexpr long double reference_pi = 0xc.90fdaa22168c235p-2L;

// The sine of x rounded to the nearest 80-bit value, from MPFR (the C
// library's sinl in a build that takes its sines from there).
long double reference_sin(long double x);

struct ReferenceTone {
    std::int32_t cycles;
    long double amplitude;  // linear
    long double phase_deg;
};

// The sum of the tones, in the order given, at sample times -guard to
// entries - guard - 1: entry i is time i - guard.
std::vector<long double> reference_waveform(const std::vector<ReferenceTone>& tones, std::int32_t cycle_length,
                                            std::int32_t guard, std::size_t entries);

// sin(pi d) / (pi d) rounded to a double, 1 at d = 0.
double reference_sinc(long double d);

// The sinc at the filter's offsets -c .. c in 1/os sample periods
// (c = taps / 2), by offset + c.
std::vector<double> reference_sinc_table(int os, int taps);

// The truncated-sinc interpolation at time j + k / os of the waveform whose
// time 0 is at `time0`: the samples n within c / os periods of that time,
// earliest first, each times the sinc at its offset.
long double reference_interpolation(const long double* time0, std::int32_t j, int k, int os,
                                    const std::vector<double>& sinc_table);

// One cycle's levels worked out from a sample buffer: at the sample rate,
// and from the interpolated points of every position (full search) or of
// the positions not skipped (peak-only search: a position is skipped when
// both its samples are at most 0.44 peak_1x).
struct ReferenceLevels {
    long double peak_1x = 0;
    long double rms_1x = 0;
    long double peak_nx_full = 0;
    long double peak_nx_peak_only = 0;
    long double rms_nx_full = 0;  // over os * L points, summed in time order
    int examined_peak_only = 0;
};
ReferenceLevels reference_levels(const std::vector<long double>& buffer, std::int32_t guard, std::int32_t cycle_length,
                                 int os, int taps);

}  // namespace multitone::testing
