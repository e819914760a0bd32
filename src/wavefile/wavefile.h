// The waveform files.
//
// Binary waveform file (".wav", the tool's own format, not RIFF), written
// front to back with explicit byte order:
//   offset 0    u16 LE  5, then "TOMBL"        counted magic
//   offset 7    i16 LE  200, 2, 5              fixed values
//   offset 13   i16 LE  rate code              see rate_code()
//   offset 15   u16 LE  n, then n title bytes  counted title, no terminator
//   17 + n      232 - n zero bytes             absent when n >= 232
//   249         i32 LE  sample count
//   253         i24 BE  trigger
//   256         i24 BE  one per sample
// (offsets from 249 on move back by n - 232 when the title is longer).
//
// Text waveform file (".waa", DOS text): the title line, then the
// rate in whole Hz, the sample count and the trigger as "%ld" lines, then
// one "%-8lx" line per sample (the 32-bit two's-complement form).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wavefile/rate_class.h"

namespace multitone {

class OutputFile;
class LineReader;

void write_u16_le(OutputFile& file, std::uint16_t value);  // 2 bytes, low first
void write_i32_le(OutputFile& file, std::int32_t value);   // 4 bytes, low first
void write_i24_be(OutputFile& file, std::int32_t value);   // bits 16-23, 8-15, 0-7
// A 16-bit length and the bytes; returns the bytes written (n + 2).
std::size_t write_counted_string(OutputFile& file, const std::string& text);

// The rate in whole Hz: rounded half away from zero, saturated to 32 bits.
std::int32_t whole_hz(long double rate_hz);

// The header in three steps, as the conversions write it: the magic and
// fixed values (offsets 0-12), then the rate code, counted title and zero
// fill, then the sample count and trigger.
void write_binary_header_start(OutputFile& file);
void write_binary_header_title(OutputFile& file, std::int32_t rate_hz, const std::string& title);
void write_binary_header_end(OutputFile& file, std::int32_t sample_count, std::int32_t trigger);
// The low 24 bits of each count.
void write_binary_samples(OutputFile& file, const std::vector<std::int32_t>& counts);

// The title line as read (with a line end added when it has none, so that
// the file reads back), the rate rounded to whole Hz, the sample count and
// a trigger of 0.
void write_text_header(OutputFile& file, const std::string& title, long double rate_hz, std::int32_t sample_count);
// One "%-8lx" line per count.
void write_text_samples(OutputFile& file, const std::vector<std::int32_t>& counts);

// Reading a text waveform file behind its title line, by token: a header
// number is a token that begins with a decimal number ("%ld", saturated to
// 32 bits), a sample one that begins with a hexadecimal number ("%lx").
// The scan_ functions say what the next token was and end nothing; the
// value is set only when one was read.
enum class TextToken { read, none_left, malformed };
TextToken scan_text_header_number(LineReader& reader, std::int32_t* value);
TextToken scan_text_sample(LineReader& reader, std::uint32_t* sample);

// As the conversion reads them. `what` names the header number in the
// explanatory line of a refusal. A missing number is fatal error 4, one
// that is not a decimal number fatal error 20.
std::int32_t read_text_header_number(LineReader& reader, const char* what);
// The next sample: false at the end of the data; a token that is not a
// hexadecimal number is fatal error 4.
bool read_text_sample(LineReader& reader, std::uint32_t* sample);

}  // namespace multitone
