// mtkit info and plot on audio files made here, byte by byte: float WAV
// files of sines, against what a sine's samples are known to hold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/processes.h"
#include "support/svg.h"

using namespace multitone::testing;

namespace {

std::string le(std::uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// A RIFF WAVE file of 32-bit float samples (format 3), frames interleaved.
std::string float_wav(const std::vector<std::vector<double>>& channels, std::uint32_t rate) {
    const auto n = static_cast<std::uint32_t>(channels.front().size());
    const auto c = static_cast<std::uint32_t>(channels.size());
    std::string data;
    for (std::uint32_t i = 0; i < n; ++i) {
        for (const std::vector<double>& ch : channels) {
            const auto f = static_cast<float>(ch[i]);
            std::uint32_t bits = 0;
            std::memcpy(&bits, &f, 4);
            data += le(bits, 4);
        }
    }
    return "RIFF" + le(36 + static_cast<std::uint32_t>(data.size()), 4) + "WAVE" + "fmt " + le(16, 4) + le(3, 2) +
           le(c, 2) + le(rate, 4) + le(rate * 4 * c, 4) + le(4 * c, 2) + le(32, 2) + "data" +
           le(static_cast<std::uint32_t>(data.size()), 4) + data;
}

// a sin(2 pi k i / P + phase) for i = 0 .. n - 1.
std::vector<double> sine(double a, int k, int P, double phase, int n) {
    std::vector<double> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = a * std::sin(2 * std::numbers::pi * k * i / P + phase);
    return x;
}

double dbfs(double full_scale_units) { return 20 * std::log10(full_scale_units); }

nlohmann::json info_json(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> all{"info", "--json"};
    all.insert(all.end(), args.begin(), args.end());
    const RunOutput r = run_mtkit(all, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out);
}

}  // namespace

// Four whole periods of 64 samples of a tone on bin 5 whose phase puts
// every sample at least 1/128 of a cycle from its crests: the samples miss
// the peak (by a cosine of 2 pi / 128, 0.0105 dB), the exact true peak is
// the amplitude, the RMS a / sqrt 2, the tone 5 * 48000 / 64 Hz.
TEST(MtkitAudioInfo, AFloatWavOfWholePeriodsGivesTheSinesFiguresExactly) {
    TempDir dir;
    const double a = 0.5;
    const double phase = std::numbers::pi / 2 - std::numbers::pi / 64;
    write_file(dir.file("s.wav"), float_wav({sine(a, 5, 64, phase, 256)}, 48000));
    const nlohmann::json j = info_json(dir, {"s.wav"});
    EXPECT_EQ(j["format"], "audio");
    EXPECT_EQ(j["channels"], 1);
    EXPECT_EQ(j["rate_hz"], 48000);
    EXPECT_EQ(j["sample_count"], 256);
    EXPECT_EQ(j["period_samples"], 64);
    EXPECT_EQ(j["whole_periods"], true);
    EXPECT_EQ(j["true_peak_method"], "exact");
    // float rounds each sample by 2^-25 of itself at most.
    EXPECT_NEAR(j["rms_dbfs"].get<double>(), dbfs(a / std::sqrt(2.0)), 1e-6);
    EXPECT_NEAR(j["true_peak_dbfs"].get<double>(), dbfs(a), 1e-6);
    EXPECT_NEAR(j["sample_peak_dbfs"].get<double>(), dbfs(a * std::cos(std::numbers::pi / 64)), 1e-6);
    EXPECT_NEAR(j["crest_factor"].get<double>(), std::sqrt(2.0), 1e-6);
    ASSERT_EQ(j["tones"].size(), 1u);
    EXPECT_EQ(j["tones"][0]["bin"], 5);
    EXPECT_EQ(j["tones"][0]["frequency_hz"], 5 * 48000.0 / 64);
    EXPECT_NEAR(j["tones"][0]["amplitude_dbfs"].get<double>(), dbfs(a), 1e-6);
    EXPECT_NEAR(j["tones"][0]["phase_deg"].get<double>(), 90.0 - 180.0 / 64, 1e-4);
    const RunOutput text = run_mtkit({"info", "s.wav"}, dir.path());
    EXPECT_NE(text.out.find("(exact, band-limited)"), std::string::npos) << text.out;
    ASSERT_EQ(run_mtkit({"plot", "s.wav", "s.svg"}, dir.path()).status, 0);
    EXPECT_EQ(svg_texts_like(read_file(dir.file("s.svg")), "true peak (dense)"), 0u);
}

// A tone that does not repeat within the file (an incommensurate
// frequency, faded in and out): no period, and the true peak by dense
// interpolation, said as such, still the sine's amplitude.
TEST(MtkitAudioInfo, WithoutWholePeriodsTheTruePeakIsTheDenseOneAndSaysSo) {
    TempDir dir;
    const double a = 0.25, f = 0.1234567;  // cycles per sample
    std::vector<double> x(6000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double edge = static_cast<double>(std::min(i, x.size() - 1 - i));
        const double g = edge < 1000 ? 0.5 - 0.5 * std::cos(std::numbers::pi * edge / 1000) : 1.0;
        x[i] = g * a * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) + 0.3);
    }
    write_file(dir.file("r.wav"), float_wav({x}, 44100));
    const nlohmann::json j = info_json(dir, {"r.wav"});
    EXPECT_EQ(j["repetition_found"], false);
    EXPECT_EQ(j["whole_periods"], false);
    EXPECT_EQ(j["true_peak_method"], "dense interpolation");
    EXPECT_NEAR(j["true_peak_dbfs"].get<double>(), dbfs(a), 1e-3);
    EXPECT_EQ(j["true_peak_at_edge"], false);
    const RunOutput text = run_mtkit({"info", "r.wav"}, dir.path());
    EXPECT_NE(text.out.find("period          none found: the file shows no repetition"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("by dense interpolation of the file played once"), std::string::npos) << text.out;
    // plot draws it, and says which peak it marks.
    ASSERT_EQ(run_mtkit({"plot", "r.wav", "r.svg"}, dir.path()).status, 0);
    EXPECT_EQ(svg_texts_like(read_file(dir.file("r.svg")), "true peak (dense)"), 1u);
}

// Played once, a file that starts at its crest steps up from silence, and
// the band-limited curve overshoots the step (Gibbs): that peak, above the
// sine's amplitude, lies at the file's start and is said to.
TEST(MtkitAudioInfo, AnOvershootAtTheFilesStartIsSaidToBeThere) {
    TempDir dir;
    const double a = 0.25;
    std::vector<double> x(3000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = a * std::cos(2 * std::numbers::pi * 0.0123457 * static_cast<double>(i));
    write_file(dir.file("c.wav"), float_wav({x}, 48000));
    const nlohmann::json j = info_json(dir, {"c.wav"});
    EXPECT_EQ(j["true_peak_method"], "dense interpolation");
    EXPECT_GT(j["true_peak_dbfs"].get<double>(), dbfs(1.01 * a));
    EXPECT_LT(j["true_peak_time_samples"].get<double>(), 32.0);
    EXPECT_EQ(j["true_peak_at_edge"], true);
    const RunOutput text = run_mtkit({"info", "c.wav"}, dir.path());
    EXPECT_NE(text.out.find("at the file's start: the overshoot of a signal that starts abruptly"), std::string::npos)
        << text.out;
}

TEST(MtkitAudioInfo, TheChannelAskedForIsTheOneAnalysed) {
    TempDir dir;
    write_file(dir.file("st.wav"),
               float_wav({sine(0.5, 3, 32, 0, 128), sine(0.125, 7, 32, std::numbers::pi / 2, 128)}, 96000));
    const nlohmann::json first = info_json(dir, {"st.wav"});
    EXPECT_EQ(first["channels"], 2);
    EXPECT_EQ(first["channel"], 1);
    EXPECT_EQ(first["tones"][0]["bin"], 3);
    const nlohmann::json second = info_json(dir, {"st.wav", "--channel", "2"});
    EXPECT_EQ(second["channel"], 2);
    ASSERT_EQ(second["tones"].size(), 1u);
    EXPECT_EQ(second["tones"][0]["bin"], 7);
    EXPECT_EQ(second["tones"][0]["frequency_hz"], 7 * 96000.0 / 32);
    // A cosine of 7 cycles in 32 samples peaks on sample 0.
    EXPECT_NEAR(second["true_peak_dbfs"].get<double>(), dbfs(0.125), 1e-6);
    EXPECT_NEAR(second["rms_dbfs"].get<double>(), dbfs(0.125 / std::sqrt(2.0)), 1e-6);
    ASSERT_EQ(run_mtkit({"plot", "st.wav", "st.png", "--channel", "2"}, dir.path()).status, 0);

    const struct {
        std::vector<std::string> args;
        int status;
        const char* err;
    } refusals[] = {
        {{"info", "st.wav", "--channel", "3"}, 1, "mtkit: st.wav: has 2 channels: there is no channel 3\n"},
        {{"plot", "st.wav", "x.png", "--channel", "3"}, 1, "mtkit: st.wav: has 2 channels: there is no channel 3\n"},
        {{"info", "st.wav", "--channel", "0"}, 2, "mtkit: --channel must be at least 1, not 0\n"},
        {{"info", "st.wav", "--rate", "48000"},
         1,
         "mtkit: st.wav: --rate 48000 Hz contradicts the file's rate, 96000 Hz\n"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunOutput r = run_mtkit(c.args, dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err);
    }
    EXPECT_FALSE(file_exists(dir.file("x.png")));
}

// An export of the generator's file is read as the file itself: the same
// levels, tones and, over whole periods, the same exact true peak; and it
// is checked against the listing as the file is.
TEST(MtkitAudioInfo, AnExportOfWholePeriodsReadsAsItsWaveformFile) {
    TempDir dir;
    write_file(dir.file("t.dat"), "Two\n1000, 0.5, 90\n3000, 0.25, 10\n");
    ASSERT_EQ(run_binary({"/L", "2048", "t"}, dir.path()).status, 0);
    ASSERT_EQ(run_mtkit({"export", "t.wav", "e.flac", "--repeat", "3"}, dir.path()).status, 0);
    const nlohmann::json w = info_json(dir, {"t.wav"});
    const nlohmann::json e = info_json(dir, {"e.flac", "--listing", "t.daf"});
    EXPECT_EQ(e["period_samples"], 2048);
    EXPECT_EQ(e["true_peak_method"], "exact");
    EXPECT_EQ(e["true_peak_counts"], w["true_peak_counts"]);
    EXPECT_NEAR(e["rms_counts"].get<double>(), w["rms_counts"].get<double>(), 1e-6);
    EXPECT_EQ(e["tones"], w["tones"]);
    EXPECT_EQ(e["listing_match"], true);
}
