// Rendering a component list straight to one period of samples, with
// periods of up to 2^20 samples: the generator's placement, its 80-bit
// synthesis (the same tone records, summed in list order with the
// correctly rounded sine), and the level set from the exact continuous true
// peak of the period instead of the generator's oversampled estimate.
//
// Units: frequencies in Hz, the waveform in the list's input units (a list
// in dB is converted as the generator converts it), levels in dB; counts
// are 24-bit, full scale 2^23 - 1 as the generator's. Throws RenderError
// for what cannot be rendered; std::bad_alloc when memory runs out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/library_error.h"
#include "input/component_list_text.h"

namespace multitone {

class RenderError : public Error {
public:
    RenderError(const std::string& message, ErrorLocation where = {})
        : Error(ErrorKind::invalid_argument, message, where) {}
};

inline constexpr std::int32_t max_render_length = std::int32_t{1} << 20;

struct RenderSettings {
    long double sample_rate_hz = 48000;  // the generator's /R: finite, > 0
    std::int32_t cycle_length = 8192;    // L, 1 .. max_render_length
    bool round_frequencies = true;       // false: truncate, as /T
    // The level: with absolute_level_dbfs (<= 0), one input unit lands
    // there, as the generator's /A; else the true peak lies margin_db
    // (>= 0) below full scale, as /M puts the generator's 8X peak.
    std::optional<double> absolute_level_dbfs;
    double margin_db = 1.0;
    unsigned thread_count = 0;  // 0: every usable CPU; the result does not depend on it
};

// A component as placed, in list order.
struct RenderedComponent {
    int line = 0;                  // its line in the list
    std::int32_t cycle_count = 0;  // its bin
    long double frequency_hz = 0;  // the bin's frequency, (bin / L) * rate
    long double amplitude = 0;     // as given (input units, or dB)
    long double phase_deg = 0;     // as given
};

struct RenderedPeriod {
    std::vector<RenderedComponent> components;
    std::int64_t occupied_bin_components = 0;  // placed in a bin that another already held
    std::vector<long double> waveform;         // one period, L samples, input units
    double true_peak = 0;                      // the tones' exact continuous peak, input units
    double true_peak_time_samples = 0;         // where, in [0, L)
    double rms = 0;                            // input units
    long double scale = 0;                     // counts per input unit
    double headroom_db = 0;                    // the true peak below full scale (2^23 - 1 counts)
    double absolute_level_dbfs = 0;            // the level of one input unit re full scale
};

// The list's components placed and summed, and the level set. Refused: a
// list without a component line; a component at or above half the rate
// (its line named); settings out of range; a level that would clip (by how
// much); a waveform that overflows the extended range.
RenderedPeriod render_period(const ComponentListText& list, const RenderSettings& settings);

// The period as 24-bit counts, each sample * scale rounded half away from
// zero (the generator's quantiser).
std::vector<std::int32_t> counts_of(const RenderedPeriod& period);

// The period as float samples of full scale 1 (2^23 counts): sample *
// scale / 2^23, rounded once to float.
std::vector<float> float_samples_of(const RenderedPeriod& period);

}  // namespace multitone
