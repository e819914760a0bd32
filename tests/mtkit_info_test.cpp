// mtkit info: the header, levels, period, exact true peak and tones of a
// waveform file against answers known in closed form, and the verifier of
// a file against its listing.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/files.h"
#include "support/processes.h"

using namespace multitone::testing;

namespace {

// With /A -20 one input unit is 10^(-20/20) of full scale: 838860.7 counts.
constexpr double counts_per_volt = 838860.7;

double dbfs(double counts) { return 20.0 * std::log10(counts / 8388608.0); }

nlohmann::json info_json(const TempDir& dir, const std::vector<std::string>& args, int want_status = 0) {
    std::vector<std::string> all{"info", "--json"};
    all.insert(all.end(), args.begin(), args.end());
    RunOutput r = run_mtkit(all, dir.path());
    EXPECT_EQ(r.status, want_status) << r.err;
    return nlohmann::json::parse(r.out);
}

}  // namespace

TEST(MtkitInfo, QuarterRateToneAt45DegreesPeaksAtItsAmplitudeBetweenSamples) {
    TempDir dir;
    write_file(dir.file("q.dat"), "Quarter rate\n12000, 0.5, 45\n");
    ASSERT_EQ(run_binary({"/A", "-20", "q"}, dir.path()).status, 0);
    const nlohmann::json j = info_json(dir, {"q.wav"});
    const double a = 0.5 * counts_per_volt;  // the tone's amplitude in counts
    // Every sample is +-a / sqrt 2, rounded; the true peak lies between them.
    EXPECT_NEAR(j["sample_peak_counts"].get<double>(), a / std::sqrt(2.0), 0.5);
    EXPECT_NEAR(j["true_peak_dbfs"].get<double>(), dbfs(a), 0.001);
    EXPECT_NEAR(j["crest_factor"].get<double>(), 2.0 / std::sqrt(2.0), 1e-5);
    // A 4x meter reads a quarter-rate tone low, never high, and within its tolerance.
    EXPECT_LT(j["bs1770_true_peak_dbfs"].get<double>(), dbfs(a) + 0.05);
    EXPECT_GT(j["bs1770_true_peak_dbfs"].get<double>(), dbfs(a) - 0.5);
    // The samples repeat every 4: the period is 4 samples, the tone its bin 1.
    EXPECT_EQ(j["period_samples"], 4);
    ASSERT_EQ(j["tones"].size(), 1u);
    EXPECT_EQ(j["tones"][0]["bin"], 1);
    EXPECT_EQ(j["tones"][0]["frequency_hz"], 12000.0);
    EXPECT_NEAR(j["tones"][0]["amplitude_dbfs"].get<double>(), dbfs(a), 1e-4);
    EXPECT_NEAR(j["tones"][0]["phase_deg"].get<double>(), 45.0, 1e-4);
    for (const char* key :
         {"title", "rate_code", "rate_hz", "sample_count", "trigger", "sample_peak_dbfs", "rms_dbfs", "true_peak_dbfs",
          "bs1770_true_peak_dbfs", "crest_factor", "period_samples", "whole_periods", "floor_dbfs", "tones"}) {
        EXPECT_TRUE(j.contains(key)) << key;
    }
    EXPECT_EQ(j["title"], "Quarter rate");
    EXPECT_EQ(j["rate_code"], 24);
    EXPECT_EQ(j["rate_hz"], 48000);
}

TEST(MtkitInfo, CosinesPeakTogetherAtTimeZeroAndThePeriodIsFound) {
    // Three cosines: every one is at its peak at t = 0, so the true peak is
    // the sum of the amplitudes; L = 1024 in S = 4096 holds four periods.
    TempDir dir;
    write_file(dir.file("c.dat"), "Cosines\n1000, 0.25, 90\n3000, 0.125, 90\n9000, 0.0625, 90\n");
    ASSERT_EQ(run_binary({"/A", "-20", "/L", "1024", "/S", "4096", "c"}, dir.path()).status, 0);
    const nlohmann::json j = info_json(dir, {"c.wav"});
    EXPECT_EQ(j["period_samples"], 1024);
    EXPECT_EQ(j["whole_periods"], true);
    EXPECT_EQ(j["sample_count"], 4096);
    const double peak = (0.25 + 0.125 + 0.0625) * counts_per_volt;
    EXPECT_NEAR(j["true_peak_dbfs"].get<double>(), dbfs(peak), 0.001);
    // RMS of three tones on distinct bins: sqrt of half the sum of squares.
    const double rms = std::sqrt((0.25 * 0.25 + 0.125 * 0.125 + 0.0625 * 0.0625) / 2) * counts_per_volt;
    EXPECT_NEAR(j["rms_dbfs"].get<double>(), dbfs(rms), 1e-4);
    ASSERT_EQ(j["tones"].size(), 3u);
    const double amplitudes[] = {0.25, 0.125, 0.0625};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(j["tones"][i]["amplitude_dbfs"].get<double>(), dbfs(amplitudes[i] * counts_per_volt), 1e-4);
        EXPECT_NEAR(j["tones"][i]["phase_deg"].get<double>(), 90.0, 1e-3);
    }
    // 1000 Hz in 1024 samples at 48 kHz: bin round(21.33) = 21.
    EXPECT_EQ(j["tones"][0]["bin"], 21);
    EXPECT_EQ(j["tones"][0]["frequency_hz"], 21 * 48000.0 / 1024);
}

TEST(MtkitInfo, TheExamplesMatchTheirListings) {
    for (const char* name : {"tone1k", "third_octave", "levels_db"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        write_file(dir.file(std::string(name) + ".dat"),
                   read_file(std::string(MULTITONE_SOURCE_DIR) + "/examples/" + name + ".dat"));
        ASSERT_EQ(run_binary({name}, dir.path()).status, 0);
        ASSERT_EQ(run_binary({"/C", "2", name, "text"}, dir.path()).status, 0);
        for (const char* file : {".wav", ".waa"}) {
            const std::string waveform = (std::string(file) == ".waa" ? std::string("text") : std::string(name)) + file;
            const nlohmann::json j = info_json(dir, {waveform, "--listing", std::string(name) + ".daf"});
            EXPECT_EQ(j["listing_match"], true) << waveform;
            EXPECT_TRUE(j["missing_bins"].empty());
            EXPECT_LE(j["worst_sample_deviation_counts"].get<double>(), 1.0);
        }
    }
}

// The verifier catches a file or a listing changed a little, and a file or
// listing cut short, with a clear message and status 1.
TEST(MtkitInfo, TheVerifierCatchesSmallChanges) {
    TempDir dir;
    write_file(dir.file("t.dat"), "Three tones\n1000, 0.5, 90\n2500, 0.25, 30\n7000, 0.125, 0\n");
    ASSERT_EQ(run_binary({"t"}, dir.path()).status, 0);
    const std::string wav = read_file(dir.file("t.wav"));
    const std::string daf = read_file(dir.file("t.daf"));
    ASSERT_EQ(run_mtkit({"info", "t.wav", "--listing", "t.daf"}, dir.path()).status, 0);

    std::string changed_sample = wav;
    const std::size_t at = 256 + 3 * 1234;
    changed_sample.replace(at, 3, be24_bytes(be24(wav, at) + 3));
    auto listing_with = [&](const std::string& from, const std::string& to) {
        std::string l = daf;
        const std::size_t p = l.find(from);
        EXPECT_NE(p, std::string::npos) << from;
        l.replace(p, from.size(), to);
        return l;
    };
    // The listing's lines: "%17.9Lg,    %17.9Lg,    %17.9Lg".
    const struct {
        const char* what;
        std::string wav, daf;
        std::string err;
    } cases[] = {
        {"a sample 3 counts off", changed_sample, daf, "mtkit: t.wav: does not match the listing t.daf\n"},
        {"an amplitude 0.1 dB off", wav, listing_with("             0.25,", "       0.25292005,"),
         "mtkit: t.wav: does not match the listing t.daf\n"},
        {"a phase 1 degree off", wav, listing_with(",                   30", ",                   31"),
         "mtkit: t.wav: does not match the listing t.daf\n"},
        {"a truncated file", wav.substr(0, wav.size() - 5), daf,
         "mtkit: t.wav: byte 249: the header says 8192 samples (24576 bytes), but 24571 bytes follow the header "
         "(not whole samples)\n"},
        {"a listing cut short", wav, daf.substr(0, daf.size() - 1),
         "mtkit: t.daf: the listing is cut short: it has no closing byte 26, so its run did not complete\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("t.wav"), c.wav);
        write_file(dir.file("t.daf"), c.daf);
        RunOutput r = run_mtkit({"info", "t.wav", "--listing", "t.daf"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The deviations of the changed amplitude and phase are the changes.
    write_file(dir.file("t.wav"), wav);
    write_file(dir.file("t.daf"), listing_with(",                   30", ",                   31"));
    const nlohmann::json j = info_json(dir, {"t.wav", "--listing", "t.daf"}, 1);
    EXPECT_EQ(j["listing_match"], false);
    ASSERT_EQ(j["deviations"].size(), 3u);
    EXPECT_NEAR(j["deviations"][1]["phase_deg"].get<double>(), -1.0, 1e-3);
    EXPECT_EQ(j["deviations"][1]["within"], false);
    EXPECT_EQ(j["deviations"][0]["within"], true);
}

TEST(MtkitInfo, UnknownRatesAndListingsOffTheBins) {
    TempDir dir;
    write_file(dir.file("h.dat"), "High\n10000, 0.5, 0\n");
    ASSERT_EQ(run_binary({"/R", "96000", "h"}, dir.path()).status, 0);
    // Rate code 34 holds no standard rate: frequencies are unknown, and a
    // listing needs the rate: its own, where its tones settle it (f x L /
    // bin: one tone fits many rates of the class, but only at 96000 Hz is
    // its bin the file's tone), else --rate.
    const nlohmann::json j = info_json(dir, {"h.wav"});
    EXPECT_TRUE(j["rate_hz"].is_null());
    EXPECT_TRUE(j["tones"][0]["frequency_hz"].is_null());
    const nlohmann::json listed = info_json(dir, {"h.wav", "--listing", "h.daf"});
    EXPECT_EQ(listed["rate_hz"], 96000);
    EXPECT_EQ(listed["tones"][0]["frequency_hz"], 853 * 96000.0 / 8192);
    EXPECT_EQ(listed["listing_match"], true);
    std::string odd = read_file(dir.file("h.daf"));
    odd.replace(odd.find("9996.09375"), 10, "9996.19375");
    write_file(dir.file("odd.daf"), odd);
    RunOutput need = run_mtkit({"info", "h.wav", "--listing", "odd.daf"}, dir.path());
    EXPECT_EQ(need.status, 1);
    EXPECT_NE(need.err.find("give the rate with --rate"), std::string::npos) << need.err;
    EXPECT_EQ(run_mtkit({"info", "h.wav", "--listing", "h.daf", "--rate", "96000"}, dir.path()).status, 0);
    // At the wrong rate the listed tone falls between bins.
    RunOutput off = run_mtkit({"info", "h.wav", "--listing", "h.daf", "--rate", "90000"}, dir.path());
    EXPECT_EQ(off.status, 1);
    EXPECT_NE(off.err.find("mtkit: h.daf: the listed tone at 9996.09375 Hz is not on a bin of the 8192-sample period "
                           "at 90000 Hz"),
              std::string::npos)
        << off.err;
}
