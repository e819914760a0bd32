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
// Text waveform file (".waa", DOS text): the title line as read, then the
// rate in whole Hz, the sample count and the trigger as "%ld" lines, then
// one "%-8lx" line per sample (the 32-bit two's-complement form).
#pragma once

#include <cstdint>
#include <string>

namespace multitone {

struct RunContext;
class OutputFile;

void write_word(OutputFile& file, std::int16_t value);       // 2 bytes, low first
void write_long(OutputFile& file, std::int32_t value);       // 4 bytes, low first
void write_sample24(OutputFile& file, std::int32_t value);   // bits 16-23, 8-15, 0-7
// A 16-bit length and the bytes; returns the bytes written (n + 2).
std::size_t write_counted_string(OutputFile& file, const std::string& text);

// The rate code of a rate in whole Hz.
std::int16_t rate_code(std::int32_t rate_hz);
void write_rate_code(OutputFile& file, std::int32_t rate_hz);

// The rate in whole Hz: rounded half away from zero, saturated to 32 bits.
std::int32_t whole_hz(long double rate_hz);

void write_binary_header_start(OutputFile& file);
void write_binary_header_title(OutputFile& file, std::int32_t rate_hz, const std::string& title);
void write_binary_header_end(OutputFile& file, std::int32_t sample_count, std::int32_t trigger);
// The S samples behind the leading guard, quantised; nothing with /W.
void write_binary_samples(RunContext& ctx);

void write_text_header(OutputFile& file, const std::string& title, long double rate_hz,
                       std::int32_t sample_count);
void write_text_samples(RunContext& ctx);

// Conversion type 3: reads a text waveform file from input_file and writes
// the binary waveform file, one sample at a time. Fatal errors: 3 (title
// line too long), 4 (the data ends before a header number or before the
// sample count is reached; also a sample token that is not a hexadecimal
// number), 20 (trigger beyond the last sample, or a header number that is
// not a decimal number). Returns 0.
int convert_text_to_binary(RunContext& ctx);

}  // namespace multitone
