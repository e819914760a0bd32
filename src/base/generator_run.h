// The generator's record of one run, created in main and passed by
// reference to every stage that prints or writes: the settings as the
// options left them, the counts of the component list, the level results
// that the report prints, and the console. Nothing of a run lives in a
// global; the numeric stages take plain values and return theirs. The files and the buffers are not here: the
// driver owns the files and the conversion sequences own the buffers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace multitone {

// The longest cycle and buffer, in samples, and their default.
inline constexpr std::int32_t max_buffer_length = 8192;

enum class ConversionType : std::int16_t {
    list_to_binary = 1,  // .dat -> binary waveform file and listing
    list_to_text = 2,    // .dat -> text waveform file and listing
    text_to_binary = 3,  // text waveform file -> binary waveform file
};

// Every setting of a run with its default. Only the options change them,
// and the driver's cross-default of the two lengths.
struct RunSettings {
    std::int16_t oversampling = 8;                                    // /O, at least 2
    std::int16_t taps = 401;                                          // /F, odd, at least 5
    bool absolute_mode = false;                                       // /A
    double absolute_level_dbfs = -20.0;                               // /A, <= 0: the level of one input unit
    double margin_db = 1.0;                                           // /M, >= 0: the peak's headroom below full scale
    bool waveform_output = true;                                      // /W clears
    ConversionType conversion_type = ConversionType::list_to_binary;  // /C
    bool quadratic_phases = false;                                    // /X
    bool peak_only = true;                                            // /P clears
    bool buffer_length_given = false;                                 // /S
    bool cycle_length_given = false;                                  // /L
    std::int32_t buffer_length = max_buffer_length;                   // S, samples, 1..8192
    std::int32_t cycle_length = max_buffer_length;                    // L, samples, 1..S
    long double sample_rate = 48000.0L;                               // /R, Hz, > 0
    bool round_frequencies = true;                                    // /T clears
};

// The run writes a waveform file: types 1 and 2 unless /W, and type 3 always.
inline bool creates_waveform_file(const RunSettings& s) {
    return s.waveform_output || s.conversion_type == ConversionType::text_to_binary;
}

// The run writes a component listing: types 1 and 2.
inline bool creates_listing(const RunSettings& s) { return s.conversion_type != ConversionType::text_to_binary; }

// Guard samples on each side of the sample buffer: (taps / 2) / oversampling,
// both integer divisions.
inline std::int32_t guard_length(int taps, int oversampling) { return (taps / 2) / oversampling; }
inline std::int32_t guard_length(const RunSettings& s) { return guard_length(s.taps, s.oversampling); }

// What the component list reader and the placement found. 64-bit counts,
// so that they never wrap.
struct ListRecords {
    bool amplitude_in_db = false;            // the title line holds "dB"
    std::int64_t component_count = 0;        // component lines of the list
    std::int64_t occupied_bin_warnings = 0;  // components placed in an occupied bin
};

// Levels in input units (the component list's linear unit) and the level
// that was set.
struct LevelResults {
    long double peak_1x = 0;
    long double rms_1x = 0;
    long double crest_1x = 0;
    long double peak_nx = 0;
    long double rms_nx = 0;
    long double crest_nx = 0;
    std::int32_t examined_positions = 0;  // of the oversampled analysis
    long double scale = 0;                // counts per input unit
    // As reported: the setting in force as given, the other worked out.
    double headroom_db = 0;
    double absolute_level_dbfs = 0;
};

struct GeneratorRun {
    RunSettings settings;
    ListRecords list;
    LevelResults levels;

    std::string program_name = "multitone";
    // Console streams; tests point them at files of their own.
    std::FILE* console_out = stdout;
    std::FILE* console_err = stderr;
    // Threads the synthesis and the oversampled analysis may use; 0 means
    // every CPU the process may run on. The output never depends on it.
    unsigned thread_count = 0;
};

}  // namespace multitone
