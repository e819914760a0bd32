// Periods beyond the generator's 8192 samples through every verb that
// designs, inspects or measures them: third octaves at L = 65536 and
// 48 kHz, whose 0.73 Hz bins give the 31.5 Hz band a tone of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "input/component_list_text.h"
#include "input/listing_reader.h"
#include "support/files.h"
#include "support/processes.h"
#include "wavefile/audio_file.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

constexpr std::int32_t L = 65536;
constexpr double rate = 48000;

// The third-octave list, its one-period render and listing, made once.
class LongPeriod : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const RunOutput tones = run_mtkit({"tones", "-o", "third.dat", "--fractional-octave", "3", "--from", "20",
                                           "--to", "20000", "--length", "65536"},
                                          dir_->path());
        ASSERT_EQ(tones.status, 0) << tones.err;
        const RunOutput render = run_mtkit(
            {"render", "third.dat", "-o", "one.wav", "--listing", "third.daf", "--length", "65536"}, dir_->path());
        ASSERT_EQ(render.status, 0) << render.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path() { return dir_->path(); }
    static std::string file(const std::string& name) { return dir_->file(name); }
    static TempDir* dir_;
};

TempDir* LongPeriod::dir_ = nullptr;

}  // namespace

// Every band's tone lies inside its band (edges at the mid-band frequency
// times 10^(+-0.3/6)) on a bin of its own: at L = 8192 the lowest bands'
// tones would be 5.86 Hz apart, more than the bands are wide.
TEST_F(LongPeriod, TonesPlacesEveryThirdOctaveInItsBand) {
    const ComponentListText list = parse_component_list_text(read_file(file("third.dat")));
    ASSERT_EQ(list.component_count(), 31u);
    const double g = std::pow(10.0, 0.3);
    int band = -17;  // 1000 Hz * G^(-17/3) = 19.95 Hz
    std::int64_t previous_bin = 0;
    for (const ComponentListLine& line : list.lines) {
        if (!line.is_component()) continue;
        const double mid = 1000 * std::pow(g, band / 3.0);
        const double f = static_cast<double>(line.values.frequency_hz);
        EXPECT_GT(f, mid * std::pow(g, -1 / 6.0)) << mid;
        EXPECT_LT(f, mid * std::pow(g, 1 / 6.0)) << mid;
        const double bin = f * L / rate;
        EXPECT_NEAR(bin, std::round(bin), 1e-6) << mid;
        EXPECT_GT(std::lround(bin), previous_bin);
        previous_bin = std::lround(bin);
        ++band;
    }
    // 31.6 Hz: bin round(31.62 * 65536 / 48000) = 43, 31.494140625 Hz.
    EXPECT_EQ(list.lines[2].values.frequency_hz, 43 * rate / L);
}

// info takes the period's exact true peak (margin 1: -1 dB re 8388607) and
// its tones from a text waveform file of one long period, and matches it
// to the listing; plot draws it.
TEST_F(LongPeriod, InfoAndPlotAnalyseTheLongPeriod) {
    const AudioFile a = read_audio_file(file("one.wav"));
    ASSERT_EQ(a.frames, L);
    std::string text = "third octaves\r\n48000\r\n65536\r\n0\r\n";
    for (double v : a.samples) {
        char line[32];
        std::snprintf(line, sizeof line, "%-8lx\r\n",
                      static_cast<unsigned long>(static_cast<std::uint32_t>(std::lround(v * 8388608.0))));
        text += line;
    }
    write_file(file("one.waa"), text);
    const RunOutput info = run_mtkit({"info", "one.waa", "--listing", "third.daf"}, path());
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("  period          65536 samples"), std::string::npos) << info.out;
    char peak[64];
    std::snprintf(peak, sizeof peak, "%.4f dBFS", 20 * std::log10(std::pow(10.0, -0.05) * 8388607 / 8388608));
    EXPECT_NE(info.out.find(std::string("counts, ") + peak + " at sample"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("  tones           31 standing above the floor"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("       43         31.494141"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("  match           yes"), std::string::npos) << info.out;

    const RunOutput plot = run_mtkit({"plot", "one.waa", "one.svg"}, path());
    ASSERT_EQ(plot.status, 0) << plot.err;
    EXPECT_NE(read_file(file("one.svg")).find("<svg"), std::string::npos);
}

// A device 6 dB down: the same period rendered with a margin 6 dB larger
// and played five times. analyze finds the long period in the stimulus,
// and every tone's gain is -6 dB at phase 0.
TEST_F(LongPeriod, AnalyzeMeasuresThroughTheLongPeriod) {
    const RunOutput played = run_mtkit(
        {"render", "third.dat", "-o", "rec.wav", "--length", "65536", "--margin", "7", "--repeat", "5"}, path());
    ASSERT_EQ(played.status, 0) << played.err;
    const RunOutput r =
        run_mtkit({"analyze", "rec.wav", "--listing", "third.daf", "--stimulus", "one.wav", "-o", "a.json"}, path());
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(read_file(file("a.json")));
    EXPECT_EQ(j["period_samples"], L);
    EXPECT_GE(j["periods_used"].get<int>(), 4);
    const Listing listing = parse_listing(read_file(file("third.daf")));
    ASSERT_EQ(j["tones"].size(), listing.components.size());
    for (std::size_t i = 0; i < listing.components.size(); ++i) {
        const nlohmann::json& t = j["tones"][i];
        SCOPED_TRACE(t.dump());
        EXPECT_NEAR(t["frequency_hz"].get<double>() * L / rate, std::round(t["frequency_hz"].get<double>() * L / rate),
                    1e-9);
        EXPECT_NEAR(t["gain_db"].get<double>(), -6.0, 1e-3);
        EXPECT_NEAR(t["phase_deg"].get<double>(), 0.0, 1e-2);
    }
}

// Newman's law at L = 65536: 180 (k - 1)^2 / N degrees for bin k of N
// tones; the generator has no figure for such a period, and says so.
TEST_F(LongPeriod, PhasesDesignsForTheLongPeriod) {
    const RunOutput r =
        run_mtkit({"phases", "third.dat", "-o", "newman.dat", "--method", "newman", "--length", "65536"}, path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("multitone crest factor: none, its periods end at 8192 samples"), std::string::npos) << r.err;
    const ComponentListText list = parse_component_list_text(read_file(file("newman.dat")));
    ASSERT_EQ(list.component_count(), 31u);
    for (const ComponentListLine& line : list.lines) {
        if (!line.is_component()) continue;
        const double k = std::round(static_cast<double>(line.values.frequency_hz) * L / rate);
        const double law = std::fmod(180.0 * (k - 1) * (k - 1) / 31.0, 360.0);
        const double d = std::remainder(static_cast<double>(line.values.phase_deg) - law, 360.0);
        EXPECT_NEAR(d, 0.0, 1e-6) << k;
    }
}
