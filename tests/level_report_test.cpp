// The level report: the 1X lines, the oversampled analysis in their middle,
// the NX lines, the settled headroom and level, and the occupied-bin warning.

#include <gtest/gtest.h>

#include <cmath>

#include "base/generator_run.h"
#include "level/level.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/reference_dsp.h"
#include "support/stages.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// The report's lines after the analysis, as the level setting left them.
std::string settled_level_lines(double margin_db, double absolute_dbfs) {
    return format_text("\nOutput waveform Headroom                = %g dB", margin_db) +
           format_text("\nAbsolute output level                   = %g dBFS.", absolute_dbfs) +
           "\n  (corresponding to 1 Volt or 0 dB input file specification).\n";
}

std::string measured_lines(const char* ratio, long double peak, long double rms, long double crest, bool first) {
    return format_text("%s%s Waveform Peak Value (in input units) = %Lg", first ? "\n" : "\r", ratio, peak) +
           format_text("\n%s Waveform RMS  Value (in input units) = %Lg", ratio, rms) +
           format_text("\n%s Waveform Crest Factor                = %Lg", ratio, crest) + "\n";
}

std::string default_progress() {
    std::string figures;
    for (int f = 382; f <= 8318; f += 256) figures += format_text("\r%-6d", f);
    return figures;
}

}  // namespace

// Two components in bin 171 at the defaults: the report from the 1X
// measurement to the warning, with every value worked out from the
// reference waveform, in margin mode 1 dB below full scale.
TEST(LevelReport, DefaultRunPrintsTheWholeReportWithTheOccupiedBinWarning) {
    TempDir dir;
    write_file(dir.file("two.dat"), "Two tones\r\n1000, 0.5, 90\r\n1001, 0.25, 30\r\n");
    RunOutput run = run_in_process({"two"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;

    const std::vector<long double> wave = reference_waveform({{171, 0.5L, 90.0L}, {171, 0.25L, 30.0L}}, 8192, 25, 8243);
    const ReferenceLevels ref = reference_levels(wave, 25, 8192, 8, 401);
    const long double crest = ref.peak_1x / ref.rms_1x;
    const long double peak_nx = ref.peak_nx_peak_only;
    // Margin mode: peak_nx lands 1 dB below full scale, so one input unit
    // lands at -1 dB - 20 log10(peak_nx), raised by half a count.
    const double scale = std::pow(10.0, -1.0 / 20.0) / static_cast<double>(peak_nx) * 8388607.0;
    const double level = 20.0 * std::log10((scale + 0.5) / 8388607.0);

    const std::string want =
        std::string("\nUsing sample rate of 48000 Hz\n") + "\nCalculating Peak and RMS with NO Oversampling." +
        measured_lines("1X", ref.peak_1x, ref.rms_1x, crest, true) +
        "\nCalculating Peak and RMS with 8X peak oversampling 401 tap filter.\n" + default_progress() + "\r      " +
        format_text("\nNumber of points calculated = %d\n", ref.examined_peak_only) +
        measured_lines("8X", peak_nx, ref.rms_1x, peak_nx / ref.rms_1x, false) + settled_level_lines(1.0, level) +
        "\nWARNING: There were 1 occurrences of multiple components in a frequency bin.";
    ASSERT_GE(run.out.size(), want.size());
    EXPECT_EQ(run.out.substr(run.out.size() - want.size()), want);
    // Two tones in one bin are one tone: amplitude |0.5 + 0.25 e^(-i 60 deg)|.
    EXPECT_NEAR(static_cast<double>(ref.peak_1x), std::sqrt(0.4375), 1e-6);
}

// A single sample of 1 at time 0: peak_nx is 1.0, as the interpolated
// points beside it are smaller.
TEST(LevelReport, SettledLevelsAndWarningOfAnImpulse) {
    const struct {
        bool absolute;
        std::int64_t warnings;
        double margin, level;
        const char* warning_line;
    } cases[] = {
        {false, 0, 1.0, -0.999999, ""},
        {true, 0, 20.0, -20.0, ""},
        {false, 2, 1.0, -0.999999, "\nWARNING: There were 2 occurrences of multiple components in a frequency bin."},
    };
    for (const auto& c : cases) {
        WaveformStage run(401, 8, 64, 64);
        run.settings().absolute_mode = c.absolute;
        run.ctx().list.occupied_bin_warnings = c.warnings;
        run.at(0) = 1.0L;
        // The stages and their reports in the order of the conversion sequences.
        run.analyse();
        run.set_level(run.levels().peak_nx);
        report_oversampled_levels(run.ctx());
        EXPECT_EQ(run.levels().peak_nx, 1.0L);
        // One cycle of 64 samples: RMS 1/8, crest 8; one position examined.
        const std::string want = std::string("\nCalculating Peak and RMS with NO Oversampling.") +
                                 measured_lines("1X", 1.0L, 0.125L, 8.0L, true) +
                                 "\nCalculating Peak and RMS with 8X peak oversampling 401 tap filter.\n" +
                                 "\r      \nNumber of points calculated = 1\n" +
                                 measured_lines("8X", 1.0L, 0.125L, 8.0L, false) +
                                 settled_level_lines(c.margin, c.level) + c.warning_line;
        EXPECT_EQ(run.out(), want);
    }
}

TEST(LevelReport, NothingIsPrintedWithoutWaveformOutput) {
    TempDir dir;
    write_file(dir.file("tone.dat"), "Tone\r\n1000, 0.5, 90\r\n");
    RunOutput listing_only = run_in_process({"/W", "tone"}, dir.path());
    EXPECT_EQ(listing_only.status, 0);
    EXPECT_EQ(listing_only.out.find("Calculating"), std::string::npos);
    EXPECT_EQ(listing_only.out.find("Waveform"), std::string::npos);
    EXPECT_EQ(listing_only.out.find("Headroom"), std::string::npos);
}

TEST(LevelReport, SilentListGivesTheLevelOfHalfACountAndZeroCounts) {
    TempDir dir;
    write_file(dir.file("quiet.dat"), "Nothing\r\n");
    const std::string measured =
        measured_lines("1X", 0, 0, 1, true) + "\nCalculating Peak and RMS with 8X peak oversampling 401 tap filter.\n" +
        default_progress() + "\r      \nNumber of points calculated = 0\n" + measured_lines("8X", 0, 0, 1, false);
    // Half a count of 8388607: 20 log10(0.5 / 8388607) and, with scale 1
    // in margin mode, 20 log10(1.5 / 8388607).
    const struct {
        std::vector<std::string> args;
        std::string tail;
        const char* printed;
    } cases[] = {
        {{"quiet"}, settled_level_lines(1.0, 20.0 * std::log10(1.5 / 8388607.0)), "= -134.952 dBFS."},
        {{"/A", "-20", "quiet"}, settled_level_lines(-20.0 * std::log10(0.5 / 8388607.0), -20.0), "= 144.494 dB\n"},
    };
    for (const auto& c : cases) {
        RunOutput run = run_in_process(c.args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string want = measured + c.tail;
        ASSERT_GE(run.out.size(), want.size());
        EXPECT_EQ(run.out.substr(run.out.size() - want.size()), want);
        EXPECT_NE(run.out.find(c.printed), std::string::npos);
        const std::string wav = read_file(dir.file("quiet.wav"));
        ASSERT_EQ(wav.size(), 256u + 3u * 8192u);
        EXPECT_EQ(wav.substr(256), std::string(3u * 8192u, '\0'));
    }
}

TEST(LevelReport, ClippingStopsTheReportAfterTheAnalysisWithStatus21) {
    TempDir dir;
    write_file(dir.file("loud.dat"), "Loud\r\n1000, 1, 90\r\n");
    RunOutput run = run_in_process({"/A", "0", "loud"}, dir.path());
    EXPECT_EQ(run.status, 21);
    EXPECT_EQ(run.err, "\a\nmultitone: Specified Headroom or Absolute Level causes waveform clipping.\n");

    const std::vector<long double> wave = reference_waveform({{171, 1.0L, 90.0L}}, 8192, 25, 8243);
    const ReferenceLevels ref = reference_levels(wave, 25, 8192, 8, 401);
    // At 0 dBFS one unit is full scale: the peak in counts, plus half a
    // count, exceeds it by this many dB.
    const double over = 20.0 * std::log10((static_cast<double>(ref.peak_nx_peak_only) * 8388607.0 + 0.5) / 8388607.0);
    const std::string want = format_text("\nNumber of points calculated = %d\n", ref.examined_peak_only) +
                             format_text("\nClipping by %g dB", over);
    ASSERT_GE(run.out.size(), want.size());
    EXPECT_EQ(run.out.substr(run.out.size() - want.size()), want);
    EXPECT_EQ(run.out.find("8X Waveform"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("loud.wav")).size(), 256u);  // the header, no samples
}
