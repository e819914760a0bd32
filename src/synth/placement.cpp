/*
 * Turns a requested frequency into a whole number of cycles, reports and lists the component at
 * the frequency that count gives, and then counts it in its bin. The same BinTable has to be
 * handed to place_component for the whole list, because the warning about an occupied bin rests on
 * the components placed before. The console and the listing receive the recomputed frequency, not
 * the requested one.
 */
#include "synth/placement.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "base/errors.h"
#include "base/generator_run.h"
#include "base/number_text.h"
#include "platform/real_to_int.h"
#include "synth/listing.h"

namespace multitone {

BinTable allocate_bin_table(std::int32_t cycle_length) {
    BinTable bins;
    try {
        // The extra count makes the index cycle_length itself valid.
        bins.counts.assign(static_cast<std::size_t>(cycle_length) + 1, 0);
    } catch (const std::bad_alloc&) {
        fatal_error(ErrorCode::table_memory_exhausted);
    }
    return bins;
}

std::int32_t cycle_count_of(long double frequency_hz, std::int32_t cycle_length, long double sample_rate_hz,
                            bool round_frequencies) {
    // For example, 1000 Hz with a cycle length of 4096 at 48000 Hz gives 85.33, so 85 cycles,
    // which place_component turns back into 996.09375 Hz.
    long double x = frequency_hz * (static_cast<long double>(cycle_length) / sample_rate_hz);
    std::int32_t cycles = round_frequencies ? round_to_int32(x) : truncate_to_int32(x);
    // A zero, negative or very low frequency, and a NaN (converted to 0), all end in bin 1.
    return cycles < 1 ? 1 : cycles;
}

long double quadratic_phase_deg(std::int32_t cycle_count, std::int64_t component_count) {
    // With 4 components, a count of 4 gives 9 / 4 * 180 = 405, brought down to 45 degrees; a count
    // of 5 gives 720, which becomes 360. The first bin has k = 0 and so phase 0.
    long double k = static_cast<long double>(cycle_count) - 1.0L;
    long double p = (k * k / static_cast<long double>(component_count)) * 180.0L;
    if (p > 360.0L) {
        // fmodl is exact; a whole multiple of 360 ends as 360, not 0.
        long double rest = std::fmod(p, 360.0L);
        p = rest > 0 ? rest : 360.0L;
    }
    return p;
}

namespace {

// "\nGenerating Component = %8ld cycles of %17.9Lg Hz at %Lg %s", the last
// "dB" for a list in dB and empty otherwise.
void print_component_line(GeneratorRun& ctx, std::int32_t cycles, long double actual_hz, long double amplitude) {
    constexpr char start[] = "\nGenerating Component = ";
    constexpr char middle[] = " cycles of ";
    constexpr char hertz[] = " Hz at ";
    char line[sizeof start + sizeof middle + sizeof hertz + 16 + 2 * general_format_room + 4];
    std::size_t n = sizeof start - 1;
    std::memcpy(line, start, n);
    char count[16];
    const std::to_chars_result r = std::to_chars(count, count + sizeof count, cycles);
    const auto digits = static_cast<std::size_t>(r.ptr - count);
    // Pads the count on the left to 8 columns; a longer count keeps its full width.
    for (std::size_t i = digits; i < 8; ++i) line[n++] = ' ';
    std::memcpy(line + n, count, digits);
    n += digits;
    std::memcpy(line + n, middle, sizeof middle - 1);
    n += sizeof middle - 1;
    n += format_general(line + n, actual_hz, 17, 9);
    std::memcpy(line + n, hertz, sizeof hertz - 1);
    n += sizeof hertz - 1;
    n += format_general(line + n, amplitude, 0, 6);
    line[n++] = ' ';
    if (ctx.list.amplitude_in_db) {
        line[n++] = 'd';
        line[n++] = 'B';
    }
    std::fwrite(line, 1, n, ctx.console_out);
}

}  // namespace

PlacedComponent place_component(GeneratorRun& ctx, BinTable& bins, OutputFile& listing, long double frequency_hz,
                                long double amplitude, long double phase_deg) {
    const RunSettings& s = ctx.settings;
    std::int32_t cycles = cycle_count_of(frequency_hz, s.cycle_length, s.sample_rate, s.round_frequencies);
    // The quadratic phase depends on the bin, so it can only be worked out after the cycle count,
    // and the phase passed in is dropped.
    if (s.quadratic_phases) phase_deg = quadratic_phase_deg(cycles, ctx.list.component_count);
    long double actual_hz =
        (static_cast<long double>(cycles) / static_cast<long double>(s.cycle_length)) * s.sample_rate;

    // A cycle count beyond the table counts as an empty bin; the Nyquist
    // test below refuses it.
    const auto bin = static_cast<std::size_t>(cycles);
    std::int64_t already = bin < bins.counts.size() ? bins.counts[bin] : 0;
    if (already != 0) {
        std::fprintf(ctx.console_out, "\nWARNING: The next frequency bin already contains %lld component%s",
                     static_cast<long long>(already), already >= 2 ? "s" : "");
        ++ctx.list.occupied_bin_warnings;
    }
    print_component_line(ctx, cycles, actual_hz, amplitude);
    write_listing_line(listing, actual_hz, amplitude, phase_deg);

    // Tested after both lines are written, so the refused component still appears on the console
    // and in the listing.
    if (actual_hz >= 0.5L * s.sample_rate) fatal_error(ErrorCode::exceeds_nyquist);

    // Below half the sample rate the count is under half of cycle_length, so this index lies
    // inside the table.
    ++bins.counts[bin];
    return {cycles, actual_hz, amplitude, phase_deg};
}

}  // namespace multitone
