// Reading the waveform files back: the binary file (".wav", magic TOMBL)
// and the text file (".waa"), told apart by their content, not their name.
//
// Both readers check what the writers promise and refuse anything else with
// a WaveformFileError that says where (a byte offset in the binary file, a
// line in the text file) and what was expected there. What a file may hold
// but the generator never writes (a trigger beyond the samples, non-zero
// fill, a sample outside 24 bits) is not an error: it is listed in notes.
//
// A binary file that agrees with the format as far as it goes but ends
// inside its header is "too short", with the field it ends in; one whose
// first bytes differ from the counted magic is not a binary waveform file.
//
// The text file is read by the generator's own line and token reader, so
// it is accepted exactly when conversion type 3 converts it, and then with
// the same title, rate code, sample count, trigger and samples. The
// differences are intended and are these alone (fuzz_waveform_differential
// holds the reader to them): a file that begins with the bytes 05 00 is a
// binary file here, where the conversion reads any input as text; the
// title comes without its line end, which the conversion stores; tokens
// behind the last sample, which the conversion never reads, and samples
// outside 24 bits, of which both keep the low 24 bits, are noted.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/library_error.h"
#include "wavefile/rate_class.h"

namespace multitone {

// A damaged waveform file, located at a byte (binary) or a line (text).
class WaveformFileError : public Error {
public:
    WaveformFileError(ErrorLocation where, const std::string& what) : Error(ErrorKind::invalid_data, what, where) {}
};

enum class WaveformFormat { binary, text };

struct WaveformData {
    WaveformFormat format = WaveformFormat::binary;
    // The title as stored: the binary file's counted bytes (with their line
    // feed, when the list's title had one); the text file's first line
    // without its line end.
    std::string title;
    std::int16_t rate_code = 0;           // as stored, or the code of the text file's rate
    std::optional<std::int32_t> rate_hz;  // the text file's rate line; the binary file keeps a class only
    std::int32_t sample_count = 0;
    std::int32_t trigger = 0;
    std::size_t header_bytes = 0;  // binary file: 256, or 24 + n for a title of n > 232 bytes
    // The samples as 24-bit counts, sign-extended (a text sample keeps its
    // low 24 bits, as conversion type 3 would store it).
    std::vector<std::int32_t> samples;
    std::vector<std::string> notes;  // inconsistencies that are not errors
};

// Parses the bytes of a waveform file of either format. `bytes` is the
// whole file.
WaveformData parse_waveform_file(std::string_view bytes);

}  // namespace multitone
