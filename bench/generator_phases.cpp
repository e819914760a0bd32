// The phases of one conversion of a component list to a binary waveform
// file and a listing, timed in-process: the stages of the generator's own
// sequence, one after another, with the console going to /dev/null.
//
//   read+place   reading the list (both passes), placing each component,
//                its console line and listing line
//   synthesis    summing the tones (spread over the CPUs)
//   1X           the sample-rate levels and their report
//   8X           the oversampled analysis and its report
//   level+write  the level setting, the counts, the waveform file, closing
//
// Each phase's median over the passes, in ms. The threads are those of
// the process's affinity mask, as the generator takes them.
//
// usage: generator_phases LIST.dat OUT_FOLDER [passes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/generator_run.h"
#include "input/component_list.h"
#include "input/line_reader.h"
#include "level/level.h"
#include "platform/dos_file.h"
#include "platform/parallel.h"
#include "synth/listing.h"
#include "synth/placement.h"
#include "synth/synthesis.h"
#include "wavefile/wavefile.h"

using namespace multitone;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr int phase_count = 5;
const char* const phase_names[phase_count] = {"read+place", "synthesis", "1X", "8X", "level+write"};

void one_pass(const std::string& list, const std::string& folder, std::FILE* console, double* ms) {
    GeneratorRun ctx;
    ctx.console_out = console;
    ctx.console_err = console;
    const RunSettings& s = ctx.settings;
    TextReader input;
    OutputFile waveform;
    OutputFile listing;
    if (!input.open(list) || !waveform.create(folder + "/phases.wav", FileMode::binary) ||
        !listing.create(folder + "/phases.daf", FileMode::text)) {
        std::perror("generator_phases: cannot open the files");
        std::exit(1);
    }

    Clock::time_point start = Clock::now();
    LineReader reader(input);
    BinTable bins = allocate_bin_table(s.cycle_length);
    SampleBuffer samples = allocate_sample_buffer(s.buffer_length, guard_length(s));
    write_binary_header_start(waveform);
    reader.read_line();
    const std::string title(reader.text());
    ctx.list.amplitude_in_db = title.find("dB") != std::string::npos;
    write_listing_title(listing, title);
    write_binary_header_title(waveform, whole_hz(s.sample_rate), title);
    write_binary_header_end(waveform, s.buffer_length, 0);
    std::optional<ToneSummer> summer;
    read_component_list(reader, &ctx.list.component_count, [&](const ComponentLine& line) {
        const PlacedComponent placed =
            place_component(ctx, bins, listing, line.frequency_hz, line.amplitude, line.phase_deg);
        if (!summer) summer.emplace(samples, ctx.list.component_count, ctx.thread_count);
        summer->add(
            tone_of(placed.cycle_count, s.cycle_length, placed.amplitude, placed.phase_deg, ctx.list.amplitude_in_db));
    });
    std::fprintf(console, "\nUsing sample rate of %Lg Hz\n", s.sample_rate);
    ms[0] = ms_since(start);

    start = Clock::now();
    if (summer) summer->finish();
    ms[1] = ms_since(start);

    start = Clock::now();
    LevelResults& r = ctx.levels;
    const CycleLevels levels_1x = measure_1x_levels(samples.time0(), s.cycle_length);
    r.peak_1x = levels_1x.peak;
    r.rms_1x = levels_1x.rms;
    r.crest_1x = levels_1x.crest;
    report_1x_levels(ctx);
    ms[2] = ms_since(start);

    start = Clock::now();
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
    ms[3] = ms_since(start);

    start = Clock::now();
    const OutputLevel level = set_output_level(s, r.peak_nx, r.rms_1x);
    r.scale = level.scale;
    r.headroom_db = level.headroom_db;
    r.absolute_level_dbfs = level.absolute_level_dbfs;
    report_oversampled_levels(ctx);
    write_binary_samples(waveform, quantise_samples(samples.time0(), s.buffer_length, r.scale));
    end_listing(listing);
    waveform.close();
    listing.close();
    input.close();
    std::fflush(console);
    ms[4] = ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: generator_phases LIST.dat OUT_FOLDER [passes]\n");
        return 2;
    }
    const int passes = argc > 3 ? std::max(1, std::atoi(argv[3])) : 9;
    std::FILE* console = std::fopen("/dev/null", "w");
    if (console == nullptr) return 1;
    std::vector<double> ms[phase_count];
    for (int p = 0; p < passes; ++p) {
        double pass[phase_count];
        one_pass(argv[1], argv[2], console, pass);
        for (int i = 0; i < phase_count; ++i) ms[i].push_back(pass[i]);
    }
    std::printf("%s: %d passes, %u CPUs\n", argv[1], passes, usable_cpu_count());
    double total = 0;
    for (int i = 0; i < phase_count; ++i) {
        std::sort(ms[i].begin(), ms[i].end());
        const double median = ms[i][ms[i].size() / 2];
        total += median;
        std::printf("%-12s %9.3f ms (min %.3f)\n", phase_names[i], median, ms[i].front());
    }
    std::printf("%-12s %9.3f ms\n", "sum", total);
    return 0;
}
