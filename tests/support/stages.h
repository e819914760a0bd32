// Fixtures for driving the generator's stages directly, and for catching
// the fatal error a stage raises.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/generator_run.h"
#include "input/line_reader.h"
#include "platform/dos_file.h"
#include "support/files.h"
#include "synth/placement.h"
#include "synth/synthesis.h"

namespace multitone::testing {

// Points a context's console streams at temporary files for its lifetime.
class ConsoleCapture {
public:
    explicit ConsoleCapture(GeneratorRun& ctx);
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::string out() const;
    std::string err() const;

private:
    std::FILE* out_;
    std::FILE* err_;
};

// The fatal error that `call` raises, or nothing when it returns.
std::optional<FatalError> fatal_error_of(const std::function<void()>& call);
// Its code as a number, or no_fatal_error.
inline constexpr int no_fatal_error = -1;
int fatal_code_of(const std::function<void()>& call);
inline constexpr int usage_code = static_cast<int>(ErrorCode::usage_text);

// The text stages of a run with waveform output off: the line reader on
// `input` (stored in a file), the listing file, the BinTable of the
// context's L and a captured console. For the reader, the component list
// and the placement.
class TextStage {
public:
    explicit TextStage(const std::string& input = "", std::size_t reader_capacity = TextReader::default_capacity);
    GeneratorRun& ctx() { return ctx_; }
    RunSettings& settings() { return ctx_.settings; }
    LineReader& reader() { return reader_; }
    BinTable& bins() { return bins_; }
    OutputFile& listing_file() { return listing_; }
    // Allocates the BinTable again, for a changed L.
    void reallocate_bins() { bins_ = allocate_bin_table(ctx_.settings.cycle_length); }
    // Places one component as the component list hands it on.
    PlacedComponent place(long double frequency_hz, long double amplitude, long double phase_deg);
    std::string out() const { return console_.out(); }
    std::string err() const { return console_.err(); }
    // Closes the listing file and returns its bytes.
    std::string listing();

private:
    TempDir dir_;
    GeneratorRun ctx_;
    ConsoleCapture console_;
    TextReader input_;
    LineReader reader_;
    OutputFile listing_;
    BinTable bins_;
};

// The waveform stages: settings with the given filter, ratio and lengths,
// their zeroed SampleBuffer and a captured console. For the synthesis and
// the level stages.
class WaveformStage {
public:
    WaveformStage(int taps = 401, int oversampling = 8, std::int32_t buffer_length = 8192,
                  std::int32_t cycle_length = 8192);
    GeneratorRun& ctx() { return ctx_; }
    RunSettings& settings() { return ctx_.settings; }
    LevelResults& levels() { return ctx_.levels; }
    SampleBuffer& samples() { return samples_; }
    std::int32_t guard() const { return samples_.guard; }
    // The SampleBuffer entry of sample time t (-guard .. S + guard).
    long double& at(std::int32_t t) { return samples_.entries.at(static_cast<std::size_t>(t + guard())); }
    // Sums one tone into the buffer as the synthesis does.
    void add_tone(std::int32_t cycle_count, long double amplitude, long double phase_deg, bool in_db = false);
    // The 1X measurement alone, into levels().
    void measure_1x();
    // The 1X measurement, the filter table and the oversampled analysis,
    // into levels(), each followed by its lines of the report as a
    // conversion prints them; the progress calls are kept.
    void analyse();
    // The level setting for `peak` and levels().rms_1x, into levels().
    void set_level(long double peak);
    const std::vector<double>& fir() const { return fir_; }
    const std::vector<std::int32_t>& progress_calls() const { return progress_; }
    std::string out() const { return console_.out(); }

private:
    GeneratorRun ctx_;
    ConsoleCapture console_;
    SampleBuffer samples_;
    std::vector<double> fir_;
    std::vector<std::int32_t> progress_;
};

}  // namespace multitone::testing
