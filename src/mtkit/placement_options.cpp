/*
 * Registers the command-line options that place tones on bins and turns the parsed values into
 * PlacementSettings. The rate stays text until placement_of, so the option's check and the
 * conversion both go through read_rate and accept the same spellings.
 */
#include "mtkit/placement_options.h"

#include <CLI/CLI.hpp>

#include "design/render.h"
#include "input/scan.h"
#include "mtkit/common.h"
#include "mtkit/option_checks.h"

namespace multitone::mtkit {

namespace {

// The rate as the generator's /R reads it (a decimal real in 80 bits), but
// the whole argument must be the number.
bool read_rate(const std::string& text, long double* rate_hz) {
    const char* end = nullptr;
    long double value = 0;
    if (!scan_long_double(text.c_str(), &value, &end)) return false;
    while (is_scan_space(*end)) ++end;
    // Trailing spaces pass, but "48000x" stops at the x and fails. The negated comparison also
    // turns away NaN, and on failure *rate_hz is left untouched.
    if (*end != '\0' || !(value > 0)) return false;
    *rate_hz = value;
    return true;
}

}  // namespace

// CLI11 keeps references to the fields of options, so it must outlive the parsing.
void add_placement_options(CLI::App& verb, PlacementOptions& options) {
    verb.add_option("--rate", options.rate, "Sample rate in Hz, as multitone's /R (default 48000)")
        ->type_name("HZ")
        ->check(
            [](const std::string& text) {
                long double rate = 0;
                // To CLI11 an empty string means the value is accepted; other text is the error
                // shown.
                return read_rate(text, &rate) ? std::string() : "must be a number of Hz above 0, not \"" + text + "\"";
            },
            "");
    verb.add_option("--length", options.cycle_length,
                    "Cycle length L in samples, as multitone's /L (default 8192), but up to 1048576")
        ->type_name("L")
        ->check(whole_from(1, max_render_length));
    verb.add_flag("--truncate", options.truncate, "Place tones on the bin below, as multitone's /T (default: nearest)");
}

// Call after parsing: read_rate's result is ignored here because the option's check has already
// refused bad text.
PlacementSettings placement_of(const PlacementOptions& options) {
    PlacementSettings p;
    read_rate(options.rate, &p.sample_rate_hz);
    p.cycle_length = options.cycle_length;
    p.round_frequencies = !options.truncate;
    return p;
}

}  // namespace multitone::mtkit
