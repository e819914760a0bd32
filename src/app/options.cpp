#include "app/options.h"

#include <cctype>
#include <cstring>

#include "app/fatal.h"
#include "app/run_context.h"
#include "input/scan.h"

namespace multitone {

namespace {

bool is_blank_text(const char* text) {
    while (is_scan_space(*text)) ++text;
    return *text == '\0';
}

// An empty value, or one of white space only, is not read.
template <typename T, typename Scan>
T read_value(const char* value, Scan scan, int not_read_code) {
    T v{};
    if (value == nullptr || is_blank_text(value) || !scan(value, &v, nullptr)) fatal_error(not_read_code);
    return v;
}

void apply_option(RunContext& ctx, char letter, const char* value) {
    RunSettings& s = ctx.settings;
    switch (std::toupper(static_cast<unsigned char>(letter))) {
        case 'A': {
            double v = read_value<double>(value, scan_double, absolute_level_not_understood);
            if (v > 0) fatal_error(absolute_level_positive);
            s.absolute_level_dbfs = v;
            s.absolute_mode = true;
            break;
        }
        case 'C': {
            auto v = read_value<std::int16_t>(value, scan_int16, conversion_type_bad);
            if (v < 1 || v > 3) fatal_error(conversion_type_bad);
            s.conversion_type = v;
            break;
        }
        case 'F': {
            auto v = read_value<std::int16_t>(value, scan_int16, taps_not_understood);
            if (v <= 3) fatal_error(taps_too_few);
            s.taps = static_cast<std::int16_t>(v | 1);
            break;
        }
        case 'L': {
            auto v = read_value<std::int32_t>(value, scan_int32, length_not_understood);
            if (v < 1 || v > 8192) fatal_error(length_out_of_range);
            s.cycle_length = v;
            s.cycle_length_given = true;
            break;
        }
        case 'M': {
            double v = read_value<double>(value, scan_double, headroom_not_understood);
            if (v < 0) fatal_error(headroom_negative);
            s.margin_db = v;
            break;
        }
        case 'O': {
            auto v = read_value<std::int16_t>(value, scan_int16, oversampling_not_understood);
            if (v < 2) fatal_error(oversampling_too_low);
            s.oversampling = v;
            break;
        }
        case 'R': {
            long double v = read_value<long double>(value, scan_long_double, rate_not_understood);
            if (v <= 0) fatal_error(rate_not_positive);
            s.sample_rate = v;
            break;
        }
        case 'S': {
            auto v = read_value<std::int32_t>(value, scan_int32, length_not_understood);
            if (v < 1 || v > 8192) fatal_error(length_out_of_range);
            s.buffer_length = v;
            s.buffer_length_given = true;
            break;
        }
        case 'P': s.peak_only = false; break;
        case 'T': s.round_frequencies = false; break;
        case 'W': s.waveform_output = false; break;
        case 'X': s.quadratic_phases = true; break;
        case 'H':
        case '?': print_usage(ctx);
        default:
            std::fprintf(ctx.console_out, "\nInvalid option: %c\n", letter);
            print_usage(ctx);
    }
}

}  // namespace

bool is_option_argument(const char* arg) {
    return arg[0] == '/' && arg[1] != '\0' && std::strchr(arg + 1, '/') == nullptr;
}

const char* next_option(int argc, char** argv, const char* letters, int* scan_position, char* letter,
                        int* taken) {
    int pos = *scan_position;
    if (pos >= argc) return nullptr;
    while (!is_option_argument(argv[pos])) {
        if (++pos >= argc) {
            *scan_position = pos;
            return nullptr;
        }
    }
    const char* arg = argv[pos];
    *taken = 1;
    ++pos;
    *letter = arg[1];
    const char* value = arg + 2;
    if (std::strchr(letters, *letter) != nullptr && *value == '\0' && pos < argc && argv[pos][0] != '/') {
        value = argv[pos];
        ++pos;
        *taken = 2;
    }
    *scan_position = pos;
    return value;
}

int parse_options(RunContext& ctx, int argc, char** argv) {
    int pos = 1;
    char letter = 0;
    int taken = 0;
    const char* value;
    while ((value = next_option(argc, argv, value_letters, &pos, &letter, &taken)) != nullptr) {
        apply_option(ctx, letter, value);
        // Remove the option's arguments; later entries and the null entry move down.
        int first = pos - taken;
        for (int i = first; i + taken <= argc; ++i) argv[i] = argv[i + taken];
        argc -= taken;
        pos -= taken;
    }
    return argc;
}

}  // namespace multitone
