// The conversion sequences: the fixed order of stages of each conversion
// type, from the open files to the complete outputs.
#pragma once

#include "platform/dos_file.h"

namespace multitone {

struct GeneratorRun;

// The run's files, opened by the driver as the conversion type needs them.
struct RunFiles {
    TextReader input;
    OutputFile waveform;
    OutputFile listing;
};

// Type 1: binary waveform file and listing. The whole binary header is
// written before the component list is read, the samples after the level
// is set. With /W only the listing is written.
void convert_list_to_binary(GeneratorRun& ctx, RunFiles& files);

// Type 2: text waveform file and listing, in the same order of stages.
void convert_list_to_text(GeneratorRun& ctx, RunFiles& files);

// Type 3: a text waveform file into a binary one, one sample at a time; none
// of the run settings take part. Fatal errors: 3 (title line too long), 4
// (the data ends before a header number or before the sample count is
// reached, or a sample is not hexadecimal), 20 (a header number that is not
// decimal, or a trigger beyond the last sample).
void convert_text_to_binary(GeneratorRun& ctx, RunFiles& files);

}  // namespace multitone
