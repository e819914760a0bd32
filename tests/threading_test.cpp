// The synthesis and the oversampled analysis run on several threads; what
// the user sees must not depend on how many.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/generator_run.h"
#include "level/level.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/reference_dsp.h"
#include "support/stages.h"
#include "synth/synthesis.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// Compares runs of the generator and its stages that differ only in thread count. The
// parameterised half stores component lists in a temporary folder, runs the program once on one
// thread as the baseline, then repeats it on more threads and compares exit status, console text
// and the bytes of the files. The other half drives stages directly: tones summed in parallel
// against tones added one at a time, and the parallel level analysis against a serial reference
// computation. Comparisons are of bits or bytes, not within a tolerance, so even a changed order
// of additions that alters rounding counts as a failure.
const char* const third_octaves =
    "Third octaves\r\n"
    "20, 0.1, 0\r\n25, 0.1, 0\r\n31.5, 0.1, 0\r\n40, 0.1, 0\r\n50, 0.1, 0\r\n63, 0.1, 0\r\n"
    "80, 0.1, 0\r\n100, 0.1, 0\r\n125, 0.1, 0\r\n160, 0.1, 0\r\n200, 0.1, 0\r\n250, 0.1, 0\r\n"
    "315, 0.1, 0\r\n400, 0.1, 0\r\n500, 0.1, 0\r\n630, 0.1, 0\r\n800, 0.1, 0\r\n1000, 0.1, 0\r\n"
    "1250, 0.1, 0\r\n1600, 0.1, 0\r\n2000, 0.1, 0\r\n2500, 0.1, 0\r\n3150, 0.1, 0\r\n4000, 0.1, 0\r\n"
    "5000, 0.1, 0\r\n6300, 0.1, 0\r\n8000, 0.1, 0\r\n10000, 0.1, 0\r\n12500, 0.1, 0\r\n"
    "16000, 0.1, 0\r\n20000, 0.1, 0\r\n";

// Components sharing bins (1000 and 1001 Hz land in bin 171), a line
// without phase, amplitudes in dB.
const char* const shared_bins =
    "Shared bins in dB\r\n1000, -6, 0\r\n1001, -6, 180\r\n1000, -20, 45\r\n5000, 0, 90\r\n50, -3\r\n"
    "12345.6, -12, 33.3\r\n";

// A dB amplitude beyond the range of the reals: infinite and NaN samples.
const char* const overflowing = "Overflow in dB\r\n1000, 100000, 0\r\n2000, -6, 0\r\n";

// The third component is above half the sample rate: the run stops there.
const char* const beyond_nyquist = "Too high\r\n1000, 0.5, 0\r\n2000, 0.5, 0\r\n30000, 0.5, 0\r\n";

// More tones than the synthesis keeps pending at once, so they are summed
// in several batches.
std::string many_tones() {
    std::string list = "Many tones\r\n";
    // The list must come out the same on each call, because every run writes its own copy; so the
    // values are computed from i and not drawn at random. For i = 1 the line is "2919, 0.001100,
    // 37": 7919 % 2000 = 1919, one step of 0.0001, and 37 degrees.
    for (std::size_t i = 0; i < max_pending_tones + 1000; ++i) {
        list += std::to_string(1000 + (i * 7919) % 2000) + ", " +
                std::to_string(0.001 + static_cast<double>(i % 13) * 0.0001) + ", " + std::to_string((i * 37) % 360) +
                "\r\n";
    }
    return list;
}

// The last entry of args must be the base name of a list that run_case stores.
struct Case {
    const char* name;
    std::vector<std::string> args;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// without it a failing parameter is printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores. In the case with /F 7 and /O 4 the filter reaches 7 / 2 = 3 quarter samples to
// either side, less than one whole sample.
const Case cases[] = {
    {"DefaultsPeakOnly", {"third"}},
    {"SharedBinsFullMode", {"/P", "shared"}},
    {"TextFileOddLengthsFullMode", {"/C", "2", "/P", "/L", "1001", "/S", "3003", "shared"}},
    {"OddLengthsPeakOnly", {"/L", "999", "/S", "2047", "third"}},
    {"PhasesBeyondCentre", {"/F", "13", "/P", "shared"}},
    {"NoGuardSamples", {"/F", "7", "/O", "4", "/P", "/L", "17", "/S", "17", "shared"}},
    {"ThreeTimesFullMode", {"/O", "3", "/P", "third"}},
    // Full mode keeps the squares of a window of positions at a time; at
    // 2000X the cycle takes several windows.
    {"SeveralWindows", {"/O", "2000", "/F", "4001", "/P", "/L", "999", "shared"}},
    {"QuadraticPhasesAbsoluteLevel", {"/X", "/A", "-6", "third"}},
    {"Clipping", {"/A", "0", "third"}},
    {"BeyondNyquist", {"/P", "high"}},
    {"SamplesNotFinite", {"huge"}},
    {"NoWaveform", {"/W", "shared"}},
    {"SeveralBatches", {"/L", "16", "/S", "16", "/P", "many"}},
};

struct Outcome {
    RunOutput console;
    std::map<std::string, std::string> files;
};

// Each call works in a fresh folder, so no output of an earlier run can be mistaken for one of
// this run.
Outcome run_case(const Case& c, unsigned threads) {
    TempDir dir;
    write_file(dir.file("third.dat"), third_octaves);
    write_file(dir.file("shared.dat"), shared_bins);
    write_file(dir.file("high.dat"), beyond_nyquist);
    write_file(dir.file("huge.dat"), overflowing);
    if (c.args.back() == "many") write_file(dir.file("many.dat"), many_tones());
    Outcome outcome;
    outcome.console = run_in_process(c.args, dir.path(), threads);
    // This collects the input lists along with the outputs. Directory order is unspecified, but
    // the map is keyed by file name, so two outcomes can be compared name by name.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        outcome.files[entry.path().filename().string()] = read_file(entry.path().string());
    }
    return outcome;
}

class ThreadCount : public ::testing::TestWithParam<Case> {};

// The status is compared with the baseline and not with 0, since some cases are meant to stop with
// an error, and that too must not depend on the thread count.
TEST_P(ThreadCount, ConsoleAndFilesAreTheSame) {
    const Case& c = GetParam();
    Outcome one = run_case(c, 1);
    ASSERT_GT(one.files.size(), 4u) << "no output file was written";
    for (unsigned threads : {2u, 3u, 7u}) {
        Outcome many = run_case(c, threads);
        EXPECT_EQ(many.console.status, one.console.status) << threads << " threads";
        EXPECT_EQ(many.console.out, one.console.out) << threads << " threads";
        EXPECT_EQ(many.console.err, one.console.err) << threads << " threads";
        // Equal sizes are required first: the loop below walks only the baseline's names and would
        // not notice an extra file.
        ASSERT_EQ(many.files.size(), one.files.size()) << threads << " threads";
        for (const auto& [name, bytes] : one.files) {
            // A missing name makes operator[] insert an empty string, which differs from any file
            // with content. Comparing inside EXPECT_TRUE keeps whole binary files out of the
            // failure message.
            EXPECT_TRUE(many.files[name] == bytes) << name << " differs with " << threads << " threads";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, ThreadCount, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

struct Component {
    std::int32_t cycles;
    long double amplitude;
    long double phase;
};

// The first two have equal cycles and amplitude with phases 180 apart, so they nearly cancel and
// leave mostly rounding residue.
const Component components[] = {{3, -6.0L, 0.0L}, {3, -6.0L, 180.0L}, {17, 0.0L, 90.0L}, {40, -20.5L, 12.25L}};

TEST(ToneSummer, GivesTheBufferOfTonesAddedOneByOne) {
    // 16 threads is more than the four components.
    for (unsigned threads : {1u, 3u, 16u}) {
        WaveformStage direct(401, 8, 999, 999);
        // Taking the guard from the direct stage gives both buffers the same layout, which the
        // entry-by-entry comparison needs.
        SampleBuffer collected = allocate_sample_buffer(999, direct.guard());
        ToneSummer summer(collected, std::size(components), threads);
        for (const Component& c : components) {
            direct.add_tone(c.cycles, c.amplitude, c.phase, true);
            summer.add(tone_of(c.cycles, 999, c.amplitude, c.phase, true));
        }
        // The sums are read only after finish(), as tones may still be pending until then.
        summer.finish();
        EXPECT_EQ(first_bit_difference(collected.entries, direct.samples().entries), -1) << threads << " threads";
        // Not silent: the components did arrive.
        EXPECT_NE(collected.entries[30], 0.0L);
    }
}

TEST(ParallelAnalysis, CombinesAsOnePassOverThePositions) {
    struct Settings {
        std::int32_t length;
        std::int16_t taps, os;
        bool peak_only;
        bool not_finite;  // a NaN and an infinity among the samples
    };
    // Rows with not_finite need a length above 700, because entries 100 and 700 are overwritten. A
    // length of 17 cannot be split evenly among 5 threads.
    const Settings table[] = {
        {8192, 401, 8, false, false},    {8192, 401, 8, true, false}, {1001, 13, 8, false, false},
        {999, 4001, 2000, false, false}, {17, 7, 4, false, false},    {300, 5, 2, true, false},
        {2000, 401, 8, true, true},      {2000, 401, 8, false, true},
    };
    for (const Settings& t : table) {
        for (unsigned threads : {1u, 5u}) {
            WaveformStage run(t.taps, t.os, t.length, t.length);
            run.settings().peak_only = t.peak_only;
            run.ctx().thread_count = threads;
            for (const Component& c : components) {
                // The cap keeps short cycles below half the sample rate: at length 17 it is 17 / 2
                // - 1 = 7, so the tones of 17 and 40 cycles both become 7.
                run.add_tone(std::min(c.cycles, t.length / 2 - 1), c.amplitude, c.phase);
            }
            if (t.not_finite) {
                run.samples().entries[100] = NAN;
                run.samples().entries[700] = INFINITY;
            }
            // The reference reads the same buffer, so it has to come after the tones and the
            // non-finite entries are in place.
            const ReferenceLevels expected =
                reference_levels(run.samples().entries, run.guard(), t.length, t.os, t.taps);
            run.analyse();
            std::string where = std::to_string(t.length) + " /F " + std::to_string(t.taps) + " /O " +
                                std::to_string(t.os) + (t.peak_only ? "" : " /P") + ", " + std::to_string(threads) +
                                " threads";
            // Bits are compared because a NaN never equals itself under ==.
            EXPECT_TRUE(
                same_bits(run.levels().peak_nx, t.peak_only ? expected.peak_nx_peak_only : expected.peak_nx_full))
                << where;
            // The count is of positions, not interpolated points: a full search at length 1001
            // expects 1001, whatever the oversampling.
            const int count = t.peak_only ? expected.examined_peak_only : t.length;
            EXPECT_NE(run.out().find("Number of points calculated = " + std::to_string(count) + "\n"),
                      std::string::npos)
                << where;
            // The reference RMS covers all os * L points, which a peak-only search does not visit.
            if (!t.peak_only && !t.not_finite) {
                EXPECT_TRUE(same_bits(run.levels().rms_nx, expected.rms_nx_full)) << where;
            }
            // A waveform that is not finite cannot be levelled.
            EXPECT_EQ(fatal_code_of([&] { run.set_level(run.levels().peak_nx); }),
                      t.not_finite ? static_cast<int>(ErrorCode::clipping) : no_fatal_error)
                << where;
        }
    }
}

}  // namespace
