// Level analysis and scaling: the sample-rate (1X) and oversampled (NX)
// peak, RMS and crest factor, the scale from input units to 24-bit counts,
// the quantiser and the level report. All values are in input units unless
// their name says counts, dB or dBFS. The waveform is given by its entry of
// sample time 0 in the sample buffer: the analysis reads times -A .. L + A,
// A being guard_length.
#pragma once

#include <cstdint>
#include <vector>

#include "base/full_scale.h"

namespace multitone {

struct RunContext;

inline constexpr long double pi_extended = 3.14159265358979323846264338327950288L;

// Peak, RMS and crest factor of one cycle (sample times 0 .. L - 1) into
// ctx.levels.peak_1x, rms_1x, crest_1x; prints its header line.
void measure_1x_levels(RunContext& ctx, const long double* cycle);

// The truncated sinc of `taps` entries at the oversampling ratio (no window,
// not normalised), as 64-bit reals; fatal error 6 when the table cannot be
// allocated.
std::vector<double> build_fir_table(int taps, int oversampling);

// Interpolates one cycle by the oversampling ratio with the table `fir` and
// sets ctx.levels.peak_nx, rms_nx and crest_nx, printing its lines and
// progress figures. Peak-only mode (the default) skips an interval whose two
// end samples are both at most 0.44 * peak_1x, so measure_1x_levels runs
// first. Fatal error 6 when its working memory cannot be allocated.
void analyse_oversampled(RunContext& ctx, const long double* time0, const std::vector<double>& fir);

// Sets ctx.levels.scale (counts per input unit) from the governing peak: by
// the margin below full scale, or with /A by the absolute level of one
// input unit; fills in the headroom and absolute level that the report
// shows (the one in force as given, the other worked out). A level that
// clips ends the run with fatal error 21, whose explanatory line "Clipping
// by ... dB" goes to the console's output; so does a peak or waveform that
// is not finite, which no level can represent.
void set_output_level(RunContext& ctx, long double peak);

// sample * scale rounded to the nearest count, halves away from zero, as a
// signed 32-bit count (saturated, NaN giving 0, so no conversion is ever
// out of range).
std::int32_t quantise_sample(long double sample, long double scale);

// The counts of `count` samples; fatal error 7 when they cannot be held.
std::vector<std::int32_t> quantise_samples(const long double* samples, std::int32_t count, long double scale);

// The report's lines before the oversampled analysis: the 1X peak, RMS and
// crest factor.
void report_1x_levels(RunContext& ctx);

// The report's lines after the level setting: the NX peak, RMS and crest
// factor, the headroom and absolute level, and the occupied-bin warning.
void report_oversampled_levels(RunContext& ctx);

}  // namespace multitone
