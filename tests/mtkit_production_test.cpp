// A production test end to end through mtkit analyze: simulated devices of
// known response against masks and bounds that they pass, fail by a known
// margin and fail at one tone only; the exit statuses and the refusals; the
// JUnit file against its schema; a golden unit as the reference, which the
// report page names.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/analyze_fixture.h"
#include "support/browser.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/simulated_devices.h"

using namespace multitone::testing;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr std::int64_t L = fixture_period;
constexpr double rate = fixture_rate_hz;
// The player starts this many samples after the recorder: the latency is
// absolute.
constexpr std::int64_t start = 300;

double db(double ratio) { return 20.0 * std::log10(ratio); }
double w_of(std::int64_t bin) { return 2.0 * pi * static_cast<double>(bin) / static_cast<double>(L); }
double hz_of(std::int64_t bin) { return static_cast<double>(bin) * rate / static_cast<double>(L); }

// A device: a biquad (or a plain gain), then y + square y^2.
struct Device {
    Biquad filter{{1.0}, {1.0}};
    double square = 0.0;
    std::complex<double> at(std::int64_t bin) const { return response_at(filter.b, filter.a, w_of(bin)); }
};

// The recording of eight periods played through the device, as made:
// silence before and after, a little noise throughout.
std::vector<double> recording_through(const GeneratedStimulus& stim, const Device& d, unsigned seed) {
    std::vector<double> x =
        recording_of_playback(stim.period(), 8, start + 8 * L + 1500, start, d.filter.b, d.filter.a);
    for (double& v : x) v += d.square * v * v;
    add_white_noise(x, 2e-6, seed);
    return x;
}

nlohmann::json read_json(const std::string& path) { return nlohmann::json::parse(read_file(path)); }

const nlohmann::json* check_named(const nlohmann::json& results, const std::string& name, int channel = 1) {
    for (const nlohmann::json& c : results["checks"]) {
        if (c["name"] == name && c["channel"] == channel) return &c;
    }
    return nullptr;
}

RunOutput analyze(const GeneratedStimulus& stim, const std::string& recording, std::vector<std::string> more) {
    std::vector<std::string> args = {"analyze", recording, "--listing", "stim.daf", "--stimulus", "stim.wav"};
    args.insert(args.end(), more.begin(), more.end());
    return run_mtkit(args, stim.dir.path());
}

std::string flat_mask(const char* section, double lower, double upper) {
    return std::string("[") + section + "]\nmask = [[50, " + std::to_string(lower) + ", " + std::to_string(upper) +
           "], [20000, " + std::to_string(lower) + ", " + std::to_string(upper) + "]]\n";
}

// The distortion of y = x + a x^2 on the stimulus's tones, re their power:
// every bin of the square but DC and the tones (none of its products falls
// on one), in closed form.
double square_distortion_db(const GeneratedStimulus& stim, double a) {
    const SineSum y = stim.tones.plus(stim.tones.squared(), a);
    double products = 0, tones = 0;
    for (std::int64_t b = 1; b < L / 2; ++b) {
        const bool tone = std::find(fixture_tone_bins.begin(), fixture_tone_bins.end(), b) != fixture_tone_bins.end();
        (tone ? tones : products) += std::norm(y.at_bin(b));
    }
    return 10.0 * std::log10(products / tones);
}

}  // namespace

// Each device against limits it passes, fails by a margin known from its
// closed form, or fails at one tone only; the status, the JSON's verdict
// and check, the summary's verdict and the JUnit file (valid against the
// schema, one failure per failed check) agree.
TEST(MtkitProduction, DevicesAgainstLimitsTheyPassOrFailByAKnownMargin) {
    GeneratedStimulus stim;
    const double half = db(0.5);
    // +3 dB at the tone of bin 116 (2718.75 Hz) and narrow enough (Q 20)
    // that no other tone is raised by 1 dB.
    const Device peak{rbj_peaking(rate, hz_of(116), 20.0, 3.0)};
    for (std::int64_t k : fixture_tone_bins) {
        ASSERT_EQ(db(std::abs(peak.at(k))) > 1.0, k == 116) << "bin " << k;
    }
    const Device shelf{rbj_low_shelf(rate, 300.0, 0.7071, 6.0)};
    // Its phase's largest excursion over the tones, and where.
    double shelf_phase = 0;
    std::int64_t shelf_worst = 0;
    for (std::int64_t k : fixture_tone_bins) {
        const double p = std::abs(std::arg(shelf.at(k))) * 180.0 / pi;
        if (p > shelf_phase) shelf_phase = p, shelf_worst = k;
    }
    const Device halving{{{0.5}, {1.0}}};
    const Device square{{{1.0}, {1.0}}, 0.05};
    const double distortion = square_distortion_db(stim, 0.05);
    const std::string bounds = "[limits]\ndistortion_db = { max = " + std::to_string(distortion + 1) +
                               " }\nlatency_samples = { min = 0, max = 2000 }\nperiods_dropped = { max = 0 }\n"
                               "[limits.distortion_by_order]\n\"2\" = { max = " +
                               std::to_string(distortion - 1) + " }\n";

    const struct {
        const char* name;
        const Device* device;
        std::string limits;
        const char* check;
        bool pass;
        double margin;
        double tolerance;
        std::int64_t worst_bin;  // 0: not checked (a flat response has no worst tone)
        std::size_t failed;
    } cases[] = {
        {"a flat gain inside its mask", &halving, flat_mask("gain", -6.5, -5.5), "gain_mask", true, half + 6.5, 0.005,
         0, 0},
        {"a flat gain below its mask", &halving, flat_mask("gain", -5.9, -5.0), "gain_mask", false, half + 5.9, 0.005,
         0, 1},
        {"one tone raised 3 dB", &peak, flat_mask("gain", -1, 1), "gain_mask", false, -2.0, 0.01, 116, 1},
        {"a shelf's phase", &shelf, flat_mask("phase", -10, 10), "phase_mask", 10 - shelf_phase >= 0, 10 - shelf_phase,
         0.2, shelf_worst, 10 - shelf_phase >= 0 ? 0u : 1u},
        {"distortion under its bound", &square, bounds, "distortion_db", true, 1.0, 0.1, 0, 1},
        {"second-order distortion over its bound", &square, bounds, "distortion_order_2_db", false, -1.0, 0.1, 0, 1},
        {"the latency of the onset", &square, bounds, "latency_samples", true, static_cast<double>(start), 0.05, 0, 1},
        {"no period dropped", &square, bounds, "periods_dropped", true, 0.0, 0.0, 0, 1},
    };
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_recording(stim.dir.file("rec.wav"), {recording_through(stim, *c.device, seed++)}, SF_FORMAT_FLOAT);
        write_file(stim.dir.file("limits.toml"), c.limits);
        const RunOutput r =
            analyze(stim, "rec.wav", {"--limits", "limits.toml", "--junit", "junit.xml", "-o", "out.json"});
        ASSERT_EQ(r.status, c.failed == 0 ? 0 : 3) << r.err << r.out;
        EXPECT_EQ(r.err, "");
        const nlohmann::json j = read_json(stim.dir.file("out.json"));
        EXPECT_EQ(j["verdict"], c.failed == 0 ? "pass" : "fail");
        const nlohmann::json* check = check_named(j, c.check);
        ASSERT_NE(check, nullptr) << j["checks"].dump();
        EXPECT_EQ((*check)["pass"], c.pass);
        EXPECT_NEAR((*check)["margin"].get<double>(), c.margin, c.tolerance);
        if (c.worst_bin != 0) {
            EXPECT_EQ((*check)["frequency_hz"].get<double>(), hz_of(c.worst_bin));
        }
        const auto failed = static_cast<std::size_t>(std::count_if(
            j["checks"].begin(), j["checks"].end(), [](const nlohmann::json& x) { return x["pass"] == false; }));
        EXPECT_EQ(failed, c.failed) << j["checks"].dump();
        // The summary ends with the verdict and each failed check.
        const std::string verdict = r.out.substr(r.out.rfind("\nVerdict: ") + 1);
        EXPECT_TRUE(verdict.starts_with(c.failed == 0 ? "Verdict: pass, all " : "Verdict: fail, ")) << verdict;
        EXPECT_EQ(static_cast<std::size_t>(std::count(verdict.begin(), verdict.end(), '\n')), 1 + c.failed) << verdict;
        if (!c.pass) {
            EXPECT_NE(verdict.find("  channel 1: " + std::string(c.check) + " "), std::string::npos) << verdict;
        }

        // The JUnit file: valid, one test case per check, a failure each.
        const std::string xml = read_file(stim.dir.file("junit.xml"));
        const RunOutput lint =
            run_tool("/usr/bin/xmllint",
                     {"--noout", "--schema", std::string(MULTITONE_SOURCE_DIR) + "/tests/data/junit.xsd", "junit.xml"},
                     stim.dir.path());
        EXPECT_EQ(lint.status, 0) << lint.err << xml;
        std::size_t cases_written = 0, failures = 0;
        for (std::size_t at = 0; (at = xml.find("<testcase ", at)) != std::string::npos; ++at) ++cases_written;
        for (std::size_t at = 0; (at = xml.find("<failure ", at)) != std::string::npos; ++at) ++failures;
        EXPECT_EQ(cases_written, j["checks"].size());
        EXPECT_EQ(failures, c.failed);
    }
}

// The golden unit taken as its own reference is flat, to the last digit;
// units that differ from it by a gain read as that gain, whatever their own
// latency, channel by channel from a reference of one channel; and the
// limits judge the difference.
TEST(MtkitProduction, AReferenceUnitIsSubtractedToneByTone) {
    GeneratedStimulus stim;
    const Device golden{rbj_low_shelf(rate, 300.0, 0.7071, 6.0)};
    write_recording(stim.dir.file("gold.wav"), {recording_through(stim, golden, 7)}, SF_FORMAT_FLOAT);
    ASSERT_EQ(analyze(stim, "gold.wav", {"-o", "gold.json"}).status, 0);

    const RunOutput self = analyze(stim, "gold.wav", {"--reference", "gold.json", "-o", "self.json"});
    ASSERT_EQ(self.status, 0) << self.err;
    EXPECT_NE(self.out.find("\nReference: gold.json: gains and phases re the golden unit it measured\n"),
              std::string::npos)
        << self.out;
    const nlohmann::json flat = read_json(stim.dir.file("self.json"));
    EXPECT_EQ(flat["reference"], (nlohmann::json{{"file", "gold.json"}, {"recording", "gold.wav"}}));
    ASSERT_EQ(flat["tones"].size(), fixture_tone_bins.size());
    for (const nlohmann::json& t : flat["tones"]) {
        for (const char* key : {"gain_db", "phase_deg", "phase_unwrapped_deg", "group_delay_samples"}) {
            EXPECT_EQ(t[key].get<double>(), 0.0) << key << " at " << t["frequency_hz"];
        }
    }

    // Two units: the golden one's response times 0.9 and 1.1, each played
    // 7 samples later, on two channels.
    std::vector<std::vector<double>> unit;
    for (double g : {0.9, 1.1}) {
        Device d = golden;
        for (double& b : d.filter.b) b *= g;
        std::vector<double> x = recording_through(stim, d, g < 1 ? 8 : 9);
        x.insert(x.begin(), 7, 0.0);
        unit.push_back(x);
    }
    write_recording(stim.dir.file("unit.wav"), unit, SF_FORMAT_FLOAT);
    write_file(stim.dir.file("limits.toml"), flat_mask("gain", -1.0, -0.8));
    const RunOutput r = analyze(stim, "unit.wav",
                                {"--all-channels", "--reference", "gold.json", "--limits", "limits.toml", "-o",
                                 "unit.json", "--report", "unit.html"});
    EXPECT_EQ(r.status, 3) << r.err;
    // The page names the reference, in the summary and over the pictures.
    const std::string page = stim.dir.file("unit.html");
    EXPECT_EQ(html_xpath(page, "string(//table[@class='summary']//tr[th='Reference']/td)"), "gold.json (of gold.wav)");
    EXPECT_EQ(html_xpath(page, "string(//svg[@id='gain']/@aria-label)"), "Gain re the reference gold.json");
    const nlohmann::json j = read_json(stim.dir.file("unit.json"));
    for (const nlohmann::json& ch : j["channels"]) {
        const double expected = db(ch["channel"] == 1 ? 0.9 : 1.1);
        EXPECT_NEAR(ch["latency_samples"].get<double>(), static_cast<double>(start + 7), 0.05);
        for (const nlohmann::json& t : ch["tones"]) {
            EXPECT_NEAR(t["gain_db"].get<double>(), expected, 0.005) << t["frequency_hz"];
            EXPECT_NEAR(t["phase_deg"].get<double>(), 0.0, 0.05) << t["frequency_hz"];
        }
    }
    // -0.915 dB lies inside [-1, -0.8]; +0.828 dB lies 1.628 dB above it.
    EXPECT_TRUE((*check_named(j, "gain_mask", 1))["pass"].get<bool>());
    EXPECT_NEAR((*check_named(j, "gain_mask", 1))["margin"].get<double>(), db(0.9) + 1.0, 0.005);
    EXPECT_FALSE((*check_named(j, "gain_mask", 2))["pass"].get<bool>());
    EXPECT_NEAR((*check_named(j, "gain_mask", 2))["margin"].get<double>(), -0.8 - db(1.1), 0.005);
}

// Status 1 for limits and references that cannot be used, each naming its
// file (and a limits file's line) before anything is written; 2 for a
// command line that is not understood.
TEST(MtkitProduction, RefusesLimitsAndReferencesThatCannotBeUsed) {
    GeneratedStimulus stim;
    write_recording(stim.dir.file("rec.wav"), {recording_through(stim, Device{}, 3)}, SF_FORMAT_FLOAT);
    ASSERT_EQ(analyze(stim, "rec.wav", {"-o", "gold.json"}).status, 0);
    nlohmann::json gold = read_json(stim.dir.file("gold.json"));
    gold["channels"][0]["tones"].erase(15);  // bin 116
    write_file(stim.dir.file("lacking.json"), gold.dump());
    ASSERT_EQ(analyze(stim, "rec.wav", {"--reference", "gold.json", "-o", "relative.json"}).status, 0);
    write_file(stim.dir.file("unknown.toml"), "[gain]\nmask = [[20, -1, 1]]\n[limits]\nvolume_db = { max = 0 }\n");
    write_file(stim.dir.file("order.toml"), "[gain]\nmask = [\n  [1000, -1, 1],\n  [100, -1, 1],\n]\n");
    write_file(stim.dir.file("crossed.toml"), "\n[limits]\nnoise_db = { min = -80, max = -90 }\n");
    write_file(stim.dir.file("empty.toml"), "# nothing\n");
    write_file(stim.dir.file("ok.toml"), "[limits]\nnoise_db = { max = 0 }\n");
    ASSERT_EQ(symlink("out.json", stim.dir.file("link.xml").c_str()), 0);

    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;  // the start of standard error
    } cases[] = {
        {{"--limits", "unknown.toml"}, 1, "mtkit: unknown.toml: line 4: [limits] has no figure \"volume_db\"\n"},
        {{"--limits", "order.toml"},
         1,
         "mtkit: order.toml: line 4: the gain mask's rows must be in increasing frequency: 100 Hz follows 1000 Hz\n"},
        {{"--limits", "crossed.toml"}, 1, "mtkit: crossed.toml: line 3: noise_db's min -80 lies above its max -90\n"},
        {{"--limits", "empty.toml"}, 1, "mtkit: empty.toml: the limits file sets no limit"},
        {{"--limits", "absent.toml"}, 1, "mtkit: absent.toml: No such file or directory\n"},
        {{"--reference", "lacking.json"},
         1,
         "mtkit: lacking.json: has no tone at 2718.75 Hz (channel 1), which the unit was measured at\n"},
        {{"--reference", "relative.json"}, 1, "mtkit: relative.json: is itself relative to a reference"},
        {{"--reference", "ok.toml"}, 1, "mtkit: ok.toml: is not JSON: "},
        {{"--junit", "out.xml"}, 2, "mtkit: --junit requires --limits"},
        {{"--limits", "ok.toml", "--junit", "out.txt"},
         2,
         "mtkit: --junit: the JUnit report \"out.txt\" must end in .xml"},
        {{"--report", "out.pdf"}, 2, "mtkit: --report: the report page \"out.pdf\" must end in .html"},
        {{"--limits", "ok.toml", "--junit", "ok.toml"}, 2, "mtkit: --junit: the JUnit report \"ok.toml\""},
        // A link that names another output's file.
        {{"--limits", "ok.toml", "--junit", "link.xml"},
         1,
         "mtkit: link.xml: is also the file of another output (out.json)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        std::vector<std::string> args = c.args;
        if (std::find(args.begin(), args.end(), "-o") == args.end()) args.insert(args.end(), {"-o", "out.json"});
        const RunOutput r = analyze(stim, "rec.wav", args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_FALSE(file_exists(stim.dir.file("out.json")));
        EXPECT_FALSE(file_exists(stim.dir.file("out.html")));
    }
}

// A figure that cannot be measured fails its check, saying why, as does
// every check of a channel that could not be measured; status 1 for the
// channel outweighs status 3 for the checks.
TEST(MtkitProduction, WhatWasNotMeasuredFails) {
    GeneratedStimulus stim;
    write_recording(stim.dir.file("rec.wav"),
                    {recording_through(stim, Device{}, 4), std::vector<double>(start + 8 * L + 1500, 0.0)},
                    SF_FORMAT_FLOAT);
    write_file(stim.dir.file("limits.toml"),
               "[limits]\nnoise_db = { max = 0 }\nnormalized_level_dbfs = { min = -40, max = -30 }\n");
    const RunOutput one = analyze(stim, "rec.wav", {"--limits", "limits.toml", "-o", "one.json"});
    EXPECT_EQ(one.status, 3) << one.err;
    EXPECT_NE(one.out.find("  channel 1: normalized_level_dbfs against min -40, max -30: not measured: the gains are "
                           "normalised only with --normalize-at\n"),
              std::string::npos)
        << one.out;
    // With --normalize-at the level of the tone nearest 1 kHz: 0.15 V at
    // -20 dBFS per volt, -36.48 dBFS.
    const RunOutput at =
        analyze(stim, "rec.wav", {"--limits", "limits.toml", "--normalize-at", "1000", "-o", "at.json"});
    EXPECT_EQ(at.status, 0) << at.err << at.out;
    EXPECT_NEAR((*check_named(read_json(stim.dir.file("at.json")), "normalized_level_dbfs"))["value"].get<double>(),
                db(0.015), 0.001);

    const RunOutput both = analyze(stim, "rec.wav", {"--all-channels", "--limits", "limits.toml", "-o", "both.json"});
    EXPECT_EQ(both.status, 1);
    const nlohmann::json j = read_json(stim.dir.file("both.json"));
    EXPECT_EQ(j["verdict"], "fail");
    for (const char* name : {"noise_db", "normalized_level_dbfs"}) {
        const nlohmann::json& c = *check_named(j, name, 2);
        EXPECT_FALSE(c["pass"].get<bool>());
        EXPECT_TRUE(c["value"].is_null());
        EXPECT_EQ(c["note"], "the channel was not measured: the recording is silent (every sample is 0)");
    }
}
