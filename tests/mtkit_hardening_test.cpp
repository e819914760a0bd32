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
