// The sample buffer and the summing of the sines.
//
// SampleBuffer entry i holds the waveform at sample time t = i - A, A being
// guard_length: entries A .. A + S - 1 are the waveform written out, the A
// entries before and the A + 1 after are guard samples for the
// interpolation filter. Values are in input units.
#pragma once

#include <cstddef>
#include <cstdint>

namespace multitone {

struct RunContext;
struct ToneRecord;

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

// The tone of a component: omega = (cycle_count / L) * 2 pi, phi =
// phase_deg * (pi / 180), and the amplitude as given, or 10^(amplitude *
// 0.05) for a list in dB.
ToneRecord tone_of(const RunContext& ctx, std::int32_t cycle_count, long double amplitude,
                   long double phase_deg);

// Adds amplitude * sin(t * omega + phi) of the component's tone to every
// entry now, t = i - A, on the calling thread.
void accumulate_component(RunContext& ctx, std::int32_t cycle_count, long double amplitude,
                          long double phase_deg);

// Appends the component's tone to pending_tones for synthesise_pending_tones.
// The list is allocated once, on the first call, for component_count tones
// (at most max_pending_tones); a full list is summed before it takes more.
void defer_component(RunContext& ctx, std::int32_t cycle_count, long double amplitude,
                     long double phase_deg);
inline constexpr std::size_t max_pending_tones = std::size_t{1} << 16;

// Sums pending_tones into the SampleBuffer and empties the list. Every entry
// receives the tones in list order through the same expression as
// accumulate_component, so the buffer does not depend on the threads: the
// entries are spread over ctx.thread_count threads, or every usable CPU
// when it is 0.
void synthesise_pending_tones(RunContext& ctx);

}  // namespace multitone
