// The level figures the generator reports for a component list (its 1X
// and oversampled peak, RMS and crest factor), worked out by the
// generator's own synthesis and analysis, so that a program can say what a
// run on the list will print without running it.
//
// Amplitudes are in the list's unit (linear input units, or dB re 1 V for a
// list whose title holds "dB"), phases in degrees, as a component line
// gives them; the figures are in linear input units. Throws
// GeneratorLevelsError for settings or a bin the generator refuses,
// std::bad_alloc when memory runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>

#include "base/library_error.h"

namespace multitone {

class GeneratorLevelsError : public Error {
public:
    explicit GeneratorLevelsError(const std::string& message) : Error(ErrorKind::invalid_argument, message) {}
};

// A component as placed: its bin (cycle count) 1 .. L / 2 - 1.
struct GeneratorComponent {
    std::int32_t cycle_count = 0;
    long double amplitude = 0;
    long double phase_deg = 0;
};

// The generator's /L, /F, /O and /P and the list's unit. The buffer length
// S does not matter: the cycle's samples and its guards are the same for
// every S >= L.
struct GeneratorAnalysisSettings {
    std::int32_t cycle_length = 8192;  // 1 .. 8192
    std::int16_t taps = 401;           // odd, at least 5 (the generator makes an even count odd)
    std::int16_t oversampling = 8;     // at least 2
    bool peak_only = true;             // false: /P
    bool amplitude_in_db = false;
    unsigned thread_count = 1;  // 0: every CPU; the figures do not depend on it
    // Called from the calling thread as the sum of the sines goes on, the
    // costly part of a long list, with the tones summed so far and their
    // count (at most about a hundred times, the last with both equal); may
    // be empty.
    std::function<void(std::size_t tones_done, std::size_t tones_total)> progress;
};

struct GeneratorLevels {
    long double peak_1x = 0, rms_1x = 0, crest_1x = 0;
    long double peak_nx = 0, rms_nx = 0, crest_nx = 0;
};

// The components are summed in the order given, as the generator sums
// them in list order.
GeneratorLevels generator_levels(std::span<const GeneratorComponent> components,
                                 const GeneratorAnalysisSettings& settings);

}  // namespace multitone
