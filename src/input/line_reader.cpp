#include "input/line_reader.h"

#include <array>
#include <cstring>
#include <new>

#include "app/fatal.h"
#include "app/run_context.h"
#include "input/scan.h"

namespace multitone {

namespace {

constexpr bool is_separator(int c) {
    return c == ' ' || (c >= 9 && c <= 13) || c == ',';
}

// The bytes a token is made of, looked up rather than compared: a text
// waveform file is millions of short tokens.
constexpr std::array<bool, 256> token_bytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = !is_separator(c);
    return table;
}();

}  // namespace

void allocate_line_buffer(RunContext& ctx) {
    try {
        ctx.line_buffer.assign(line_buffer_size, '\0');
    } catch (const std::bad_alloc&) {
        fatal_error(calloc_failed);
    }
}

int read_line(RunContext& ctx) {
    char* buffer = ctx.line_buffer.data();
    const std::size_t limit = line_buffer_size - 1;
    std::size_t n = 0;
    int c = EOF;
    while (n < limit && (c = ctx.input_file.get()) != EOF) {
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (n == 0) return 0;
    buffer[n] = '\0';
    std::size_t length = std::strlen(buffer);
    if (length >= limit) {
        std::fprintf(ctx.console_err, "\n%s", buffer);
        fatal_error(record_too_long);
    }
    return static_cast<int>(length);
}

void rewind_input(RunContext& ctx) { ctx.input_file.rewind(); }

int read_token(RunContext& ctx) {
    TextReader& in = ctx.input_file;
    int c;
    do {
        c = in.get();
    } while (c != EOF && is_separator(c));
    if (c == EOF || c == end_of_text_byte) return -1;
    char* buffer = ctx.line_buffer.data();
    const std::size_t limit = line_buffer_size - 1;
    std::size_t n = 0;
    buffer[n++] = static_cast<char>(c);
    for (;;) {
        // The plain bytes of the token in one go; get() then sees the byte
        // that stopped the run, with its translation.
        n += in.take_while(buffer + n, limit - n, [](unsigned char b) { return token_bytes[b]; });
        if ((c = in.get()) == EOF) break;
        if (is_separator(c) || n == limit) {
            in.unget(c);
            break;
        }
        buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = '\0';
    return 1;
}

bool read_long_token(RunContext& ctx, std::int32_t* value, bool* had_token) {
    bool got = read_token(ctx) == 1;
    if (had_token != nullptr) *had_token = got;
    if (!got) return false;
    return scan_int32(ctx.line_buffer.data(), value);
}

}  // namespace multitone
