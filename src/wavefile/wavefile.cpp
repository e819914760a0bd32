/*
 * Encodes waveform files field by field, in the binary and the text form, and reads the text
 * form's numbers back token by token. Nothing seeks, so a binary file needs its calls in order:
 * header start, title, end, then samples. On the reading side the scan_ functions classify a
 * token, and the read_ functions built on them turn a bad one into a fatal error.
 */
#include "wavefile/wavefile.h"

#include "base/errors.h"
#include "input/line_reader.h"
#include "input/scan.h"
#include "platform/dos_file.h"
#include "platform/real_to_int.h"

namespace multitone {

namespace {

constexpr std::size_t title_end_offset = 249;  // where the sample count starts
// The counted magic (2 + 5 bytes) and three 16-bit values that write_binary_header_start puts out.
// The zero fill is computed from this, so the two must change together.
constexpr std::size_t header_start_bytes = 13;
constexpr std::size_t rate_code_bytes = 2;

void write_bytes(OutputFile& file, const unsigned char* bytes, std::size_t n) {
    file.write(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace

void write_u16_le(OutputFile& file, std::uint16_t value) {
    unsigned char b[2] = {static_cast<unsigned char>(value & 0xFF), static_cast<unsigned char>(value >> 8)};
    write_bytes(file, b, 2);
}

// Shifts on the unsigned form give the same bytes on a host of either byte order; -2 becomes FE FF
// FF FF.
void write_i32_le(OutputFile& file, std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    unsigned char b[4] = {static_cast<unsigned char>(v & 0xFF), static_cast<unsigned char>((v >> 8) & 0xFF),
                          static_cast<unsigned char>((v >> 16) & 0xFF), static_cast<unsigned char>(v >> 24)};
    write_bytes(file, b, 4);
}

// The top byte is dropped without a check, so a value keeps its meaning only within -8388608 ..
// 8388607; -1 becomes FF FF FF.
void write_i24_be(OutputFile& file, std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    file.put3(static_cast<unsigned char>((v >> 16) & 0xFF), static_cast<unsigned char>((v >> 8) & 0xFF),
              static_cast<unsigned char>(v & 0xFF));
}

// The length field is 16 bits wide, so the text must be at most 65535 bytes for the count to match
// what follows it.
std::size_t write_counted_string(OutputFile& file, const std::string& text) {
    write_u16_le(file, static_cast<std::uint16_t>(text.size()));
    file.write(text);
    return text.size() + 2;
}

std::int32_t whole_hz(long double rate_hz) { return round_to_int32(rate_hz); }

void write_binary_header_start(OutputFile& file) {
    write_counted_string(file, "TOMBL");
    write_u16_le(file, 200);
    write_u16_le(file, 2);
    write_u16_le(file, 5);
}

void write_binary_header_title(OutputFile& file, std::int32_t rate_hz, const std::string& title) {
    write_u16_le(file, static_cast<std::uint16_t>(rate_code(rate_hz)));
    std::size_t written = header_start_bytes + rate_code_bytes + write_counted_string(file, title);
    static const char zeros[title_end_offset] = {};
    // A 10-byte title makes 13 + 2 + 12 = 27 bytes, so 222 zeros follow. From 232 title bytes on
    // there is nothing to fill, and the test keeps the unsigned subtraction from wrapping.
    if (written < title_end_offset) file.write(zeros, title_end_offset - written);
}

void write_binary_header_end(OutputFile& file, std::int32_t sample_count, std::int32_t trigger) {
    write_i32_le(file, sample_count);
    write_i24_be(file, trigger);
}

void write_binary_samples(OutputFile& file, const std::vector<std::int32_t>& counts) {
    for (std::int32_t count : counts) write_i24_be(file, count);
}

void write_text_header(OutputFile& file, const std::string& title, long double rate_hz, std::int32_t sample_count) {
    file.write(title);
    // The reader takes the first line as the title: a title without a line
    // end (or no title at all) would take the rate with it.
    if (title.empty() || title.back() != '\n') file.write("\n", 1);
    file.printf("%ld\n", static_cast<long>(whole_hz(rate_hz)));
    file.printf("%ld\n", static_cast<long>(sample_count));
    file.printf("%ld\n", 0L);
}

void write_text_samples(OutputFile& file, const std::vector<std::int32_t>& counts) {
    for (std::int32_t count : counts) {
        // Going through uint32 first keeps a negative count to eight digits where long has 64
        // bits: -1 is "ffffffff". Shorter values are padded with blanks on the right.
        file.printf("%-8lx\n", static_cast<unsigned long>(static_cast<std::uint32_t>(count)));
    }
}

// had_token separates the two failures: the data ran out, or a token was there but is no number.
TextToken scan_text_header_number(LineReader& reader, std::int32_t* value) {
    bool had_token = false;
    if (reader.read_int32_token(value, &had_token)) return TextToken::read;
    return had_token ? TextToken::malformed : TextToken::none_left;
}

// The token stays in the reader, from where read_text_sample quotes it in its message.
TextToken scan_text_sample(LineReader& reader, std::uint32_t* sample) {
    if (reader.read_token() != 1) return TextToken::none_left;
    return scan_hex32(reader.text(), sample) ? TextToken::read : TextToken::malformed;
}

std::int32_t read_text_header_number(LineReader& reader, const char* what) {
    std::int32_t value = 0;
    switch (scan_text_header_number(reader, &value)) {
        case TextToken::read:
            return value;
        case TextToken::none_left:
            fatal_error(ErrorCode::input_data_incomplete, std::string("\nNo ") + what + " in the header of the input.");
        case TextToken::malformed:
            break;
    }
    // Reached for a malformed token alone. This end without a return, like the none_left case
    // without a break, relies on fatal_error not returning.
    fatal_error(ErrorCode::waveform_header_invalid,
                std::string("\nThe ") + what + " \"" + printable(reader.text()) + "\" is not a decimal number.");
}

// False means the end of the data and nothing else, since a malformed token ends in fatal_error; a
// caller can loop until false.
bool read_text_sample(LineReader& reader, std::uint32_t* sample) {
    const TextToken found = scan_text_sample(reader, sample);
    if (found == TextToken::malformed) {
        fatal_error(ErrorCode::input_data_incomplete,
                    std::string("\nThe sample \"") + printable(reader.text()) + "\" is not a hexadecimal number.");
    }
    return found == TextToken::read;
}

}  // namespace multitone
