#include "wavefile/wavefile.h"

#include <cmath>

#include "app/fatal.h"
#include "app/run_context.h"
#include "input/line_reader.h"
#include "input/scan.h"
#include "level/level.h"
#include "platform/real_to_int.h"

namespace multitone {

namespace {

constexpr std::int32_t title_end_offset = 249;  // where the sample count starts
constexpr std::size_t header_start_bytes = 13;
constexpr std::size_t rate_code_bytes = 2;

void write_bytes(OutputFile& file, const unsigned char* bytes, std::size_t n) {
    file.write(reinterpret_cast<const char*>(bytes), n);
}

// A header number of a text waveform file; a missing one is the end of the
// data, one that is not a decimal number makes this not a text waveform file.
std::int32_t read_header_number(RunContext& ctx, const char* what) {
    std::int32_t value = 0;
    bool had_token = false;
    if (read_long_token(ctx, &value, &had_token)) return value;
    if (!had_token) {
        std::fprintf(ctx.console_err, "\nNo %s in the header of the input.", what);
        fatal_error(end_of_data_too_early);
    }
    std::fprintf(ctx.console_err, "\nThe %s \"%s\" is not a decimal number.", what, ctx.line_buffer.data());
    fatal_error(trigger_beyond_length);
}

}  // namespace

void write_word(OutputFile& file, std::int16_t value) {
    auto v = static_cast<std::uint16_t>(value);
    unsigned char b[2] = {static_cast<unsigned char>(v & 0xFF), static_cast<unsigned char>(v >> 8)};
    write_bytes(file, b, 2);
}

void write_long(OutputFile& file, std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    unsigned char b[4] = {static_cast<unsigned char>(v & 0xFF), static_cast<unsigned char>((v >> 8) & 0xFF),
                          static_cast<unsigned char>((v >> 16) & 0xFF), static_cast<unsigned char>(v >> 24)};
    write_bytes(file, b, 4);
}

void write_sample24(OutputFile& file, std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    file.put3(static_cast<unsigned char>((v >> 16) & 0xFF), static_cast<unsigned char>((v >> 8) & 0xFF),
              static_cast<unsigned char>(v & 0xFF));
}

std::size_t write_counted_string(OutputFile& file, const std::string& text) {
    write_word(file, static_cast<std::int16_t>(static_cast<std::uint16_t>(text.size())));
    file.write(text);
    return text.size() + 2;
}

std::int16_t rate_code(std::int32_t rate_hz) {
    if (rate_hz <= 1000) return 14;
    if (rate_hz <= 8000) return 15;
    if (rate_hz <= 32000) return 23;
    if (rate_hz <= 44100) return 28;
    if (rate_hz <= 48000) return 24;
    if (rate_hz <= 176400) return 34;
    return 27;
}

void write_rate_code(OutputFile& file, std::int32_t rate_hz) { write_word(file, rate_code(rate_hz)); }

std::int32_t whole_hz(long double rate_hz) {
    return round_to_int32(rate_hz);
}

void write_binary_header_start(OutputFile& file) {
    write_counted_string(file, "TOMBL");
    write_word(file, 200);
    write_word(file, 2);
    write_word(file, 5);
}

void write_binary_header_title(OutputFile& file, std::int32_t rate_hz, const std::string& title) {
    write_rate_code(file, rate_hz);
    std::size_t written = header_start_bytes + rate_code_bytes + write_counted_string(file, title);
    static const char zeros[title_end_offset] = {};
    if (written < static_cast<std::size_t>(title_end_offset)) {
        file.write(zeros, static_cast<std::size_t>(title_end_offset) - written);
    }
}

void write_binary_header_end(OutputFile& file, std::int32_t sample_count, std::int32_t trigger) {
    write_long(file, sample_count);
    write_sample24(file, trigger);
}

void write_binary_samples(RunContext& ctx) {
    const RunSettings& s = ctx.settings;
    if (!s.waveform_output) return;
    const long double* wave = ctx.sample_buffer.data() + guard_length(s);
    for (std::int32_t i = 0; i < s.buffer_length; ++i) {
        write_sample24(ctx.waveform_file, quantise_sample(ctx, wave[i]));
    }
}

void write_text_header(OutputFile& file, const std::string& title, long double rate_hz,
                       std::int32_t sample_count) {
    file.write(title);
    file.printf("%ld\n", static_cast<long>(whole_hz(rate_hz)));
    file.printf("%ld\n", static_cast<long>(sample_count));
    file.printf("%ld\n", 0L);
}

void write_text_samples(RunContext& ctx) {
    const RunSettings& s = ctx.settings;
    if (!s.waveform_output) return;
    const long double* wave = ctx.sample_buffer.data() + guard_length(s);
    for (std::int32_t i = 0; i < s.buffer_length; ++i) {
        auto count = static_cast<std::uint32_t>(quantise_sample(ctx, wave[i]));
        ctx.waveform_file.printf("%-8lx\n", static_cast<unsigned long>(count));
    }
}

int convert_text_to_binary(RunContext& ctx) {
    allocate_line_buffer(ctx);
    OutputFile& out = ctx.waveform_file;
    write_binary_header_start(out);
    read_line(ctx);
    std::string title(ctx.line_buffer.data());
    std::int32_t rate = read_header_number(ctx, "sample rate");
    write_binary_header_title(out, rate, title);
    std::int32_t count = read_header_number(ctx, "sample count");
    std::int32_t trigger = read_header_number(ctx, "trigger");
    // The last sample position, in 32-bit arithmetic as the format defines it.
    auto last_position = static_cast<std::int32_t>(static_cast<std::uint32_t>(count) - 1u);
    if (trigger > last_position) fatal_error(trigger_beyond_length);
    write_binary_header_end(out, count, trigger);
    auto remaining = static_cast<std::uint32_t>(count);
    while (remaining != 0) {
        --remaining;
        if (read_token(ctx) != 1) fatal_error(end_of_data_too_early);
        std::uint32_t sample = 0;
        if (!scan_hex32(ctx.line_buffer.data(), &sample)) {
            std::fprintf(ctx.console_err, "\nThe sample \"%s\" is not a hexadecimal number.",
                         ctx.line_buffer.data());
            fatal_error(end_of_data_too_early);
        }
        write_sample24(out, static_cast<std::int32_t>(sample));
    }
    return 0;
}

}  // namespace multitone
