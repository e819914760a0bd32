// printf's "%*.*Lg" for the numbers the generator prints by the thousand
// (the listing's lines and the console's component lines), in the C locale
// as the program runs in it. An extended value that is exactly a double is
// converted with std::to_chars, which gives printf's digits (both round
// the exact binary value correctly) in a fraction of the time that the C
// library's extended conversion takes; any other value goes to the C
// library.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>

namespace multitone {

// Room for any "%*.*Lg" of width and precision up to 30.
inline constexpr std::size_t general_format_room = 64;

// Writes what snprintf(out, size, "%*.*Lg", width, precision, v) writes,
// for width and precision in 0 .. 30 and size >= general_format_room, and
// returns its length.
inline std::size_t format_general(char* out, std::size_t size, long double v, int width, int precision) {
    const double d = static_cast<double>(v);
    if (!std::isfinite(d) || static_cast<long double>(d) != v) {
        const int n = std::snprintf(out, size, "%*.*Lg", width, precision, v);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    char digits[general_format_room];
    const std::to_chars_result r =
        std::to_chars(digits, digits + sizeof digits, d, std::chars_format::general, precision);
    const auto length = static_cast<std::size_t>(r.ptr - digits);
    const std::size_t pad = static_cast<std::size_t>(width) > length ? static_cast<std::size_t>(width) - length : 0;
    std::size_t n = 0;
    for (; n < pad; ++n) out[n] = ' ';
    for (std::size_t i = 0; i < length; ++i) out[n++] = digits[i];
    out[n] = '\0';
    return n;
}

}  // namespace multitone
