// The stimulus that the end-to-end tests of mtkit analyze and of the
// production test play: 24 tones made by the built multitone, read back
// from its waveform file, and recordings written through libsndfile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/simulated_devices.h"

namespace multitone::testing {

inline constexpr std::int64_t fixture_period = 2048;
inline constexpr double fixture_rate_hz = 48000.0;

// 24 tones on bins of L = 2048 at 48 kHz (23.4375 Hz apart), log-spaced
// below bin 512 and each 1 or 4 modulo 5: a sum or difference of two of
// them (or twice one) is 0, 2 or 3 modulo 5 and below half the rate, so no
// product of the square falls on a tone; the spacings have no common
// divisor, so the latency is not ambiguous.
extern const std::vector<std::int64_t> fixture_tone_bins;

// Their component list: 0.15 V each, phases 37 i^2 degrees.
std::string fixture_tone_list();

// The stimulus (stim.wav, one period, 1 V at -20 dBFS) and its listing
// (stim.daf) in a fresh folder, as the generator writes them, and the
// tones as the period holds them.
struct GeneratedStimulus {
    TempDir dir;
    SineSum tones;
    GeneratedStimulus();
    // The period's samples in full-scale units.
    std::vector<double> period() const;
};

// Channels written through libsndfile at `rate_hz`: 16- or 24-bit counts
// (rounded, clamped) or floats (subformat SF_FORMAT_PCM_16, _PCM_24 or
// _FLOAT).
void write_recording(const std::string& path, const std::vector<std::vector<double>>& channels, int subformat,
                     int rate_hz = 48000);

}  // namespace multitone::testing
