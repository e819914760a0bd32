#include "base/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace multitone {

namespace {

// Room for any double in fixed form with 40 decimals: 309 digits before the
// point, the sign, the point and the decimals.
constexpr std::size_t text_room = 400;

std::string non_finite_text(double value) {
    if (std::isnan(value)) return "nan";
    return value > 0 ? "inf" : "-inf";
}

template <class... Format>
std::string chars_of(double value, Format... format) {
    char text[text_room];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value, format...);
    // The room holds every finite double in every form used here.
    return r.ec == std::errc() ? std::string(text, r.ptr) : std::string("?");
}

}  // namespace

std::string shortest_text(double value) {
    if (!std::isfinite(value)) return non_finite_text(value);
    return chars_of(value);
}

std::string significant_text(double value, int digits) {
    if (!std::isfinite(value)) return non_finite_text(value);
    return chars_of(value, std::chars_format::general, std::clamp(digits, 1, 40));
}

std::string fixed_text(double value, int decimals, ZeroSign zero) {
    if (!std::isfinite(value)) return non_finite_text(value);
    std::string text = chars_of(value, std::chars_format::fixed, std::clamp(decimals, 0, 40));
    if (zero == ZeroSign::drop && text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) {
        text.erase(0, 1);
    }
    return text;
}

std::string signed_fixed_text(double value, int decimals) {
    std::string text = fixed_text(value, decimals, ZeroSign::drop);
    return std::isfinite(value) && text[0] != '-' ? "+" + text : text;
}

std::string hz_text(double frequency_hz) { return significant_text(frequency_hz, 12) + " Hz"; }

std::size_t format_general(char* out, long double value, int width, int precision) {
    const double d = static_cast<double>(value);
    if (!std::isfinite(d) || static_cast<long double>(d) != value) {
        const int n = std::snprintf(out, general_format_room, "%*.*Lg", width, precision, value);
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
