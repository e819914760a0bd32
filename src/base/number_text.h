// Numbers as text for reports, messages and files: the one set of
// formatters of the library and the programs built on it.
//
// Every form is in the C locale whatever the process's locale ("." as the
// decimal point, no grouping), and gives a value that is not finite as
// "nan", "inf" or "-inf". The generator's report and listing print their
// numbers in the C library's %Lg forms, byte for byte as they always have;
// format_general gives those forms quickly, by the thousand. The other
// forms are for everything else.
#pragma once

#include <cstddef>
#include <string>

namespace multitone {

// The shortest decimal that reads back as the same double ("0.1", "1e+300").
std::string shortest_text(double value);

// `digits` significant digits (1 to 40), as printf's "%.*g" gives them.
std::string significant_text(double value, int digits);

// What a value that rounds to zero shows: printf's sign ("-0.000", which
// says that a level lies just below 0), or none ("0.000", for a deviation
// or a gain whose sign means nothing at that resolution).
enum class ZeroSign { keep, drop };

// `decimals` decimals (0 to 40), as printf's "%.*f" gives them.
std::string fixed_text(double value, int decimals, ZeroSign zero = ZeroSign::keep);

// As fixed_text with ZeroSign::drop, with "+" before a finite value that is
// not shown negative ("+0.250", "0.000", "-1.500").
std::string signed_fixed_text(double value, int decimals);

// A frequency for a message or a report: 12 significant digits, which show
// every bin frequency of the usual rates exactly, and " Hz".
std::string hz_text(double frequency_hz);

// The generator's "%*.*Lg" (its listing's and console's component numbers),
// byte for byte as the C library writes it in the C locale, "nan" and
// "-nan" included: written to out (at least general_format_room bytes,
// NUL-terminated) for width and precision 0 to 30, its length returned. An
// extended value that is exactly a double is converted by scaling it with
// an exact power of ten (precision up to 15, magnitudes from 10^-8 to below
// 10^precision, the listings' numbers) or else with std::to_chars: both
// round the exact binary value correctly, as printf does, in a fraction of
// the time that the C library's extended conversion takes; any other value
// goes to the C library.
inline constexpr std::size_t general_format_room = 64;
std::size_t format_general(char* out, long double value, int width, int precision);

}  // namespace multitone
