// Level analysis and scaling: the sample-rate (1X) and oversampled (NX)
// peak, RMS and crest factor, the scale from input units to 24-bit counts,
// the quantiser and the level report. All values are in input units unless
// their name says counts, dB or dBFS. The waveform is given by its entry of
// sample time 0 in the sample buffer: the analysis reads times -A .. L + A,
// A being guard_length.
//
// The analyses and the level setting compute and return; only the report
// functions print, from the run's record, which the conversion sequences
// fill in with what the stages returned.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/full_scale.h"
#include "numeric/angles.h"

namespace multitone {

struct GeneratorRun;
struct RunSettings;

// Peak, RMS and crest factor; a silent waveform has crest factor 1.
struct CycleLevels {
    long double peak = 0;
    long double rms = 0;
    long double crest = 0;
};

// The levels of one cycle, sample times 0 .. cycle_length - 1 (>= 1).
CycleLevels measure_1x_levels(const long double* cycle, std::int32_t cycle_length);

// The truncated sinc of `taps` entries at the oversampling ratio (no window,
// not normalised), as 64-bit reals; fatal error 6 when the table cannot be
// allocated.
std::vector<double> build_fir_table(int taps, int oversampling);

// The generator's /L, /F, /O and /P for the oversampled analysis, and the
// threads it may use (0: every usable CPU; the results never depend on it).
struct OversamplingSettings {
    std::int32_t cycle_length = 8192;  // 1 .. 8192
    int taps = 401;                    // odd, at least 5
    int oversampling = 8;              // at least 2
    bool peak_only = true;
    unsigned thread_count = 0;
};

// The oversampled levels and how many positions (intervals between two
// samples) were examined.
struct OversampledLevels {
    CycleLevels levels;
    std::int32_t examined_positions = 0;
};

// Called with n = 256, 512, ... (at most cycle_length) once the analysis
// has examined positions 0 .. n - 1, in increasing order, on the calling
// thread, while the work goes on.
using AnalysisProgress = std::function<void(std::int32_t positions_done)>;

// Interpolates one cycle by the oversampling ratio with the table `fir`
// (build_fir_table of the same taps and ratio). Peak-only mode examines
// only the positions not both of whose end samples are at most 0.44 *
// levels_1x.peak, and its RMS is levels_1x.rms; full mode examines every
// position and takes the RMS over all oversampled points. Fatal error 6
// when its working memory cannot be allocated.
OversampledLevels analyse_oversampled(const long double* time0, const std::vector<double>& fir,
                                      const OversamplingSettings& settings, const CycleLevels& levels_1x,
                                      const AnalysisProgress& progress = {});

// The scale (counts per input unit) from the governing peak, and the
// headroom and absolute level that the report shows: the one in force as
// the settings give it, the other worked out. By the margin below full
// scale, or with /A by the absolute level of one input unit. A level that
// clips ends the run with fatal error 21, whose explanatory line
// "Clipping by ... dB" goes to the console's output; so does a peak or a
// 1X RMS that is not finite, which no level can represent.
struct OutputLevel {
    long double scale = 0;
    double headroom_db = 0;
    double absolute_level_dbfs = 0;
};
OutputLevel set_output_level(const RunSettings& settings, long double peak, long double rms_1x);

// sample * scale rounded to the nearest count, halves away from zero, as a
// signed 32-bit count (saturated, NaN giving 0, so no conversion is ever
// out of range).
std::int32_t quantise_sample(long double sample, long double scale);

// The counts of `count` samples; fatal error 7 when they cannot be held.
std::vector<std::int32_t> quantise_samples(const long double* samples, std::int32_t count, long double scale);

// The report, from ctx.levels, on ctx.console_out. Its order: the 1X
// header and lines; the oversampled analysis's header, a figure for each
// progress call, the count of examined positions; then the NX lines, the
// headroom and absolute level, and the occupied-bin warning.
void report_1x_levels(GeneratorRun& ctx);
void report_oversampling_start(GeneratorRun& ctx);
void report_oversampling_progress(GeneratorRun& ctx, std::int32_t positions_done);
void report_examined_positions(GeneratorRun& ctx);
void report_oversampled_levels(GeneratorRun& ctx);

}  // namespace multitone
