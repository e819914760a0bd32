#include "wavefile/waveform_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "input/line_reader.h"
#include "platform/dos_file.h"
#include "wavefile/wavefile.h"

namespace multitone {

namespace {

constexpr std::string_view binary_magic("\x05\x00TOMBL", 7);
constexpr std::size_t title_end_offset = 249;
constexpr std::int32_t max_trigger = 8388607;
// 256 bytes for a title of up to 232 bytes, more for a longer one.
constexpr std::size_t least_header_bytes = 256;

ErrorLocation at_byte(std::size_t offset) { return ErrorLocation::at_byte(static_cast<std::int64_t>(offset)); }

std::uint32_t u16_le(std::string_view b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

std::int32_t i32_le(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return static_cast<std::int32_t>(v);
}

std::int32_t i24_be(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 3; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    if ((v & 0x800000u) != 0) v |= 0xFF000000u;
    return static_cast<std::int32_t>(v);
}

std::int32_t low_24_bits(std::uint32_t v) {
    v &= 0xFFFFFFu;
    if ((v & 0x800000u) != 0) v |= 0xFF000000u;
    return static_cast<std::int32_t>(v);
}

void check_trigger(WaveformData& w) {
    if (w.trigger < 0 || w.trigger >= w.sample_count) {
        w.notes.push_back("the trigger " + std::to_string(w.trigger) + " is not a sample position (" +
                          std::to_string(w.sample_count) + " samples)");
    }
}

// A file that ends inside one of the header's fields before the title: it
// agrees with the format as far as it goes, so it is a file cut short.
[[noreturn]] void cut_short(std::string_view b, std::size_t field_at, const std::string& field) {
    throw WaveformFileError(at_byte(field_at), "the file is too short: it ends after " + std::to_string(b.size()) +
                                                   " bytes, inside the " + field +
                                                   " (a binary waveform file's header " + "has at least " +
                                                   std::to_string(least_header_bytes) + " bytes)");
}

WaveformData parse_binary(std::string_view b) {
    WaveformData w;
    w.format = WaveformFormat::binary;
    // Bytes that differ from the magic make another kind of file, however
    // few there are; the magic's own bytes cut short make a short file.
    const std::size_t magic_present = std::min(b.size(), binary_magic.size());
    if (b.substr(0, magic_present) != binary_magic.substr(0, magic_present)) {
        throw WaveformFileError(at_byte(0), "expected the counted magic \"TOMBL\" of a binary waveform file");
    }
    if (magic_present < binary_magic.size()) cut_short(b, 0, "counted magic \"TOMBL\"");
    const std::uint32_t fixed[3] = {200, 2, 5};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t at = 7 + 2 * i;
        if (b.size() < at + 2) cut_short(b, at, "fixed value " + std::to_string(fixed[i]));
        if (u16_le(b, at) != fixed[i]) {
            throw WaveformFileError(at_byte(at), "expected the fixed value " + std::to_string(fixed[i]) + ", found " +
                                                     std::to_string(u16_le(b, at)));
        }
    }
    if (b.size() < 15) cut_short(b, 13, "rate code");
    w.rate_code = static_cast<std::int16_t>(u16_le(b, 13));
    if (!rate_class_of(w.rate_code)) {
        throw WaveformFileError(
            at_byte(13), "expected a rate code (14, 15, 23, 24, 27, 28 or 34), found " + std::to_string(w.rate_code));
    }
    if (b.size() < 17) cut_short(b, 15, "title length");
    const std::size_t n = u16_le(b, 15);
    w.header_bytes = 17 + n < title_end_offset ? least_header_bytes : 17 + n + 7;
    if (b.size() < w.header_bytes) {
        throw WaveformFileError(at_byte(15), "a title of " + std::to_string(n) + " bytes needs a header of " +
                                                 std::to_string(w.header_bytes) + " bytes, but the file has " +
                                                 std::to_string(b.size()));
    }
    w.title = std::string(b.substr(17, n));
    for (std::size_t i = 17 + n; i < title_end_offset; ++i) {
        if (b[i] != '\0') {
            w.notes.push_back("the fill behind the title is not zero at " + at_byte(i).text());
            break;
        }
    }
    const std::size_t count_at = w.header_bytes - 7;
    w.sample_count = i32_le(b, count_at);
    w.trigger = i24_be(b, count_at + 4);
    if (w.sample_count < 0) {
        throw WaveformFileError(at_byte(count_at),
                                "the sample count " + std::to_string(w.sample_count) + " is negative");
    }
    const std::size_t present = b.size() - w.header_bytes;
    const std::size_t wanted = 3 * static_cast<std::size_t>(w.sample_count);
    if (present != wanted) {
        throw WaveformFileError(at_byte(count_at), "the header says " + std::to_string(w.sample_count) + " samples (" +
                                                       std::to_string(wanted) + " bytes), but " +
                                                       std::to_string(present) + " bytes follow the header" +
                                                       (present % 3 != 0 ? " (not whole samples)" : ""));
    }
    w.samples.resize(static_cast<std::size_t>(w.sample_count));
    for (std::size_t i = 0; i < w.samples.size(); ++i) w.samples[i] = i24_be(b, w.header_bytes + 3 * i);
    check_trigger(w);
    return w;
}

// A header number of the text file, read as conversion type 3 reads it.
std::int32_t header_number(LineReader& reader, const char* what) {
    std::int32_t value = 0;
    switch (scan_text_header_number(reader, &value)) {
        case TextToken::read:
            return value;
        case TextToken::none_left:
            throw WaveformFileError(ErrorLocation::at_line(reader.line()),
                                    std::string("the data ends before the ") + what);
        case TextToken::malformed:
            break;
    }
    throw WaveformFileError(
        ErrorLocation::at_line(reader.token_line()),
        std::string("expected the ") + what + " as a decimal number, found \"" + reader.text() + "\"");
}

// The text file through the reader of conversion type 3 (DOS text: CR LF as
// LF, a byte 26 ends it, a NUL drops the rest of its line), so that the two
// accept the same files and read the same samples from them.
WaveformData parse_text(std::string_view bytes) {
    WaveformData w;
    w.format = WaveformFormat::text;
    TextReader input(std::min(std::max<std::size_t>(bytes.size(), 1), TextReader::default_capacity));
    input.attach_bytes(bytes);
    LineReader reader = line_reader_on(input);
    if (reader.read_line_within_limit() == LineReader::line_too_long) {
        throw WaveformFileError(ErrorLocation::at_line(1),
                                "the title line is too long (at most 509 characters and its line end)");
    }
    w.title = reader.text();
    if (!w.title.empty() && w.title.back() == '\n') w.title.pop_back();
    const std::int32_t rate = header_number(reader, "sample rate");
    w.rate_hz = rate;
    w.rate_code = rate_code(rate);
    w.sample_count = header_number(reader, "sample count");
    const std::int64_t count_line = reader.token_line();
    w.trigger = header_number(reader, "trigger");
    if (w.sample_count < 0) {
        throw WaveformFileError(ErrorLocation::at_line(count_line),
                                "the sample count " + std::to_string(w.sample_count) + " is negative");
    }
    const ErrorLocation trigger_line = ErrorLocation::at_line(reader.token_line());
    if (w.trigger < 0 || w.trigger > w.sample_count - 1) {
        throw WaveformFileError(trigger_line, "the trigger " + std::to_string(w.trigger) +
                                                  " is not a position among the " + std::to_string(w.sample_count) +
                                                  " samples");
    }
    if (w.trigger > max_trigger) {
        throw WaveformFileError(trigger_line, "the trigger " + std::to_string(w.trigger) + " is beyond " +
                                                  std::to_string(max_trigger) +
                                                  ", the last position the binary file's 24-bit trigger holds");
    }
    std::size_t outside = 0;
    // Every sample takes at least one byte of the text: no more can follow.
    w.samples.reserve(std::min(static_cast<std::size_t>(w.sample_count), bytes.size()));
    for (std::int32_t i = 0; i < w.sample_count; ++i) {
        std::uint32_t v = 0;
        switch (scan_text_sample(reader, &v)) {
            case TextToken::read:
                break;
            case TextToken::none_left:
                throw WaveformFileError(
                    ErrorLocation::at_line(reader.line()),
                    "the data ends after " + std::to_string(i) + " of " + std::to_string(w.sample_count) + " samples");
            case TextToken::malformed:
                throw WaveformFileError(ErrorLocation::at_line(reader.token_line()),
                                        "expected a hexadecimal sample, found \"" + std::string(reader.text()) + "\"");
        }
        const std::int32_t kept = low_24_bits(v);
        if (static_cast<std::int32_t>(v) != kept) ++outside;
        w.samples.push_back(kept);
    }
    if (outside != 0)
        w.notes.push_back(std::to_string(outside) + " samples lie outside 24 bits; their low 24 bits are kept");
    if (reader.read_token() == 1)
        w.notes.push_back("tokens follow the last sample (from line " + std::to_string(reader.token_line()) + ")");
    return w;
}

}  // namespace

WaveformData parse_waveform_file(std::string_view bytes) {
    // The binary file begins with the 16-bit length 5 of its magic; a text
    // file begins with its title, which cannot begin with the bytes 05 00.
    if (bytes.size() >= 2 && bytes[0] == '\x05' && bytes[1] == '\0') return parse_binary(bytes);
    return parse_text(bytes);
}

}  // namespace multitone
