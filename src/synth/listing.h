// The component listing (".daf", DOS text): the title line of the list as
// it was read, one line per placed component with the frequency it
// received, its amplitude as given and its phase, and one byte 26 that
// only a completed run writes.
#pragma once

#include <string>

namespace multitone {

class OutputFile;

// The listing's first line: the title exactly as read, with its line end
// when it had one.
void write_listing_title(OutputFile& listing, const std::string& title);

// "%17.9Lg,    %17.9Lg,    %17.9Lg" and a line end.
void write_listing_line(OutputFile& listing, long double frequency_hz, long double amplitude, long double phase_deg);

// The closing byte 26 (Ctrl-Z).
void end_listing(OutputFile& listing);

}  // namespace multitone
