// mtkit plot end to end: pictures of the generator's files in both formats,
// the rate rules as the picture needs them, and the refusals. A PNG is
// checked as a whole file of the page's size; an SVG also for what it
// draws: its texts (by their shape) and the tones' stems.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/processes.h"
#include "support/svg.h"

using namespace multitone::testing;

namespace {

const std::string three_tones = "Three tones\r\n1000, 0.5, 90\r\n3000, 0.2, 0\r\n7000, 0.1, 45\r\n";

// The list, its binary (tone.wav) and text (tone.waa) waveform files of one
// 2048-sample period and its listing (tone.daf), with the options given.
struct Generated {
    TempDir dir;
    explicit Generated(const std::vector<std::string>& options = {}) {
        write_file(dir.file("tone.dat"), three_tones);
        std::vector<std::string> binary = options, text = options;
        binary.insert(binary.end(), {"/L", "2048", "tone", "tone.wav"});
        text.insert(text.end(), {"/C", "2", "/L", "2048", "tone", "tone.waa"});
        EXPECT_EQ(run_binary(binary, dir.path()).status, 0);
        EXPECT_EQ(run_binary(text, dir.path()).status, 0);
    }
};

std::uint32_t be32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

// A PNG's signature, then its IHDR chunk first with the page's size, and
// its IEND chunk last.
void expect_png(const std::string& bytes, std::uint32_t width, std::uint32_t height) {
    ASSERT_GT(bytes.size(), 45u);
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(bytes, 16), width);
    EXPECT_EQ(be32(bytes, 20), height);
    EXPECT_EQ(bytes.substr(bytes.size() - 8, 4), "IEND");
}

}  // namespace

TEST(MtkitPlot, PngAndSvgOfEitherWaveformFile) {
    Generated g;
    const struct {
        const char* in;
        const char* out;
        std::string err;
    } cases[] = {
        // A binary file's rate class 24 holds one standard rate, said on standard error.
        {"tone.wav", "a.png",
         "mtkit: tone.wav: the rate code 24 holds rates from 44101 to 48000 Hz; taking the standard rate 48000 Hz "
         "(give --rate for another)\n"},
        {"tone.waa", "b.PNG", ""},
        {"tone.wav", "c.svg",
         "mtkit: tone.wav: the rate code 24 holds rates from 44101 to 48000 Hz; taking the standard rate 48000 Hz "
         "(give --rate for another)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const RunOutput r = run_mtkit({"plot", c.in, c.out}, g.dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        const std::string bytes = read_file(g.dir.file(c.out));
        if (std::string(c.out).ends_with(".svg")) {
            EXPECT_EQ(bytes.rfind("<?xml", 0), 0u);
            EXPECT_NE(bytes.find("<svg"), std::string::npos);
            EXPECT_NE(bytes.find("width=\"1200pt\" height=\"1000pt\""), std::string::npos);
            EXPECT_EQ(bytes.substr(bytes.find_last_not_of("\n") - 5, 6), "</svg>");
        } else {
            expect_png(bytes, 1200, 1000);
        }
    }
    // With its listing, and with the rate given as the class allows.
    EXPECT_EQ(run_mtkit({"plot", "tone.wav", "d.png", "--listing", "tone.daf", "--rate", "48000"}, g.dir.path()).status,
              0);
    expect_png(read_file(g.dir.file("d.png")), 1200, 1000);
}

// The tones' colour in the pictures, and the other bins'.
constexpr int tone_blue[] = {31, 90, 180};

TEST(MtkitPlot, TheSvgDrawsTheTitleTheAxesAndAStemPerTone) {
    Generated g;
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--listing", "tone.daf"}}) {
        std::vector<std::string> args{"plot", "tone.waa", "p.svg"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunOutput r = run_mtkit(args, g.dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string svg = read_file(g.dir.file("p.svg"));
        EXPECT_EQ(svg_texts_like(svg, "Three tones"), 1u);
        // Both time views, and the spectrum's axes.
        EXPECT_EQ(svg_texts_like(svg, "time (samples)"), 2u);
        EXPECT_EQ(svg_texts_like(svg, "sample value (full scale 1)"), 1u);
        EXPECT_EQ(svg_texts_like(svg, "frequency (Hz)"), 1u);
        EXPECT_EQ(svg_texts_like(svg, "level (dBFS)"), 1u);
        EXPECT_EQ(svg_texts_like(svg, extra.empty() ? "3 tone(s) above the floor" : "3 listed tone(s)"), 1u);
        // A stem for each of the three tones, and one in the legend.
        EXPECT_EQ(svg_vertical_strokes(svg, tone_blue[0], tone_blue[1], tone_blue[2]), 4u);
    }
    // A four-tone list drawn with the three-tone listing: the fourth is a
    // tone the listing lacks, in red, and not a listed tone.
    write_file(g.dir.file("four.dat"), three_tones + "11000, 0.1, 0\r\n");
    ASSERT_EQ(run_binary({"/C", "2", "/L", "2048", "four", "four.waa"}, g.dir.path()).status, 0);
    const RunOutput r = run_mtkit({"plot", "four.waa", "q.svg", "--listing", "tone.daf"}, g.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = read_file(g.dir.file("q.svg"));
    EXPECT_EQ(svg_vertical_strokes(svg, tone_blue[0], tone_blue[1], tone_blue[2]), 4u);
    EXPECT_EQ(svg_vertical_strokes(svg, 200, 30, 30), 2u);
    EXPECT_EQ(svg_texts_like(svg, "1 tone(s) not in the listing"), 1u);
}

TEST(MtkitPlot, AClassOfSeveralStandardRatesIsPlottedInBins) {
    Generated g({"/R", "96000"});
    const RunOutput r = run_mtkit({"plot", "tone.wav", "bins.png"}, g.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "mtkit: tone.wav: its rate code 34 holds rates from 48001 to 176400 Hz, among them the standard rates "
              "88200, 96000 and 176400 Hz: frequencies in bins (give --rate for Hz)\n");
    expect_png(read_file(g.dir.file("bins.png")), 1200, 1000);
    const RunOutput hz = run_mtkit({"plot", "tone.wav", "hz.png", "--rate", "96000"}, g.dir.path());
    EXPECT_EQ(hz.status, 0) << hz.err;
    EXPECT_EQ(hz.err, "");
}

TEST(MtkitPlot, Refusals) {
    Generated g;
    std::string off = read_file(g.dir.file("tone.daf"));
    off.replace(off.find("1007.8125"), 9, "1008.8125");
    write_file(g.dir.file("off.daf"), off);
    write_file(g.dir.file("tone.png"), read_file(g.dir.file("tone.wav")));
    Generated wide({"/R", "96000"});
    std::string odd = read_file(wide.dir.file("tone.daf"));
    odd.replace(odd.find("984.375,"), 8, "984.376,");
    write_file(wide.dir.file("odd.daf"), odd);
    // Where the listing settles the rate (f x L / bin), rate code 34 needs no --rate.
    const RunOutput settled = run_mtkit({"plot", "tone.wav", "s.png", "--listing", "tone.daf"}, wide.dir.path());
    EXPECT_EQ(settled.status, 0) << settled.err;
    EXPECT_EQ(settled.err,
              "mtkit: tone.wav: its rate is 96000 Hz, as the listing places its tones (f x L / bin, the same for every "
              "tone), within its rate code 34 (rates from 48001 to 176400 Hz)\n");
    const struct {
        const TempDir& dir;
        std::vector<std::string> args;
        int status;
        std::string err;  // in standard error, after any note on the rate
    } cases[] = {
        {g.dir, {"plot", "tone.wav", "a.jpg"}, 2, "mtkit: OUT: the picture \"a.jpg\" must end in .png or .svg\n"},
        {g.dir, {"plot", "tone.wav", "png"}, 2, "mtkit: OUT: the picture \"png\" must end in .png or .svg\n"},
        {g.dir, {"plot", "tone.wav"}, 2, "mtkit: OUT is required\n"},
        {g.dir, {"plot", "tone.png", "tone.png"}, 1, "mtkit: tone.png: is the same file as the input \"tone.png\"\n"},
        {g.dir,
         {"plot", "tone.wav", "a.png", "--rate", "44100"},
         1,
         "mtkit: tone.wav: --rate 44100 contradicts the file's rate code 24, which holds rates from 44101 to 48000 "
         "Hz\n"},
        {g.dir,
         {"plot", "tone.waa", "a.png", "--rate", "44100"},
         1,
         "mtkit: tone.waa: the file states a rate of 48000 Hz, not the 44100 Hz of --rate\n"},
        {g.dir,
         {"plot", "tone.wav", "a.png", "--listing", "off.daf"},
         1,
         "mtkit: off.daf: the listed tone 1008.8125 Hz is not on a bin of L = 2048 at 48000 Hz"},
        {g.dir, {"plot", "missing.wav", "a.png"}, 1, "mtkit: missing.wav: No such file or directory\n"},
        {g.dir, {"plot", "tone.wav", "no/such/folder/a.png"}, 1, "mtkit: no/such/folder/a.png: "},
        // A listing whose tones no rate of the class puts on the file's bins.
        {wide.dir,
         {"plot", "tone.wav", "a.png", "--listing", "odd.daf"},
         1,
         "mtkit: tone.wav: its rate is unknown, so the listed tones cannot be placed on its bins: give --rate\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : ""));
        const RunOutput r = run_mtkit(c.args, c.dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(c.dir.file("a.png")));
    }
}
