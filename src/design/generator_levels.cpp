/*
 * Refuses bad settings and bins first, then sums the tones into one guarded cycle of samples and
 * measures it twice, at the sample rate and oversampled. The oversampled analysis takes the 1X
 * levels as an input, so that order is fixed. A refusal leaves as GeneratorLevelsError, thrown
 * before the try block; a FatalError from the work inside it leaves as std::bad_alloc.
 */
#include "design/generator_levels.h"

#include <algorithm>
#include <new>
#include <vector>

#include "base/errors.h"
#include "base/generator_run.h"
#include "level/level.h"
#include "synth/synthesis.h"

namespace multitone {

GeneratorLevels generator_levels(std::span<const GeneratorComponent> components,
                                 const GeneratorAnalysisSettings& settings) {
    const std::int32_t length = settings.cycle_length;
    if (length < 1 || length > max_buffer_length) throw GeneratorLevelsError("cycle length outside 1 .. 8192");
    if (settings.taps < 5 || settings.taps % 2 == 0) throw GeneratorLevelsError("taps not odd and at least 5");
    if (settings.oversampling < 2) throw GeneratorLevelsError("oversampling below 2");
    for (const GeneratorComponent& c : components) {
        // Widened to 64 bits so that doubling a huge count cannot overflow. At L = 8192, bin 4095
        // passes and 4096 is refused.
        if (c.cycle_count < 1 || 2 * static_cast<std::int64_t>(c.cycle_count) >= length) {
            throw GeneratorLevelsError("bin outside 1 .. L / 2 - 1");
        }
    }
    const OversamplingSettings os{length, settings.taps, settings.oversampling, settings.peak_only,
                                  settings.thread_count};
    try {
        SampleBuffer samples = allocate_sample_buffer(length, guard_length(settings.taps, settings.oversampling));
        std::vector<ToneRecord> tones;
        tones.reserve(components.size());
        for (const GeneratorComponent& c : components) {
            tones.push_back(tone_of(c.cycle_count, length, c.amplitude, c.phase_deg, settings.amplitude_in_db));
        }
        // Each entry adds the tones in list order, so summing them in
        // groups gives the same buffer; the groups let progress be told.
        constexpr std::size_t least_per_group = 256, most_groups = 100;
        // The division rounds up, so there are never more than 100 groups: 30000 tones go in 100
        // groups of 300, while 1000 tones take the least size and make three groups of 256 and one
        // of 232.
        const std::size_t group = std::max(least_per_group, (tones.size() + most_groups - 1) / most_groups);
        // An empty list makes no pass, so progress is then never called.
        for (std::size_t first = 0; first < tones.size(); first += group) {
            const std::size_t count = std::min(group, tones.size() - first);
            sum_tones(samples, tones.data() + first, count, settings.thread_count);
            if (settings.progress) settings.progress(first + count, tones.size());
        }
        const CycleLevels levels_1x = measure_1x_levels(samples.time0(), length);
        const OversampledLevels nx =
            analyse_oversampled(samples.time0(), build_fir_table(settings.taps, settings.oversampling), os, levels_1x);
        // Filled by position: the six fields share one type, so a changed order here or in the
        // struct would still compile.
        return {levels_1x.peak, levels_1x.rms, levels_1x.crest, nx.levels.peak, nx.levels.rms, nx.levels.crest};
    } catch (const FatalError&) {
        // The only failures left are those of memory.
        throw std::bad_alloc();
    }
}

}  // namespace multitone
