// The sample buffer and the summing of the sines.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "app/run_context.h"
#include "level/level.h"
#include "synth/placement.h"
#include "synth/synthesis.h"
#include "test_support.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// Index of the first entry where the two buffers differ in any of the 80
// bits, -1 when none does, -2 when their sizes differ.
long first_difference(const std::vector<long double>& got, const std::vector<long double>& want) {
    if (got.size() != want.size()) return -2;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::memcmp(&got[i], &want[i], 10) != 0) return static_cast<long>(i);
    }
    return -1;
}

}  // namespace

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
        StageRun run(c.taps, c.os, c.s, c.l);
        EXPECT_EQ(run.guard(), c.guard) << c.taps << " taps at " << c.os << "X";
        EXPECT_EQ(run.ctx().sample_buffer.size(), c.entries) << c.taps << " taps at " << c.os << "X";
        EXPECT_EQ(run.ctx().bin_table.size(), c.bins);
        for (long double x : run.ctx().sample_buffer) ASSERT_EQ(x, 0.0L);
    }
}

// 1000, 0.5, 90 at the defaults: 171 cycles in 8192 samples, summed at
// sample times -25 .. 8217, measured, scaled 1 dB below full scale and
// written as rounded counts.
TEST(RoadOfOneComponent, BufferPeaksScaleAndCountsFollowFromTheFormulas) {
    TempDir dir;
    StageRun run;
    RunContext& ctx = run.ctx();
    ASSERT_TRUE(ctx.listing_file.create(dir.file("road.daf"), FileMode::text));
    EXPECT_EQ(cycle_count_of(1000.0L, 8192, 48000.0L, true), 171);
    place_component(ctx, 1000.0L, 0.5L, 90.0L);
    EXPECT_EQ(ctx.bin_table[171], 1);

    const std::vector<long double> want = reference_waveform({{171, 0.5L, 90.0L}}, 8192, 25, 8243);
    EXPECT_EQ(first_difference(ctx.sample_buffer, want), -1);
    EXPECT_EQ(run.at(0), 0.5L);  // a cosine: the sample at time 0 is the amplitude

    measure_1x_levels(ctx);
    ReferenceLevels ref = reference_levels(want, 25, 8192, 8, 401);
    EXPECT_EQ(run.levels().peak_1x, 0.5L);
    EXPECT_EQ(run.levels().rms_1x, ref.rms_1x);
    EXPECT_NEAR(static_cast<double>(run.levels().rms_1x), 0.5 / std::sqrt(2.0), 1e-15);

    build_fir_table(ctx);
    analyse_oversampled(ctx);
    EXPECT_EQ(run.levels().peak_nx, ref.peak_nx_peak_only);
    EXPECT_GE(run.levels().peak_nx, 0.5L);
    long double scale = (powl(static_cast<long double>(0.1), static_cast<long double>(0.05) * 1.0L) / ref.peak_nx_peak_only) *
                        8388607.0L;
    EXPECT_EQ(run.levels().scale, scale);
    // The oversampled peak sits 1 dB below full scale.
    EXPECT_NEAR(static_cast<double>(ref.peak_nx_peak_only * scale), 8388607.0 * std::pow(10.0, -0.05), 1e-6);

    // The same line through the whole program: every sample of the file is
    // the rounded count of the reference waveform.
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
    } cases[] = {{0.0L, 1.0}, {-20.0L, 0.1}, {6.0L, 1.9952623149688795}, {-120.0L, 1e-6}, {-3.7L, 0.6531305526474723}, {13.3L, 4.623810213992603}};
    for (const auto& c : cases) {
        StageRun run(401, 8, 64, 64);
        run.ctx().amplitude_in_db = true;
        accumulate_component(run.ctx(), 1, c.db, 90.0L);
        EXPECT_NEAR(static_cast<double>(run.at(0)), c.linear, c.linear * 1e-15) << static_cast<double>(c.db) << " dB";
        // Exactly: 0.05 is the extended value nearest to it, the product formed first.
        EXPECT_EQ(run.at(0), powl(10.0L, c.db * 0.05L)) << static_cast<double>(c.db) << " dB";
    }
    StageRun linear(401, 8, 64, 64);
    accumulate_component(linear.ctx(), 1, 6.0L, 90.0L);
    EXPECT_EQ(linear.at(0), 6.0L);
}

TEST(ToneAccumulation, PhaseZeroRisesFromZeroAndOppositePhasesCancel) {
    StageRun run(401, 8, 1024, 1024);
    accumulate_component(run.ctx(), 5, 1.0L, 0.0L);
    EXPECT_EQ(run.at(0), 0.0L);
    EXPECT_GT(run.at(1), 0.0L);
    EXPECT_EQ(run.at(-1), -run.at(1));

    StageRun cancel(401, 8, 1024, 1024);
    accumulate_component(cancel.ctx(), 37, 0.75L, 0.0L);
    accumulate_component(cancel.ctx(), 37, 0.75L, 180.0L);
    for (long double x : cancel.ctx().sample_buffer) ASSERT_LT(fabsl(x), 1e-15L);
}

TEST(ToneAccumulation, ComponentsAddInTheirOrderWithTheUnreducedArgument) {
    // Large cycle counts and phases beyond one turn: the sine is taken of
    // t * omega + phi as it stands, and the entries sum in placing order.
    const std::vector<ReferenceTone> tones = {{4095, 0.3L, 725.5L}, {1, 1.25L, -30.0L}, {2047, 0.01L, 359.99L}};
    StageRun run(401, 8, 8192, 8192);
    for (const ReferenceTone& t : tones) accumulate_component(run.ctx(), t.cycles, t.amplitude, t.phase_deg);
    EXPECT_EQ(first_difference(run.ctx().sample_buffer, reference_waveform(tones, 8192, 25, 8243)), -1);
}

TEST(ToneAccumulation, GuardEntriesRepeatTheCycle) {
    // S = 2L: the second cycle and both guards continue the first.
    StageRun run(401, 3, 8192, 4096);
    const std::int32_t a = run.guard();
    ASSERT_EQ(a, 66);
    accumulate_component(run.ctx(), 3, 1.0L, 10.0L);
    accumulate_component(run.ctx(), 2000, 0.5L, 70.0L);
    for (std::int32_t t = -a; t + 4096 <= 8192 + a; ++t) {
        ASSERT_NEAR(static_cast<double>(run.at(t)), static_cast<double>(run.at(t + 4096)), 1e-12) << "time " << t;
    }
}

TEST(ToneAccumulation, ClearingZeroesTheBufferAndTheBinsOfOneCycle) {
    StageRun run(401, 8, 256, 128);
    accumulate_component(run.ctx(), 9, 1.0L, 45.0L);
    for (auto& bin : run.ctx().bin_table) bin = 3;
    clear_synthesis_buffers(run.ctx());
    for (long double x : run.ctx().sample_buffer) ASSERT_EQ(x, 0.0L);
    for (std::int32_t bin = 0; bin < 128; ++bin) ASSERT_EQ(run.ctx().bin_table[static_cast<std::size_t>(bin)], 0);

    accumulate_component(run.ctx(), 9, 1.0L, 45.0L);
    run.settings().waveform_output = false;
    clear_synthesis_buffers(run.ctx());
    EXPECT_NE(run.at(1), 0.0L);  // /W: nothing is touched
}

TEST(ToneAccumulation, BuffersAreNeverReallocated) {
    StageRun run;
    RunContext& ctx = run.ctx();
    const long double* samples = ctx.sample_buffer.data();
    const std::int64_t* bins = ctx.bin_table.data();
    clear_synthesis_buffers(ctx);
    for (std::int32_t k = 1; k < 200; ++k) accumulate_component(ctx, k * 17 % 4000 + 1, 0.001L, k);
    measure_1x_levels(ctx);
    build_fir_table(ctx);
    const double* fir = ctx.fir_coefficients.data();
    EXPECT_EQ(ctx.fir_coefficients.size(), 401u);
    analyse_oversampled(ctx);
    EXPECT_EQ(ctx.sample_buffer.data(), samples);
    EXPECT_EQ(ctx.sample_buffer.size(), 8243u);
    EXPECT_EQ(ctx.bin_table.data(), bins);
    EXPECT_EQ(ctx.bin_table.size(), 8193u);
    EXPECT_EQ(ctx.fir_coefficients.data(), fir);
}
