// The run's numbered failures.
//
// Every failure ends the run through fatal_error, which throws FatalError.
// run_program (driver.h) catches it, writes "\a\n<program>: <message>.\n" to
// the console's error stream and turns the code into the exit status, so a
// stage can be tested in-process by expecting the throw.
#pragma once

#include <cstdio>
#include <string>

namespace multitone {

struct RunContext;

inline constexpr int usage_code = -1;      // the usage text, exit status 255
inline constexpr int last_error_code = 23;

// Error codes used by name in the code; the table in fatal.cpp holds all 24.
enum ErrorCode : int {
    cannot_open_input = 0,
    cannot_open_output = 1,
    error_writing_output = 2,
    record_too_long = 3,
    end_of_data_too_early = 4,
    exceeds_nyquist = 5,
    calloc_failed = 6,
    halloc_failed = 7,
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
    trigger_beyond_length = 20,
    clipping = 21,
    absolute_level_not_understood = 22,
    absolute_level_positive = 23,
};

struct FatalError {
    int code;  // 0..23, or usage_code
};

// The message of a code 0..23.
const char* error_message(int code);

// Ends the run with `code`. Never returns.
[[noreturn]] void fatal_error(int code);

// Writes the usage text to the console's output stream and ends the run with
// usage_code. Never returns.
[[noreturn]] void print_usage(RunContext& ctx);

// The process exit status of a code: 0 ("cannot open input file") becomes 24
// so that a failure never looks like success, -1 becomes 255, the rest stay.
int exit_status_of(int code);

}  // namespace multitone
