// The component list (".dat"): a title line, then component lines of the
// form "frequency_hz, amplitude, phase_deg" among any other lines.
#pragma once

namespace multitone {

struct RunContext;

// Reads the list behind its title line in two passes: the first counts the
// component lines into settings.component_count, the second hands each to
// place_component in file order. A line that gives frequency and amplitude
// only has phase 0. Ends the run with fatal error 3 (a line too long, found
// in the counting pass) or whatever place_component raises.
void read_component_list(RunContext& ctx);

}  // namespace multitone
