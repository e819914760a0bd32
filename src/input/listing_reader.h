// Reading a component listing (".daf") back: the title line, then one
// "frequency, amplitude, phase" line per placed component, then the byte
// 26 that only a completed run writes.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/library_error.h"

namespace multitone {

// A damaged listing, located at its line, or nowhere when the fault is the
// file's as a whole.
class ListingFileError : public Error {
public:
    ListingFileError(ErrorLocation where, const std::string& what) : Error(ErrorKind::invalid_data, what, where) {}
};

struct ListedComponent {
    long double frequency_hz;  // the frequency the component received
    long double amplitude;     // as given: input units, or dB for a list in dB
    long double phase_deg;
    int line;  // its line in the file, 1 being the title
};

struct Listing {
    std::string title;             // without its line end
    bool amplitude_in_db = false;  // the title holds "dB", as the generator decides
    std::vector<ListedComponent> components;
};

// Parses the bytes of a listing. A listing without its closing byte 26 is
// refused as cut short (its run failed); so is any line after the title
// that is not three numbers.
Listing parse_listing(std::string_view bytes);

}  // namespace multitone
