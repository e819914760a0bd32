// mtkit on hostile or careless input: options that are not numbers a run
// can use, files that lie or are not what they seem, outputs that cannot
// be written, signals in the middle of a write. Every refusal is a short
// message naming the input at fault, with status 2 for the command line
// and 1 for a file; nothing is left behind.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/files.h"
#include "support/processes.h"

using namespace multitone::testing;

namespace {

// One tone of 0.5 V at 1 kHz and one of 0.25 V at 3 kHz, L = 4096, 1 V at
// -20 dBFS: m.wav, m.daf and m.dat in the folder.
void write_two_tones(const TempDir& dir) {
    write_file(dir.file("m.dat"), "Two tones\n1000, 0.5, 90\n3000, 0.25, 0\n");
    const RunOutput r = run_binary({"/A", "-20", "/L", "4096", "m"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
}

// Mono floats through libsndfile.
void write_float_wav(const std::string& path, const std::vector<float>& samples, int rate_hz = 48000) {
    SF_INFO info{};
    info.samplerate = rate_hz;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size())),
              static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

std::vector<float> read_float_wav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (f == nullptr) return {};
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    return samples;
}

}  // namespace

// Every real option is checked for a finite value in its range before it is
// converted: NaN, the infinities and values no run can use are a usage
// error (status 2) with a message of one short line that names the option.
TEST(MtkitOptions, RealsThatAreNotFiniteOrOutOfRangeAreUsageErrors) {
    TempDir dir;
    write_two_tones(dir);
    const std::vector<std::string> export_args{"export", "m.wav", "out.wav"};
    const std::vector<std::string> info_args{"info", "m.wav", "--listing", "m.daf"};
    const std::vector<std::string> analyze_args{"analyze", "m.wav", "--listing", "m.daf", "--length", "4096"};
    struct Case {
        std::vector<std::string> args;
        std::string option;
        std::string value;
    };
    const std::vector<Case> cases = {
        {export_args, "--seconds", "nan"},
        {export_args, "--seconds", "1e300"},
        {export_args, "--seconds", "inf"},
        {export_args, "--rate", "nan"},
        {info_args, "--tolerance-db", "nan"},
        {info_args, "--tolerance-db", "inf"},
        {info_args, "--tolerance-deg", "-nan"},
        {info_args, "--tolerance-counts", "inf"},
        {info_args, "--rate", "nan"},
        {{"plot", "m.wav", "out.svg"}, "--rate", "nan"},
        {analyze_args, "--rate", "nan"},
        {{"analyze", "m.wav", "--listing", "m.daf", "--length", "4096", "--rate", "48000"},
         "--absolute-level",
         "1e300"},
        {{"analyze", "m.wav", "--listing", "m.daf", "--stimulus", "m.wav"}, "--settle", "nan"},
        {{"analyze", "m.wav", "--listing", "m.daf", "--stimulus", "m.wav"}, "--settle", "1e300"},
        {{"phases", "m.dat", "-o", "p.dat"}, "--time-limit", "inf"},
        {{"phases", "m.dat", "-o", "p.dat"}, "--target-crest", "nan"},
        {{"tones", "-o", "t.dat", "--bins", "1-3"}, "--level", "1e308"},
        {{"tones", "-o", "t.dat", "--bins", "1-3"}, "--level", "nan"},
        {{"tones", "-o", "t.dat", "--bins", "1-3"}, "--slope", "inf"},
        {{"tones", "-o", "t.dat", "--linear", "100", "--to", "1000"}, "--from", "nan"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(c.option);
        args.push_back(c.value);
        const RunOutput r = run_mtkit(args, dir.path());
        const std::string what = c.args[0] + " " + c.option + " " + c.value;
        EXPECT_EQ(r.status, 2) << what << ": " << r.err;
        EXPECT_NE(r.err.find("mtkit: " + c.option + ": \"" + c.value + "\" must be a number"), std::string::npos)
            << what << ": " << r.err;
        EXPECT_LT(r.err.size(), 200u) << what << ": " << r.err;
    }
    for (const char* name : {"out.wav", "out.svg", "p.dat", "t.dat"}) EXPECT_FALSE(file_exists(dir.file(name)));
}

// A stimulus that holds a NaN is the stimulus's fault, named with the
// sample, and never converted to counts.
TEST(MtkitAnalyzeBlame, ANanInAFloatStimulusIsBlamedOnTheStimulus) {
    TempDir dir;
    write_two_tones(dir);
    ASSERT_EQ(run_mtkit({"export", "m.wav", "s.wav", "--format", "float32"}, dir.path()).status, 0);
    ASSERT_EQ(run_mtkit({"export", "m.wav", "r.wav", "--format", "float32", "--repeat", "6"}, dir.path()).status, 0);
    std::vector<float> stimulus = read_float_wav(dir.file("s.wav"));
    stimulus[100] = std::nanf("");
    write_float_wav(dir.file("s.wav"), stimulus);
    const RunOutput r = run_mtkit({"analyze", "r.wav", "--listing", "m.daf", "--stimulus", "s.wav"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("mtkit: s.wav: sample 100 of the stimulus is nan", 0), 0u) << r.err;
}

// Outside the rates at which libebur128's meter works (it crashed at 16 and
// 17 Hz and refused the others, losing the whole report), info reports
// everything else and says why the meter's figure is missing; so it does
// for a binary file whose unknown rate would decide the meter's
// oversampling.
TEST(MtkitInfoMeter, WithoutTheMetersFigureTheRestIsReportedAndTheReasonGiven) {
    TempDir dir;
    for (const char* rate : {"1", "15", "16", "17", "18", "2822400", "2822401"}) {
        // A tone on bin 3 of 64.
        write_file(dir.file("t.dat"), "Slow\n" + std::to_string(std::stod(rate) * 3 / 64) + ", 0.5, 90\n");
        ASSERT_EQ(run_binary({"/C", "2", "/R", rate, "/L", "64", "t", "t.waa"}, dir.path()).status, 0);
        const RunOutput r = run_mtkit({"info", "--json", "t.waa"}, dir.path());
        ASSERT_EQ(r.status, 0) << rate << ": " << r.err;
        const nlohmann::json j = nlohmann::json::parse(r.out);
        EXPECT_TRUE(j["true_peak_dbfs"].is_number()) << rate;
        const long hz = std::stol(rate);
        if (hz >= 18 && hz <= 2822400) {
            EXPECT_TRUE(j["bs1770_true_peak_dbfs"].is_number()) << rate;
            EXPECT_FALSE(j.contains("bs1770_missing")) << rate;
        } else {
            EXPECT_TRUE(j["bs1770_true_peak_dbfs"].is_null()) << rate;
            EXPECT_EQ(j["bs1770_missing"], "the meter works at 18 to 2822400 Hz, not at " + std::string(rate) + " Hz");
            const RunOutput text = run_mtkit({"info", "t.waa"}, dir.path());
            EXPECT_NE(text.out.find("  BS.1770 peak    none: the meter works at 18 to 2822400 Hz"), std::string::npos)
                << text.out;
        }
    }
    // Rate code 34 holds 88200 Hz (metered 4x), 96000 and 176400 Hz (2x).
    write_file(dir.file("t.dat"), "Fast\n4500, 0.5, 90\n");
    ASSERT_EQ(run_binary({"/R", "96000", "/L", "64", "t"}, dir.path()).status, 0);
    nlohmann::json j = nlohmann::json::parse(run_mtkit({"info", "--json", "t.wav"}, dir.path()).out);
    EXPECT_TRUE(j["bs1770_true_peak_dbfs"].is_null());
    EXPECT_NE(j["bs1770_missing"].get<std::string>().find("give --rate"), std::string::npos);
    const RunOutput given = run_mtkit({"info", "t.wav", "--rate", "96000"}, dir.path());
    EXPECT_NE(given.out.find("dBFS (2x oversampling meter, libebur128)"), std::string::npos) << given.out;
}

// A tone of 839 counts on bin 1 of 8192 moves by at most 0.64 counts from
// one sample to the next, so every sample repeated its neighbour "within
// one count" and the file was taken for a period of one sample: a true
// peak of 0 beside a sample peak of 839, no tones, and the file's own
// listing "no whole period". Its period is the whole file.
TEST(MtkitPeriod, AQuietSlowToneIsOneWholePeriodAndPeaksAtItsAmplitude) {
    TempDir dir;
    write_file(dir.file("q.dat"), "Quiet\n5.859375, 0.0001, 0\n");
    ASSERT_EQ(run_binary({"/A", "0", "q"}, dir.path()).status, 0);
    const RunOutput r = run_mtkit({"info", "--json", "q.wav", "--listing", "q.daf"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    const double amplitude = 1e-4 * 8388607;  // 1 V at 0 dBFS
    EXPECT_EQ(j["period_samples"], 8192);
    EXPECT_EQ(j["repetition_found"], false);
    EXPECT_GE(j["true_peak_counts"].get<double>(), j["sample_peak_counts"].get<double>());
    EXPECT_NEAR(j["true_peak_counts"].get<double>(), amplitude, 0.6);
    EXPECT_NEAR(j["crest_factor"].get<double>(), std::sqrt(2.0), 1e-3);
    ASSERT_EQ(j["tones"].size(), 1u);
    EXPECT_EQ(j["tones"][0]["bin"], 1);
    EXPECT_EQ(j["listing_match"], true);
}

namespace {

// A binary waveform file of n samples that never repeat (a fixed
// pseudo-random sequence of 20-bit counts), rate code 24.
std::string unrepeating_file(std::size_t n) {
    std::string bytes = expected_binary_header(24, "Noise\n", static_cast<std::int32_t>(n), 0);
    std::uint32_t state = 1;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes += be24_bytes(static_cast<std::int32_t>(state >> 12) - (1 << 19));
    }
    return bytes;
}

}  // namespace

// A long file that does not repeat is no multitone period: its exact true
// peak (16 transforms of the whole file) and its tones took 39 s and 1.3 GB
// at 20 million samples. Beyond the longest period mtkit analyses, info
// gives the levels and the meter's figure and says why the rest is
// missing; plot and a check against a listing refuse it.
TEST(MtkitLongFiles, BeyondTheLongestAnalysedPeriodInfoSaysWhatItLeavesOut) {
    TempDir dir;
    write_file(dir.file("long.wav"), unrepeating_file((std::size_t{1} << 20) + 1));
    write_file(dir.file("long.daf"), "Noise\r\n1000, 1, 0\r\n\x1a");
    const RunOutput r = run_mtkit({"info", "--json", "long.wav"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["period_samples"], (1 << 20) + 1);
    EXPECT_TRUE(j["sample_peak_counts"].is_number());
    EXPECT_TRUE(j["bs1770_true_peak_dbfs"].is_number());
    EXPECT_TRUE(j["true_peak_counts"].is_null());
    EXPECT_TRUE(j["tones"].is_null());
    const std::string why = "the period of 1048577 samples is longer than the 1048576";
    EXPECT_EQ(j["period_analysis_missing"].get<std::string>().rfind(why, 0), 0u);
    const RunOutput text = run_mtkit({"info", "long.wav"}, dir.path());
    EXPECT_NE(text.out.find("  true peak       none: " + why), std::string::npos) << text.out;
    const RunOutput listed = run_mtkit({"info", "long.wav", "--listing", "long.daf"}, dir.path());
    EXPECT_EQ(listed.status, 1);
    EXPECT_NE(listed.err.find("mtkit: long.wav: cannot be checked against its listing: " + why), std::string::npos)
        << listed.err;
    const RunOutput plot = run_mtkit({"plot", "long.wav", "long.svg"}, dir.path());
    EXPECT_EQ(plot.status, 1);
    EXPECT_NE(plot.err.find("mtkit: long.wav: there is no period to plot: " + why), std::string::npos) << plot.err;
    EXPECT_FALSE(file_exists(dir.file("long.svg")));
}

// Memory running out is a failure naming the file (it was "out of memory"
// naming nothing, or FFTW's abort, or a read cut short that blamed the
// file's header). AddressSanitizer reserves more address space than any
// such limit leaves, so the test needs a build without it.
TEST(MtkitLongFiles, MemoryRunningOutNamesTheFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit leaves AddressSanitizer no room";
#endif
    TempDir dir;
    write_file(dir.file("long.wav"), unrepeating_file(std::size_t{1} << 20));
    for (unsigned long long megabytes : {24ull, 40ull}) {
        const RunOutput r = run_mtkit_with({"info", "long.wav"}, dir.path(), {megabytes << 20, 0});
        EXPECT_EQ(r.status, 1) << megabytes << " MB: " << r.err;
        EXPECT_EQ(r.err.rfind("mtkit: long.wav: not enough memory for ", 0), 0u) << megabytes << " MB: " << r.err;
    }
}
