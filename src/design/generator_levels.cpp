#include "design/generator_levels.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "base/errors.h"
#include "base/run_context.h"
#include "level/level.h"
#include "synth/synthesis.h"

namespace multitone {

namespace {

// The analysis prints its progress and report lines; here nobody reads
// them.
std::unique_ptr<std::FILE, int (*)(std::FILE*)> discarding_stream() {
    std::FILE* f = std::fopen("/dev/null", "w");
    if (f == nullptr) f = std::tmpfile();
    if (f == nullptr) throw std::bad_alloc();
    return {f, &std::fclose};
}

}  // namespace

GeneratorLevels generator_levels(std::span<const GeneratorComponent> components,
                                 const GeneratorAnalysisSettings& settings) {
    const std::int32_t length = settings.cycle_length;
    if (length < 1 || length > max_buffer_length) throw GeneratorLevelsError("cycle length outside 1 .. 8192");
    if (settings.taps < 5 || settings.taps % 2 == 0) throw GeneratorLevelsError("taps not odd and at least 5");
    if (settings.oversampling < 2) throw GeneratorLevelsError("oversampling below 2");
    for (const GeneratorComponent& c : components) {
        if (c.cycle_count < 1 || 2 * static_cast<std::int64_t>(c.cycle_count) >= length) {
            throw GeneratorLevelsError("bin outside 1 .. L / 2 - 1");
        }
    }
    auto sink = discarding_stream();
    RunContext ctx;
    ctx.settings.cycle_length = length;
    ctx.settings.buffer_length = length;
    ctx.settings.taps = settings.taps;
    ctx.settings.oversampling = settings.oversampling;
    ctx.settings.peak_only = settings.peak_only;
    ctx.list.amplitude_in_db = settings.amplitude_in_db;
    ctx.thread_count = settings.thread_count;
    ctx.console_out = sink.get();
    ctx.console_err = sink.get();
    try {
        SampleBuffer samples = allocate_sample_buffer(length, guard_length(ctx.settings));
        std::vector<ToneRecord> tones;
        tones.reserve(components.size());
        for (const GeneratorComponent& c : components) {
            tones.push_back(tone_of(c.cycle_count, length, c.amplitude, c.phase_deg, settings.amplitude_in_db));
        }
        // Each entry adds the tones in list order, so summing them in
        // groups gives the same buffer; the groups let progress be told.
        constexpr std::size_t least_per_group = 256, most_groups = 100;
        const std::size_t group = std::max(least_per_group, (tones.size() + most_groups - 1) / most_groups);
        for (std::size_t first = 0; first < tones.size(); first += group) {
            const std::size_t count = std::min(group, tones.size() - first);
            sum_tones(samples, tones.data() + first, count, settings.thread_count);
            if (settings.progress) settings.progress(first + count, tones.size());
        }
        measure_1x_levels(ctx, samples.time0());
        const std::vector<double> fir = build_fir_table(settings.taps, settings.oversampling);
        analyse_oversampled(ctx, samples.time0(), fir);
    } catch (const FatalError&) {
        // The only failures left are those of memory.
        throw std::bad_alloc();
    }
    const LevelResults& r = ctx.levels;
    return {r.peak_1x, r.rms_1x, r.crest_1x, r.peak_nx, r.rms_nx, r.crest_nx};
}

}  // namespace multitone
