// Number conversions of the formatted-scan kind, limited to the forms the
// tool's files and options use.
//
// Each reads the longest prefix of its form after optional white space and
// reports the position behind it; text behind the number is not looked at.
// A decimal real is: optional sign, digits with an optional fraction (or a
// fraction alone), and an exponent that counts only when a digit follows
// its "e" or "E" and optional sign. Hexadecimal floats, "nan" and "inf" are
// not numbers here. A real that is not finite in its width counts as not
// read. Integers too large for their width saturate at its limit.
#pragma once

#include <cstdint>

namespace multitone {

// Each returns true when a number was read and sets *end (when not null) to
// the first character behind it; on false *value is unchanged.
bool scan_double(const char* text, double* value, const char** end = nullptr);
bool scan_long_double(const char* text, long double* value, const char** end = nullptr);
// Decimal integer with optional sign, saturated to the given bit width.
bool scan_int16(const char* text, std::int16_t* value, const char** end = nullptr);
bool scan_int32(const char* text, std::int32_t* value, const char** end = nullptr);
// Hexadecimal integer with optional sign and optional "0x"/"0X", as the
// 32-bit "%lx" conversion: a magnitude beyond 32 bits saturates at
// 0xFFFFFFFF whatever its sign; otherwise a minus sign negates modulo 2^32.
bool scan_hex32(const char* text, std::uint32_t* value, const char** end = nullptr);

// The three numbers of a component line "frequency, amplitude, phase".
struct ComponentLine {
    double frequency_hz = 0;
    double amplitude = 0;  // in input units, or dB for a list in dB
    double phase_deg = 0;
};

// The formatted scan "%lf, %lf, %lf" of a component line: the number of
// values read (0 to 3), stored in that order; the fields not read keep
// their values. A comma must follow a number directly; white space may
// follow the comma.
int scan_component_line(const char* line, ComponentLine* values);

bool is_scan_space(char c);

}  // namespace multitone
