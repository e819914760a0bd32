/*
 * Turns a parsed component list into one period of waveform, with its RMS, true peak and output
 * scale, and converts that period to integer counts or float samples. Settings are checked first,
 * then each component is placed on a bin and kept in two forms: records that are summed into
 * samples, and tones from which the peak is found. The level is set last, since it needs both peak
 * and RMS. The waveform stays unscaled in the result; the two converters apply the stored scale,
 * so they need a period that has been through the level step.
 */
#include "design/render.h"

#include <cmath>
#include <span>

#include "analysis/periodic.h"
#include "base/errors.h"
#include "base/full_scale.h"
#include "base/generator_run.h"
#include "base/number_text.h"
#include "level/level.h"
#include "synth/placement.h"
#include "synth/synthesis.h"

namespace multitone {

namespace {

// The range tests are written as negated comparisons so that NaN, for which every comparison is
// false, is refused as well.
void check_settings(const RenderSettings& s) {
    if (!std::isfinite(s.sample_rate_hz) || !(s.sample_rate_hz > 0)) {
        throw RenderError("the sample rate must be a positive number of Hz");
    }
    if (s.cycle_length < 1 || s.cycle_length > max_render_length) {
        throw RenderError("the period must be 1 to " + std::to_string(max_render_length) + " samples");
    }
    if (s.absolute_level_dbfs && !(*s.absolute_level_dbfs <= 0)) {
        throw RenderError("the absolute level must be a number of dBFS at or below 0");
    }
    // The margin is checked only when no absolute level is given.
    if (!s.absolute_level_dbfs && !(s.margin_db >= 0 && std::isfinite(s.margin_db))) {
        throw RenderError("the margin must be a number of dB at or above 0");
    }
}

}  // namespace

RenderedPeriod render_period(const ComponentListText& list, const RenderSettings& s) {
    check_settings(s);
    RenderedPeriod r;
    const std::int32_t L = s.cycle_length;
    std::vector<bool> occupied(static_cast<std::size_t>(L) + 1, false);
    std::vector<ToneRecord> tones;
    // The tones as the continuous signal they sum to: its peak is found from
    // them, a sparse spectrum, not from the samples, whose rounding would
    // give a long period a term in every bin.
    std::vector<Tone> exact;
    for (const ComponentListLine& line : list.lines) {
        if (!line.is_component()) continue;
        const ComponentLine& v = line.values;
        const std::int32_t bin = cycle_count_of(v.frequency_hz, L, s.sample_rate_hz, s.round_frequencies);
        // The frequency is recomputed from the bin, so the test below judges the placed tone, not
        // the requested one. With L = 48 at 48000 Hz, bin 23 gives 23000 Hz and passes, while bin
        // 24 gives 24000 Hz and is refused.
        const long double hz = (static_cast<long double>(bin) / static_cast<long double>(L)) * s.sample_rate_hz;
        // The generator refuses a placed frequency at or above half the rate.
        if (!(hz < 0.5L * s.sample_rate_hz)) {
            throw RenderError(significant_text(static_cast<double>(v.frequency_hz), 12) + " Hz lands on bin " +
                                  std::to_string(bin) + " (" + hz_text(static_cast<double>(hz)) +
                                  "), at or above half the sample rate",
                              ErrorLocation::at_line(line.line));
        }
        // Counts the components that land on a bin already taken: three on one bin add 2. They are
        // still summed.
        if (occupied[static_cast<std::size_t>(bin)]) ++r.occupied_bin_components;
        occupied[static_cast<std::size_t>(bin)] = true;
        r.components.push_back({line.line, bin, hz, v.amplitude, v.phase_deg});
        tones.push_back(tone_of(bin, L, v.amplitude, v.phase_deg, list.amplitude_in_db));
        // The amplitude is taken from the record just built, because the one on the line may be in
        // dB.
        exact.push_back(Tone{bin, static_cast<double>(tones.back().amplitude), static_cast<double>(v.phase_deg)});
    }
    if (r.components.empty()) {
        throw RenderError("the list has no component line (\"frequency, amplitude, phase\") behind its title");
    }

    SampleBuffer buffer = allocate_sample_buffer(L, 0);
    sum_tones(buffer, tones.data(), tones.size(), s.thread_count);
    r.waveform.assign(buffer.time0(), buffer.time0() + L);

    long double squares = 0;
    for (long double x : r.waveform) squares += x * x;
    r.rms = static_cast<double>(std::sqrt(squares / static_cast<long double>(L)));
    // One infinite or NaN sample carries through the sum of squares, so this single test covers
    // the whole waveform.
    if (!std::isfinite(r.rms)) throw RenderError("the waveform overflows: no level can represent it");
    const TruePeak peak = true_peak_of_tones(exact, L);
    // The tones summed in double arithmetic (two in one bin) may overflow
    // where the 80-bit samples do not, and leave no peak: no level can be
    // set from it.
    if (!std::isfinite(peak.peak) || !(peak.peak >= 0)) {
        throw RenderError("the waveform overflows: no level can represent it");
    }
    r.true_peak = peak.peak;
    r.true_peak_time_samples = peak.time_samples;

    // The generator's level setting, with the exact peak as the peak.
    RunSettings level;
    level.absolute_mode = s.absolute_level_dbfs.has_value();
    if (s.absolute_level_dbfs) level.absolute_level_dbfs = *s.absolute_level_dbfs;
    level.margin_db = s.margin_db;
    try {
        const OutputLevel out = set_output_level(level, static_cast<long double>(peak.peak), r.rms);
        r.scale = out.scale;
        r.headroom_db = out.headroom_db;
        r.absolute_level_dbfs = out.absolute_level_dbfs;
    } catch (const FatalError& e) {
        // Only clipping is reworded for the caller; any other fatal error passes on unchanged.
        if (e.code != ErrorCode::clipping) throw;
        // The excess is the peak in dB plus the requested level: a peak of 1.25 at -1 dBFS is
        // 1.938 - 1 = 0.938 dB over.
        const double over = 20.0 * std::log10(peak.peak * std::pow(10.0, level.absolute_level_dbfs / 20.0));
        throw RenderError("at " + fixed_text(level.absolute_level_dbfs, 2) + " dBFS the true peak would clip by " +
                          fixed_text(over, 3, ZeroSign::drop) + " dB");
    }
    return r;
}

std::vector<std::int32_t> counts_of(const RenderedPeriod& p) {
    std::vector<std::int32_t> counts(p.waveform.size());
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = quantise_sample(p.waveform[i], p.scale);
    return counts;
}

std::vector<float> float_samples_of(const RenderedPeriod& p) {
    std::vector<float> samples(p.waveform.size());
    // Dividing the scale by the reference count makes that count 1.0. The product stays in long
    // double and is rounded once, to float, without passing through integer counts.
    const long double to_unit = p.scale / static_cast<long double>(dbfs_reference_counts);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(p.waveform[i] * to_unit);
    return samples;
}

}  // namespace multitone
