#include "input/line_reader.h"

#include <array>
#include <cstring>
#include <new>
#include <string>

#include "base/errors.h"
#include "input/scan.h"
#include "platform/dos_file.h"

namespace multitone {

namespace {

constexpr bool is_separator(int c) { return c == ' ' || (c >= 9 && c <= 13) || c == ','; }

// The bytes a token is made of, looked up rather than compared: a text
// waveform file is millions of short tokens. A NUL is not one of them: it
// ends its token and drops the rest of its line.
constexpr std::array<bool, 256> token_bytes = [] {
    std::array<bool, 256> table{};
    for (int c = 1; c < 256; ++c) table[static_cast<std::size_t>(c)] = !is_separator(c);
    return table;
}();

constexpr std::size_t longest_text = line_buffer_size - 1;

}  // namespace

LineReader::LineReader(TextReader& input) : input_(input) {
    try {
        buffer_.assign(line_buffer_size, '\0');
    } catch (const std::bad_alloc&) {
        fatal_error(ErrorCode::working_memory_exhausted);
    }
}

LineReader line_reader_on(TextReader& input) {
    try {
        return LineReader(input);
    } catch (const FatalError&) {
        throw std::bad_alloc();
    }
}

int LineReader::read_line() {
    const int length = read_line_within_limit();
    if (length == line_too_long) fatal_error(ErrorCode::line_too_long, "\n" + printable(std::string(buffer_.data())));
    return length;
}

int LineReader::read_line_within_limit() {
    char* buffer = buffer_.data();
    // Every byte read counts towards the limit, those dropped behind a NUL
    // too; a NUL and the rest of its line are dropped, its line end kept.
    std::size_t read = 0;
    std::size_t stored = 0;
    bool dropping = false;
    int c = EOF;
    while (read < longest_text) {
        if (!dropping) {
            // The plain bytes in one go, as get() would hand them out.
            const std::size_t n = input_.take_while(buffer + stored, longest_text - read,
                                                    [](unsigned char b) { return b != '\0' && b != '\n'; });
            read += n;
            stored += n;
            if (read == longest_text) break;
        }
        if ((c = input_.get()) == EOF) break;
        ++read;
        if (c == '\0') dropping = true;
        if (!dropping || c == '\n') buffer[stored++] = static_cast<char>(c);
        if (c == '\n') {
            ++line_feeds_;
            break;
        }
    }
    if (read == 0) return 0;
    buffer[stored] = '\0';
    // 510 characters and a line feed fill the buffer, as does a line that
    // has not ended by then: both are longer than a line may be.
    if (read >= longest_text) return line_too_long;
    return static_cast<int>(stored);
}

void LineReader::rewind_input() {
    input_.rewind();
    line_feeds_ = 0;
    token_line_ = 1;
}

int LineReader::read_token() {
    int c;
    // Counted in a local, which the loop keeps in a register.
    std::int64_t line_feeds = 0;
    for (;;) {
        c = input_.get();
        if (c == '\0') c = skip_rest_of_line();
        if (c == EOF || !is_separator(c)) break;
        if (c == '\n') ++line_feeds;
    }
    line_feeds_ += line_feeds;
    if (c == EOF || c == end_of_text_byte) return -1;
    token_line_ = line_feeds_ + 1;
    token_split_ = false;
    char* buffer = buffer_.data();
    std::size_t n = 0;
    buffer[n++] = static_cast<char>(c);
    for (;;) {
        // The plain bytes of the token in one go; get() then sees the byte
        // that stopped the run, with its translation.
        n += input_.take_while(buffer + n, longest_text - n, [](unsigned char b) { return token_bytes[b]; });
        if ((c = input_.get()) == EOF) break;
        if (c == '\0') {
            // The NUL ends the token; the rest of its line is dropped.
            c = skip_rest_of_line();
            if (c != EOF) input_.unget(c);
            break;
        }
        if (is_separator(c) || n == longest_text) {
            token_split_ = !is_separator(c);
            input_.unget(c);
            break;
        }
        buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = '\0';
    return 1;
}

int LineReader::skip_rest_of_line() {
    int c;
    do {
        c = input_.get();
    } while (c != EOF && c != '\n');
    return c;
}

bool LineReader::read_int32_token(std::int32_t* value, bool* had_token) {
    bool got = read_token() == 1;
    if (had_token != nullptr) *had_token = got;
    if (!got) return false;
    return scan_int32(buffer_.data(), value);
}

}  // namespace multitone
