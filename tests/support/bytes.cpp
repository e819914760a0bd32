/*
 * Turns the byte strings of waveform files into integers and back, and builds a reference header
 * from the same pieces. The readers index with at(), so an offset past the end throws
 * std::out_of_range. Extended reals are compared as stored bits, so 0.0 and -0.0 differ.
 */
#include "support/bytes.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace multitone::testing {

std::uint32_t le16(const std::string& b, std::size_t o) {
    return static_cast<unsigned char>(b.at(o)) | static_cast<unsigned>(static_cast<unsigned char>(b.at(o + 1))) << 8;
}

std::int32_t le32(const std::string& b, std::size_t o) {
    std::uint32_t v = 0;
    // The highest byte goes in first, so the bytes 01 02 00 00 give 0x201, 513.
    for (std::size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b.at(o + i));
    return static_cast<std::int32_t>(v);
}

std::int32_t be24(const std::string& b, std::size_t o) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 3; ++i) v = v << 8 | static_cast<unsigned char>(b.at(o + i));
    // Bit 23 is the sign: FF FF FE reads as 0xFFFFFE and becomes 0xFFFFFFFE, which is -2.
    if (v & 0x800000u) v |= 0xFF000000u;
    return static_cast<std::int32_t>(v);
}

std::string be24_bytes(std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    return {static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
}

std::string expected_binary_header(int rate_code, const std::string& title, std::int32_t sample_count,
                                   std::int32_t trigger) {
    auto word = [](unsigned v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; };
    std::string h = word(5) + "TOMBL" + word(200) + word(2) + word(5);
    h += word(static_cast<unsigned>(rate_code)) + word(static_cast<unsigned>(title.size())) + title;
    // The fields before the title take 17 bytes, so a 10-byte title gets 222 zeros; the test keeps
    // the unsigned subtraction from wrapping on a long title.
    if (h.size() < 249) h.append(249 - h.size(), '\0');
    auto count = static_cast<std::uint32_t>(sample_count);
    for (int shift = 0; shift < 32; shift += 8) h += static_cast<char>(count >> shift & 0xFF);
    return h + be24_bytes(trigger);
}

bool same_bits(long double a, long double b) { return std::memcmp(&a, &b, 10) == 0; }

long first_bit_difference(const std::vector<long double>& got, const std::vector<long double>& want) {
    if (got.size() != want.size()) return -2;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (!same_bits(got[i], want[i])) return static_cast<long>(i);
    }
    return -1;
}

std::string format_text(const char* format, ...) {
    char buf[1024];
    std::va_list args;
    va_start(args, format);
    // Text beyond 1023 characters is cut off.
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

}  // namespace multitone::testing
