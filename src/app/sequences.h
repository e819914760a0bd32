// The conversion sequences of types 1 and 2: the fixed order of stages
// that turns a component list into a waveform file and a listing.
#pragma once

namespace multitone {

struct RunContext;

// Type 1: binary waveform file and listing. The whole binary header is
// written before the component list is read; the samples after the level
// is set. With /W only the listing is written.
void convert_list_to_binary(RunContext& ctx);

// Type 2: text waveform file and listing.
void convert_list_to_text(RunContext& ctx);

}  // namespace multitone
