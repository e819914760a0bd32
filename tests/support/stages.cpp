/*
 * Runs the generator's stages one at a time on a context that the fixture owns, with console text
 * captured in temporary files. Constructors put settings, files and tables in place; the calls
 * that follow share them through the context and leave their results there. Order matters on the
 * waveform side: tones are summed first, then measured at 1X, and both the oversampled analysis
 * and the level setting take up the 1X figures stored before them.
 */
#include "support/stages.h"

#include <stdexcept>

#include "level/level.h"

namespace multitone::testing {

namespace {

// Stores `input` in the folder and opens it with `reader`.
TextReader& open_input(const TempDir& dir, const std::string& input, TextReader& reader) {
    write_file(dir.file("input.txt"), input);
    if (!reader.open(dir.file("input.txt"))) throw std::runtime_error("cannot open the stage input");
    // Handing back the caller's own object lets this call stand in an initializer list, so the
    // next member is built on a reader that is already open.
    return reader;
}

}  // namespace

// The context keeps the bare stream pointers, so nothing may print through it once this object is
// gone.
ConsoleCapture::ConsoleCapture(GeneratorRun& ctx) : out_(std::tmpfile()), err_(std::tmpfile()) {
    ctx.console_out = out_;
    ctx.console_err = err_;
}

ConsoleCapture::~ConsoleCapture() {
    std::fclose(out_);
    std::fclose(err_);
}

std::string ConsoleCapture::out() const { return read_stream(out_); }
std::string ConsoleCapture::err() const { return read_stream(err_); }

// Only FatalError is turned into a value; another exception passes on to the caller and cannot be
// mistaken for "no error".
std::optional<FatalError> fatal_error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const FatalError& e) {
        return e;
    }
    return std::nullopt;
}

int fatal_code_of(const std::function<void()>& call) {
    std::optional<FatalError> e = fatal_error_of(call);
    return e ? static_cast<int>(e->code) : no_fatal_error;
}

// Members are built in the order the class declares them, so the folder and `input_` exist before
// open_input uses them. Moving them in the class would break this.
TextStage::TextStage(const std::string& input, std::size_t reader_capacity)
    : console_(ctx_), input_(reader_capacity), reader_(open_input(dir_, input, input_)) {
    ctx_.settings.waveform_output = false;
    if (!listing_.create(dir_.file("listing.daf"), FileMode::text)) {
        throw std::runtime_error("cannot create stage listing");
    }
    bins_ = allocate_bin_table(ctx_.settings.cycle_length);
}

PlacedComponent TextStage::place(long double frequency_hz, long double amplitude, long double phase_deg) {
    return place_component(ctx_, bins_, listing_, frequency_hz, amplitude, phase_deg);
}

// Ends the listing: place components before this call, not after it.
std::string TextStage::listing() {
    listing_.close();
    return read_file(dir_.file("listing.daf"));
}

WaveformStage::WaveformStage(int taps, int oversampling, std::int32_t buffer_length, std::int32_t cycle_length)
    : console_(ctx_) {
    RunSettings& s = ctx_.settings;
    s.taps = static_cast<std::int16_t>(taps);
    s.oversampling = static_cast<std::int16_t>(oversampling);
    s.buffer_length = buffer_length;
    s.cycle_length = cycle_length;
    // guard_length works from the settings, so they must be stored first. 401 taps at 8X give (401
    // / 2) / 8 = 25 guard entries a side, and 8192 + 2 * 25 + 1 = 8243 in all.
    samples_ = allocate_sample_buffer(buffer_length, guard_length(s));
}

// Adds to what the buffer already holds, so several calls build up a sum in call order.
void WaveformStage::add_tone(std::int32_t cycle_count, long double amplitude, long double phase_deg, bool in_db) {
    ToneRecord tone = tone_of(cycle_count, ctx_.settings.cycle_length, amplitude, phase_deg, in_db);
    sum_tones(samples_, &tone, 1, 1);
}

void WaveformStage::measure_1x() {
    const CycleLevels levels = measure_1x_levels(samples_.time0(), ctx_.settings.cycle_length);
    ctx_.levels.peak_1x = levels.peak;
    ctx_.levels.rms_1x = levels.rms;
    ctx_.levels.crest_1x = levels.crest;
}

void WaveformStage::analyse() {
    const RunSettings& s = ctx_.settings;
    measure_1x();
    report_1x_levels(ctx_);
    fir_ = build_fir_table(s.taps, s.oversampling);
    report_oversampling_start(ctx_);
    // A repeated analysis then keeps only its own progress calls.
    progress_.clear();
    const OversamplingSettings os{s.cycle_length, s.taps, s.oversampling, s.peak_only, ctx_.thread_count};
    const CycleLevels levels_1x{ctx_.levels.peak_1x, ctx_.levels.rms_1x, ctx_.levels.crest_1x};
    const OversampledLevels nx = analyse_oversampled(samples_.time0(), fir_, os, levels_1x, [&](std::int32_t done) {
        progress_.push_back(done);
        report_oversampling_progress(ctx_, done);
    });
    ctx_.levels.peak_nx = nx.levels.peak;
    ctx_.levels.rms_nx = nx.levels.rms;
    ctx_.levels.crest_nx = nx.levels.crest;
    ctx_.levels.examined_positions = nx.examined_positions;
    report_examined_positions(ctx_);
}

void WaveformStage::set_level(long double peak) {
    const OutputLevel level = set_output_level(ctx_.settings, peak, ctx_.levels.rms_1x);
    ctx_.levels.scale = level.scale;
    ctx_.levels.headroom_db = level.headroom_db;
    ctx_.levels.absolute_level_dbfs = level.absolute_level_dbfs;
}

}  // namespace multitone::testing
