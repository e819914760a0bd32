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
// behind the last sample, which the conversion never reads, samples
// outside 24 bits, of which both keep the low 24 bits, a header number
// beyond 32 bits, which both saturate, and a token longer than the line
// buffer, which both read as several, are noted with their line.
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

// Reading a file no further than it can hold. A binary file is exactly its
// header and the samples its count claims; a text file has its header
// (title, rate, count, trigger) within its first text_header_bytes, and
// its samples take at most text_bytes_per_sample each on the average (the
// generator writes 10: eight columns and CR LF). waveform_size_limit gives
// that size once `beginning`, the file's first bytes, shows it; nothing
// while it is too short to tell (read on). It throws the error the whole
// file would give when the beginning already shows the header damaged,
// and for a text file whose header does not end within text_header_bytes.
inline constexpr std::size_t text_header_bytes = std::size_t{1} << 16;
inline constexpr std::uint64_t text_bytes_per_sample = 16;
std::optional<std::uint64_t> waveform_size_limit(std::string_view beginning);

// The error for a file that holds more than its limit: `file_bytes` in
// all, or more than that when `at_least` (reading stopped there). A binary
// file gets the error of a count that does not match its samples.
WaveformFileError oversized_waveform_error(std::string_view beginning, std::uint64_t file_bytes, bool at_least);

}  // namespace multitone
