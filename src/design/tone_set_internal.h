// What the files of the tone-set design share; not for use outside it.
#pragma once

#include <cmath>
#include <string>

#include "design/render.h"
#include "design/tone_set.h"

namespace multitone::tone_set_detail {

[[noreturn]] inline void fail(const std::string& message) { throw ToneSetError(message); }

inline void check_placement(const PlacementSettings& p) {
    if (!std::isfinite(p.sample_rate_hz) || p.sample_rate_hz <= 0) {
        fail("the sample rate must be a positive number of Hz");
    }
    if (p.cycle_length < 1 || p.cycle_length > max_render_length) {
        fail("the cycle length must be 1 to " + std::to_string(max_render_length) + " samples");
    }
}

}  // namespace multitone::tone_set_detail
