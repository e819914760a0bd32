#include "synth/synthesis.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "app/fatal.h"
#include "app/run_context.h"
#include "platform/parallel.h"

namespace multitone {

namespace {

// Adds the tones, in order, to entries begin .. end - 1. The one place where
// a sample of a tone is computed, whichever path and thread asks for it.
void sum_tones(long double* entry, std::size_t begin, std::size_t end, std::int32_t guard,
               const ToneRecord* tones, std::size_t tone_count) {
    for (std::size_t c = 0; c < tone_count; ++c) {
        const long double a = tones[c].amplitude;
        const long double omega = tones[c].omega;
        const long double phi = tones[c].phi;
        for (std::size_t i = begin; i < end; ++i) {
            long double t = static_cast<long double>(static_cast<std::int64_t>(i) - guard);
            entry[i] = entry[i] + a * std::sin(t * omega + phi);
        }
    }
}

}  // namespace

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
    ctx.pending_tones.clear();
}

ToneRecord tone_of(const RunContext& ctx, std::int32_t cycle_count, long double amplitude,
                   long double phase_deg) {
    ToneRecord tone;
    tone.amplitude = ctx.amplitude_in_db ? std::pow(10.0L, amplitude * db_to_exponent) : amplitude;
    tone.phi = phase_deg * radians_per_degree;
    tone.omega = (static_cast<long double>(cycle_count) / static_cast<long double>(ctx.settings.cycle_length)) *
                 two_pi;
    return tone;
}

void accumulate_component(RunContext& ctx, std::int32_t cycle_count, long double amplitude,
                          long double phase_deg) {
    ToneRecord tone = tone_of(ctx, cycle_count, amplitude, phase_deg);
    sum_tones(ctx.sample_buffer.data(), 0, ctx.sample_buffer.size(), guard_length(ctx.settings), &tone, 1);
}

void defer_component(RunContext& ctx, std::int32_t cycle_count, long double amplitude,
                     long double phase_deg) {
    std::vector<ToneRecord>& pending = ctx.pending_tones;
    if (pending.capacity() == 0) {
        std::int64_t expected = std::max<std::int64_t>(ctx.settings.component_count, 1);
        std::size_t wanted = std::min(static_cast<std::size_t>(expected), max_pending_tones);
        try {
            pending.reserve(wanted);
        } catch (const std::bad_alloc&) {
            // Without room for the list, sum the component now: same result.
            accumulate_component(ctx, cycle_count, amplitude, phase_deg);
            return;
        }
    }
    if (pending.size() == pending.capacity()) synthesise_pending_tones(ctx);
    pending.push_back(tone_of(ctx, cycle_count, amplitude, phase_deg));
}

void synthesise_pending_tones(RunContext& ctx) {
    const std::vector<ToneRecord>& tones = ctx.pending_tones;
    long double* entry = ctx.sample_buffer.data();
    const std::size_t n = ctx.sample_buffer.size();
    if (tones.empty() || n == 0) {
        ctx.pending_tones.clear();
        return;
    }
    const std::int32_t guard = guard_length(ctx.settings);
    const unsigned threads = static_cast<unsigned>(
        std::min<std::size_t>(resolve_thread_count(ctx.thread_count), n));
    // About 32 chunks a thread, so that threads finishing early find more.
    const std::size_t chunk = std::clamp<std::size_t>(n / (threads * std::size_t{32}), 1, 256);
    const std::size_t chunks = (n + chunk - 1) / chunk;
    ChunkCounter counter(chunks);
    run_workers(threads, [&](unsigned) {
        std::size_t c;
        while (counter.next(&c)) {
            std::size_t begin = c * chunk;
            sum_tones(entry, begin, std::min(begin + chunk, n), guard, tones.data(), tones.size());
        }
    });
    ctx.pending_tones.clear();
}

}  // namespace multitone
