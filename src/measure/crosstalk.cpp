// Crosstalk between the channels of one recording, from their measurements.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/number_text.h"
#include "measure/measure.h"

namespace multitone {

// Compares powers at the tone bins that `from` plays and `to` does not. The result is the power
// found there in `to` over the power the tones have in `from`, in dB, with a flag telling whether
// the leak stands out of the noise.
Crosstalk crosstalk_between(const Measurement& from, const MeasureStimulus& from_stimulus, const Measurement& to,
                            const MeasureStimulus& to_stimulus) {
    // Bin k means k * rate / period Hz, so equal periods and rates make one index the same
    // frequency in both channels.
    if (from_stimulus.period_samples != to_stimulus.period_samples || from_stimulus.rate_hz != to_stimulus.rate_hz) {
        throw MeasureError(MeasureErrorCode::invalid_input,
                           "crosstalk compares bins of one period: the stimuli have periods of " +
                               std::to_string(from_stimulus.period_samples) + " samples at " +
                               shortest_text(from_stimulus.rate_hz) + " Hz and " +
                               std::to_string(to_stimulus.period_samples) + " samples at " +
                               shortest_text(to_stimulus.rate_hz) + " Hz");
    }
    if (to.spectrum.empty()) {
        throw MeasureError(MeasureErrorCode::invalid_input, "crosstalk needs the spectrum of the channel it goes into");
    }
    const std::set<std::int64_t> own(to_stimulus.tone_bins.begin(), to_stimulus.tone_bins.end());
    double leaked = 0.0, original = 0.0;
    std::size_t bins = 0;
    for (const ToneMeasurement& t : from.tones) {
        // A bin that `to` plays itself would count its own tone as leakage. The sign is tested
        // before the cast, which would turn -1 into a huge index.
        if (own.count(t.bin) != 0 || t.bin < 0 || static_cast<std::size_t>(t.bin) >= to.spectrum.size()) continue;
        ++bins;
        // Levels are amplitudes in dB; powers add.
        leaked += std::pow(10.0, to.spectrum[static_cast<std::size_t>(t.bin)].level_dbfs / 10.0);
        original += std::pow(10.0, t.level_dbfs / 10.0);
    }
    // With no usable bin the ratio would be 0 / 0.
    if (bins == 0) return {std::numeric_limits<double>::quiet_NaN(), false};
    // Noise power expected in the summed bins: 4 bins at -120 dB give 4e-12, so the leak must
    // exceed 8e-12.
    const double noise = static_cast<double>(bins) * std::pow(10.0, to.noise_average_dbfs_per_bin / 10.0);
    return {10.0 * std::log10(leaked / original), leaked > 2.0 * noise};
}

}  // namespace multitone
