// The generator's level figures worked out in-process: the same digits as
// the built generator's report on the same list and settings, and a single
// tone's RMS and crest factor in closed form.
#include "design/generator_levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/files.h"
#include "support/processes.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// The value printed on the report line that begins with `label`.
std::string report_value(const std::string& report, const std::string& label) {
    // Takes the first place where the label occurs, so a label must not appear earlier in the
    // report.
    const std::size_t at = report.find(label);
    // This text can equal no printed figure, so the caller's comparison fails and shows which
    // label was missing.
    if (at == std::string::npos) return "(no line " + label + ")";
    // The search starts at the label, and the 2 skips the equals sign and the space: a line ending
    // in "= 1.5" gives "1.5".
    const std::size_t begin = report.find("= ", at) + 2;
    return report.substr(begin, report.find('\n', begin) - begin);
}

// One analysis described twice: args for the built program, settings for the call in this process.
// The two must say the same, or the figures differ for no fault of the code. The components are
// shared, and the rate serves to write them as frequencies.
struct Case {
    const char* name;
    std::vector<std::string> args;  // the generator's options
    GeneratorAnalysisSettings settings;
    double rate_hz;
    std::vector<GeneratorComponent> components;
};

// Cycle counts rise by step, and each amplitude by 3% of the first. In dB, 30 tones from -6 thus
// run down to -11.22. Counts must stay below half the cycle length: 40 tones from 1 in steps of 11
// end at 430, under the 500 that a length of 1000 allows.
std::vector<GeneratorComponent> spread_tones(int count, int step, std::int32_t first, double amplitude) {
    std::vector<GeneratorComponent> c;
    for (int i = 0; i < count; ++i) {
        // Phases that are not round numbers in any unit, all digits kept.
        c.push_back({first + i * step, amplitude * (1 + 0.03 * i), std::fmod(137.507764 * i * i, 360.0)});
    }
    return c;
}

}  // namespace

TEST(GeneratorLevels, SameFiguresAsTheGeneratorsReport) {
    GeneratorAnalysisSettings defaults;
    GeneratorAnalysisSettings in_db = defaults;
    in_db.amplitude_in_db = true;
    GeneratorAnalysisSettings short_cycle = defaults;
    // These three values mirror the options /L 1000, /F 101 and /O 4 of the case that uses them.
    short_cycle.cycle_length = 1000;
    short_cycle.taps = 101;
    short_cycle.oversampling = 4;
    GeneratorAnalysisSettings full = defaults;
    // The counterpart of /P in the case's options.
    full.peak_only = false;
    full.thread_count = 3;
    // Summed in groups, to tell progress, on every CPU.
    GeneratorAnalysisSettings grouped = defaults;
    grouped.thread_count = 0;
    std::vector<std::size_t> done;
    // The callback keeps a reference to done, and the copy of these settings in the table still
    // fills the same vector. Of the cases only the last carries it, hence the fixed total of 900.
    grouped.progress = [&](std::size_t tones_done, std::size_t tones_total) {
        EXPECT_EQ(tones_total, 900u);
        done.push_back(tones_done);
    };
    const std::vector<Case> cases = {
        {"three tones", {}, defaults, 48000, {{171, 0.5, 90}, {300, 0.25, 0}, {1001, 0.125, 33.3}}},
        {"thirty tones in dB", {}, in_db, 48000, spread_tones(30, 97, 3, -6)},
        {"L 1000, 101 taps, 4X",
         {"/L", "1000", "/F", "101", "/O", "4"},
         short_cycle,
         48000,
         spread_tones(40, 11, 1, 0.1)},
        {"full analysis", {"/P"}, full, 44100, spread_tones(200, 3, 100, 0.01)},
        {"900 tones summed in groups", {}, grouped, 48000, spread_tones(900, 3, 5, 0.001)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The dB case passes no option for its unit, so the title line is where the program is
        // told of it.
        std::string list = c.settings.amplitude_in_db ? "Levels in dB\n" : "Levels in volts\n";
        for (const GeneratorComponent& g : c.components) {
            // Turns whole cycles back into hertz: 1 cycle in 1000 samples at 48000 Hz is 48 Hz.
            // Seventeen significant digits identify a double exactly, so the program reads the
            // very frequency computed here.
            const double hz = g.cycle_count * c.rate_hz / c.settings.cycle_length;
            list += format_text("%.17g, %.17Lg, %.17Lg\n", hz, g.amplitude, g.phase_deg);
        }
        TempDir dir;
        write_file(dir.file("list.dat"), list);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"/R", format_text("%g", c.rate_hz), "list.dat", "out"});
        const RunOutput run = run_binary(args, dir.path());
        ASSERT_EQ(run.status, 0) << run.out << run.err;

        const GeneratorLevels got = generator_levels(c.components, c.settings);
        const std::string nx = std::to_string(c.settings.oversampling) + "X Waveform ";
        // The figures are compared as text at the six significant digits of %Lg, so they must
        // agree as printed, not to the last bit.
        EXPECT_EQ(format_text("%Lg", got.crest_nx), report_value(run.out, nx + "Crest Factor"));
        EXPECT_EQ(format_text("%Lg", got.peak_nx), report_value(run.out, nx + "Peak Value"));
        EXPECT_EQ(format_text("%Lg", got.rms_nx), report_value(run.out, nx + "RMS  Value"));
        EXPECT_EQ(format_text("%Lg", got.crest_1x), report_value(run.out, "1X Waveform Crest Factor"));
    }
    // At least two calls are needed for the loop below to compare anything.
    ASSERT_GE(done.size(), 2u);
    for (std::size_t i = 1; i < done.size(); ++i) EXPECT_GT(done[i], done[i - 1]);
    EXPECT_EQ(done.back(), 900u);
}

// One tone over whole periods: RMS A / sqrt(2); its oversampled peak is
// within the filter's ripple of A, so the crest factor is near sqrt(2).
TEST(GeneratorLevels, OneTone) {
    const std::vector<GeneratorComponent> tone = {{100, 2.0, 30}};
    const GeneratorLevels got = generator_levels(tone, {});
    // With A = 2 the RMS is 2 / sqrt(2) = sqrt(2), and so is the crest factor, which is why both
    // are held against the same number.
    EXPECT_NEAR(static_cast<double>(got.rms_1x), std::sqrt(2.0), 1e-15);
    EXPECT_NEAR(static_cast<double>(got.peak_nx), 2.0, 2e-3);
    EXPECT_NEAR(static_cast<double>(got.crest_nx), std::sqrt(2.0), 2e-3);
}

// Each settings object departs from the defaults in one field, and the list ok is valid, so an
// exception can be put down to that field.
TEST(GeneratorLevels, RefusesWhatTheGeneratorRefuses) {
    GeneratorAnalysisSettings even_taps;
    even_taps.taps = 400;
    GeneratorAnalysisSettings low_oversampling;
    low_oversampling.oversampling = 1;
    GeneratorAnalysisSettings long_cycle;
    long_cycle.cycle_length = 8193;
    const std::vector<GeneratorComponent> ok = {{1, 1, 0}};
    EXPECT_THROW(generator_levels(ok, even_taps), GeneratorLevelsError);
    EXPECT_THROW(generator_levels(ok, low_oversampling), GeneratorLevelsError);
    EXPECT_THROW(generator_levels(ok, long_cycle), GeneratorLevelsError);
    // The first tone is acceptable, so the refusal must come from the second, and a check of the
    // first tone alone would not pass.
    const std::vector<GeneratorComponent> at_half = {{1, 1, 0}, {4096, 1, 0}};
    EXPECT_THROW(generator_levels(at_half, {}), GeneratorLevelsError);
}
