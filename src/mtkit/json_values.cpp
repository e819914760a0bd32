#include "mtkit/json_values.h"

#include <cstdint>
#include <utility>

namespace multitone::mtkit {

namespace {

// The length of the valid UTF-8 character that starts at `at`, 0 when the
// bytes there are none (a stray continuation byte, a lead without its
// continuations, an overlong form, a surrogate, beyond U+10FFFF).
std::size_t utf8_length(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (at + length > s.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(at + i) & 0x3Fu);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

void carry(Json& value) {
    if (value.is_string()) {
        value = json_text(value.get_ref<const std::string&>());
    } else if (value.is_array()) {
        for (Json& element : value) carry(element);
    } else if (value.is_object()) {
        Json carried = Json::object();
        for (auto& [key, element] : value.items()) {
            Json copy = std::move(element);
            carry(copy);
            carried[json_text(key)] = std::move(copy);
        }
        value = std::move(carried);
    }
}

}  // namespace

std::string json_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8_length(bytes, at);
        if (length > 0) {
            text.append(bytes.substr(at, length));
            at += length;
        } else {
            const auto b = static_cast<unsigned char>(bytes[at++]);
            text += static_cast<char>(0xC0 | b >> 6);
            text += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return text;
}

std::string json_dump(const Json& value, int indent) {
    Json carried = value;
    carry(carried);
    return carried.dump(indent);
}

}  // namespace multitone::mtkit
