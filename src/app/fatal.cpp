/*
 * Turns a numeric failure code into what the user sees: a message, the usage text or an exit
 * status. The code travels in a thrown FatalError, so the stages between the failure and the
 * catcher need no error returns, and the catcher can look up both message and status from it. A
 * request for the usage text takes the same route with a negative code that has no message.
 */
#include "app/fatal.h"

#include "app/run_context.h"

namespace multitone {

namespace {

// Indexed by the code, so the order must match ErrorCode: entry 18 belongs to
// cycle_exceeds_buffer. The explicit size makes a surplus string a compile error, but a missing
// one would leave a null pointer at the end.
const char* const error_messages[last_error_code + 1] = {
    "cannot open input file",
    "cannot open output file",
    "error writing output file",
    "buffer not big enough to hold input record",
    "End of data in input file encountered too early",
    "Adjusted input frequency exceeds Nyquist limit",
    "Memory allocation (Calloc) failed - Not enough memory available.",
    "Memory allocation (Halloc) failed - Not enough memory available.",
    "Rate not understood",
    "Rate must be > 0",
    "Number of Coefficients not understood",
    "Coefficients must be > 3",
    "Oversampling Ratio not understood",
    "Oversampling Ratio must be > 1",
    "Headroom not understood",
    "Headroom must be >= 0",
    "Waveform Length not understood",
    "Waveform Lengths must be > 0 and <= 8192",
    "Waveform Cyclic Length (/L option) must be <= to Total Length (/S option)",
    "Conversion type not understood, must be 1 - 3",
    "Trigger > wave length in input. (may be old or not a .WAA file)",
    "Specified Headroom or Absolute Level causes waveform clipping",
    "Absolute Level in dBFS not understood",
    "Absolute Unity Level in dbFS must be <= 0",
};

const char* const version_text = "1.21";

}  // namespace

const char* error_message(int code) {
    // Codes without an entry, such as usage_code (-1), give an empty string rather than null, so
    // the result can always be printed.
    if (code < 0 || code > last_error_code) return "";
    return error_messages[code];
}

void fatal_error(int code) { throw FatalError{code}; }

void print_usage(RunContext& ctx) {
    std::FILE* out = ctx.console_out;
    std::fputs("\nThis utility converts .dat to .wav and .daf files\n", out);
    // The program name must already be in the context, as it is printed in the usage line.
    std::fprintf(out, "Usage: %s [/option]... FILE [outFile [out2File]] \n\n",
                 ctx.program_name.c_str());
    std::fputs("       If only FILE is given, just root of name is used.\n", out);
    std::fputs("       (inFile is FILE.dat, outFile is FILE.wav, etc.)\n", out);
    std::fprintf(out, "       version %s     Valid options are:\n", version_text);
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
    throw FatalError{usage_code};
}

int exit_status_of(int code) {
    if (code == usage_code) return 255;
    // 24 is the first value past the table's last code, 23, so this status coincides with that of
    // no other numbered failure.
    if (code == cannot_open_input) return 24;
    return code;
}

}  // namespace multitone
