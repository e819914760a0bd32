// The component list (".dat"): a title line, then component lines of the
// form "frequency_hz, amplitude, phase_deg" among any other lines.
#pragma once

#include <cstdint>
#include <functional>

#include "input/scan.h"

namespace multitone {

class LineReader;

// Reads the list behind its title line in two passes: the first counts the
// component lines into *component_count, the second hands each, in file
// order, to `place`. A line that gives frequency and amplitude only has
// phase 0. Ends the run with fatal error 3 (a line too long, found in the
// counting pass, before any component is placed) or whatever `place` raises.
void read_component_list(LineReader& reader, std::int64_t* component_count,
                         const std::function<void(const ComponentLine&)>& place);

}  // namespace multitone
