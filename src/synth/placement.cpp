#include "synth/placement.h"

#include <cmath>
#include <new>

#include "app/fatal.h"
#include "app/run_context.h"
#include "platform/real_to_int.h"
#include "synth/synthesis.h"

namespace multitone {

void allocate_bin_table(RunContext& ctx) {
    try {
        ctx.bin_table.assign(static_cast<std::size_t>(ctx.settings.cycle_length) + 1, 0);
    } catch (const std::bad_alloc&) {
        fatal_error(halloc_failed);
    }
}

std::int32_t cycle_count_of(long double frequency_hz, std::int32_t cycle_length, long double sample_rate_hz,
                            bool round_frequencies) {
    long double x = frequency_hz * (static_cast<long double>(cycle_length) / sample_rate_hz);
    std::int32_t cycles = round_frequencies ? round_to_int32(x) : truncate_to_int32(x);
    return cycles < 1 ? 1 : cycles;
}

long double quadratic_phase_deg(std::int32_t cycle_count, std::int64_t component_count) {
    long double k = static_cast<long double>(cycle_count) - 1.0L;
    long double p = (k * k / static_cast<long double>(component_count)) * 180.0L;
    if (p > 360.0L) {
        // fmodl is exact; a whole multiple of 360 ends as 360, not 0.
        long double rest = std::fmod(p, 360.0L);
        p = rest > 0 ? rest : 360.0L;
    }
    return p;
}

void place_component(RunContext& ctx, long double frequency_hz, long double amplitude,
                     long double phase_deg) {
    const RunSettings& s = ctx.settings;
    std::int32_t cycles = cycle_count_of(frequency_hz, s.cycle_length, s.sample_rate, s.round_frequencies);
    if (s.quadratic_phases) phase_deg = quadratic_phase_deg(cycles, s.component_count);
    long double actual_hz =
        (static_cast<long double>(cycles) / static_cast<long double>(s.cycle_length)) * s.sample_rate;

    // A cycle count beyond the table counts as an empty bin; the Nyquist
    // test below refuses it.
    bool in_table = static_cast<std::size_t>(cycles) < ctx.bin_table.size();
    std::int64_t already = in_table ? ctx.bin_table[static_cast<std::size_t>(cycles)] : 0;
    if (already != 0) {
        std::fprintf(ctx.console_out, "\nWARNING: The next frequency bin already contains %lld component%s",
                     static_cast<long long>(already), already >= 2 ? "s" : "");
        ++ctx.settings.occupied_bin_warnings;
    }
    std::fprintf(ctx.console_out, "\nGenerating Component = %8ld cycles of %17.9Lg Hz at %Lg %s",
                 static_cast<long>(cycles), actual_hz, amplitude, ctx.amplitude_in_db ? "dB" : "");
    ctx.listing_file.printf("%17.9Lg,    %17.9Lg,    %17.9Lg\n", actual_hz, amplitude, phase_deg);

    if (actual_hz >= 0.5L * s.sample_rate) fatal_error(exceeds_nyquist);

    ++ctx.bin_table[static_cast<std::size_t>(cycles)];
    if (s.waveform_output) {
        if (ctx.defer_synthesis) {
            defer_component(ctx, cycles, amplitude, phase_deg);
        } else {
            accumulate_component(ctx, cycles, amplitude, phase_deg);
        }
    }
}

}  // namespace multitone
