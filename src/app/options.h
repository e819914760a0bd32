// Command-line options: "/" and a letter, matched in either case, applied to
// RunSettings in the order they stand. A value is attached (/R44100) or the
// next argument (/R 44100) when that does not begin with "/".
#pragma once

#include <optional>

namespace multitone {

struct GeneratorRun;

// The letters that take a value.
inline constexpr const char* value_letters = "AaSsFfLlRrCcOoMm";

// One option as it stands in the arguments. An argument is an option when
// it is "/" and a further character, with no further "/" after its first
// character (that makes it an absolute path, a file name).
struct OptionArgument {
    char letter;
    const char* value;  // the attached text, or the next argument; never null
    int arguments;      // 1, or 2 when the value is the next argument
};

// Finds the next option at or after *scan_position (an index into argv that
// the caller keeps, starting at 1) and moves the position past it; nothing
// when no option is left.
std::optional<OptionArgument> next_option(int argc, char** argv, const char* letters, int* scan_position);

// Applies every option to ctx.settings and removes the options and their
// value arguments from argv (the null entry moves down too); returns the
// new count. Ends the run through fatal_error on a bad value (codes 8 to
// 17, 19, 22, 23), and with the usage text for /H, /? and unknown letters.
int parse_options(GeneratorRun& ctx, int argc, char** argv);

// Writes the usage text to the console's output and ends the run with the
// usage code (exit status 255). Never returns.
[[noreturn]] void print_usage(GeneratorRun& ctx);

}  // namespace multitone
