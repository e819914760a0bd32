// The 1X and oversampled measurements, the level setting and the quantiser.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/generator_run.h"
#include "level/level.h"
#include "support/bytes.h"
#include "support/reference_dsp.h"
#include "support/stages.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// Checks how a waveform is measured, scaled and turned into integer counts. Most measurement tests
// build a WaveformStage, fill it with tones or single samples, call analyse() and then read
// levels() and the printed text; two pass the samples straight to measure_1x_levels. Oversampled
// results are compared with a separate reference computation, mostly for exact equality, so the
// order of the arithmetic matters as well as the formula. The level tests skip analyse() and hand
// a peak to set_level, which leaves its scale in levels() for quantise_sample to use.
constexpr long double root_two = 1.41421356237309504880168872420969808L;
const char* const no_oversampling_line = "\nCalculating Peak and RMS with NO Oversampling.";

// Runs the level setting and gives the fatal error it raised, if any.
std::optional<FatalError> set_level(WaveformStage& run, long double peak) {
    // The peak comes in as an argument, so a level test needs no waveform. An empty result means
    // success, which is why callers use ASSERT_FALSE before they read run.levels().
    return fatal_error_of([&] { run.set_level(peak); });
}

}  // namespace

TEST(FirTable, EntriesAreTheSincAtEveryOffset) {
    // The pairs mix tables shorter than one sample step on each side (5 taps at 4X reach 2 entries
    // from the centre) with long ones, and include odd oversampling factors.
    const struct { int taps, os; } cases[] = {{401, 8}, {5, 2}, {13, 8}, {5, 4}, {401, 3}, {31, 16}, {1001, 5}};
    for (const auto& c : cases) {
        const std::vector<double> h = build_fir_table(c.taps, c.os);
        ASSERT_EQ(h.size(), static_cast<std::size_t>(c.taps));
        const int centre = c.taps / 2;
        for (int i = 0; i < c.taps; ++i) {
            // The offset from the centre is in input samples: with 401 taps at 8X the centre is
            // entry 200, and entry 204 lies at 4 / 8 = 0.5.
            long double d = static_cast<long double>(i - centre) / c.os;
            EXPECT_EQ(h[static_cast<std::size_t>(i)], reference_sinc(d))
                << c.taps << " taps at " << c.os << "X, entry " << i;
            // A whole number of samples from the centre the sinc is zero, but the computed sine of
            // a multiple of pi need not be, hence a bound instead of equality. For 5 taps at 2X
            // these are entries 0 and 4.
            if ((i - centre) % c.os == 0 && i != centre) {
                EXPECT_LT(std::fabs(h[static_cast<std::size_t>(i)]), 1e-15);
            }
        }
        EXPECT_EQ(h[static_cast<std::size_t>(centre)], 1.0);
    }
}

// The centre is entry 2, so entries 1 and 3 lie half a sample away, where the sinc is sin(pi/2) /
// (pi/2) = 0.6366.
TEST(FirTable, FiveTapsAtTwiceHaveTwoOverPiBesideTheCentre) {
    const std::vector<double> h = build_fir_table(5, 2);
    const double two_over_pi = 0x1.45f306dc9c883p-1;  // the double nearest to 2 / pi
    EXPECT_EQ(h[1], two_over_pi);
    EXPECT_EQ(h[3], two_over_pi);
}

TEST(SampleRateLevels, SingleCosineHasPeakAmplitudeAndRmsOverRootTwo) {
    for (long double a : {0.5L, 3.25L, 1e-3L}) {
        WaveformStage run(401, 8, 4096, 4096);
        // At 90 degrees the tone has its crest on sample 0, so the peak can be compared exactly
        // with the amplitude.
        run.add_tone(100, a, 90.0L);
        const CycleLevels r = measure_1x_levels(run.samples().time0(), 4096);
        EXPECT_EQ(r.peak, a);
        // Dividing by the expected RMS makes the tolerance relative, so the 1e-3 amplitude is held
        // as tightly as the 3.25 one.
        EXPECT_NEAR(static_cast<double>(r.rms / (a / root_two)), 1.0, 1e-15);
        EXPECT_NEAR(static_cast<double>(r.crest), static_cast<double>(root_two), 1e-15);
    }
}

TEST(SampleRateLevels, MeasuresOneCycleByMagnitudeAndNothingElse) {
    // S = 2L: the guards and the second cycle hold a value far above the
    // first cycle, which must not enter the results.
    WaveformStage run(401, 8, 8192, 4096);
    // The loop includes both ends, so the guard on each side is filled too; a read one sample
    // outside the cycle would lift the peak to 1000.
    for (std::int32_t t = -run.guard(); t <= 8192 + run.guard(); ++t) run.at(t) = 1000.0L;
    for (std::int32_t t = 0; t < 4096; ++t) run.at(t) = t % 3 == 0 ? 0.25L : -0.125L;
    // The largest magnitude is negative, so a peak search that ignored the sign handling would
    // report 0.25. Sample 17 is not a multiple of 3 and so replaces one of the -0.125 values.
    run.at(17) = -0.9L;
    const CycleLevels r = measure_1x_levels(run.samples().time0(), 4096);
    EXPECT_EQ(r.peak, 0.9L);
    // 1366 samples of 0.25, 2729 of -0.125 and one of -0.9.
    const double rms = std::sqrt((1366 * 0.0625 + 2729 * 0.015625 + 0.81) / 4096);
    EXPECT_NEAR(static_cast<double>(r.rms), rms, 1e-15);
    EXPECT_EQ(r.crest, r.peak / r.rms);
}

TEST(SampleRateLevels, EqualTonesOnDistinctBinsHaveRmsOfRootHalfTheirNumber) {
    const std::int32_t bins[] = {1, 10, 100, 1000, 2500, 4000};
    WaveformStage run;
    // In peak-only mode rms_nx merely repeats the 1X figure; the full mode is needed for the
    // oversampled RMS checked at the end.
    run.settings().peak_only = false;
    for (std::int32_t bin : bins) run.add_tone(bin, 0.1L, bin * 7.0L);
    run.analyse();
    // Tones on distinct bins are orthogonal over a whole cycle, so their mean squares add: 6 *
    // 0.1^2 / 2 = 0.03, whose root is 0.1732 whatever the phases.
    const double want = 0.1 * std::sqrt(6.0 / 2.0);
    EXPECT_NEAR(static_cast<double>(run.levels().rms_1x), want, want * 1e-14);
    // Over the oversampled points the truncated filter keeps it within 0.1 dB.
    EXPECT_NEAR(20.0 * std::log10(static_cast<double>(run.levels().rms_nx) / want), 0.0, 0.1);
}

TEST(OversampledAnalysis, PrintsHeaderProgressFiguresAndCount) {
    // The lengths probe the progress step of 256: 1000 gives three calls and leaves 232 positions
    // unreported, 256 gives exactly one, and 255 and 16 give none.
    const struct {
        int taps, os;
        std::int32_t l;
        bool peak_only;
    } cases[] = {{401, 8, 8192, true}, {401, 8, 8192, false}, {31, 3, 1000, true},
                 {13, 8, 256, false},  {13, 8, 255, false},   {5, 2, 16, true}};
    for (const auto& c : cases) {
        WaveformStage run(c.taps, c.os, c.l, c.l);
        run.settings().peak_only = c.peak_only;
        run.add_tone(1, 1.0L, 90.0L);
        run.add_tone(c.l / 4, 0.5L, 0.0L);
        run.analyse();
        const ReferenceLevels ref = reference_levels(run.samples().entries, run.guard(), c.l, c.os, c.taps);
        const std::string where = format_text("%d taps at %dX, L = %d", c.taps, c.os, c.l);
        // A call for every whole 256 positions done, and a figure for each:
        // the last position done plus 127.
        std::vector<std::int32_t> calls;
        std::string figures;
        // For a length of 1000 the calls are 256, 512 and 768, and the figures 382, 638 and 894.
        // Each figure returns to the line start and is padded to six characters, so it overwrites
        // the one before.
        for (std::int32_t n = 256; n <= c.l; n += 256) {
            calls.push_back(n);
            figures += format_text("\r%-6d", n - 1 + 127);
        }
        EXPECT_EQ(run.progress_calls(), calls) << where;
        // The full mode examines each position; the peak-only count depends on the waveform and so
        // comes from the reference.
        EXPECT_EQ(run.levels().examined_positions, c.peak_only ? ref.examined_peak_only : c.l) << where;
        const std::string header = format_text("\nCalculating Peak and RMS with %dX %soversampling %d tap filter.\n",
                                               c.os, c.peak_only ? "peak " : "", c.taps);
        // Six blanks wipe the last progress figure before the count is printed on a new line.
        const std::string want = header + figures + "\r      " +
                                 format_text("\nNumber of points calculated = %d\n",
                                             c.peak_only ? ref.examined_peak_only : static_cast<int>(c.l));
        const std::string out = run.out();
        ASSERT_EQ(out.find(no_oversampling_line), 0u) << where;
        ASSERT_NE(out.find(header), std::string::npos) << where;
        // Comparing everything from the header to the end of the output also catches stray text
        // after the count.
        EXPECT_EQ(out.substr(out.find(header)), want) << where;
    }
}

// The stage is silent, so no position is examined, yet the progress still runs to the end: skipped
// positions count as done.
TEST(OversampledAnalysis, ProgressForAFullCycleIsThirtyTwoFiguresFrom382To8318) {
    WaveformStage run;
    run.analyse();
    const std::string header = "\nCalculating Peak and RMS with 8X peak oversampling 401 tap filter.\n";
    const std::string out = run.out();
    const std::size_t start = out.find(header);
    ASSERT_NE(start, std::string::npos);
    // A figure takes 7 characters, the carriage return and six columns, so the 32 figures fill
    // 224. The last one is 8192 - 1 + 127 = 8318.
    const std::string progress = out.substr(start + header.size(), 32 * 7);
    EXPECT_EQ(progress.substr(0, 7), "\r382   ");
    EXPECT_EQ(progress.substr(31 * 7), "\r8318  ");
    EXPECT_EQ(out.substr(start + header.size() + 32 * 7), "\r      \nNumber of points calculated = 0\n");
}

// With an RMS of zero the crest factor would be 0 / 0; both crests are set to 1 instead. No end of
// an interval exceeds a threshold of zero, so nothing is examined.
TEST(OversampledAnalysis, SilenceExaminesNothingAndHasCrestOne) {
    WaveformStage run(401, 8, 1024, 1024);
    run.analyse();
    const LevelResults& r = run.levels();
    EXPECT_EQ(r.peak_1x, 0.0L);
    EXPECT_EQ(r.rms_1x, 0.0L);
    EXPECT_EQ(r.crest_1x, 1.0L);
    EXPECT_EQ(r.peak_nx, 0.0L);
    EXPECT_EQ(r.rms_nx, 0.0L);
    EXPECT_EQ(r.crest_nx, 1.0L);
    EXPECT_NE(run.out().find("\nNumber of points calculated = 0\n"), std::string::npos);
}

TEST(OversampledAnalysis, PeakOnlyModeSkipsIntervalsWhoseEndsAreAtMostTheThreshold) {
    // Peak 1, so the threshold is the 64-bit 0.44 widened. A sample equal to
    // it does not count; the next value above does.
    WaveformStage run(5, 2, 8, 8);
    // Widening the double 0.44 gives a slightly different number from the literal 0.44L, and the
    // equality cases below depend on having the exact same value.
    const long double threshold = static_cast<long double>(0.44);
    run.at(0) = 1.0L;
    run.at(2) = threshold;
    run.at(3) = threshold;
    run.at(5) = nextafterl(threshold, 1.0L);
    // A negative sample at the threshold shows that the comparison uses the magnitude: the
    // interval from sample 6 to sample 7 stays skipped.
    run.at(6) = -threshold;
    run.analyse();
    // Examined: j = 0 (1, 0), j = 4 (0, above), j = 5 (above, -threshold).
    EXPECT_NE(run.out().find("\nNumber of points calculated = 3\n"), std::string::npos) << run.out();
}

TEST(OversampledAnalysis, MatchesTheTruncatedSincInterpolationOfEveryPoint) {
    const struct {
        int taps, os;
        std::int32_t l;
    } cases[] = {{401, 8, 512}, {5, 2, 64}, {13, 8, 64}, {5, 4, 64}, {401, 3, 512}, {31, 16, 128}, {7, 4, 100}};
    for (const auto& c : cases) {
        for (bool peak_only : {true, false}) {
            WaveformStage run(c.taps, c.os, c.l, c.l);
            run.settings().peak_only = peak_only;
            run.add_tone(3, 1.0L, 30.0L);
            run.add_tone(c.l / 8 + 1, 0.7L, 200.0L);
            // This tone lies one bin below half the sample rate, for example bin 255 of 512. With
            // the two lower tones it gives a waveform whose peaks need not fall on samples.
            run.add_tone(c.l / 2 - 1, 0.2L, 10.0L);
            run.analyse();
            const ReferenceLevels ref = reference_levels(run.samples().entries, run.guard(), c.l, c.os, c.taps);
            const LevelResults& r = run.levels();
            const std::string where = format_text("%d taps at %dX, %s", c.taps, c.os, peak_only ? "peak only" : "full");
            EXPECT_EQ(r.peak_1x, ref.peak_1x) << where;
            EXPECT_EQ(r.rms_1x, ref.rms_1x) << where;
            EXPECT_EQ(r.peak_nx, peak_only ? ref.peak_nx_peak_only : ref.peak_nx_full) << where;
            // Peak-only mode skips intervals and so has no complete sum of squares; it reports the
            // 1X RMS, and the crest factor below is built on that.
            EXPECT_EQ(r.rms_nx, peak_only ? ref.rms_1x : ref.rms_nx_full) << where;
            EXPECT_EQ(r.crest_nx, r.peak_nx / r.rms_nx) << where;
            // The oversampled grid contains the original samples, so its peak cannot be lower than
            // theirs.
            EXPECT_GE(r.peak_nx, r.peak_1x) << where;
        }
    }
}

TEST(OversampledAnalysis, FiveTapsAtTwiceInterpolateTheMidpointFromTwoSamples) {
    WaveformStage run(5, 2, 4, 4);
    run.settings().peak_only = false;
    run.at(0) = 0.75L;
    run.at(1) = 0.5L;
    run.analyse();
    const long double h = 0x1.45f306dc9c883p-1;  // h[1] = h[3] = 2 / pi as a double
    // Two points for each of the four positions. The first midpoint is (0.5 + 0.75) * 0.6366 =
    // 0.796, above both samples, so the peak lies between them. The sample after the cycle was not
    // written and counts as zero, so the last midpoint is zero too.
    const long double points[] = {0.75L, 0.5L * h + 0.75L * h, 0.5L, 0.5L * h, 0, 0, 0, 0};
    long double squares = 0;
    // The squares are added in point order, since another order could change the last bit and the
    // RMS is compared exactly.
    for (long double p : points) squares = p * p + squares;
    EXPECT_EQ(run.levels().peak_nx, points[1]);
    EXPECT_EQ(run.levels().rms_nx, sqrtl(squares / 8));
}

TEST(OversampledAnalysis, PhasesBesideAndBeyondTheCentreTakeOnlyTermsInsideTheTable) {
    // One position (L = 1, A = 0) between x(0) = 0.1 and x(1) = 1. The
    // expected points are the truncated filter's sums written out term by
    // term: a coefficient index outside the table takes no term.
    const struct {
        int taps, os;
        // With centre c, phase k takes h[c - k] for x(0) and h[c - k + os] for x(1). For 13 taps
        // at 8X, c is 6: phase 1 gives 5 and 13, and 13 is past the last index 12, so it becomes
        // -1.
        std::vector<std::vector<int>> terms;  // per phase k >= 1: index for x(0), index for x(1), -1 for none
    } cases[] = {
        // 13 taps at 8X: phase 1 is x(0) h[5] alone; phase 7 is x(1) h[7].
        {13, 8, {{5, -1}, {4, 12}, {3, 11}, {2, 10}, {1, 9}, {0, 8}, {-1, 7}}},
        // 5 taps at 4X: phase 3 is x(1) h[3].
        {5, 4, {{1, -1}, {0, 4}, {-1, 3}}},
    };
    for (const auto& c : cases) {
        WaveformStage run(c.taps, c.os, 1, 1);
        ASSERT_EQ(run.guard(), 0);
        run.settings().peak_only = false;
        run.at(0) = 0.1L;
        run.at(1) = 1.0L;
        run.analyse();
        const std::vector<double> sinc = reference_sinc_table(c.os, c.taps);  // by index: offset + c
        const long double x[] = {0.1L, 1.0L};
        // Phase 0 is x(0) itself. The sample x(1) = 1 belongs to the next position and must not
        // count, or it would hide the interpolated peak.
        long double peak = x[0];
        long double squares = x[0] * x[0];
        for (const std::vector<int>& phase : c.terms) {
            long double acc = 0;
            for (int n = 0; n < 2; ++n) {
                if (phase[static_cast<std::size_t>(n)] >= 0)
                    acc = x[n] * static_cast<long double>(
                                     sinc[static_cast<std::size_t>(phase[static_cast<std::size_t>(n)])]) +
                          acc;
            }
            peak = std::max(peak, fabsl(acc));
            squares = acc * acc + squares;
        }
        EXPECT_EQ(run.levels().peak_nx, peak) << c.taps << " taps at " << c.os << "X";
        // One position has os points, phase 0 included, so the sum of squares is divided by os.
        EXPECT_EQ(run.levels().rms_nx, sqrtl(squares / c.os)) << c.taps << " taps at " << c.os << "X";
        // The beyond-centre phase holds the peak: x(1) times the sinc at 1/os.
        EXPECT_EQ(run.levels().peak_nx, static_cast<long double>(reference_sinc(1.0L / c.os)));
    }
}

TEST(OversampledAnalysis, QuarterRateToneSamplesAtRootHalfButPeaksAtItsAmplitude) {
    const long double a = 0.8L;
    WaveformStage run;
    run.add_tone(8192 / 4, a, 45.0L);
    run.analyse();
    for (std::int32_t t = 0; t < 8192; ++t) {
        ASSERT_NEAR(static_cast<double>(fabsl(run.at(t))), static_cast<double>(a / root_two), 1e-15) << "time " << t;
    }
    EXPECT_NEAR(static_cast<double>(run.levels().peak_1x), static_cast<double>(a / root_two), 1e-15);
    EXPECT_NEAR(20.0 * std::log10(static_cast<double>(run.levels().peak_nx / a)), 0.0, 0.1);
}

TEST(LevelSetting, MarginModePlacesThePeakTheMarginBelowFullScale) {
    WaveformStage run(401, 8, 16, 16);
    ASSERT_FALSE(set_level(run, 1.0L));
    // 8388607 * 10^(-1/20)
    EXPECT_NEAR(static_cast<double>(run.levels().scale), 7476353.858385305, 1e-6);
    // The settled level is taken from the scale plus half a count, which lifts it about 6e-7 dB
    // above -1; hence -0.999999.
    EXPECT_EQ(format_text("%g", run.levels().absolute_level_dbfs), "-0.999999");
    EXPECT_EQ(run.levels().headroom_db, 1.0);
    // The settings stay as the options left them.
    EXPECT_EQ(run.settings().absolute_level_dbfs, -20.0);
    EXPECT_EQ(quantise_sample(1.0L, run.levels().scale), 7476354);
}

// The scale is 10^(-20 / 20) * 8388607 = 838860.7 and does not depend on the peak. The peak gives
// the headroom, which half a count brings just under 20 dB; six digits print it as 20.
TEST(LevelSetting, AbsoluteModeSetsOneInputUnitAtTheLevel) {
    WaveformStage run(401, 8, 16, 16);
    run.settings().absolute_mode = true;
    ASSERT_FALSE(set_level(run, 1.0L));
    EXPECT_NEAR(static_cast<double>(run.levels().scale), 838860.7, 1e-7);
    EXPECT_EQ(format_text("%g", run.levels().headroom_db), "20");
    EXPECT_EQ(run.levels().absolute_level_dbfs, -20.0);
    EXPECT_EQ(run.settings().margin_db, 1.0);
}

// The last bits of the scale and of the settled level follow the order of
// the formulas: the 64-bit constants widened, the power divided
// by the peak before full scale, the count times the extended 1/8388607.
TEST(LevelSetting, ScaleAndSettledLevelFollowTheOrderOfTheFormulas) {
    const long double full_scale = 8388607.0L;
    const long double reciprocal = 1.0L / full_scale;
    // The constants are doubles widened to long double. Writing 0.1L or 0.05L here would change
    // the low bits and break the exact comparisons.
    const long double c0_1 = static_cast<long double>(0.1), c0_05 = static_cast<long double>(0.05);
    for (double margin : {1.0, 0.5, 3.7, 12.25}) {
        for (long double peak : {0.3L, 0.7L, 1.3L, 2.9L, 1e-4L}) {
            WaveformStage run(401, 8, 16, 16);
            run.settings().margin_db = margin;
            ASSERT_FALSE(set_level(run, peak));
            const long double scale = (powl(c0_1, c0_05 * margin) / peak) * full_scale;
            EXPECT_EQ(run.levels().scale, scale) << margin << " dB, peak " << static_cast<double>(peak);
            EXPECT_EQ(run.levels().absolute_level_dbfs,
                      static_cast<double>(log10l((scale + 0.5L) * reciprocal) * static_cast<long double>(20.0)));
        }
    }
    // No pair here clips: the loudest, -0.5 dBFS with a peak of 0.9, reaches about 0.85 of full
    // scale.
    for (double level : {-20.0, -6.02, -3.3, -0.5}) {
        for (long double peak : {0.3L, 0.7L, 0.9L}) {
            WaveformStage run(401, 8, 16, 16);
            run.settings().absolute_mode = true;
            run.settings().absolute_level_dbfs = level;
            ASSERT_FALSE(set_level(run, peak));
            const long double scale = powl(static_cast<long double>(10.0), level * c0_05) * full_scale;
            EXPECT_EQ(run.levels().scale, scale) << level << " dBFS, peak " << static_cast<double>(peak);
            EXPECT_EQ(run.levels().headroom_db, static_cast<double>(log10l((peak * scale + 0.5L) * reciprocal) *
                                                                    static_cast<long double>(-20.0)));
        }
    }
}

TEST(LevelSetting, AbsoluteLevelThatClipsIsRefused) {
    WaveformStage run(401, 8, 16, 16);
    run.settings().absolute_mode = true;
    // At 0 dBFS a peak of 1 lands exactly on 8388607, and the half count added for rounding takes
    // it over: 20 * log10(8388607.5 / 8388607) = 5.177e-07 dB.
    run.settings().absolute_level_dbfs = 0.0;
    std::optional<FatalError> refused = set_level(run, 1.0L);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code, ErrorCode::clipping);
    EXPECT_EQ(refused->detail, "\nClipping by 5.17719e-07 dB");
    EXPECT_EQ(refused->detail_stream, DetailStream::standard_output);
}

// In margin mode a peak exactly at full scale is accepted, unlike in absolute mode. The scale is 1
// / 0.25 * 8388607, with no rounding, so the equality can be exact.
TEST(LevelSetting, MarginOfZeroPutsThePeakAtFullScale) {
    WaveformStage run(401, 8, 16, 16);
    run.settings().margin_db = 0.0;
    ASSERT_FALSE(set_level(run, 0.25L));
    EXPECT_EQ(run.levels().scale, 4 * 8388607.0L);
    EXPECT_EQ(quantise_sample(0.25L, run.levels().scale), 8388607);
    EXPECT_EQ(quantise_sample(-0.25L, run.levels().scale), -8388607);
}

// A peak of zero cannot be divided by, so margin mode falls back to a scale of 1 and reports 20 *
// log10(1.5 / 8388607) = -134.952. In absolute mode the half count keeps the logarithm finite: the
// headroom is -20 * log10(0.5 / 8388607) = 144.494.
TEST(LevelSetting, SilenceGetsScaleOneAndTheLevelOfHalfACount) {
    WaveformStage margin(401, 8, 16, 16);
    ASSERT_FALSE(set_level(margin, 0.0L));
    EXPECT_EQ(margin.levels().scale, 1.0L);
    EXPECT_EQ(format_text("%g", margin.levels().absolute_level_dbfs), "-134.952");
    EXPECT_EQ(quantise_sample(0.0L, margin.levels().scale), 0);

    WaveformStage absolute(401, 8, 16, 16);
    absolute.settings().absolute_mode = true;
    ASSERT_FALSE(set_level(absolute, 0.0L));
    EXPECT_EQ(format_text("%g", absolute.levels().headroom_db), "144.494");
    EXPECT_EQ(quantise_sample(0.0L, absolute.levels().scale), 0);
}

TEST(LevelSetting, PeakOrRmsThatIsNotFiniteIsRefusedAsClipping) {
    const long double inf = std::numeric_limits<long double>::infinity();
    for (bool absolute : {false, true}) {
        // A NaN peak compares false with any limit, so it needs a case of its own; it is reported
        // with the same "inf" text as an infinite peak.
        for (long double peak : {inf, std::numeric_limits<long double>::quiet_NaN()}) {
            WaveformStage run(401, 8, 16, 16);
            run.settings().absolute_mode = absolute;
            std::optional<FatalError> refused = set_level(run, peak);
            ASSERT_TRUE(refused.has_value());
            EXPECT_EQ(refused->code, ErrorCode::clipping);
            EXPECT_EQ(refused->detail, "\nClipping by inf dB");
        }
        WaveformStage run(401, 8, 16, 16);
        run.settings().absolute_mode = absolute;
        // The peak passed in is finite here, so the refusal must come from the stored 1X RMS.
        run.levels().rms_1x = inf;
        std::optional<FatalError> refused = set_level(run, 1.0L);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->code, ErrorCode::clipping);
    }
}

TEST(Quantiser, RoundsHalvesAwayFromZeroAndSaturatesAtThirtyTwoBits) {
    const long double inf = std::numeric_limits<long double>::infinity();
    // Unit scale makes the sample the product itself. 2147483646.6 and -2147483647.6 round onto
    // the limits of the 32-bit range, while 3e9 and the infinities lie beyond them and are
    // clamped. NaN has no nearest count and gives 0.
    const struct {
        long double sample;
        std::int32_t count;
    } cases[] = {
        {2.5L, 3},
        {-2.5L, -3},
        {2.4999L, 2},
        {-0.4L, 0},
        {0.0L, 0},
        {-0.0L, 0},
        {0.5L, 1},
        {-0.5L, -1},
        {8388606.5L, 8388607},
        {-8388606.5L, -8388607},
        {8388606.4999L, 8388606},
        {2147483646.6L, INT32_MAX},
        {3e9L, INT32_MAX},
        {inf, INT32_MAX},
        {-2147483647.6L, INT32_MIN},
        {-3e9L, INT32_MIN},
        {-inf, INT32_MIN},
        {std::numeric_limits<long double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quantise_sample(c.sample, 1.0L), c.count) << static_cast<double>(c.sample);
    }
    // The product is rounded, not the sample.
    EXPECT_EQ(quantise_sample(1.0L, 2.5L), 3);
    EXPECT_EQ(quantise_sample(-1.0L, 2.5L), -3);
    // The array form must agree with the single one, sample by sample and in order; 0.2 * 2.5 is
    // half a count and goes up to 1.
    const long double samples[] = {1.0L, -1.0L, 0.2L};
    EXPECT_EQ(quantise_samples(samples, 3, 2.5L), (std::vector<std::int32_t>{3, -3, 1}));
}
