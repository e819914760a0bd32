#include "input/scan.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace multitone {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A table rather than comparisons: digits and letters mix at random in
// the samples of a text waveform file, and branches on them mispredict.
constexpr std::array<signed char, 256> hex_digit_table = [] {
    std::array<signed char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        table[static_cast<std::size_t>(c)] = static_cast<signed char>(digit);
    }
    return table;
}();

int hex_digit_value(char c) { return hex_digit_table[static_cast<unsigned char>(c)]; }

const char* skip_space(const char* p) {
    while (is_scan_space(*p)) ++p;
    return p;
}

// Length of the decimal real at p (no leading space), 0 when none.
std::size_t decimal_real_length(const char* p) {
    const char* q = p;
    if (*q == '+' || *q == '-') ++q;
    const char* mantissa = q;
    while (is_digit(*q)) ++q;
    bool int_digits = q != mantissa;
    bool frac_digits = false;
    if (*q == '.') {
        const char* f = q + 1;
        while (is_digit(*f)) ++f;
        frac_digits = f != q + 1;
        if (int_digits || frac_digits) q = f;
    }
    if (!int_digits && !frac_digits) return 0;
    if (*q == 'e' || *q == 'E') {
        const char* e = q + 1;
        if (*e == '+' || *e == '-') ++e;
        if (is_digit(*e)) {
            while (is_digit(*e)) ++e;
            q = e;
        }
    }
    return static_cast<std::size_t>(q - p);
}

template <typename Real, typename Convert>
bool scan_real(const char* text, Real* value, const char** end, Convert convert) {
    const char* p = skip_space(text);
    std::size_t n = decimal_real_length(p);
    if (n == 0) return false;
    Real v = convert(p, n);
    if (!std::isfinite(v)) return false;
    *value = v;
    if (end != nullptr) *end = p + n;
    return true;
}

// Reads an optionally signed decimal integer, saturated to [lo, hi].
bool scan_decimal(const char* text, std::int64_t lo, std::int64_t hi, std::int64_t* value, const char** end) {
    const char* p = skip_space(text);
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!is_digit(*p)) return false;
    // Magnitudes beyond 2^40 saturate either bound, so stop growing there.
    std::int64_t magnitude = 0;
    const std::int64_t cap = std::int64_t{1} << 40;
    while (is_digit(*p)) {
        if (magnitude < cap) magnitude = magnitude * 10 + (*p - '0');
        ++p;
    }
    std::int64_t v = negative ? -magnitude : magnitude;
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    *value = v;
    if (end != nullptr) *end = p;
    return true;
}

// The prefix that scan_real checked is plain decimal, so the C library
// converts exactly it; std::from_chars reads it and rounds it exactly as
// strtod does (both correctly), far faster, and strtod keeps what
// from_chars leaves to it: values out of range, which strtod takes to
// infinity, zero or a subnormal.
double decimal_to_double(const char* p, std::size_t n) {
    const char* digits = *p == '+' ? p + 1 : p;
    double v;
    const std::from_chars_result r = std::from_chars(digits, p + n, v);
    if (r.ec == std::errc() && r.ptr == p + n) return v;
    return std::strtod(std::string(p, n).c_str(), nullptr);
}

}  // namespace

bool is_scan_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool scan_double(const char* text, double* value, const char** end) {
    return scan_real(text, value, end, decimal_to_double);
}

bool scan_long_double(const char* text, long double* value, const char** end) {
    return scan_real(text, value, end,
                     [](const char* p, std::size_t n) { return std::strtold(std::string(p, n).c_str(), nullptr); });
}

bool scan_int16(const char* text, std::int16_t* value, const char** end) {
    std::int64_t v;
    if (!scan_decimal(text, INT16_MIN, INT16_MAX, &v, end)) return false;
    *value = static_cast<std::int16_t>(v);
    return true;
}

bool scan_int32(const char* text, std::int32_t* value, const char** end) {
    std::int64_t v;
    if (!scan_decimal(text, INT32_MIN, INT32_MAX, &v, end)) return false;
    *value = static_cast<std::int32_t>(v);
    return true;
}

bool scan_hex32(const char* text, std::uint32_t* value, const char** end) {
    const char* p = skip_space(text);
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // "0x" is a prefix only when a hexadecimal digit follows it; otherwise
    // the "0" alone is the number.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit_value(p[2]) >= 0) p += 2;
    if (hex_digit_value(*p) < 0) return false;
    std::uint64_t magnitude = 0;
    for (int digit; (digit = hex_digit_value(*p)) >= 0; ++p) {
        if (magnitude <= 0xFFFFFFFFu) magnitude = magnitude * 16 + static_cast<unsigned>(digit);
    }
    // A magnitude beyond 32 bits saturates whatever its sign, as the C
    // library's unsigned conversion does: a huge negative is not made small.
    std::uint32_t v = static_cast<std::uint32_t>(magnitude);
    if (magnitude > 0xFFFFFFFFu) {
        v = 0xFFFFFFFFu;
    } else if (negative) {
        v = static_cast<std::uint32_t>(0u - v);
    }
    *value = v;
    if (end != nullptr) *end = p;
    return true;
}

int scan_component_line(const char* line, ComponentLine* values) {
    double* const fields[3] = {&values->frequency_hz, &values->amplitude, &values->phase_deg};
    const char* p = line;
    int count = 0;
    for (double* field : fields) {
        if (count > 0) {
            if (*p != ',') break;
            p = skip_space(p + 1);
        }
        if (!scan_double(p, field, &p)) break;
        ++count;
    }
    return count;
}

}  // namespace multitone
