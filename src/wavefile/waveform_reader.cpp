#include "wavefile/waveform_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "input/scan.h"
#include "wavefile/wavefile.h"

namespace multitone {

namespace {

constexpr std::string_view binary_magic("\x05\x00TOMBL", 7);
constexpr std::size_t title_end_offset = 249;
constexpr std::int32_t max_trigger = 8388607;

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

WaveformData parse_binary(std::string_view b) {
    WaveformData w;
    w.format = WaveformFormat::binary;
    if (b.size() < 17 || b.substr(0, 7) != binary_magic) {
        throw WaveformFileError(at_byte(0), "expected the counted magic \"TOMBL\" of a binary waveform file");
    }
    const std::uint32_t fixed[3] = {200, 2, 5};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t at = 7 + 2 * i;
        if (u16_le(b, at) != fixed[i]) {
            throw WaveformFileError(at_byte(at), "expected the fixed value " + std::to_string(fixed[i]) + ", found " +
                                                     std::to_string(u16_le(b, at)));
        }
    }
    w.rate_code = static_cast<std::int16_t>(u16_le(b, 13));
    if (!rate_class_of(w.rate_code)) {
        throw WaveformFileError(
            at_byte(13), "expected a rate code (14, 15, 23, 24, 27, 28 or 34), found " + std::to_string(w.rate_code));
    }
    const std::size_t n = u16_le(b, 15);
    w.header_bytes = 17 + n < title_end_offset ? 256 : 17 + n + 7;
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

// The text file read as conversion type 3 reads it (DOS text: CR LF as LF,
// a byte 26 ends it, a NUL drops the rest of its line), keeping line
// numbers for the messages.
class TextScanner {
public:
    explicit TextScanner(std::string_view bytes) : b_(bytes) {}

    int line() const { return line_; }
    ErrorLocation where() const { return ErrorLocation::at_line(static_cast<std::int64_t>(line_)); }

    // The first line without its line end; the reader's limit of 510
    // characters with the line end holds.
    std::string title() {
        std::string t;
        std::size_t read = 0;
        int c;
        bool dropping = false;
        while ((c = get()) != EOF) {
            ++read;
            if (c == '\n') break;
            if (c == '\0') dropping = true;
            if (!dropping) t += static_cast<char>(c);
        }
        if (read >= 511)
            throw WaveformFileError(ErrorLocation::at_line(1),
                                    "the title line is too long (at most 509 characters and its line end)");
        if (c == '\n') ++line_;
        return t;
    }

    // The next token, or nothing at the end of the data.
    std::optional<std::string> token() {
        int c;
        for (;;) {
            c = get();
            if (c == '\0') c = skip_line();
            if (c == EOF || !is_separator(c)) break;
            if (c == '\n') ++line_;
        }
        if (c == EOF) return std::nullopt;
        token_line_ = line_;
        std::string t(1, static_cast<char>(c));
        while (t.size() < 511) {
            c = peek();
            if (c == EOF || is_separator(c)) break;
            get();
            if (c == '\0') {
                skip_line_keep_end();
                break;
            }
            t += static_cast<char>(c);
        }
        return t;
    }
    int token_line() const { return token_line_; }

private:
    static bool is_separator(int c) { return c == ' ' || (c >= 9 && c <= 13) || c == ','; }

    int raw(std::size_t at) const { return at < b_.size() ? static_cast<unsigned char>(b_[at]) : EOF; }
    int peek() const {
        int c = raw(pos_);
        if (c == 26) return EOF;
        if (c == '\r' && raw(pos_ + 1) == '\n') return '\n';
        return c;
    }
    int get() {
        int c = peek();
        if (c == EOF) return EOF;
        pos_ += (raw(pos_) == '\r' && c == '\n') ? std::size_t{2} : std::size_t{1};
        return c;
    }
    int skip_line() {
        int c;
        while ((c = get()) != EOF && c != '\n') {
        }
        return c;
    }
    void skip_line_keep_end() {
        while (peek() != EOF && peek() != '\n') get();
    }

    std::string_view b_;
    std::size_t pos_ = 0;
    int line_ = 1;
    int token_line_ = 1;
};

std::int32_t header_number(TextScanner& in, const char* what) {
    std::optional<std::string> t = in.token();
    if (!t) throw WaveformFileError(in.where(), std::string("the data ends before the ") + what);
    std::int32_t v = 0;
    if (!scan_int32(t->c_str(), &v)) {
        throw WaveformFileError(ErrorLocation::at_line(static_cast<std::int64_t>(in.token_line())),
                                std::string("expected the ") + what + " as a decimal number, found \"" + *t + "\"");
    }
    return v;
}

WaveformData parse_text(std::string_view bytes) {
    WaveformData w;
    w.format = WaveformFormat::text;
    TextScanner in(bytes);
    w.title = in.title();
    const std::int32_t rate = header_number(in, "sample rate");
    w.rate_hz = rate;
    w.rate_code = rate_code(rate);
    w.sample_count = header_number(in, "sample count");
    const int count_line = in.token_line();
    w.trigger = header_number(in, "trigger");
    if (w.sample_count < 0) {
        throw WaveformFileError(ErrorLocation::at_line(static_cast<std::int64_t>(count_line)),
                                "the sample count " + std::to_string(w.sample_count) + " is negative");
    }
    if (w.trigger < 0 || w.trigger > max_trigger || w.trigger > w.sample_count - 1) {
        throw WaveformFileError(ErrorLocation::at_line(static_cast<std::int64_t>(in.token_line())),
                                "the trigger " + std::to_string(w.trigger) + " is not a position among the " +
                                    std::to_string(w.sample_count) + " samples");
    }
    std::size_t outside = 0;
    // Every sample takes at least one byte of the text: no more can follow.
    w.samples.reserve(std::min(static_cast<std::size_t>(w.sample_count), bytes.size()));
    for (std::int32_t i = 0; i < w.sample_count; ++i) {
        std::optional<std::string> t = in.token();
        if (!t) {
            throw WaveformFileError(in.where(), "the data ends after " + std::to_string(i) + " of " +
                                                    std::to_string(w.sample_count) + " samples");
        }
        std::uint32_t v = 0;
        if (!scan_hex32(t->c_str(), &v)) {
            throw WaveformFileError(ErrorLocation::at_line(static_cast<std::int64_t>(in.token_line())),
                                    "expected a hexadecimal sample, found \"" + *t + "\"");
        }
        const std::int32_t kept = low_24_bits(v);
        if (static_cast<std::int32_t>(v) != kept) ++outside;
        w.samples.push_back(kept);
    }
    if (outside != 0)
        w.notes.push_back(std::to_string(outside) + " samples lie outside 24 bits; their low 24 bits are kept");
    if (in.token())
        w.notes.push_back("tokens follow the last sample (from line " + std::to_string(in.token_line()) + ")");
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
