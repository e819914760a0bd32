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

}  // namespace multitone::mtkit
