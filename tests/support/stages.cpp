#include "support/stages.h"

#include <stdexcept>

#include "level/level.h"

namespace multitone::testing {

namespace {

// Stores `input` in the folder and opens it with `reader`.
TextReader& open_input(const TempDir& dir, const std::string& input, TextReader& reader) {
    write_file(dir.file("input.txt"), input);
    if (!reader.open(dir.file("input.txt"))) throw std::runtime_error("cannot open the stage input");
    return reader;
}

}  // namespace

ConsoleCapture::ConsoleCapture(RunContext& ctx) : out_(std::tmpfile()), err_(std::tmpfile()) {
    ctx.console_out = out_;
    ctx.console_err = err_;
}

ConsoleCapture::~ConsoleCapture() {
    std::fclose(out_);
    std::fclose(err_);
}

std::string ConsoleCapture::out() const { return read_stream(out_); }
std::string ConsoleCapture::err() const { return read_stream(err_); }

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
    samples_ = allocate_sample_buffer(buffer_length, guard_length(s));
}

void WaveformStage::add_tone(std::int32_t cycle_count, long double amplitude, long double phase_deg, bool in_db) {
    ToneRecord tone = tone_of(cycle_count, ctx_.settings.cycle_length, amplitude, phase_deg, in_db);
    sum_tones(samples_, &tone, 1, 1);
}

void WaveformStage::analyse() {
    measure_1x_levels(ctx_, samples_.time0());
    fir_ = build_fir_table(ctx_.settings.taps, ctx_.settings.oversampling);
    analyse_oversampled(ctx_, samples_.time0(), fir_);
}

}  // namespace multitone::testing
