// Line and token reading of a text input through one line buffer.
//
// All text input of a conversion passes through the one 512-byte buffer of
// its LineReader. Lines keep their line feed; a line of 511 bytes or more
// (510 characters and a line feed) ends the run with fatal error 3, whose
// explanatory line echoes it as far as it was read. Tokens are runs of
// bytes other than the separators (white space 9-13 and 32, and ","), at
// most 511 bytes; a longer run is split. A NUL byte cuts its line short: it
// and the rest of the line up to the line feed are dropped, the line feed
// kept (every byte read counts towards the length limit).
//
// The reader counts the line feeds it reads, so that a parser of a whole
// file can say on which line a token stands; the count is never part of
// what a run does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace multitone {

class TextReader;

inline constexpr std::size_t line_buffer_size = 512;

class LineReader {
public:
    // Allocates the zero-filled line buffer; fatal error 6 when it cannot.
    // The reader must outlive this object.
    explicit LineReader(TextReader& input);

    // Reads the next line into the buffer; returns its length (bytes before
    // the first NUL), 0 at the end of the input (the buffer then unchanged).
    int read_line();

    // As read_line, but a line too long for the buffer returns
    // line_too_long instead of ending the run; the buffer then holds it as
    // far as it was read.
    static constexpr int line_too_long = -1;
    int read_line_within_limit();

    // Puts the input back at its first byte.
    void rewind_input();

    // Reads the next token into the buffer: 1 when one was read, -1 when
    // none is left (the buffer then unchanged).
    int read_token();

    // Reads one token and converts it as a 32-bit decimal number. Returns
    // true and sets *value when a token was read and begins with a number
    // (text behind the number is ignored); false otherwise (*value
    // unchanged). *had_token tells which of the two failures it was.
    bool read_int32_token(std::int32_t* value, bool* had_token);

    // The line or token last read, NUL-ended.
    const char* text() const { return buffer_.data(); }

    // The line (from 1) the reading has reached: one more than the line
    // feeds read so far. The separator that ends a token is not read yet.
    std::int64_t line() const { return line_feeds_ + 1; }
    // The line on which the token last read begins.
    std::int64_t token_line() const { return token_line_; }
    // Whether the token last read was cut at the buffer's limit, so that
    // the next one continues the same run of bytes.
    bool token_split() const { return token_split_; }

private:
    // Reads up to and including the next line feed; returns it, or EOF.
    int skip_rest_of_line();

    TextReader& input_;
    std::vector<char> buffer_;
    std::int64_t line_feeds_ = 0;
    std::int64_t token_line_ = 1;
    bool token_split_ = false;
};

// A reader for a parser that never ends the run: a line buffer that cannot
// be allocated throws std::bad_alloc instead of fatal error 6.
LineReader line_reader_on(TextReader& input);

}  // namespace multitone
