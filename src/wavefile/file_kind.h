// What kind of file a verb was given, told by its content: the generator's
// binary and text waveform files, a component list, a listing, or an audio
// file of a container libsndfile reads. So that a verb given the wrong kind
// says what the file is and what it expected, instead of reporting the
// symptoms of the wrong kind as if the right kind were damaged.
#pragma once

#include <string>
#include <string_view>

namespace multitone {

enum class FileKind {
    empty,
    binary_waveform,  // the generator's .wav: the counted magic TOMBL
    text_waveform,    // .waa: a title, the rate, count and trigger, hex samples
    component_list,   // .dat: a title and "frequency, amplitude, phase" lines
    listing,          // .daf: a title and the generator's "%17.9Lg,    ..." lines
    audio,            // RIFF/RF64/W64 WAVE, AIFF, FLAC, Ogg, CAF, AU
    unknown,
};

// The kind from the first bytes (a few kilobytes suffice). A text file is
// a text waveform file when its lines 2 to 4 are whole numbers, a listing
// when any of its first 64 lines after the title is a listing's line, a
// component list when any is a component line (or it holds a title alone);
// a text file with none of these is unknown.
FileKind file_kind_of(std::string_view bytes);

// "a component list", "a listing (.daf)", "a binary waveform file", ...
std::string file_kind_name(FileKind kind);

}  // namespace multitone
