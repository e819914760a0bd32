/*
 * Reads the slash options into the run's settings and leaves the file arguments packed at the
 * front of argv. parse_options asks next_option for one option at a time, moves down the arguments
 * that were passed over, and gives letter and value to apply_option, which converts, checks and
 * stores. Options apply in command-line order, so a repeated one overrides the earlier. A bad
 * value ends the run at once through fatal_error.
 */
#include "app/options.h"

#include <cctype>
#include <cstring>

#include "base/errors.h"
#include "base/generator_run.h"
#include "input/scan.h"

namespace multitone {

namespace {

bool is_blank_text(const char* text) {
    while (is_scan_space(*text)) ++text;
    return *text == '\0';
}

// An empty value, or one of white space only, is not read.
template <typename T, typename Scan>
T read_value(const char* value, Scan scan, ErrorCode not_read_code) {
    T v{};
    // The null test must come first, as is_blank_text dereferences its argument. fatal_error does
    // not return, so v is handed back only after a successful scan.
    if (value == nullptr || is_blank_text(value) || !scan(value, &v, nullptr)) fatal_error(not_read_code);
    return v;
}

void apply_option(GeneratorRun& ctx, char letter, const char* value) {
    RunSettings& s = ctx.settings;
    // Upper and lower case are equal here. The cast is needed because toupper is undefined for
    // negative values, which a plain char can hold.
    switch (std::toupper(static_cast<unsigned char>(letter))) {
        case 'A': {
            double v = read_value<double>(value, scan_double, ErrorCode::absolute_level_not_understood);
            if (v > 0) fatal_error(ErrorCode::absolute_level_positive);
            s.absolute_level_dbfs = v;
            // The flag records that a level was given, which the value cannot show by itself,
            // since 0 is an accepted level.
            s.absolute_mode = true;
            break;
        }
        case 'C': {
            auto v = read_value<std::int16_t>(value, scan_int16, ErrorCode::conversion_type_bad);
            // Checked before the cast, so that no value outside 1 to 3 becomes a ConversionType.
            if (v < 1 || v > 3) fatal_error(ErrorCode::conversion_type_bad);
            s.conversion_type = static_cast<ConversionType>(v);
            break;
        }
        case 'F': {
            auto v = read_value<std::int16_t>(value, scan_int16, ErrorCode::taps_not_understood);
            if (v <= 3) fatal_error(ErrorCode::taps_too_few);
            // Setting the lowest bit makes the count odd: 400 becomes 401, while 401 stays. It
            // cannot overflow, as the largest 16-bit value, 32767, is already odd.
            s.taps = static_cast<std::int16_t>(v | 1);
            break;
        }
        case 'L': {
            auto v = read_value<std::int32_t>(value, scan_int32, ErrorCode::length_not_understood);
            if (v < 1 || v > max_buffer_length) fatal_error(ErrorCode::length_out_of_range);
            s.cycle_length = v;
            // Tells run_conversion that this length was chosen by the user, so it is copied to the
            // buffer length if that one was not given.
            s.cycle_length_given = true;
            break;
        }
        case 'M': {
            double v = read_value<double>(value, scan_double, ErrorCode::headroom_not_understood);
            if (v < 0) fatal_error(ErrorCode::headroom_negative);
            s.margin_db = v;
            break;
        }
        case 'O': {
            auto v = read_value<std::int16_t>(value, scan_int16, ErrorCode::oversampling_not_understood);
            if (v < 2) fatal_error(ErrorCode::oversampling_too_low);
            s.oversampling = v;
            break;
        }
        case 'R': {
            long double v = read_value<long double>(value, scan_long_double, ErrorCode::rate_not_understood);
            if (v <= 0) fatal_error(ErrorCode::rate_not_positive);
            s.sample_rate = v;
            break;
        }
        case 'S': {
            auto v = read_value<std::int32_t>(value, scan_int32, ErrorCode::length_not_understood);
            if (v < 1 || v > max_buffer_length) fatal_error(ErrorCode::length_out_of_range);
            s.buffer_length = v;
            s.buffer_length_given = true;
            break;
        }
        case 'P':
            s.peak_only = false;
            break;
        case 'T':
            s.round_frequencies = false;
            break;
        case 'W':
            s.waveform_output = false;
            break;
        case 'X':
            s.quadratic_phases = true;
            break;
        case 'H':
        case '?':
            // Throws, so control does not fall through into the default case.
            print_usage(ctx);
        default:
            std::fprintf(ctx.console_out, "\nInvalid option: %c\n", letter);
            print_usage(ctx);
    }
}

bool is_option_argument(const char* arg) {
    // A second slash marks a path, so "/home/x" is a file name while "/L" and "/L100" are options.
    // A lone "/" is no option, which guarantees next_option a letter.
    return arg[0] == '/' && arg[1] != '\0' && std::strchr(arg + 1, '/') == nullptr;
}

}  // namespace

std::optional<OptionArgument> next_option(int argc, char** argv, const char* letters, int* scan_position) {
    int pos = *scan_position;
    while (pos < argc && !is_option_argument(argv[pos])) ++pos;
    if (pos >= argc) {
        *scan_position = pos;
        return std::nullopt;
    }
    const char* arg = argv[pos++];
    OptionArgument option{arg[1], arg + 2, 1};
    // "/L100" carries its value and takes one argument; "/L 100" takes the next argument too. An
    // argument that starts with a slash is never taken as a value, so "/L /T" leaves the value of
    // /L empty, which read_value rejects.
    if (std::strchr(letters, option.letter) != nullptr && *option.value == '\0' && pos < argc && argv[pos][0] != '/') {
        option.value = argv[pos++];
        option.arguments = 2;
    }
    *scan_position = pos;
    return option;
}

// For "gen /L 100 a /T b" the first pass moves nothing, the second moves "a" to argv[1], and the
// last moves "b" to argv[2] and returns 3.
int parse_options(GeneratorRun& ctx, int argc, char** argv) {
    // The arguments that are not options move down as the scan passes
    // them, once each, so the work grows with the number of arguments.
    int kept = 1;
    int pos = 1;
    for (;;) {
        const int start = pos;
        const std::optional<OptionArgument> option = next_option(argc, argv, value_letters, &pos);
        // pos already lies past the option, so stepping back by the arguments it used gives the
        // end of the names before it.
        const int names_end = option ? pos - option->arguments : argc;
        // kept never exceeds i, so a move cannot overwrite an argument that is still to be read.
        for (int i = start; i < names_end; ++i) argv[kept++] = argv[i];
        if (!option) break;
        apply_option(ctx, option->letter, option->value);
    }
    // Restores the null that ends an argv array, now right after the last kept argument.
    argv[kept] = nullptr;
    return kept;
}

void print_usage(GeneratorRun& ctx) {
    std::FILE* out = ctx.console_out;
    std::fputs("\nThis utility converts .dat to .wav and .daf files\n", out);
    std::fprintf(out, "Usage: %s [/option]... FILE [outFile [out2File]] \n\n", ctx.program_name.c_str());
    std::fputs("       If only FILE is given, just root of name is used.\n", out);
    std::fputs("       (inFile is FILE.dat, outFile is FILE.wav, etc.)\n", out);
    std::fprintf(out, "       version %s     Valid options are:\n", MULTITONE_VERSION);
    std::fputs(
        "\n/L #   Waveform cycle length in samples. (default and max = 8192)."
        "\n         (/S will also be set to this value unless specified otherwise)."
        "\n/S #   Waveform buffer length in samples. (default and max = 8192)."
        "\n         (/L will also be set to this value unless specified otherwise)."
        "\n/T     Truncate frequencies (default = round)."
        "\n/R #   Sampling rate in Hz. (default = 48kHz)."
        "\n/O #   Oversample ratio for FIR filter used in peak search. (default = 8)."
        "\n/F #   Number of taps in FIR filter. MUST BE ODD. (default = 401)."
        "\n/M #   Margin (Headroom) to allow in dB (default = 1.0)."
        "\n/A #   Absolute level in dbFS corresponding to 1 Volt or 0 dB in input file."
        "\n         (Overrides Margin (Headroom) specification)."
        "\n/W     Cancel waveform output (Do just .DAF file)."
        "\n/C #   Conversion type. (default = 1 = .DAT -> .WAV & .DAF,"
        "\n         ( 2 = .DAT -> .WAA & .DAF, 3 = .WAA -> .WAV)."
        "\n",
        out);
    // Leaves by the same throw as the numbered errors, so run_program gives the status for the
    // usage text as well.
    fatal_error(ErrorCode::usage_text);
}

}  // namespace multitone
