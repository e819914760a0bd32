#include "base/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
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

// Powers of ten exact in a double.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// printf's "%.*g" of a finite, non-zero double with precision 1 to 15, into
// out; false, nothing written, where this way does not apply (10^precision
// and beyond, below 10^-8, where the library's conversion takes over).
// v = |d| 10^s for the s that puts v in 10^(P - 1) .. 10^P, P the
// precision: with 10^s exact, v = hi + lo exactly (hi rounded, lo by FMA),
// and v rounded to an integer, ties to even as printf rounds them, gives
// the P significant digits.
bool format_general_short(char* out, double d, int precision, std::size_t* length) {
    const double a = std::fabs(d);
    const double least = exact_powers_of_ten[precision - 1];
    const double bound = exact_powers_of_ten[precision];
    if (!(a < bound) || !(a >= 1e-8)) return false;
    // The decimal exponent from the binary one, off by one at most; the
    // loop below settles it.
    int exponent = static_cast<int>(std::floor(std::ilogb(a) * 0.30102999566398120));
    double hi = 0, lo = 0;
    bool settled = false;
    for (int tries = 0; tries < 3 && !settled; ++tries) {
        const int s = precision - 1 - exponent;
        if (s < 0 || s > 22) return false;
        hi = a * exact_powers_of_ten[s];
        lo = std::fma(a, exact_powers_of_ten[s], -hi);
        if (hi < least || (hi == least && lo < 0)) {
            --exponent;
        } else if (hi > bound || (hi == bound && lo >= 0)) {
            ++exponent;
        } else {
            settled = true;
        }
    }
    if (!settled) return false;
    // hi < 10^15 has a fraction of at most ulp(hi) / 2 < 0.5 away from a
    // tie unless it lies on one; lo (at most ulp(hi) / 2) then decides.
    double n = std::nearbyint(hi);
    const double f = hi - n;
    if (f == 0.5 && lo > 0) n += 1;
    if (f == -0.5 && lo < 0) n -= 1;
    if (n == bound) {
        n = least;
        ++exponent;
    }
    auto digits_value = static_cast<std::uint64_t>(n);
    char digits[16];
    for (int i = precision - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + digits_value % 10);
        digits_value /= 10;
    }
    int significant = precision;
    while (significant > 1 && digits[significant - 1] == '0') --significant;
    std::size_t k = 0;
    if (d < 0) out[k++] = '-';
    if (exponent < -4 || exponent >= precision) {
        out[k++] = digits[0];
        if (significant > 1) {
            out[k++] = '.';
            for (int i = 1; i < significant; ++i) out[k++] = digits[i];
        }
        out[k++] = 'e';
        out[k++] = exponent < 0 ? '-' : '+';
        const int e = exponent < 0 ? -exponent : exponent;
        if (e >= 100) out[k++] = static_cast<char>('0' + e / 100);
        out[k++] = static_cast<char>('0' + e / 10 % 10);
        out[k++] = static_cast<char>('0' + e % 10);
    } else if (exponent >= 0) {
        for (int i = 0; i <= exponent; ++i) out[k++] = digits[i];
        if (significant > exponent + 1) {
            out[k++] = '.';
            for (int i = exponent + 1; i < significant; ++i) out[k++] = digits[i];
        }
    } else {
        out[k++] = '0';
        out[k++] = '.';
        for (int i = -1; i > exponent; --i) out[k++] = '0';
        for (int i = 0; i < significant; ++i) out[k++] = digits[i];
    }
    *length = k;
    return true;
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
    std::size_t length = 0;
    if (d == 0 || precision > 15 || !format_general_short(digits, d, std::max(precision, 1), &length)) {
        const std::to_chars_result r =
            std::to_chars(digits, digits + sizeof digits, d, std::chars_format::general, precision);
        length = static_cast<std::size_t>(r.ptr - digits);
    }
    const std::size_t pad = static_cast<std::size_t>(width) > length ? static_cast<std::size_t>(width) - length : 0;
    std::size_t n = 0;
    for (; n < pad; ++n) out[n] = ' ';
    for (std::size_t i = 0; i < length; ++i) out[n++] = digits[i];
    out[n] = '\0';
    return n;
}

}  // namespace multitone
