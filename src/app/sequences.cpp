#include "app/sequences.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/generator_run.h"
#include "input/component_list.h"
#include "input/line_reader.h"
#include "level/level.h"
#include "synth/listing.h"
#include "synth/placement.h"
#include "synth/synthesis.h"
#include "wavefile/wavefile.h"

namespace multitone {

namespace {

// The largest position a signed 24-bit trigger field holds.
constexpr std::int32_t max_trigger = 8388607;

// The working memory of a conversion of types 1 and 2, allocated in this
// order (line buffer, bin table, sample buffer), all zero, before anything
// is written; the sample buffer only with waveform output on.
struct ListBuffers {
    LineReader reader;
    BinTable bins;
    SampleBuffer samples;

    ListBuffers(const RunSettings& s, TextReader& input)
        : reader(input),
          bins(allocate_bin_table(s.cycle_length)),
          samples(s.waveform_output ? allocate_sample_buffer(s.buffer_length, guard_length(s)) : SampleBuffer{}) {}
};

// Reads the title line (empty for an empty input), sets amplitude_in_db and
// starts the listing with it.
std::string read_title(GeneratorRun& ctx, ListBuffers& buffers, OutputFile& listing) {
    buffers.reader.read_line();
    std::string title(buffers.reader.text());
    ctx.list.amplitude_in_db = title.find("dB") != std::string::npos;
    write_listing_title(listing, title);
    return title;
}

// Places every component of the list, in file order, and with waveform
// output on sums their tones into the sample buffer. The entries do not
// depend on each other, so the tones are summed together once the list is
// read, spread over the CPUs; each entry still receives them in list order.
void place_components(GeneratorRun& ctx, ListBuffers& buffers, OutputFile& listing) {
    const RunSettings& s = ctx.settings;
    std::optional<ToneSummer> summer;
    read_component_list(buffers.reader, &ctx.list.component_count, [&](const ComponentLine& line) {
        PlacedComponent placed =
            place_component(ctx, buffers.bins, listing, line.frequency_hz, line.amplitude, line.phase_deg);
        if (!s.waveform_output) return;
        // Sized for the whole list, whose count the first pass has found.
        if (!summer) summer.emplace(buffers.samples, ctx.list.component_count, ctx.thread_count);
        summer->add(
            tone_of(placed.cycle_count, s.cycle_length, placed.amplitude, placed.phase_deg, ctx.list.amplitude_in_db));
    });
    if (summer) summer->finish();
}

// The level stages on the summed waveform, each followed by its part of
// the report: the 1X measurement, the oversampled analysis (its figures
// printed as it goes), the level setting (which may refuse a level that
// clips), and the quantised counts of the S samples behind the leading
// guard.
std::vector<std::int32_t> measure_and_set_level(GeneratorRun& ctx, const SampleBuffer& samples) {
    const RunSettings& s = ctx.settings;
    LevelResults& r = ctx.levels;
    const CycleLevels levels_1x = measure_1x_levels(samples.time0(), s.cycle_length);
    r.peak_1x = levels_1x.peak;
    r.rms_1x = levels_1x.rms;
    r.crest_1x = levels_1x.crest;
    report_1x_levels(ctx);

    const std::vector<double> fir = build_fir_table(s.taps, s.oversampling);
    report_oversampling_start(ctx);
    const OversamplingSettings os{s.cycle_length, s.taps, s.oversampling, s.peak_only, ctx.thread_count};
    const OversampledLevels nx = analyse_oversampled(
        samples.time0(), fir, os, levels_1x, [&](std::int32_t done) { report_oversampling_progress(ctx, done); });
    r.peak_nx = nx.levels.peak;
    r.rms_nx = nx.levels.rms;
    r.crest_nx = nx.levels.crest;
    r.examined_positions = nx.examined_positions;
    report_examined_positions(ctx);

    const OutputLevel level = set_output_level(s, r.peak_nx, r.rms_1x);
    r.scale = level.scale;
    r.headroom_db = level.headroom_db;
    r.absolute_level_dbfs = level.absolute_level_dbfs;
    report_oversampled_levels(ctx);
    return quantise_samples(samples.time0(), s.buffer_length, r.scale);
}

void print_sample_rate(const GeneratorRun& ctx) {
    std::fprintf(ctx.console_out, "\nUsing sample rate of %Lg Hz\n", ctx.settings.sample_rate);
}

}  // namespace

void convert_list_to_binary(GeneratorRun& ctx, RunFiles& files) {
    const RunSettings& s = ctx.settings;
    ListBuffers buffers(s, files.input);
    if (s.waveform_output) write_binary_header_start(files.waveform);
    std::string title = read_title(ctx, buffers, files.listing);
    if (s.waveform_output) {
        write_binary_header_title(files.waveform, whole_hz(s.sample_rate), title);
        write_binary_header_end(files.waveform, s.buffer_length, 0);
    }
    place_components(ctx, buffers, files.listing);
    print_sample_rate(ctx);
    if (s.waveform_output) write_binary_samples(files.waveform, measure_and_set_level(ctx, buffers.samples));
}

void convert_list_to_text(GeneratorRun& ctx, RunFiles& files) {
    const RunSettings& s = ctx.settings;
    ListBuffers buffers(s, files.input);
    std::string title = read_title(ctx, buffers, files.listing);
    if (s.waveform_output) write_text_header(files.waveform, title, s.sample_rate, s.buffer_length);
    place_components(ctx, buffers, files.listing);
    print_sample_rate(ctx);
    if (s.waveform_output) write_text_samples(files.waveform, measure_and_set_level(ctx, buffers.samples));
}

void convert_text_to_binary(GeneratorRun&, RunFiles& files) {
    LineReader reader(files.input);
    OutputFile& out = files.waveform;
    write_binary_header_start(out);
    reader.read_line();
    std::string title(reader.text());
    std::int32_t rate = read_text_header_number(reader, "sample rate");
    write_binary_header_title(out, rate, title);
    std::int32_t count = read_text_header_number(reader, "sample count");
    std::int32_t trigger = read_text_header_number(reader, "trigger");
    // The trigger is a sample position that the 24-bit field can hold, and
    // the count is not negative (a negative one would claim about 4 billion
    // samples in the header written next).
    const bool header_possible = count >= 0 && trigger >= 0 && trigger <= max_trigger && trigger <= count - 1;
    if (!header_possible) fatal_error(ErrorCode::waveform_header_invalid);
    write_binary_header_end(out, count, trigger);
    for (auto remaining = static_cast<std::uint32_t>(count); remaining != 0; --remaining) {
        std::uint32_t sample = 0;
        if (!read_text_sample(reader, &sample)) fatal_error(ErrorCode::input_data_incomplete);
        write_i24_be(out, static_cast<std::int32_t>(sample));
    }
}

}  // namespace multitone
