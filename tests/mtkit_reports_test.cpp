// What mtkit says, and where: a verb whose job is a report prints it on
// standard output, a verb that writes a file reports on standard error;
// values out of range are refused in words; the rate of a binary file is
// said only when it needs saying.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/processes.h"

using namespace multitone::testing;

namespace {

// A list, its waveform file and listing at `rate`, and a recording of the
// waveform played four times.
struct Session {
    TempDir dir;
    explicit Session(const std::string& rate = "48000") {
        write_file(dir.file("t.dat"), "Two\n1000, 0.5, 90\n3000, 0.25, 10\n");
        EXPECT_EQ(run_binary({"/R", rate, "/L", "2048", "t"}, dir.path()).status, 0);
        EXPECT_EQ(run_mtkit({"export", "t.wav", "rec.wav", "--repeat", "4", "--rate", rate}, dir.path()).status, 0);
    }
};

}  // namespace

TEST(MtkitReports, WritersReportOnStandardErrorAndReportersOnStandardOutput) {
    Session s;
    const struct {
        std::vector<std::string> args;
        bool report;        // a verb whose job is a report
        bool says_nothing;  // a writer with nothing to say on success
    } runs[] = {
        {{"tones", "-o", "a.dat", "--bins", "3,5"}, false, false},
        {{"tones", "-o", "b.dat", "--bins", "3,5", "--json"}, false, false},
        {{"phases", "t.dat", "-o", "c.dat", "--method", "newman"}, false, false},
        {{"phases", "t.dat", "-o", "d.dat", "--method", "newman", "--json"}, false, false},
        {{"export", "t.wav", "e.flac"}, false, false},  // the standard rate taken, said
        {{"render", "t.dat", "-o", "r.flac"}, false, false},
        {{"plot", "t.waa", "f.svg"}, false, true},
        {{"info", "t.wav"}, true, false},
        {{"info", "t.wav", "--json"}, true, false},
        {{"analyze", "rec.wav", "--listing", "t.daf", "--stimulus", "t.wav", "-o", "r.json"}, true, false},
        {{"report", "r.json", "-o", "r.html"}, false, true},
    };
    ASSERT_EQ(run_binary({"/C", "2", "/L", "2048", "t", "t.waa", "waa.daf"}, s.dir.path()).status, 0);
    for (const auto& r : runs) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        const RunOutput run = run_mtkit(r.args, s.dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        if (r.report) {
            EXPECT_FALSE(run.out.empty());
        } else {
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err.empty(), r.says_nothing) << run.err;
        }
    }
    // The JSON a writer reports is whole on standard error.
    const RunOutput json = run_mtkit({"tones", "-o", "g.dat", "--bins", "7", "--json"}, s.dir.path());
    EXPECT_EQ(json.err.front(), '{');
    EXPECT_EQ(json.err.substr(json.err.size() - 2), "}\n");
}

TEST(MtkitReports, AnalyseIsAnalyze) {
    Session s;
    const std::vector<std::string> rest{"rec.wav", "--listing", "t.daf", "--stimulus", "t.wav"};
    std::vector<std::string> us{"analyze"}, uk{"analyse"};
    us.insert(us.end(), rest.begin(), rest.end());
    uk.insert(uk.end(), rest.begin(), rest.end());
    const RunOutput a = run_mtkit(us, s.dir.path());
    const RunOutput b = run_mtkit(uk, s.dir.path());
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(run_mtkit({"analyse", "--help"}, s.dir.path()).status, 0);
}

TEST(MtkitReports, AValueOutOfRangeIsRefusedInWords) {
    Session s;
    const struct {
        std::vector<std::string> args;
        const char* err;  // the first line of standard error
    } cases[] = {
        {{"info", "t.wav", "--channel", "0"}, "mtkit: --channel must be at least 1, not 0"},
        {{"plot", "t.wav", "x.png", "--channel", "-3"}, "mtkit: --channel must be at least 1, not -3"},
        {{"analyze", "rec.wav", "--listing", "t.daf", "--stimulus", "t.wav", "--channel", "0"},
         "mtkit: --channel must be at least 1, not 0"},
        {{"analyze", "rec.wav", "--listing", "t.daf", "--length", "2", "--rate", "48000"},
         "mtkit: --length must be at least 4, not 2"},
        {{"analyze", "rec.wav", "--listing", "t.daf", "--stimulus", "t.wav", "--order", "51"},
         "mtkit: --order must be at most 50, not 51"},
        {{"export", "t.wav", "x.wav", "--repeat", "0"}, "mtkit: --repeat must be at least 1, not 0"},
        {{"tones", "-o", "x.dat", "--bins", "3", "--length", "1e3"},
         "mtkit: --length must be a whole number from 1 to 1048576, not \"1e3\""},
        {{"phases", "t.dat", "-o", "x.dat", "--threads", "0"}, "mtkit: --threads must be at least 1, not 0"},
        {{"measure", "--listing", "t.daf", "--stimulus", "t.wav", "--input-channels", "1,0"},
         "mtkit: --input-channels must be at least 1, not 0"},
        {{"info", "t.wav", "--tolerance-db", "-1"},
         "mtkit: --tolerance-db must be a number from 0 to 100 dB, not \"-1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunOutput r = run_mtkit(c.args, s.dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
        EXPECT_EQ(r.err.find("not in range"), std::string::npos);
    }
}

// A binary file keeps a class of its rate; its listing holds the exact
// frequencies, so with the listing the rate follows (f x L / bin).
TEST(MtkitReports, TheListingSettlesABinaryFilesRateAndItIsSaidOnlyWhenNotStandard) {
    Session odd("47000");
    const RunOutput listed = run_mtkit({"info", "t.wav", "--listing", "t.daf"}, odd.dir.path());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("  rate code       24 (rates from 44101 to 48000 Hz), 47000 Hz as the listing places its "
                              "tones (f x L / bin, the same for every tone), not the standard 48000 Hz\n"),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("  match           yes"), std::string::npos);
    EXPECT_EQ(listed.err, "");
    // Without it the class's standard rate is taken, and the listing then
    // falls off the bins.
    const RunOutput bare = run_mtkit({"info", "t.wav"}, odd.dir.path());
    EXPECT_NE(bare.out.find("taken as 48000 Hz"), std::string::npos) << bare.out;
    const RunOutput plot = run_mtkit({"plot", "t.wav", "p.png", "--listing", "t.daf"}, odd.dir.path());
    EXPECT_EQ(plot.status, 0) << plot.err;
    EXPECT_NE(plot.err.find("its rate is 47000 Hz, as the listing places its tones"), std::string::npos) << plot.err;
    const RunOutput analyze =
        run_mtkit({"analyze", "rec.wav", "--listing", "t.daf", "--stimulus", "t.wav"}, odd.dir.path());
    EXPECT_EQ(analyze.status, 0) << analyze.err;
    EXPECT_NE(analyze.out.find("Stimulus rate: 47000 Hz, as the listing places its tones"), std::string::npos)
        << analyze.out;

    // At the standard rate nothing is said beyond what info always says,
    // and no note of a standard rate taken: the listing settled it.
    Session standard;
    const RunOutput usual = run_mtkit({"plot", "t.wav", "p.png", "--listing", "t.daf"}, standard.dir.path());
    EXPECT_EQ(usual.status, 0);
    EXPECT_EQ(usual.err, "");
    const RunOutput note = run_mtkit({"plot", "t.wav", "q.png"}, standard.dir.path());
    EXPECT_EQ(note.err,
              "mtkit: t.wav: the rate code 24 holds rates from 44101 to 48000 Hz; taking the standard rate 48000 Hz "
              "(give --rate for another)\n");
}
