// The sample buffer and the summing of the sines.
//
// SampleBuffer entry i holds the waveform at sample time t = i - A, A being
// guard_length: entries A .. A + S - 1 are the waveform written out, the A
// entries before and the A + 1 after are guard samples for the
// interpolation filter. Values are in input units.
#pragma once

#include <cstdint>

namespace multitone {

struct RunContext;

// The extended constants of the synthesis, each the 80-bit value nearest
// to the exact one.
inline constexpr long double two_pi = 6.28318530717958647692528676655900577L;
inline constexpr long double radians_per_degree = 0.0174532925199432957692369076848861271L;
inline constexpr long double db_to_exponent = 0.05L;

// Allocates the zeroed SampleBuffer of S + 2A + 1 entries; fatal error 7
// when it cannot.
void allocate_sample_buffer(RunContext& ctx);

// With waveform output on, zeroes the SampleBuffer and bins 0 .. L - 1 of
// the BinTable; with /W it does nothing.
void clear_synthesis_buffers(RunContext& ctx);

// Adds amplitude * sin(t * omega + phi) to every entry, t = i - A, with
// omega = (cycle_count / L) * 2 pi and phi = phase_deg * (pi / 180). A list
// in dB gives the linear amplitude 10^(amplitude * 0.05).
void accumulate_component(RunContext& ctx, std::int32_t cycle_count, long double amplitude,
                          long double phase_deg);

}  // namespace multitone
