// Limits from TOML, the checks of a unit against them, and the JUnit report.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "support/files.h"
#include "verdict/junit.h"
#include "verdict/limits.h"

using namespace multitone;

namespace {

// The numbers here are the basis of the arithmetic in two tests below, so a changed bound changes
// their expectations. It yields ten checks when judged: two masks, six figures and two distortion
// orders.
const char* const example = R"(# a production test
[gain]
mask = [[20, -1.0, 1.0], [1000, -0.5, 0.5], [20000, -3.0, 1.0]]
[phase]
mask = [[20, -30, 30], [20000, -30, 30]]
[limits]
distortion_db = { max = -60 }
noise_db = { max = -90 }
snr_db = { min = 40 }
latency_samples = { min = 0, max = 2000 }
clock_offset_ppm = { min = -100, max = 100 }
periods_dropped = { max = 0 }
distortion_by_order = { "2" = { max = -70 }, "3" = { max = -65 } }
)";

// Returns a reference into `checks`, so the vector must outlive the result. The first match wins,
// which suits the single-channel lists this is used on. A missing name records a failure without
// ending the test, and the caller goes on with an empty check.
const Check& named(const std::vector<Check>& checks, const std::string& name) {
    for (const Check& c : checks) {
        if (c.name == name) return c;
    }
    // Static because the returned reference must stay valid after the function ends.
    static const Check none;
    ADD_FAILURE() << "no check " << name;
    return none;
}

}  // namespace

TEST(Limits, ParsesEveryKindOfLimit) {
    const Limits l = parse_limits(example);
    // Fatal, unlike the checks after it, because the next lines index the third row.
    ASSERT_EQ(l.gain_mask.size(), 3u);
    EXPECT_EQ(l.gain_mask[2].frequency_hz, 20000);
    EXPECT_EQ(l.gain_mask[2].lower, -3.0);
    EXPECT_EQ(l.phase_mask.size(), 2u);
    // In the fixed order of the figures, whatever the file's order.
    std::vector<std::string> names;
    for (const auto& [name, bound] : l.figures) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"distortion_db", "noise_db", "snr_db", "latency_samples",
                                               "clock_offset_ppm", "periods_dropped"}));
    // Index 3 is latency_samples in the fixed order just checked. Its min is a written 0, which
    // must be kept as a bound.
    EXPECT_EQ(l.figures[3].second.min, 0);
    EXPECT_EQ(l.figures[3].second.max, 2000);
    // distortion_db gives only a max in the example, so no min may appear.
    EXPECT_FALSE(l.figures[0].second.min);
    ASSERT_EQ(l.distortion_by_order.size(), 2u);
    // The TOML key is the string "3", the parsed key the number 3.
    EXPECT_EQ(l.distortion_by_order.at(3).max, -65);
}

// The bundled example bounds every figure and order it documents.
TEST(Limits, TheExampleFileParses) {
    // The path starts at the source directory, so the test does not depend on where it is run
    // from.
    const Limits l =
        parse_limits(multitone::testing::read_file(std::string(MULTITONE_SOURCE_DIR) + "/examples/limits.toml"));
    EXPECT_EQ(l.gain_mask.size(), 3u);
    EXPECT_EQ(l.phase_mask.size(), 2u);
    // Ties the example to `figure_names`: a figure added there needs a bound in the example file
    // too.
    EXPECT_EQ(l.figures.size(), figure_names.size());
    EXPECT_EQ(l.distortion_by_order.size(), 2u);
}

TEST(Limits, RefusesWhatIsNotALimitNamingTheLine) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"[gain]\nmask = [[20, -1, 1]]\n[volume]\nx = 1\n", "line 3: unknown key \"volume\""},
        {"[limits]\n\ndistortion = { max = 1 }\n", "line 3: [limits] has no figure \"distortion\""},
        {"[limits]\nnoise_db = { max = -90, typ = -95 }\n", "line 2: noise_db has no bound \"typ\""},
        {"[limits]\nnoise_db = { min = -80, max = -90 }\n", "line 2: noise_db's min -80 lies above its max -90"},
        {"[limits]\nnoise_db = { max = \"low\" }\n", "line 2: noise_db's max must be a finite number"},
        {"[limits]\nnoise_db = {}\n", "line 2: noise_db needs a min, a max or both"},
        {"[gain]\nmask = [[20, -1, 1],\n  [10, -1, 1]]\n",
         "line 3: the gain mask's rows must be in increasing frequency: 10 Hz follows 20 Hz"},
        {"[phase]\nmask = [[20, 5, -5]]\n", "line 2: at 20 Hz the phase mask's lower bound 5 lies above its upper"},
        {"[gain]\nmask = [[20, -1]]\n", "line 2: a row of the gain mask must be [frequency_hz, lower, upper]"},
        {"[gain]\nwindow = 3\n", "line 2: [gain] has no key \"window\""},
        {"[limits]\ndistortion_by_order = { \"1\" = { max = 0 } }\n", "line 2: distortion_by_order has no order \"1\""},
        {"[limits.distortion_by_order]\n\"\" = { max = 0 }\n", "line 2: distortion_by_order has no order \"\""},
        {"[limits.distortion_by_order]\n\"2\" = { max = 0 }\n\"02\" = { max = 1 }\n",
         "line 3: distortion_by_order has no order \"02\""},
        {"[limits\n", "line 1: "},
    };
    for (const auto& c : cases) {
        try {
            parse_limits(c.text);
            // Reached only when the parser accepted the text. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const LimitsError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.message).size()), c.message) << e.what();
        }
    }
}

// Halfway between two rows in log frequency lies halfway between their
// bounds: 200 Hz between 20 and 2000 Hz.
TEST(Limits, MaskBoundsAreInterpolatedOnLogFrequency) {
    const std::vector<MaskRow> mask = {{20, -1, 1}, {2000, -3, 3}};
    // log(200/20) / log(2000/20) = 1/2, so the lower bound is -1 + (-3 + 1) / 2 = -2.
    // Interpolation on plain frequency would give about -1.18.
    const auto at = mask_bounds_at(mask, 200);
    ASSERT_TRUE(at);
    EXPECT_NEAR(at->first, -2, 1e-12);
    EXPECT_NEAR(at->second, 2, 1e-12);
    // Both end rows belong to the mask and give their own bounds. Just outside them there is no
    // bound at all, rather than the nearest row's.
    EXPECT_EQ(mask_bounds_at(mask, 20)->first, -1);
    EXPECT_EQ(mask_bounds_at(mask, 2000)->second, 3);
    EXPECT_FALSE(mask_bounds_at(mask, 19.99));
    EXPECT_FALSE(mask_bounds_at(mask, 2000.01));
    // NaN compares false with both ends of the range, so a test written only as "below the first
    // or above the last" would let it through.
    EXPECT_FALSE(mask_bounds_at(mask, std::nan("")));
}

TEST(Limits, EachCheckHasItsMarginAndTheWorstTone) {
    const Limits l = parse_limits(example);
    MeasuredChannel m;
    m.channel = 2;
    // Gains inside the mask but for the tone at 10 kHz: the upper bound
    // there is 1 dB (log-interpolated between 1000 and 20000 Hz, both 0.5 and
    // 1), about 0.885, and the tone at 1.2 dB lies 0.315 dB outside.
    const double upper_10k = 0.5 + 0.5 * std::log(10.0) / std::log(20.0);
    // Each tone is frequency, gain and phase. Those at 10 Hz and 25 kHz lie outside both masks, so
    // their gains of 5 and -9 dB must not become the worst tone.
    m.tones = {{10, 5, 0}, {100, 0.1, -10}, {1000, -0.2, 5}, {10000, 1.2, 20}, {25000, -9, 0}};
    m.figures = {{"distortion_db", -72},   {"noise_db", -95},       {"snr_db", 38},
                 {"latency_samples", 590}, {"clock_offset_ppm", 3}, {"periods_dropped", 0}};
    // Order 3 is left out although the example limits it, which sets up the last check of this
    // test.
    m.distortion_by_order = {{2, -80}};
    const std::vector<Check> checks = judge(m, l);
    // One check per limit, not per measured value: the unmeasured order 3 counts among the ten.
    ASSERT_EQ(checks.size(), 10u);
    for (const Check& c : checks) EXPECT_EQ(c.channel, 2);
    const Check& gain = named(checks, "gain_mask");
    EXPECT_FALSE(gain.pass);
    EXPECT_EQ(gain.frequency_hz, 10000);
    EXPECT_EQ(gain.value, 1.2);
    // The margin is the distance to the nearer bound, negative outside it. The smallest margin
    // picks the tone: about 0.69 at 100 Hz and 0.3 at 1 kHz against -0.315 here.
    EXPECT_NEAR(gain.margin, upper_10k - 1.2, 1e-12);
    const Check& phase = named(checks, "phase_mask");
    EXPECT_TRUE(phase.pass);
    EXPECT_EQ(phase.frequency_hz, 10000);
    // The phases judged are -10, 5 and 20 degrees, with margins 20, 25 and 10 inside the range of
    // -30 to 30.
    EXPECT_NEAR(phase.margin, 10, 1e-12);
    EXPECT_TRUE(named(checks, "distortion_db").pass);
    // Below a max the margin is max minus value: -60 - (-72) = 12. Above a min it is value minus
    // min, so the ratio of 38 against 40 gives -2.
    EXPECT_NEAR(named(checks, "distortion_db").margin, 12, 1e-12);
    EXPECT_FALSE(named(checks, "snr_db").pass);
    EXPECT_NEAR(named(checks, "snr_db").margin, -2, 1e-12);
    // With two bounds the nearer one counts: 590 - 0 is less than 2000 - 590 = 1410.
    EXPECT_NEAR(named(checks, "latency_samples").margin, 590, 1e-12);
    // A value of 0 against a max of 0 passes, so bounds are inclusive.
    EXPECT_TRUE(named(checks, "periods_dropped").pass);
    EXPECT_TRUE(named(checks, "distortion_order_2_db").pass);
    // An order that was not measured fails: a limit nobody checked is no pass.
    const Check& third = named(checks, "distortion_order_3_db");
    EXPECT_FALSE(third.pass);
    EXPECT_EQ(third.note, "not measured");
}

// A perfect loopback's signal-to-noise ratio is infinite: a measured value
// that passes a minimum and fails a maximum; NaN was not measured.
TEST(Limits, AnInfiniteFigureIsJudgedANanOneIsNot) {
    const Limits l = parse_limits("[limits]\nsnr_db = { min = 40 }\nnoise_db = { max = -90 }\n");
    MeasuredChannel m;
    m.figures = {{"snr_db", std::numeric_limits<double>::infinity()},
                 {"noise_db", std::numeric_limits<double>::quiet_NaN()}};
    const std::vector<Check> checks = judge(m, l);
    EXPECT_TRUE(named(checks, "snr_db").pass);
    EXPECT_FALSE(named(checks, "noise_db").pass);
    EXPECT_EQ(named(checks, "noise_db").note, "not measured");
}

TEST(Limits, AMaskWithNoToneInItsRangeCannotPass) {
    MeasuredChannel m;
    // The gain of 0 dB would fit the bounds of -1 and 1, but 5 Hz lies below the mask's first row
    // at 20 Hz. Nothing was compared, so the check must fail.
    m.tones = {{5, 0, 0}};
    const std::vector<Check> checks = judge(m, parse_limits("[gain]\nmask = [[20, -1, 1], [200, -1, 1]]\n"));
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_FALSE(checks[0].pass);
    EXPECT_EQ(checks[0].note, "no tone lies within the mask's frequencies");
}

// The report is XML a JUnit reader takes: one test case per check, a
// failure for each failed one, the counts in the suites, every text
// escaped, a byte that is not UTF-8 read as Latin-1 and a control
// character replaced.
TEST(Junit, OneTestCasePerCheckAndAFailureForEachFailedOne) {
    MeasuredChannel m;
    // A gain of 2 dB breaks the upper bound of 1, while the noise of -95 dB keeps its max of -90.
    // Each channel thus gives one failed and one passed check.
    m.tones = {{100, 2, 0}};
    m.figures = {{"noise_db", -95}};
    const Limits l = parse_limits("[gain]\nmask = [[20, -1, 1], [200, -1, 1]]\n[limits]\nnoise_db = { max = -90 }\n");
    std::vector<Check> checks = judge(m, l);
    // The first list was judged with the default channel. Judging the same values again as channel
    // 2 gives four checks with two failures in all.
    m.channel = 2;
    const std::vector<Check> second = judge(m, l);
    checks.insert(checks.end(), second.begin(), second.end());
    const std::string suite = "rec <1> & \"2\" \xff\x01.wav";
    const std::string xml = junit_report(checks, suite);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
    const pugi::xml_node suites = doc.child("testsuites");
    EXPECT_EQ(suites.attribute("tests").as_int(), 4);
    EXPECT_EQ(suites.attribute("failures").as_int(), 2);
    const pugi::xml_node s = suites.child("testsuite");
    // Parsing undoes the XML escapes, so the markup characters come back as they were. Byte FF
    // becomes U+00FF, encoded C3 BF, and the control character becomes U+FFFD, encoded EF BF BD.
    EXPECT_EQ(std::string(s.attribute("name").value()), "rec <1> & \"2\" \xC3\xBF\xEF\xBF\xBD.wav");
    int cases = 0, failures = 0;
    for (pugi::xml_node t : s.children("testcase")) {
        ++cases;
        const bool failed = !t.child("failure").empty();
        failures += failed ? 1 : 0;
        // Checks both directions: every gain_mask case carries a failure element and no other case
        // does.
        EXPECT_EQ(failed, std::string(t.attribute("name").value()) == "gain_mask");
    }
    EXPECT_EQ(cases, 4);
    EXPECT_EQ(failures, 2);
    // The search returns the first case of that class, so this also pins that the mask's check
    // comes before the figure's.
    EXPECT_EQ(std::string(s.find_child_by_attribute("testcase", "classname", "channel 2").attribute("name").value()),
              "gain_mask");

    // And valid against the schema of what JUnit readers take.
    multitone::testing::TempDir dir;
    multitone::testing::write_file(dir.file("report.xml"), xml);
    // Needs xmllint on the path, since a command that cannot be started also gives a nonzero
    // status. The quotes keep paths with spaces whole.
    const std::string command = "xmllint --noout --schema '" + std::string(MULTITONE_SOURCE_DIR) +
                                "/tests/data/junit.xsd' '" + dir.file("report.xml") + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << xml;
}
