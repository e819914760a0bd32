// The report page: mtkit report of two units' results, and analyze
// --report, loaded in headless Chromium: no console message, no request
// leaving the file, a screenshot, and the DOM holding the pictures, the
// verdicts, every check and one row per tone, every text escaped.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/analyze_fixture.h"
#include "support/browser.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/simulated_devices.h"

using namespace multitone::testing;

namespace {

constexpr std::int64_t L = fixture_period;
constexpr double rate = fixture_rate_hz;

// Eight periods played through the filter, silence either side.
std::vector<double> played_through(const GeneratedStimulus& stim, const Biquad& f, unsigned seed) {
    std::vector<double> x = recording_of_playback(stim.period(), 8, 300 + 8 * L + 1500, 300, f.b, f.a);
    add_white_noise(x, 2e-6, seed);
    return x;
}

std::string mask(double lower, double upper) {
    return "[gain]\nmask = [[50, " + std::to_string(lower) + ", " + std::to_string(upper) + "], [20000, " +
           std::to_string(lower) + ", " + std::to_string(upper) + "]]\n[limits]\nnoise_db = { max = -40 }\n";
}

// The DOM as Chromium left it, in a file for XPath.
struct Dom {
    std::string file;
    std::string operator()(const std::string& expression) const { return html_xpath(file, expression); }
    std::size_t count(const std::string& expression) const {
        return static_cast<std::size_t>(std::stoul(html_xpath(file, "count(" + expression + ")")));
    }
};

}  // namespace

// The checks below can fail: a page that asks the network for an image and
// writes to its console is caught at both, and one whose content security
// policy refuses a local file (which no net log shows) at its console.
TEST(ReportPage, TheBrowserChecksCatchARequestAndAConsoleMessage) {
    TempDir dir;
    write_file(dir.file("leaky.html"),
               "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>leaky</title></head><body>"
               "<img src=\"http://192.0.2.1/pixel.png\"><img src=\"data:image/png;base64,iVBORw0KGgo=\">"
               "<script>console.log(\"hello\")</script></body></html>\n");
    const PageLoad leaky = load_page(dir.file("leaky.html"), dir.path(), 400, 300);
    ASSERT_EQ(leaky.error, "");
    EXPECT_EQ(leaky.leaving_requests, std::vector<std::string>{"http://192.0.2.1/pixel.png"});
    ASSERT_EQ(leaky.console.size(), 1u);
    EXPECT_NE(leaky.console[0].find("\"hello\""), std::string::npos) << leaky.console[0];

    write_file(
        dir.file("local.html"),
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
        "content=\"default-src 'none'\"><title>local</title></head><body><img src=\"leaky.html\"></body></html>\n");
    const PageLoad local = load_page(dir.file("local.html"), dir.path(), 400, 300);
    ASSERT_EQ(local.error, "");
    EXPECT_EQ(local.leaving_requests, std::vector<std::string>{});
    ASSERT_EQ(local.console.size(), 1u);
    EXPECT_NE(local.console[0].find("file://" + dir.file("leaky.html")), std::string::npos) << local.console[0];
}

TEST(ReportPage, TwoUnitsOnOnePageInTheBrowser) {
    GeneratedStimulus stim;
    // Unit 1 halves every tone, inside its mask. Unit 2 (a name with
    // markup in it) raises the tone of bin 116 by 3 dB on channel 1, out
    // of its mask of +-1 dB, and passes everything on channel 2.
    write_recording(stim.dir.file("one.wav"), {played_through(stim, {{0.5}, {1.0}}, 1)}, SF_FORMAT_FLOAT);
    const std::string two = "unit <i>2 & \"b\".wav";
    const Biquad peak = rbj_peaking(rate, 116 * rate / L, 20.0, 3.0);
    write_recording(stim.dir.file(two), {played_through(stim, peak, 2), played_through(stim, {{1.0}, {1.0}}, 3)},
                    SF_FORMAT_FLOAT);
    write_file(stim.dir.file("one.toml"), mask(-6.5, -5.5));
    write_file(stim.dir.file("two.toml"), mask(-1, 1));
    for (const auto& [recording, limits, results, status] :
         {std::tuple{std::string("one.wav"), "one.toml", "one.json", 0}, std::tuple{two, "two.toml", "two.json", 3}}) {
        const RunOutput r = run_mtkit({"analyze", recording, "--listing", "stim.daf", "--stimulus", "stim.wav",
                                       "--all-channels", "--limits", limits, "-o", results},
                                      stim.dir.path());
        ASSERT_EQ(r.status, status) << r.err;
    }
    const nlohmann::json second = nlohmann::json::parse(read_file(stim.dir.file("two.json")));
    const RunOutput r =
        run_mtkit({"report", "one.json", "two.json", "-o", "page.html", "--title", "Line 3 <batch>"}, stim.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;

    const PageLoad load = load_page(stim.dir.file("page.html"), stim.dir.path(), 900, 2400);
    ASSERT_EQ(load.error, "");
    EXPECT_EQ(load.status, 0);
    EXPECT_EQ(load.console, std::vector<std::string>{});
    EXPECT_EQ(load.leaving_requests, std::vector<std::string>{});
    const ImageSize shot = png_size(load.screenshot);
    EXPECT_EQ(shot.width, 900u);
    EXPECT_EQ(shot.height, 2400u);
    // Printed on A4 (595 x 842 points), each unit from a page of its own.
    const std::vector<std::pair<double, double>> pages = pdf_page_sizes(load.pdf);
    EXPECT_GE(pages.size(), 3u);
    for (const auto& [width, height] : pages) {
        EXPECT_NEAR(width, 210 / 25.4 * 72, 1.5);
        EXPECT_NEAR(height, 297 / 25.4 * 72, 1.5);
    }

    write_file(stim.dir.file("dom.html"), load.dom);
    const Dom dom{stim.dir.file("dom.html")};
    // Gain and phase, then a spectrum per channel: one, and two of unit 2.
    EXPECT_EQ(dom.count("//svg"), 5u);
    // Each unit's own mask on the gain, the phase unmasked.
    EXPECT_EQ(dom("string(//svg[@id='gain']//text[starts-with(., 'gain mask of one')])"), "gain mask of one.toml");
    EXPECT_EQ(dom("string(//svg[@id='gain']//text[starts-with(., 'gain mask of two')])"), "gain mask of two.toml");
    EXPECT_EQ(dom.count("//svg[@id='phase']//text[contains(., 'mask')]"), 0u);
    EXPECT_EQ(dom("string(//*[@id='verdict'])"), "fail");
    EXPECT_EQ(dom("string(//section[@id='unit-1']/h2/span)"), "pass");
    EXPECT_EQ(dom("string(//section[@id='unit-2']/h2/span)"), "fail");
    EXPECT_EQ(dom.count("//section[@id='unit-2']//table[@class='checks']/tbody/tr"), second["checks"].size());
    for (const char* table : {"tones-1-1", "tones-2-1", "tones-2-2"}) {
        EXPECT_EQ(dom.count("//table[@id='" + std::string(table) + "']/tbody/tr"), fixture_tone_bins.size()) << table;
    }
    // The one tone outside its mask, and only there.
    EXPECT_EQ(dom.count("//table[@id='tones-2-1']/tbody/tr[@class='fail']"), 1u);
    EXPECT_EQ(dom("string(//table[@id='tones-2-1']/tbody/tr[@class='fail']/td[1])"), "2718.75");
    EXPECT_EQ(dom.count("//table[@id='tones-2-2']/tbody/tr[@class='fail']"), 0u);
    // Text from the inputs is text: no element came of it.
    EXPECT_EQ(dom("string(//h1)"), "Line 3 <batch>");
    EXPECT_EQ(dom.count("//i | //batch"), 0u);
    EXPECT_EQ(dom.count("//td[. = '" + two + "']"), 1u);
    // Nothing the page could load or go to, a policy that refuses any
    // load (so that the console shows one), and every id once.
    EXPECT_EQ(
        dom.count("//@src | //@href | //script | //link | //img | //iframe | //object | //meta[@http-equiv='refresh']"),
        0u);
    EXPECT_EQ(dom("string(//meta[@http-equiv='Content-Security-Policy']/@content)").rfind("default-src 'none';", 0),
              0u);
    std::istringstream ids(dom("//@id"));
    std::multiset<std::string> seen;
    for (std::string id; ids >> id;) seen.insert(id);
    EXPECT_EQ(seen.size(), dom.count("//@id"));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

// analyze --report writes the page of its own results, the measurement in
// memory: a recording named in Latin-1 is shown as that text, in UTF-8,
// and so is the JUnit suite named after it.
TEST(ReportPage, AnalyzeWritesThePageOfItsMeasurement) {
    GeneratedStimulus stim;
    const std::string name = "r\xB5<1>.wav";
    write_recording(stim.dir.file(name), {played_through(stim, {{0.5}, {1.0}}, 4)}, SF_FORMAT_FLOAT);
    write_file(stim.dir.file("limits.toml"), mask(-6.5, -5.5));
    const RunOutput r = run_mtkit({"analyze", name, "--listing", "stim.daf", "--stimulus", "stim.wav", "--limits",
                                   "limits.toml", "--junit", "junit.xml", "--report", "page.html"},
                                  stim.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = read_file(stim.dir.file("page.html"));
    EXPECT_NE(page.find("<h1>r\xC2\xB5&lt;1&gt;.wav</h1>"), std::string::npos);
    const Dom dom{stim.dir.file("page.html")};
    EXPECT_EQ(dom("string(//*[@id='verdict'])"), "pass");
    EXPECT_EQ(dom.count("//table[@id='tones-1-1']/tbody/tr"), fixture_tone_bins.size());
    const std::string junit = read_file(stim.dir.file("junit.xml"));
    EXPECT_NE(junit.find("<testsuite name=\"r\xC2\xB5&lt;1>.wav\""), std::string::npos) << junit;
}

TEST(ReportPage, RefusesWhatIsNotAResult) {
    TempDir dir;
    write_file(dir.file("text.json"), "not json");
    write_file(dir.file("list.json"), "[1, 2]");
    write_file(dir.file("nameless.json"), "{\"channels\": [{\"tones\": []}]}");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"text.json"}, 1, "mtkit: text.json: is not JSON: "},
        {{"list.json"},
         1,
         "mtkit: list.json: is not a results file of mtkit analyze or measure: it is not a JSON object\n"},
        {{"nameless.json"},
         1,
         "mtkit: nameless.json: is not a results file of mtkit analyze or measure: a channel has no number\n"},
        {{"absent.json"}, 1, "mtkit: absent.json: No such file or directory\n"},
        {{"list.json", "-o", "list.json"}, 2, "mtkit: --output: the report page \"list.json\" must end in .html"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"report"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.args.size() == 1) args.insert(args.end(), {"-o", "page.html"});
        const RunOutput r = run_mtkit(args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_FALSE(file_exists(dir.file("page.html")));
    }
}
