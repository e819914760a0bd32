// The options tones and phases share: the generator's placement (its /R,
// /L and /T), read as the generator reads them.
#pragma once

#include <cstdint>
#include <string>

#include "design/tone_set.h"

namespace CLI {
class App;
}

namespace multitone::mtkit {

struct PlacementOptions {
    std::string rate = "48000";  // read as the generator reads /R, in 80 bits
    std::int32_t cycle_length = 8192;
    bool truncate = false;
};

// --rate HZ, --length L, --truncate.
void add_placement_options(CLI::App& verb, PlacementOptions& options);

// The settings the options give; the rate was checked when it was parsed.
PlacementSettings placement_of(const PlacementOptions& options);

// Writes a component list's text to `temporary` (write_atomically's);
// Failure naming `output` when that fails.
void write_list_file(const std::string& temporary, const std::string& output, const std::string& text);

// A value with that many significant digits for a report, in the C locale
// whatever the process's locale is.
std::string number_text(double value, int significant_digits);
// A level in dB with three decimals ("-3.010"); a value that rounds to
// zero is "0.000", never "-0.000".
std::string db_text(double db);

}  // namespace multitone::mtkit
