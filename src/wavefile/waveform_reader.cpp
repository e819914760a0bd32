#include "wavefile/waveform_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/errors.h"
#include "input/line_reader.h"
#include "input/scan.h"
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

// `file_bytes`: the whole file's size when `b` is only its beginning, for
// the check of the count against it; `at_least` when that size is only a
// lower bound (a pipe read until it held more than the count allows).
WaveformData parse_binary(std::string_view b, std::optional<std::uint64_t> file_bytes = {}, bool at_least = false) {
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
    const std::uint64_t present = file_bytes.value_or(b.size()) - w.header_bytes;
    const std::uint64_t wanted = 3 * static_cast<std::uint64_t>(w.sample_count);
    if (present != wanted || file_bytes) {
        throw WaveformFileError(at_byte(count_at), "the header says " + std::to_string(w.sample_count) + " samples (" +
                                                       std::to_string(wanted) + " bytes), but " +
                                                       (at_least ? "more than " : "") + std::to_string(present) +
                                                       " bytes follow the header" +
                                                       (present % 3 != 0 && !at_least ? " (not whole samples)" : ""));
    }
    w.samples.resize(static_cast<std::size_t>(w.sample_count));
    for (std::size_t i = 0; i < w.samples.size(); ++i) w.samples[i] = i24_be(b, w.header_bytes + 3 * i);
    check_trigger(w);
    return w;
}

// A token as a note quotes it: control bytes shown as escapes, a long one
// cut short.
std::string shown_token(std::string_view token) {
    constexpr std::size_t longest_shown = 24;
    std::string shown = "\"";
    shown += printable(std::string(token.substr(0, longest_shown)));
    shown += token.size() > longest_shown ? "...\"" : "\"";
    return shown;
}

// Whether a header token's decimal number, as conversion type 3 reads it
// (an optional sign and the digits behind it), fits in 32 bits.
bool fits_32_bits(std::string_view token) {
    std::size_t at = 0;
    while (at < token.size() && is_scan_space(token[at])) ++at;
    bool negative = false;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) negative = token[at++] == '-';
    std::int64_t magnitude = 0;
    for (; at < token.size() && token[at] >= '0' && token[at] <= '9'; ++at) {
        magnitude = magnitude * 10 + (token[at] - '0');
        if (magnitude > (std::int64_t{1} << 31)) return false;
    }
    return negative ? magnitude <= (std::int64_t{1} << 31) : magnitude < (std::int64_t{1} << 31);
}

// A header number of the text file, read as conversion type 3 reads it;
// nothing when the data ends before it. A number beyond 32 bits is taken
// at the limit it saturates to, as conversion type 3 takes it, and noted.
std::optional<std::int32_t> header_number(LineReader& reader, const char* what, std::vector<std::string>& notes) {
    std::int32_t value = 0;
    switch (scan_text_header_number(reader, &value)) {
        case TextToken::read:
            if (!fits_32_bits(reader.text())) {
                notes.push_back("line " + std::to_string(reader.token_line()) + ": the " + what + " " +
                                shown_token(reader.text()) + " does not fit in 32 bits; it is taken as " +
                                std::to_string(value));
            }
            return value;
        case TextToken::none_left:
            return std::nullopt;
        case TextToken::malformed:
            break;
    }
    throw WaveformFileError(
        ErrorLocation::at_line(reader.token_line()),
        std::string("expected the ") + what + " as a decimal number, found \"" + reader.text() + "\"");
}

// The title line, within the reader's limit.
void read_text_title(LineReader& reader, WaveformData& w) {
    w.format = WaveformFormat::text;
    if (reader.read_line_within_limit() == LineReader::line_too_long) {
        throw WaveformFileError(ErrorLocation::at_line(1),
                                "the title line is too long (at most 509 characters and its line end)");
    }
    w.title = reader.text();
    if (!w.title.empty() && w.title.back() == '\n') w.title.pop_back();
}

// Which header number the data ends before, and on which line.
struct MissingNumber {
    const char* what;
    std::int64_t line;
};

// The title and the three header numbers of a text file, checked; the
// number the data ends before, when it ends before the header does (the
// caller says so, or reads more of the file).
std::optional<MissingNumber> read_text_header(LineReader& reader, WaveformData& w) {
    read_text_title(reader, w);
    const char* const names[3] = {"sample rate", "sample count", "trigger"};
    std::int32_t values[3] = {0, 0, 0};
    std::int64_t lines[3] = {0, 0, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::optional<std::int32_t> v = header_number(reader, names[i], w.notes);
        if (!v) return MissingNumber{names[i], reader.line()};
        values[i] = *v;
        lines[i] = reader.token_line();
    }
    w.rate_hz = values[0];
    w.rate_code = rate_code(values[0]);
    w.sample_count = values[1];
    w.trigger = values[2];
    if (w.sample_count < 0) {
        throw WaveformFileError(ErrorLocation::at_line(lines[1]),
                                "the sample count " + std::to_string(w.sample_count) + " is negative");
    }
    const ErrorLocation trigger_line = ErrorLocation::at_line(lines[2]);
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
    return std::nullopt;
}

// The text file through the reader of conversion type 3 (DOS text: CR LF as
// LF, a byte 26 ends it, a NUL drops the rest of its line), so that the two
// accept the same files and read the same samples from them.
WaveformData parse_text(std::string_view bytes) {
    WaveformData w;
    TextReader input(std::min(std::max<std::size_t>(bytes.size(), 1), TextReader::default_capacity));
    input.attach_bytes(bytes);
    LineReader reader = line_reader_on(input);
    if (const std::optional<MissingNumber> missing = read_text_header(reader, w)) {
        throw WaveformFileError(ErrorLocation::at_line(missing->line),
                                std::string("the data ends before the ") + missing->what);
    }
    std::size_t outside = 0;
    std::int64_t first_outside_line = 0;
    std::string first_outside;
    std::size_t split = 0;
    std::int64_t first_split_line = 0;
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
        if (reader.token_split() && split++ == 0) first_split_line = reader.token_line();
        const std::int32_t kept = low_24_bits(v);
        if (static_cast<std::int32_t>(v) != kept && outside++ == 0) {
            first_outside_line = reader.token_line();
            first_outside = shown_token(reader.text());
        }
        w.samples.push_back(kept);
    }
    if (outside == 1) {
        w.notes.push_back("1 sample lies outside 24 bits (line " + std::to_string(first_outside_line) + ": " +
                          first_outside + "); its low 24 bits are kept");
    } else if (outside != 0) {
        w.notes.push_back(std::to_string(outside) + " samples lie outside 24 bits (the first at line " +
                          std::to_string(first_outside_line) + ": " + first_outside + "); their low 24 bits are kept");
    }
    const std::string long_token = " of more than " + std::to_string(line_buffer_size - 1) + " bytes";
    if (split == 1) {
        w.notes.push_back("1 token" + long_token + " (line " + std::to_string(first_split_line) +
                          ") is read as several samples, as conversion type 3 reads it");
    } else if (split != 0) {
        w.notes.push_back(std::to_string(split) + " tokens" + long_token + " (the first at line " +
                          std::to_string(first_split_line) +
                          ") are read as several samples, as conversion type 3 reads them");
    }
    if (reader.read_token() == 1)
        w.notes.push_back("tokens follow the last sample (from line " + std::to_string(reader.token_line()) + ")");
    return w;
}

bool is_binary(std::string_view bytes) { return bytes.size() >= 2 && bytes[0] == '\x05' && bytes[1] == '\0'; }

}  // namespace

std::optional<std::uint64_t> waveform_size_limit(std::string_view beginning) {
    if (is_binary(beginning)) {
        if (beginning.size() < 17) return std::nullopt;
        const std::size_t n = u16_le(beginning, 15);
        const std::size_t header = 17 + n < title_end_offset ? least_header_bytes : 17 + n + 7;
        if (beginning.size() < header) return std::nullopt;
        const std::int32_t count = i32_le(beginning, header - 7);
        return header + 3 * static_cast<std::uint64_t>(std::max(count, 0));
    }
    // A title line that does not end within the reader's limit is too long
    // whatever follows (and a beginning that long tells).
    if (beginning.size() >= 2 * line_buffer_size) {
        TextReader title(2 * line_buffer_size);
        title.attach_bytes(beginning.substr(0, 2 * line_buffer_size));
        LineReader reader = line_reader_on(title);
        WaveformData w;
        read_text_title(reader, w);
    }
    // The header is read from the beginning up to its last separator, so
    // that no token is cut; a byte 26 ends the text wherever it stands.
    std::string_view text = beginning;
    if (text.find('\x1a') == std::string_view::npos) {
        const std::size_t last = text.find_last_of(std::string_view(" \t\n\v\f\r,", 7));
        text = text.substr(0, last == std::string_view::npos ? 0 : last + 1);
    }
    WaveformData w;
    TextReader input(std::min(std::max<std::size_t>(text.size(), 1), TextReader::default_capacity));
    input.attach_bytes(text);
    LineReader reader = line_reader_on(input);
    if (const std::optional<MissingNumber> missing = read_text_header(reader, w)) {
        if (beginning.size() < text_header_bytes) return std::nullopt;
        throw WaveformFileError(ErrorLocation::at_line(missing->line),
                                "the header (the title, sample rate, sample count and trigger) does not end within "
                                "the first " +
                                    std::to_string(text_header_bytes) + " bytes");
    }
    return text_header_bytes + text_bytes_per_sample * static_cast<std::uint64_t>(w.sample_count);
}

WaveformFileError oversized_waveform_error(std::string_view beginning, std::uint64_t file_bytes, bool at_least) {
    try {
        if (is_binary(beginning)) {
            parse_binary(beginning, file_bytes, at_least);
        } else {
            const std::optional<std::uint64_t> limit = waveform_size_limit(beginning);
            return WaveformFileError(
                {}, "the file holds " + std::string(at_least ? "more than " : "") + std::to_string(file_bytes) +
                        " bytes, more than a text waveform file of " +
                        std::to_string(limit ? (*limit - text_header_bytes) / text_bytes_per_sample : 0) +
                        " samples can (" + std::to_string(text_header_bytes) + " bytes for the header and " +
                        std::to_string(text_bytes_per_sample) + " for each sample; the generator writes 10)");
        }
    } catch (const WaveformFileError& e) {
        return e;
    }
    return WaveformFileError({}, "the file is larger than its header allows");
}

WaveformData parse_waveform_file(std::string_view bytes) {
    // The binary file begins with the 16-bit length 5 of its magic; a text
    // file begins with its title, which cannot begin with the bytes 05 00.
    if (is_binary(bytes)) return parse_binary(bytes);
    return parse_text(bytes);
}

}  // namespace multitone
