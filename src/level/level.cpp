#include "level/level.h"

#include <cmath>
#include <new>

#include "app/fatal.h"
#include "app/run_context.h"

namespace multitone {

namespace {

// The threshold factor is the 64-bit value nearest to 0.44, widened.
const long double threshold_factor = static_cast<long double>(0.44);
const long double reciprocal_full_scale = 1.0L / full_scale_counts;

// The 64-bit constants of the level setting, widened where they are used.
const long double ten = static_cast<long double>(10.0);
const long double one_tenth = static_cast<long double>(0.1);
const long double one_twentieth = static_cast<long double>(0.05);
const long double twenty = static_cast<long double>(20.0);
const long double minus_twenty = static_cast<long double>(-20.0);

[[noreturn]] void refuse_clipping(RunContext& ctx, double margin_db) {
    std::fprintf(ctx.console_out, "\nClipping by %g dB", -margin_db);
    fatal_error(clipping);
}

}  // namespace

void measure_1x_levels(RunContext& ctx) {
    const RunSettings& s = ctx.settings;
    if (!s.waveform_output) return;
    std::fputs("\nCalculating Peak and RMS with NO Oversampling.", ctx.console_out);
    const long double* cycle = ctx.sample_buffer.data() + guard_length(s);
    long double peak = 0.0L;
    long double sum = 0.0L;
    for (std::int32_t j = 0; j < s.cycle_length; ++j) {
        long double x = cycle[j];
        if (std::fabs(x) >= peak) peak = std::fabs(x);
        sum = x * x + sum;
    }
    LevelResults& r = ctx.levels;
    r.peak_1x = peak;
    r.rms_1x = std::sqrt(sum / static_cast<long double>(s.cycle_length));
    r.crest_1x = r.rms_1x > 0.0L ? r.peak_1x / r.rms_1x : 1.0L;
}

void build_fir_table(RunContext& ctx) {
    const RunSettings& s = ctx.settings;
    const int taps = s.taps;
    const int c = taps / 2;
    try {
        ctx.fir_coefficients.assign(static_cast<std::size_t>(taps), 0.0);
    } catch (const std::bad_alloc&) {
        fatal_error(calloc_failed);
    }
    for (int i = 0; i < taps; ++i) {
        long double d = static_cast<long double>(i - c) / static_cast<long double>(s.oversampling);
        long double x = d * pi_extended;
        ctx.fir_coefficients[static_cast<std::size_t>(i)] =
            x == 0.0L ? 1.0 : static_cast<double>(std::sin(x) / x);
    }
}

void analyse_oversampled(RunContext& ctx) {
    const RunSettings& s = ctx.settings;
    if (!s.waveform_output) return;
    LevelResults& r = ctx.levels;
    std::FILE* out = ctx.console_out;
    const int os = s.oversampling;
    const int taps = s.taps;
    const int c = (taps - 1) / 2;
    const double* h = ctx.fir_coefficients.data();
    // x[t] is the waveform at sample time t, t from -A to S + A.
    const long double* x = ctx.sample_buffer.data() + guard_length(s);

    long double sum_of_squares = 0.0L;
    r.peak_nx = 0.0L;
    const long double threshold = r.peak_1x * threshold_factor;

    std::fprintf(out, "\nCalculating Peak and RMS with %dX %soversampling %d tap filter.", os,
                 s.peak_only ? "peak " : "", taps);
    std::fputs("\n", out);

    int count = 0;
    for (std::int32_t j = 0; j < s.cycle_length; ++j) {
        if ((j + 1) % 256 == 0) std::fprintf(out, "\r%-6d", static_cast<int>(j + 127));
        if (s.peak_only && std::fabs(x[j]) <= threshold && std::fabs(x[j + 1]) <= threshold) continue;
        ++count;
        long double y = x[j];
        if (r.peak_nx <= std::fabs(y)) r.peak_nx = std::fabs(y);
        sum_of_squares = y * y + sum_of_squares;
        for (int k = 1; k < os; ++k) {
            const int m = c - k;
            const int q = m / os;
            const int rem = m - q * os;
            // A phase beyond the filter's centre starts outside the table;
            // it takes no term there, which is the truncated filter's value.
            int t = rem < 0 ? 1 : 0;
            long double acc = 0.0L;
            for (; rem + t * os <= taps - 1; ++t) {
                acc = x[j - q + t] * static_cast<long double>(h[rem + t * os]) + acc;
            }
            if (r.peak_nx <= std::fabs(acc)) r.peak_nx = std::fabs(acc);
            sum_of_squares = acc * acc + sum_of_squares;
        }
    }
    std::fputs("\r      ", out);
    std::fprintf(out, "\nNumber of points calculated = %d\n", count);

    if (s.peak_only) {
        r.rms_nx = r.rms_1x;
    } else {
        long double points = static_cast<long double>(os) * static_cast<long double>(s.cycle_length);
        r.rms_nx = std::sqrt(sum_of_squares / points);
    }
    r.crest_nx = r.rms_nx > 0.0L ? r.peak_nx / r.rms_nx : 1.0L;
    set_output_level(ctx, r.peak_nx);
}

void set_output_level(RunContext& ctx, long double peak) {
    RunSettings& s = ctx.settings;
    LevelResults& r = ctx.levels;
    // A waveform that overflowed (amplitudes in dB far beyond the range of
    // the reals) has no level that represents it: it clips at any level.
    if (!std::isfinite(peak) || !std::isfinite(r.rms_1x)) {
        refuse_clipping(ctx, -HUGE_VAL);
    }
    if (s.absolute_mode) {
        r.scale = std::pow(ten, static_cast<long double>(s.absolute_level_dbfs) * one_twentieth) *
                  full_scale_counts;
        long double n = peak * r.scale + 0.5L;
        s.margin_db = static_cast<double>(std::log10(n * reciprocal_full_scale) * minus_twenty);
    } else {
        if (peak <= 0.0L) {
            r.scale = 1.0L;
        } else {
            r.scale = (std::pow(one_tenth, one_twentieth * static_cast<long double>(s.margin_db)) / peak) *
                      full_scale_counts;
        }
        long double u = r.scale + 0.5L;
        s.absolute_level_dbfs = static_cast<double>(std::log10(u * reciprocal_full_scale) * twenty);
    }
    if (s.margin_db < 0.0) refuse_clipping(ctx, s.margin_db);
}

std::int32_t quantise_sample(const RunContext& ctx, long double sample) {
    long double y = sample * ctx.levels.scale;
    y = y < 0 ? y - 0.5L : y + 0.5L;
    if (std::isnan(y)) return 0;
    if (y >= 2147483647.0L) return INT32_MAX;
    if (y <= -2147483648.0L) return INT32_MIN;
    return static_cast<std::int32_t>(y);
}

void report_levels(RunContext& ctx) {
    const RunSettings& s = ctx.settings;
    if (!s.waveform_output) return;
    std::FILE* out = ctx.console_out;
    const LevelResults& r = ctx.levels;
    std::fprintf(out, "\n1X Waveform Peak Value (in input units) = %Lg", r.peak_1x);
    std::fprintf(out, "\n1X Waveform RMS  Value (in input units) = %Lg", r.rms_1x);
    std::fprintf(out, "\n1X Waveform Crest Factor                = %Lg", r.crest_1x);
    std::fputs("\n", out);
    build_fir_table(ctx);
    analyse_oversampled(ctx);
    const int os = s.oversampling;
    std::fprintf(out, "\r%dX Waveform Peak Value (in input units) = %Lg", os, r.peak_nx);
    std::fprintf(out, "\n%dX Waveform RMS  Value (in input units) = %Lg", os, r.rms_nx);
    std::fprintf(out, "\n%dX Waveform Crest Factor                = %Lg", os, r.crest_nx);
    std::fputs("\n", out);
    std::fprintf(out, "\nOutput waveform Headroom                = %g dB", s.margin_db);
    std::fprintf(out, "\nAbsolute output level                   = %g dBFS.", s.absolute_level_dbfs);
    std::fputs("\n  (corresponding to 1 Volt or 0 dB input file specification).\n", out);
    if (s.occupied_bin_warnings != 0) {
        std::fprintf(out, "\nWARNING: There were %lld occurrences of multiple components in a frequency bin.",
                     static_cast<long long>(s.occupied_bin_warnings));
    }
}

}  // namespace multitone
