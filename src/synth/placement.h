// Frequency-bin placement.
//
// A component is moved to the frequency at which it completes a whole
// number of cycles (its cycle count, also its bin) in the cycle length L at
// the sample rate, so the summed waveform repeats every L samples.
#pragma once

#include <cstdint>
#include <vector>

namespace multitone {

struct GeneratorRun;
class OutputFile;

// One count per frequency bin 0..L (a component's cycle count is its bin).
// Wide counts, so more than 127 components in a bin count.
struct BinTable {
    std::vector<std::int64_t> counts;
};

// The zeroed BinTable of cycle_length + 1 counts; fatal error 7 when it
// cannot be allocated.
BinTable allocate_bin_table(std::int32_t cycle_length);

// The cycle count (bin) of a frequency: frequency_hz * (cycle_length /
// sample_rate_hz), rounded half away from zero (or truncated toward zero
// when round_frequencies is false, /T), saturated to 32 bits, at least 1.
std::int32_t cycle_count_of(long double frequency_hz, std::int32_t cycle_length, long double sample_rate_hz,
                            bool round_frequencies);

// The /X phase in degrees for a cycle count: (k * k / n) * 180 with
// k = cycle_count - 1 and n = component_count, brought into (0, 360] when
// above 360.
long double quadratic_phase_deg(std::int32_t cycle_count, std::int64_t component_count);

// A component as placed: its bin, the bin's frequency, the amplitude as
// given (input units or dB) and the phase it received.
struct PlacedComponent {
    std::int32_t cycle_count;
    long double frequency_hz;
    long double amplitude;
    long double phase_deg;
};

// Places one component: reports it on the console, writes its listing
// line, warns when its bin is occupied (counted in ctx.list), refuses it
// with fatal error 5 when its placed frequency is at or above half the
// sample rate, and counts it in the BinTable. amplitude is in the list's
// unit (linear, or dB), phase_deg in degrees; with /X the phase is replaced
// by the quadratic one, which needs ctx.list.component_count.
PlacedComponent place_component(GeneratorRun& ctx, BinTable& bins, OutputFile& listing, long double frequency_hz,
                                long double amplitude, long double phase_deg);

}  // namespace multitone
