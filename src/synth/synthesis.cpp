#include "synth/synthesis.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "app/fatal.h"
#include "app/run_context.h"

namespace multitone {

void allocate_sample_buffer(RunContext& ctx) {
    const RunSettings& s = ctx.settings;
    std::int32_t entries = s.buffer_length + 2 * guard_length(s) + 1;
    try {
        ctx.sample_buffer.assign(static_cast<std::size_t>(entries), 0.0L);
    } catch (const std::bad_alloc&) {
        fatal_error(halloc_failed);
    }
}

void clear_synthesis_buffers(RunContext& ctx) {
    if (!ctx.settings.waveform_output) return;
    std::fill(ctx.sample_buffer.begin(), ctx.sample_buffer.end(), 0.0L);
    std::size_t bins = std::min(ctx.bin_table.size(), static_cast<std::size_t>(ctx.settings.cycle_length));
    std::fill(ctx.bin_table.begin(), ctx.bin_table.begin() + static_cast<std::ptrdiff_t>(bins), 0);
}

void accumulate_component(RunContext& ctx, std::int32_t cycle_count, long double amplitude,
                          long double phase_deg) {
    const RunSettings& s = ctx.settings;
    long double a = ctx.amplitude_in_db ? std::pow(10.0L, amplitude * db_to_exponent) : amplitude;
    long double phi = phase_deg * radians_per_degree;
    long double omega =
        (static_cast<long double>(cycle_count) / static_cast<long double>(s.cycle_length)) * two_pi;
    const std::int32_t guard = guard_length(s);
    long double* entry = ctx.sample_buffer.data();
    const std::size_t n = ctx.sample_buffer.size();
    for (std::size_t i = 0; i < n; ++i) {
        long double t = static_cast<long double>(static_cast<std::int64_t>(i) - guard);
        entry[i] = entry[i] + a * std::sin(t * omega + phi);
    }
}

}  // namespace multitone
