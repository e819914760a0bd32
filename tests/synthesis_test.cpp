// The sample buffer and the summing of the sines.

#include "synth/synthesis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "level/level.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/reference_dsp.h"
#include "support/stages.h"
#include "synth/placement.h"

using namespace multitone;
using namespace multitone::testing;

TEST(SampleBuffer, HasTheGuardAndBinSizesOfTheFilterAndLengths) {
    struct Case {
        int taps, os;
        std::int32_t s, l;
        std::int32_t guard;
        std::size_t entries, bins;
    };
    const Case cases[] = {
        {401, 8, 8192, 8192, 25, 8243, 8193},
        {7, 4, 8192, 8192, 0, 8193, 8193},  // (7 / 2) / 4 = 0: one trailing entry only
        {31, 16, 100, 100, 0, 101, 101},
        {401, 3, 4096, 1024, 66, 4096 + 133, 1025},
    };
    for (const Case& c : cases) {
        WaveformStage run(c.taps, c.os, c.s, c.l);
        EXPECT_EQ(run.guard(), c.guard) << c.taps << " taps at " << c.os << "X";
        EXPECT_EQ(run.samples().entries.size(), c.entries) << c.taps << " taps at " << c.os << "X";
        for (long double x : run.samples().entries) ASSERT_EQ(x, 0.0L);
        const BinTable bins = allocate_bin_table(c.l);
        EXPECT_EQ(bins.counts.size(), c.bins);
        for (std::int64_t count : bins.counts) ASSERT_EQ(count, 0);
    }
}

// 1000, 0.5, 90 at the defaults: 171 cycles in 8192 samples, summed at
// sample times -25 .. 8217, measured, scaled 1 dB below full scale and
// written as rounded counts.
TEST(RoadOfOneComponent, BufferPeaksScaleAndCountsFollowFromTheFormulas) {
    TextStage text;
    const PlacedComponent placed = text.place(1000.0L, 0.5L, 90.0L);
    EXPECT_EQ(placed.cycle_count, 171);
    EXPECT_EQ(text.bins().counts[171], 1);
    WaveformStage run;
    run.add_tone(placed.cycle_count, placed.amplitude, placed.phase_deg);

    const std::vector<long double> want = reference_waveform({{171, 0.5L, 90.0L}}, 8192, 25, 8243);
    EXPECT_EQ(first_bit_difference(run.samples().entries, want), -1);
    EXPECT_EQ(run.at(0), 0.5L);  // a cosine: the sample at time 0 is the amplitude

    run.analyse();
    ReferenceLevels ref = reference_levels(want, 25, 8192, 8, 401);
    EXPECT_EQ(run.levels().peak_1x, 0.5L);
    EXPECT_EQ(run.levels().rms_1x, ref.rms_1x);
    EXPECT_NEAR(static_cast<double>(run.levels().rms_1x), 0.5 / std::sqrt(2.0), 1e-15);

    EXPECT_EQ(run.levels().peak_nx, ref.peak_nx_peak_only);
    run.set_level(run.levels().peak_nx);
    EXPECT_GE(run.levels().peak_nx, 0.5L);
    long double scale =
        (powl(static_cast<long double>(0.1), static_cast<long double>(0.05) * 1.0L) / ref.peak_nx_peak_only) *
        8388607.0L;
    EXPECT_EQ(run.levels().scale, scale);
    // The oversampled peak sits 1 dB below full scale.
    EXPECT_NEAR(static_cast<double>(ref.peak_nx_peak_only * scale), 8388607.0 * std::pow(10.0, -0.05), 1e-6);

    // The same line through the whole program: every sample of the file is
    // the rounded count of the reference waveform.
    TempDir dir;
    write_file(dir.file("tone.dat"), "Tone\r\n1000, 0.5, 90\r\n");
    ASSERT_EQ(run_in_process({"tone"}, dir.path()).status, 0);
    std::string wav = read_file(dir.file("tone.wav"));
    ASSERT_EQ(wav.size(), 256u + 3u * 8192u);
    for (std::int32_t t = 0; t < 8192; ++t) {
        long long count = llroundl(want[static_cast<std::size_t>(t + 25)] * scale);
        ASSERT_EQ(be24(wav, 256 + 3 * static_cast<std::size_t>(t)), count) << "sample " << t;
    }
}

TEST(ToneAccumulation, ListInDecibelsAddsTenToTheTwentiethOfTheAmplitude) {
    const struct {
        long double db;
        double linear;
    } cases[] = {{0.0L, 1.0},
                 {-20.0L, 0.1},
                 {6.0L, 1.9952623149688795},
                 {-120.0L, 1e-6},
                 {-3.7L, 0.6531305526474723},
                 {13.3L, 4.623810213992603}};
    for (const auto& c : cases) {
        WaveformStage run(401, 8, 64, 64);
        run.add_tone(1, c.db, 90.0L, true);
        EXPECT_NEAR(static_cast<double>(run.at(0)), c.linear, c.linear * 1e-15) << static_cast<double>(c.db) << " dB";
        // Exactly: 0.05 is the extended value nearest to it, the product formed first.
        EXPECT_EQ(run.at(0), powl(10.0L, c.db * 0.05L)) << static_cast<double>(c.db) << " dB";
    }
    WaveformStage linear(401, 8, 64, 64);
    linear.add_tone(1, 6.0L, 90.0L);
    EXPECT_EQ(linear.at(0), 6.0L);
}

TEST(ToneAccumulation, PhaseZeroRisesFromZeroAndOppositePhasesCancel) {
    WaveformStage run(401, 8, 1024, 1024);
    run.add_tone(5, 1.0L, 0.0L);
    EXPECT_EQ(run.at(0), 0.0L);
    EXPECT_GT(run.at(1), 0.0L);
    EXPECT_EQ(run.at(-1), -run.at(1));

    WaveformStage cancel(401, 8, 1024, 1024);
    cancel.add_tone(37, 0.75L, 0.0L);
    cancel.add_tone(37, 0.75L, 180.0L);
    for (long double x : cancel.samples().entries) ASSERT_LT(fabsl(x), 1e-15L);
}

TEST(ToneAccumulation, ComponentsAddInTheirOrderWithTheUnreducedArgument) {
    // Large cycle counts and phases beyond one turn: the sine is taken of
    // t * omega + phi as it stands, and the entries sum in placing order.
    const std::vector<ReferenceTone> tones = {{4095, 0.3L, 725.5L}, {1, 1.25L, -30.0L}, {2047, 0.01L, 359.99L}};
    WaveformStage run(401, 8, 8192, 8192);
    for (const ReferenceTone& t : tones) run.add_tone(t.cycles, t.amplitude, t.phase_deg);
    EXPECT_EQ(first_bit_difference(run.samples().entries, reference_waveform(tones, 8192, 25, 8243)), -1);
}

// A list summed at once goes four tones a pass with the sines as pairs of
// doubles; tones whose arguments or sines no pair holds take the 80-bit way
// within their pass: a phase below 2^-1000 radians, arguments beyond the
// fast range (a phase of 3e7 degrees), a DC tone whose argument is -0
// before time 0. The buffer is the reference's, bit for bit, whatever the
// thread count and whatever the count of tones left over after the passes.
TEST(ToneAccumulation, ListsSummedAtOnceMatchTheReferenceBitForBit) {
    const std::vector<ReferenceTone> all = {{4095, 0.3L, 725.5L}, {1, 1.25L, -30.0L},        {2047, 0.01L, 359.99L},
                                            {100, 0.2L, 1e-300L}, {7, 0.5L, 3e7L},           {0, 0.5L, -0.0L},
                                            {171, 0.7L, 90.0L},   {3333, 0.05L, 12.345678L}, {4000, 0.4L, -720.0L},
                                            {12, 0.9L, 0.0L},     {2, 0.125L, 45.0L}};
    for (std::size_t count : {std::size_t{4}, std::size_t{6}, all.size()}) {
        const std::vector<ReferenceTone> tones(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
        const std::vector<long double> want = reference_waveform(tones, 8192, 25, 8243);
        for (unsigned threads : {1u, 3u}) {
            SampleBuffer buffer = allocate_sample_buffer(8192, 25);
            std::vector<ToneRecord> records;
            for (const ReferenceTone& t : tones)
                records.push_back(tone_of(t.cycles, 8192, t.amplitude, t.phase_deg, false));
            sum_tones(buffer, records.data(), records.size(), threads);
            EXPECT_EQ(first_bit_difference(buffer.entries, want), -1) << count << " tones, " << threads << " threads";
        }
    }
}

TEST(ToneAccumulation, GuardEntriesRepeatTheCycle) {
    // S = 2L: the second cycle and both guards continue the first.
    WaveformStage run(401, 3, 8192, 4096);
    const std::int32_t a = run.guard();
    ASSERT_EQ(a, 66);
    run.add_tone(3, 1.0L, 10.0L);
    run.add_tone(2000, 0.5L, 70.0L);
    for (std::int32_t t = -a; t + 4096 <= 8192 + a; ++t) {
        ASSERT_NEAR(static_cast<double>(run.at(t)), static_cast<double>(run.at(t + 4096)), 1e-12) << "time " << t;
    }
}
