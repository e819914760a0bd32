// Frequency-bin placement and the component listing.
//
// A component is moved to the frequency at which it completes a whole
// number of cycles (its cycle count, also its bin) in the cycle length L at
// the sample rate, so the summed waveform repeats every L samples.
#pragma once

#include <cstdint>

namespace multitone {

struct RunContext;

// Allocates the zeroed BinTable of L + 1 counts; fatal error 7 when it cannot.
void allocate_bin_table(RunContext& ctx);

// The cycle count (bin) of a frequency: frequency_hz * (cycle_length /
// sample_rate_hz), rounded half away from zero (or truncated toward zero
// when round_frequencies is false, /T), saturated to 32 bits, at least 1.
std::int32_t cycle_count_of(long double frequency_hz, std::int32_t cycle_length, long double sample_rate_hz,
                            bool round_frequencies);

// The /X phase in degrees for a cycle count: (k * k / n) * 180 with
// k = cycle_count - 1 and n = component_count, brought into (0, 360] when
// above 360.
long double quadratic_phase_deg(std::int32_t cycle_count, std::int64_t component_count);

// Places one component: reports it on the console, writes its listing
// line, warns when its bin is occupied, refuses it with fatal error 5 when
// its placed frequency is at or above half the sample rate, counts it in
// the BinTable and, with waveform output on, adds it to the SampleBuffer
// (with defer_synthesis, to pending_tones, which are summed later).
// amplitude is in the list's unit (linear, or dB), phase_deg in degrees.
void place_component(RunContext& ctx, long double frequency_hz, long double amplitude,
                     long double phase_deg);

}  // namespace multitone
