// Level analysis and scaling: the sample-rate (1X) and oversampled (NX)
// peak, RMS and crest factor, the scale from input units to 24-bit counts,
// the quantiser and the level report. All values are in input units unless
// their name says counts, dB or dBFS. Every operation here does nothing
// when waveform output is off.
#pragma once

#include <cstdint>

namespace multitone {

struct RunContext;

inline constexpr long double pi_extended = 3.14159265358979323846264338327950288L;
inline constexpr long double full_scale_counts = 8388607.0L;  // 2^23 - 1

// Peak, RMS and crest factor of one cycle (sample times 0 .. L - 1) into
// levels.peak_1x, rms_1x, crest_1x; prints its header line.
void measure_1x_levels(RunContext& ctx);

// Fills fir_coefficients with the truncated sinc of `taps` entries at the
// oversampling ratio (no window, not normalised); fatal error 6 when the
// table cannot be allocated.
void build_fir_table(RunContext& ctx);

// Interpolates one cycle by the oversampling ratio and sets peak_nx, rms_nx
// and crest_nx, printing its lines and progress figures; then calls
// set_output_level with peak_nx. Peak-only mode (the default) skips an
// interval whose two end samples are both at most 0.44 * peak_1x.
void analyse_oversampled(RunContext& ctx);

// Sets levels.scale (counts per input unit) from the governing peak: by the
// margin below full scale, or with /A by the absolute level of one input
// unit; rewrites the setting of the mode not chosen. A level that clips
// prints "Clipping by ... dB" and ends the run with fatal error 21; so does
// a peak or waveform that is not finite, which no level can represent.
void set_output_level(RunContext& ctx, long double peak);

// sample * scale rounded to the nearest count, halves away from zero, as a
// signed 32-bit count (saturated, NaN giving 0, so no conversion is ever
// out of range).
std::int32_t quantise_sample(const RunContext& ctx, long double sample);

// The level report: the 1X lines, the filter and oversampled analysis (which
// sets the level), the NX lines, headroom and absolute level, and the
// occupied-bin warning.
void report_levels(RunContext& ctx);

}  // namespace multitone
