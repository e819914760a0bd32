/*
 * Walks the input once, decoding a character at a time and encoding its code point again. The
 * decoder reports bytes it cannot accept with a length of 0; the loop then takes a single byte as
 * its own code point and tries again at the very next one. The output can outgrow the input, as a
 * stray byte becomes two or three.
 */
#include "base/utf8_text.h"

#include <cstdint>
#include <utility>

namespace multitone {

namespace {

// Does no checking of its own: the caller passes code points up to 0x10FFFF that are no
// surrogates. For 0xB5 it writes 0xC0 | 2 and 0x80 | 0x35, the bytes C2 B5.
void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The code point of the UTF-8 character at `at` and its length; a length
// of 0 when the bytes there are no well-formed character.
std::pair<std::uint32_t, std::size_t> decode(std::string_view s, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t c = b(at);
    if (c < 0x80) return {c, 1};
    std::size_t n = 0;
    std::uint32_t cp = 0, lowest = 0;
    // C0 and C1 could only begin overlong forms, and 80 to BF only continue a character, so they
    // fall through to the refusal.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, cp = c & 0x1Fu, lowest = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, cp = c & 0x0Fu, lowest = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, cp = c & 0x07u, lowest = 0x10000;
    } else {
        return {0, 0};
    }
    // Must come before the loop, which reads up to n - 1 bytes past the first.
    if (at + n > s.size()) return {0, 0};
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(at + i) & 0xC0) != 0x80) return {0, 0};
        cp = cp << 6 | (b(at + i) & 0x3Fu);
    }
    // E0 80 80 has the right shape but gives 0, below 0x800, so it is refused as overlong.
    if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, n};
}

}  // namespace

std::string utf8_text(std::string_view bytes, bool replace_controls) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto [cp, n] = decode(bytes, i);
        if (n == 0) {
            cp = static_cast<std::uint8_t>(bytes[i]);
            n = 1;
        }
        i += n;
        const bool control = (cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F);
        append_code_point(out, replace_controls && control ? 0xFFFD : cp);
    }
    return out;
}

}  // namespace multitone
