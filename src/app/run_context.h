// The records of one run, created in main and passed by reference to every
// stage. Nothing of a run lives in a global.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dos_file.h"

namespace multitone {

// Every setting of a run with its default. Only the options change them,
// except the cross-defaulted lengths (driver) and the level setting, which
// fills in whichever of margin_db and absolute_level_dbfs was not in force.
struct RunSettings {
    // One more for each component placed in an occupied bin. 64-bit so that
    // it never wraps.
    std::int64_t occupied_bin_warnings = 0;
    std::int16_t oversampling = 8;            // /O, at least 2
    std::int16_t taps = 401;                  // /F, odd, at least 5
    bool absolute_mode = false;               // /A
    double absolute_level_dbfs = -20.0;       // /A, <= 0
    double margin_db = 1.0;                   // /M, >= 0
    std::int64_t component_count = 0;         // component lines of the list
    bool waveform_output = true;              // /W clears
    std::int16_t conversion_type = 1;         // /C, 1..3
    bool quadratic_phases = false;            // /X
    bool peak_only = true;                    // /P clears
    bool buffer_length_given = false;         // /S
    bool cycle_length_given = false;          // /L
    std::int32_t buffer_length = 8192;        // S, samples, 1..8192
    std::int32_t cycle_length = 8192;         // L, samples, 1..S
    long double sample_rate = 48000.0L;       // /R, Hz, > 0
    bool round_frequencies = true;            // /T clears
};

// Guard samples on each side of the sample buffer: (taps / 2) / oversampling,
// both integer divisions.
inline std::int32_t guard_length(const RunSettings& s) {
    return (s.taps / 2) / s.oversampling;
}

// Levels in input units (the component list's linear unit).
struct LevelResults {
    long double peak_1x = 0;
    long double rms_1x = 0;
    long double crest_1x = 0;
    long double peak_nx = 0;
    long double rms_nx = 0;
    long double crest_nx = 0;
    long double scale = 0;  // counts per input unit
};

inline constexpr std::size_t line_buffer_size = 512;

// A placed component as the synthesis sums it: amplitude * sin(t * omega + phi).
struct ToneRecord {
    long double amplitude;
    long double omega;
    long double phi;
};

struct RunContext {
    RunSettings settings;
    LevelResults levels;

    std::string program_name = "multitone";
    std::string input_name, waveform_name, listing_name;

    TextReader input_file;
    OutputFile waveform_file;
    OutputFile listing_file;

    // All text input passes through this one buffer (a NUL-ended text).
    std::vector<char> line_buffer;
    // BinTable: one count per frequency bin 0..L (a component's cycle count
    // is its bin). Wide counts, so more than 127 components in a bin count.
    std::vector<std::int64_t> bin_table;
    // SampleBuffer: S + 2A + 1 entries; entry i is the waveform at sample
    // time i - A, in input units.
    std::vector<long double> sample_buffer;
    // With defer_synthesis set (the conversion sequences do), placement
    // records each component in pending_tones and synthesise_pending_tones
    // sums them all at once, spread over the threads; otherwise each
    // component is summed into the SampleBuffer as it is placed.
    bool defer_synthesis = false;
    std::vector<ToneRecord> pending_tones;
    // FirCoefficients: taps entries of the truncated sinc.
    std::vector<double> fir_coefficients;

    bool amplitude_in_db = false;

    // Console streams; tests point them at files of their own.
    std::FILE* console_out = stdout;
    std::FILE* console_err = stderr;

    // Threads the synthesis and the oversampled analysis may use; 0 means
    // every CPU the process may run on. The output never depends on it.
    unsigned thread_count = 0;
};

}  // namespace multitone
