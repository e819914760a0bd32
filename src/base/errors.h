// The run's numbered failures, in one table of code, exit status and
// message.
//
// Every failure ends the run through fatal_error, which throws FatalError.
// The program's top level catches it and hands it to report_fatal_error,
// the one routine that prints a failure, and ends with its exit status, so
// a stage can be tested in-process by expecting the throw.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>

namespace multitone {

// Each name says what the code covers. The numbers are the ones the user
// sees in the exit status and are a documented contract.
enum class ErrorCode : int {
    cannot_open_input = 0,
    cannot_open_output = 1,
    error_writing_output = 2,
    // A text line of 510 characters and its line feed, or longer.
    line_too_long = 3,
    // A text waveform file that ends before a header number or before its
    // sample count is reached, or holds a sample that is not hexadecimal.
    input_data_incomplete = 4,
    exceeds_nyquist = 5,
    // "Calloc": the line buffer, the filter table and the oversampled
    // analysis's working memory.
    working_memory_exhausted = 6,
    // "Halloc": the bin table, the sample buffer, its pending tones and its
    // quantised counts.
    table_memory_exhausted = 7,
    rate_not_understood = 8,
    rate_not_positive = 9,
    taps_not_understood = 10,
    taps_too_few = 11,
    oversampling_not_understood = 12,
    oversampling_too_low = 13,
    headroom_not_understood = 14,
    headroom_negative = 15,
    length_not_understood = 16,
    length_out_of_range = 17,
    cycle_exceeds_buffer = 18,
    conversion_type_bad = 19,
    // A text waveform file whose header cannot be one: a header number that
    // is not decimal, or a trigger beyond the last sample.
    waveform_header_invalid = 20,
    clipping = 21,
    absolute_level_not_understood = 22,
    absolute_level_positive = 23,
    // Not a failure: the usage text was printed.
    usage_text = 24,
};

struct ErrorInfo {
    ErrorCode code;
    int exit_status;
    const char* message;  // without the full stop the report adds; null for the usage text
};

// Code 0 ends with status 24, so that a failure never looks like success;
// the usage text with 255 (-1 as an 8-bit status).
inline constexpr std::array<ErrorInfo, 25> error_table = {{
    {ErrorCode::cannot_open_input, 24, "cannot open input file"},
    {ErrorCode::cannot_open_output, 1, "cannot open output file"},
    {ErrorCode::error_writing_output, 2, "error writing output file"},
    {ErrorCode::line_too_long, 3, "buffer not big enough to hold input record"},
    {ErrorCode::input_data_incomplete, 4, "End of data in input file encountered too early"},
    {ErrorCode::exceeds_nyquist, 5, "Adjusted input frequency exceeds Nyquist limit"},
    {ErrorCode::working_memory_exhausted, 6, "Memory allocation (Calloc) failed - Not enough memory available."},
    {ErrorCode::table_memory_exhausted, 7, "Memory allocation (Halloc) failed - Not enough memory available."},
    {ErrorCode::rate_not_understood, 8, "Rate not understood"},
    {ErrorCode::rate_not_positive, 9, "Rate must be > 0"},
    {ErrorCode::taps_not_understood, 10, "Number of Coefficients not understood"},
    {ErrorCode::taps_too_few, 11, "Coefficients must be > 3"},
    {ErrorCode::oversampling_not_understood, 12, "Oversampling Ratio not understood"},
    {ErrorCode::oversampling_too_low, 13, "Oversampling Ratio must be > 1"},
    {ErrorCode::headroom_not_understood, 14, "Headroom not understood"},
    {ErrorCode::headroom_negative, 15, "Headroom must be >= 0"},
    {ErrorCode::length_not_understood, 16, "Waveform Length not understood"},
    {ErrorCode::length_out_of_range, 17, "Waveform Lengths must be > 0 and <= 8192"},
    {ErrorCode::cycle_exceeds_buffer, 18, "Waveform Cyclic Length (/L option) must be <= to Total Length (/S option)"},
    {ErrorCode::conversion_type_bad, 19, "Conversion type not understood, must be 1 - 3"},
    {ErrorCode::waveform_header_invalid, 20, "Trigger > wave length in input. (may be old or not a .WAA file)"},
    {ErrorCode::clipping, 21, "Specified Headroom or Absolute Level causes waveform clipping"},
    {ErrorCode::absolute_level_not_understood, 22, "Absolute Level in dBFS not understood"},
    {ErrorCode::absolute_level_positive, 23, "Absolute Unity Level in dbFS must be <= 0"},
    {ErrorCode::usage_text, 255, nullptr},
}};

// Row i of the table holds code i, so a code finds its row by number.
static_assert(
    [] {
        for (std::size_t i = 0; i < error_table.size(); ++i) {
            if (static_cast<std::size_t>(error_table[i].code) != i) return false;
        }
        return true;
    }(),
    "error_table must hold every code in order");
static_assert(error_table.size() == static_cast<std::size_t>(ErrorCode::usage_text) + 1);

constexpr const ErrorInfo& error_info(ErrorCode code) { return error_table[static_cast<std::size_t>(code)]; }

// Where the explanatory line of a failure goes. It goes to standard error
// but for the clipping line, which is part of the level report.
enum class DetailStream { standard_error, standard_output };

struct FatalError {
    ErrorCode code;
    // Printed before the message as it stands (it begins with its own line
    // feed); empty for none.
    std::string detail;
    DetailStream detail_stream = DetailStream::standard_error;
};

// `text` as an explanatory line may quote it: every byte below 0x20 but tab
// and line feed, and 0x7F, written as "\x" and two lowercase hex digits, so
// that control bytes from an input are shown on a terminal, never obeyed.
std::string printable(const std::string& text);

// End the run with `code`, and with an explanatory line before its message.
[[noreturn]] void fatal_error(ErrorCode code);
[[noreturn]] void fatal_error(ErrorCode code, std::string detail, DetailStream stream = DetailStream::standard_error);

// Prints a failure: its detail on its stream, then "\a\n<program>: <message>.\n"
// on `err` (nothing more for the usage text, which is already printed).
// Returns the exit status.
int report_fatal_error(const FatalError& error, const std::string& program_name, std::FILE* out, std::FILE* err);

}  // namespace multitone
