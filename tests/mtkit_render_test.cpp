// mtkit render end to end: multitone's samples and listing where the two
// level rules agree, the margin at the exact true peak, the listing's
// frequencies on the bins, repetitions, and the refusals.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/periodic.h"
#include "input/listing_reader.h"
#include "support/files.h"
#include "support/processes.h"
#include "wavefile/audio_file.h"
#include "wavefile/waveform_reader.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double full_scale = 8388607.0;

// A frequency written with every digit a double needs.
std::string hz(double f) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", f);
    return text;
}

std::vector<double> counts_in(const AudioFile& a) {
    std::vector<double> c;
    for (double v : a.samples) c.push_back(v * 8388608.0);
    return c;
}

}  // namespace

// With an absolute level both programs scale one input unit alike, so the
// samples are multitone's counts and the listing is its listing, byte for
// byte; the file is a RIFF WAVE file of 24-bit samples at the rate.
TEST(MtkitRender, MultitonesSamplesAndListingAtAnAbsoluteLevel) {
    const std::string list =
        "Five tones\r\n1000, 0.5, 90\r\n3000.7, 0.2, 10\r\n7000, 0.1, 45\r\n12345, 0.05, 200\r\n1000, 0.1, 0\r\n";
    for (const auto& [rate, length] : {std::pair{"48000", 8192}, {"44100", 2000}}) {
        SCOPED_TRACE(rate);
        TempDir dir;
        write_file(dir.file("t.dat"), list);
        const std::string L = std::to_string(length);
        ASSERT_EQ(run_binary({"/A", "-12", "/R", rate, "/L", L, "t", "g.wav"}, dir.path()).status, 0);
        const RunOutput r = run_mtkit({"render", "t.dat", "-o", "r.wav", "--listing", "r.daf", "--absolute-level",
                                       "-12", "--rate", rate, "--length", L},
                                      dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("mtkit: wrote r.wav: RIFF WAVE, pcm24, 1 channel, " + std::string(rate) + " Hz, " + L +
                             " samples (1 period of " + L + ")"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("5 tones on bins"), std::string::npos);
        EXPECT_NE(r.err.find("1 placed in a bin another already holds"), std::string::npos);
        EXPECT_NE(r.err.find("  1 input unit    -12.000 dBFS"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("mtkit: wrote r.daf: the listing"), std::string::npos);

        const std::string bytes = read_file(dir.file("r.wav"));
        ASSERT_GT(bytes.size(), 44u);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(bytes.substr(8, 4), "WAVE");
        const AudioFile a = read_audio_file(dir.file("r.wav"));
        EXPECT_EQ(a.rate_hz, std::stod(rate));
        EXPECT_EQ(a.channels, 1);
        EXPECT_EQ(a.bits, 24);
        const std::vector<std::int32_t> generated = parse_waveform_file(read_file(dir.file("g.wav"))).samples;
        ASSERT_EQ(a.frames, length);
        const std::vector<double> counts = counts_in(a);
        EXPECT_EQ(std::vector<std::int32_t>(counts.begin(), counts.end()), generated);
        EXPECT_EQ(read_file(dir.file("r.daf")), read_file(dir.file("g.daf")));
    }
}

// sin x + sin 3x peaks at cos^2 x = 2/3, at 8 / (3 sqrt 3), between samples.
// --margin 1 puts that peak 1 dB below full scale: every sample is the
// closed form times 10^(-1/20) * 8388607 / (8 / (3 sqrt 3)), rounded to a
// count for pcm24 and to a float for float32, and the band-limited true
// peak of the written period is at -1.000 dB.
TEST(MtkitRender, TheMarginPutsTheExactTruePeakThere) {
    const std::int32_t L = 65536;
    const double bin_hz = 48000.0 / L;
    const double peak = 8.0 / (3.0 * std::sqrt(3.0));
    const double scale = std::pow(10.0, -0.05) * full_scale / peak;
    TempDir dir;
    write_file(dir.file("two.dat"), "Two\n" + hz(bin_hz) + ", 1, 0\n" + hz(3 * bin_hz) + ", 1, 0\n");
    // Three periods, by count or by the seconds they must last at least.
    for (const auto& [format, length, shown] :
         {std::tuple{"pcm24", std::vector<std::string>{"--repeat", "3"}, std::string("4.096 s\n")},
          {"float32", {"--seconds", "4"}, "4.096 s (--seconds 4 rounded up to whole periods)\n"}}) {
        SCOPED_TRACE(format);
        std::vector<std::string> args = {"render", "two.dat",  "-o", "two.wav",  "--length",
                                         "65536",  "--margin", "1",  "--format", format};
        args.insert(args.end(), length.begin(), length.end());
        const RunOutput r = run_mtkit(args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("true peak       -1.000 dBFS"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("196608 samples (3 periods of 65536), " + shown), std::string::npos) << r.err;
        const AudioFile a = read_audio_file(dir.file("two.wav"));
        ASSERT_EQ(a.frames, 3 * L);
        EXPECT_EQ(a.is_float, std::string(format) == "float32");
        const std::vector<double> counts = counts_in(a);
        double worst = 0;
        for (std::int64_t i = 0; i < a.frames; ++i) {
            const double u = 2 * pi * static_cast<double>(i % L) / L;
            const double exact = scale * (std::sin(u) + std::sin(3 * u));
            worst = std::max(worst, std::abs(counts[static_cast<std::size_t>(i)] - exact));
        }
        // Half a count; a float's rounding is far below that.
        EXPECT_LE(worst, std::string(format) == "pcm24" ? 0.5 + 1e-6 : 0.5 * std::ldexp(full_scale, -24) + 1e-6);
        const TruePeak p = true_peak_of_samples(std::span<const double>(counts).first(L));
        EXPECT_NEAR(20 * std::log10(p.peak / full_scale), -1.0, 1e-5);
    }
}

// One period rendered shows no repetition; with its listing, whose tones
// make whole cycles in it, info takes it as one period and finds the exact
// true peak where the margin put it. Without the listing it is one stretch.
TEST(MtkitRender, InfoTakesOnePeriodAsOneWithItsListing) {
    const std::int32_t L = 8192;
    const double bin_hz = 48000.0 / L;
    TempDir dir;
    write_file(dir.file("two.dat"), "Two\n" + hz(bin_hz) + ", 1, 0\n" + hz(3 * bin_hz) + ", 1, 0\n");
    const RunOutput r =
        run_mtkit({"render", "two.dat", "-o", "two.wav", "--length", "8192", "--margin", "1", "--listing", "two.daf"},
                  dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const RunOutput with = run_mtkit({"info", "two.wav", "--listing", "two.daf", "--json"}, dir.path());
    ASSERT_EQ(with.status, 0) << with.err;
    const nlohmann::json j = nlohmann::json::parse(with.out);
    EXPECT_EQ(j["period_samples"], L);
    EXPECT_EQ(j["repetition_found"], false);
    EXPECT_EQ(j["whole_periods"], true);
    EXPECT_EQ(j["true_peak_method"], "exact");
    EXPECT_NEAR(j["true_peak_dbfs"].get<double>(), -1.0, 1e-4);
    const RunOutput without = run_mtkit({"info", "two.wav", "--json"}, dir.path());
    ASSERT_EQ(without.status, 0) << without.err;
    const nlohmann::json k = nlohmann::json::parse(without.out);
    EXPECT_EQ(k["whole_periods"], false);
    EXPECT_EQ(k["true_peak_method"], "dense interpolation");
}

// --loop puts a forward loop over the first period, through either kind
// of sample (counts for pcm24, floats for float32), as libsndfile reads
// it back from a RIFF WAVE smpl chunk and from AIFF's MARK and INST.
TEST(MtkitRender, TheLoopIsTheFirstPeriod) {
    TempDir dir;
    write_file(dir.file("t.dat"), "T\n1000, 1, 0\n");
    for (const char* format : {"pcm24", "float32"}) {
        for (const char* out : {"l.wav", "l.aiff"}) {
            SCOPED_TRACE(std::string(format) + " " + out);
            const RunOutput r = run_mtkit(
                {"render", "t.dat", "-o", out, "--length", "4096", "--format", format, "--repeat", "3", "--loop"},
                dir.path());
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("(3 periods of 4096), 0.256 s, looped over samples 0 to 4095\n"), std::string::npos)
                << r.err;
            SF_INFO info{};
            SNDFILE* f = sf_open(dir.file(out).c_str(), SFM_READ, &info);
            ASSERT_NE(f, nullptr);
            SF_INSTRUMENT instrument{};
            const int got = sf_command(f, SFC_GET_INSTRUMENT, &instrument, sizeof instrument);
            sf_close(f);
            ASSERT_EQ(got, SF_TRUE);
            EXPECT_EQ(info.frames, 3 * 4096);
            EXPECT_EQ(info.format & SF_FORMAT_SUBMASK,
                      std::string(format) == "pcm24" ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT);
            ASSERT_EQ(instrument.loop_count, 1);
            EXPECT_EQ(instrument.loops[0].mode, SF_LOOP_FORWARD);
            EXPECT_EQ(instrument.loops[0].start, 0u);
            EXPECT_EQ(instrument.loops[0].end, 4096u);
        }
    }
}

// The listing gives each tone the frequency of its bin, k * R / L, in
// multitone's format.
TEST(MtkitRender, TheListingsFrequenciesAreTheBins) {
    TempDir dir;
    write_file(dir.file("t.dat"), "Tones dB\n31.5, -10, 0\n1000, -20, 90\n19999, -30, 45\n");
    for (const auto& [rate, r_hz] : {std::pair{"48000", 48000.0L}, {"44100", 44100.0L}}) {
        SCOPED_TRACE(rate);
        const RunOutput r = run_mtkit(
            {"render", "t.dat", "-o", "t.wav", "--listing", "t.daf", "--length", "65536", "--rate", rate}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const Listing listing = parse_listing(read_file(dir.file("t.daf")));
        ASSERT_EQ(listing.components.size(), 3u);
        EXPECT_TRUE(listing.amplitude_in_db);
        const double nominal[] = {31.5, 1000, 19999};
        const double amplitude[] = {-10, -20, -30};
        for (std::size_t i = 0; i < 3; ++i) {
            const long double k = std::round(nominal[i] * 65536 / static_cast<double>(r_hz));
            // Nine significant digits, as multitone lists them.
            const long double bin_hz = k * r_hz / 65536;
            EXPECT_NEAR(static_cast<double>(listing.components[i].frequency_hz), static_cast<double>(bin_hz),
                        5e-9 * static_cast<double>(bin_hz))
                << i;
            EXPECT_EQ(listing.components[i].amplitude, amplitude[i]);
        }
        const std::string bytes = read_file(dir.file("t.daf"));
        EXPECT_EQ(bytes.substr(0, 10), "Tones dB\r\n");
        EXPECT_EQ(bytes.back(), '\x1a');
    }
}

// What cannot be rendered is refused with status 1 (the work) or 2 (the
// command line), and nothing is written.
TEST(MtkitRender, Refusals) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--length", "1048577"}, 2, "mtkit: --length must be at most 1048576, not 1048577\n"},
        {{"--margin", "1", "--absolute-level", "-20"}, 2, "mtkit: --margin excludes --absolute-level"},
        {{"--margin", "-1"}, 2, "mtkit: --margin must be a number from 0 to 1000 dB, not \"-1\"\n"},
        {{"--absolute-level", "1"}, 2, "mtkit: --absolute-level must be a number from -1000 to 0 dBFS, not \"1\"\n"},
        {{"--repeat", "2", "--seconds", "1"}, 2, "mtkit: --repeat excludes --seconds"},
        {{"--rate", "44100.5"}, 2, "mtkit: --rate: an audio file holds a whole number of Hz"},
        {{"--format", "pcm16"}, 2, "mtkit: --format: "},
        {{"-o", "t.mp3"}, 2, "mtkit: --output: the output's extension must be .wav, .flac, .aiff, .w64 or .caf"},
        {{"--absolute-level", "0"}, 1, "mtkit: t.dat: at 0.00 dBFS the true peak would clip by 9.542 dB\n"},
        {{"--rate", "1000"}, 1, "mtkit: t.dat: line 3: 1000 Hz lands on bin 8192 (1000 Hz), at or above half"},
        {{"--listing", "out.wav"}, 1, "mtkit: out.wav: is the same file as the audio file \"out.wav\"\n"},
        {{"-o", "t.dat"}, 1, "mtkit: t.dat: is the same file as the input \"t.dat\"\n"},
        {{"--seconds", "1e9"}, 1, "mtkit: out.wav: more than 2^31 - 1 frames asked for"},
        {{"-o", "t.flac", "--loop"}, 1, "mtkit: t.flac: FLAC files, as libsndfile writes them, hold no loop"},
        {{"-o", "t.caf", "--loop", "--format", "float32"}, 1, "mtkit: t.caf: CAF files, as libsndfile writes them"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        TempDir dir;
        const std::string list = "T\n100, 1, 90\n1000, 2, 90\n";
        write_file(dir.file("t.dat"), list);
        std::vector<std::string> args = {"render", "t.dat"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.args.front() != "-o") args.insert(args.end(), {"-o", "out.wav"});
        const RunOutput r = run_mtkit(args, dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"t.dat"});
        EXPECT_EQ(read_file(dir.file("t.dat")), list);
    }
    TempDir dir;
    write_file(dir.file("t.dat"), "T\n1000, 1, 0\n");
    const RunOutput full = run_mtkit({"render", "t.dat", "-o", "out.wav", "--listing", "/dev/full"}, dir.path());
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "mtkit: /dev/full: cannot write the listing: No space left on device\n");
    write_file(dir.file("empty.dat"), "Only a title\n; and a comment\n");
    const RunOutput r = run_mtkit({"render", "empty.dat", "-o", "out.wav"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, 46), "mtkit: empty.dat: the list has no component li");
}
