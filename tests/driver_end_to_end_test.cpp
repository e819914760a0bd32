// Whole runs: the console report and the listing of a /W run, a run cut
// short by the Nyquist test, and bad input of every kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/files.h"
#include "support/processes.h"

using namespace multitone::testing;

namespace {

const std::string two_tones = "Two tones\r\n1000, 0.5, 90\r\n; a comment\r\n6000, 1\r\n";

// The report and listing lines of the two tones: 1000 Hz lands in bin
// round(1000 * 8192 / 48000) = 171 at 171 * 48000 / 8192 = 1001.953125 Hz,
// printed to 9 digits; 6000 Hz is bin 1024 exactly.
const std::string report_1000 = "\nGenerating Component =      171 cycles of        1001.95312 Hz at 0.5 ";
const std::string report_6000 = "\nGenerating Component =     1024 cycles of              6000 Hz at 1 ";
const std::string listing_1000 = "       1001.95312,                  0.5,                   90\r\n";
const std::string listing_6000 = "             6000,                    1,                    0\r\n";

std::string announcement(const std::string& stem) {
    return "\nConverting \"" + stem + ".dat\" to \"" + stem + ".wav\" and \"" + stem + ".daf\".";
}

// A reproducible stream of bytes from `alphabet` (all 256 when empty).
std::string junk(std::uint32_t seed, std::size_t size, const std::string& alphabet = "") {
    std::string bytes;
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        unsigned r = x >> 24;
        bytes += alphabet.empty() ? static_cast<char>(r) : alphabet[r % alphabet.size()];
    }
    return bytes;
}

// A status that a clean end of a run can have: success or a fatal error.
bool is_clean_status(int status) { return status >= 0 && status <= 24; }

}  // namespace

TEST(EndToEnd, CancelledWaveformRunPrintsTheReportAndWritesTheListing) {
    TempDir dir;
    write_file(dir.file("tone.dat"), two_tones);
    RunOutput r = run_binary({"/W", "tone"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, announcement("tone") + report_1000 + report_6000 + "\nUsing sample rate of 48000 Hz\n");
    EXPECT_EQ(read_file(dir.file("tone.daf")), "Two tones\r\n" + listing_1000 + listing_6000 + "\x1a");
    EXPECT_FALSE(file_exists(dir.file("tone.wav")));
}

TEST(EndToEnd, AmplitudesInDecibelsCarryTheUnitWord) {
    TempDir dir;
    write_file(dir.file("db.dat"), "Levels in dB\n6000, -20, 0\n");
    RunOutput r = run_in_process({"/W", "db"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, announcement("db") + "\nGenerating Component =     1024 cycles of              6000 Hz at -20 dB" +
                         "\nUsing sample rate of 48000 Hz\n");
    EXPECT_EQ(read_file(dir.file("db.daf")),
              "Levels in dB\r\n             6000,                  -20,                    0\r\n\x1a");
}

// The refused component is reported and listed; the listing keeps what was
// written but gets no closing byte 26.
TEST(EndToEnd, NyquistRefusalKeepsTheListingSoFar) {
    for (bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "/W" : "with waveform");
        TempDir dir;
        write_file(dir.file("tone.dat"), "T\n1000, 0.5, 90\n30000, 1, 0\n6000, 1, 0\n");
        std::vector<std::string> args{"tone"};
        if (cancelled) args.insert(args.begin(), "/W");
        RunOutput r = run_binary(args, dir.path());
        EXPECT_EQ(r.status, 5);
        // 30000 Hz is bin 5120 exactly.
        EXPECT_EQ(r.out, announcement("tone") + report_1000 +
                             "\nGenerating Component =     5120 cycles of             30000 Hz at 1 ");
        EXPECT_EQ(r.err, "\a\nmultitone: Adjusted input frequency exceeds Nyquist limit.\n");
        EXPECT_EQ(read_file(dir.file("tone.daf")),
                  "T\r\n" + listing_1000 + "            30000,                    1,                    0\r\n");
    }
}

TEST(EndToEnd, TheBuiltProgramAndAnInProcessRunWriteTheSameBytes) {
    TempDir a;
    TempDir b;
    for (const TempDir* dir : {&a, &b}) write_file(dir->file("tone.dat"), two_tones);
    RunOutput binary = run_binary({"tone"}, a.path());
    RunOutput in_process = run_in_process({"tone"}, b.path());
    EXPECT_EQ(binary.status, 0);
    EXPECT_EQ(in_process.status, 0);
    EXPECT_EQ(binary.out, in_process.out);
    EXPECT_EQ(read_file(a.file("tone.wav")).size(), 256u + 3u * 8192u);
    EXPECT_EQ(read_file(a.file("tone.wav")), read_file(b.file("tone.wav")));
    EXPECT_EQ(read_file(a.file("tone.daf")), read_file(b.file("tone.daf")));
}

TEST(BadInput, EmptyAndMissingInputs) {
    TempDir dir;
    write_file(dir.file("empty.dat"), "");
    RunOutput empty = run_binary({"/W", "empty"}, dir.path());
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(read_file(dir.file("empty.daf")), "\x1a");

    write_file(dir.file("empty.waa"), "");
    EXPECT_EQ(run_binary({"/C3", "empty"}, dir.path()).status, 4);

    // A missing input, and a folder in its place: nothing is created, and
    // the line before the message says which file and why.
    const struct {
        const char* name;
        const char* reason;
    } missing[] = {{"missing", "\nInput file \"missing.dat\": No such file or directory"},
                   {"folder.dat", "\nInput file \"folder.dat\": Is a directory"}};
    for (const auto& m : missing) {
        SCOPED_TRACE(m.name);
        TempDir clean;
        std::filesystem::create_directory(clean.file("folder.dat"));
        RunOutput r = run_binary({m.name}, clean.path());
        EXPECT_EQ(r.status, 24);
        EXPECT_EQ(r.err, std::string(m.reason) + "\a\nmultitone: cannot open input file.\n");
        std::set<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(clean.path())) {
            left.insert(e.path().filename().string());
        }
        EXPECT_EQ(left, std::set<std::string>{"folder.dat"});
    }
}

TEST(BadInput, HugeNumbersEndCleanly) {
    struct Case {
        std::vector<std::string> args;
        std::string list;
        int status;
    };
    const std::vector<Case> cases = {
        {{"/W"}, "T\n1e308, 1e308, 1e308\n", 5},
        {{"/W"}, "T\n99999999999999999999999999999999, 1, 0\n", 5},
        {{"/W", "/X"}, "T\n1e300, 1, 0\n", 5},
        {{"/W", "/R", "1e-4000"}, "T\n1000, 1, 0\n", 5},
        // Non-finite fields stop the scan: no component, an empty listing.
        {{"/W"}, "T\ninf, 1, 0\nnan, 1, 0\n1e999, 1\n", 0},
        // An absolute level that such a waveform cannot meet clips.
        {{"/A", "0"}, "T\n1000, 1e308, 0\n", 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        TempDir dir;
        write_file(dir.file("big.dat"), c.list);
        std::vector<std::string> args = c.args;
        args.push_back("big");
        RunOutput r = run_binary(args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(read_file(dir.file("big.dat")), c.list);
    }
}

// Random bytes, and random text made of the characters of numbers, run
// through every conversion type: every run ends with a status of its own
// and leaves its input as it was.
TEST(BadInput, JunkNeverCrashesOrLosesTheInput) {
    const std::string number_text =
        "0123456789012345.,,-+eE  \t\n\n\r\x1a"
        "xa";
    std::vector<std::string> inputs;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) inputs.push_back(junk(seed, 20000));
    for (std::uint32_t seed = 1; seed <= 6; ++seed) inputs.push_back(junk(seed, 3000, number_text));
    // Bytes without NUL or Ctrl-Z, so that reading does not stop early.
    std::string no_stop = junk(99, 70000);
    for (char& ch : no_stop) {
        if (ch == '\0' || ch == '\x1a') ch = '\n';
    }
    inputs.push_back(no_stop);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        for (const char* type : {"/C1", "/C2", "/C3"}) {
            SCOPED_TRACE("input " + std::to_string(i) + " " + type);
            TempDir dir;
            const std::string name = type[2] == '3' ? "junk.waa" : "junk.dat";
            write_file(dir.file(name), inputs[i]);
            RunOutput r = run_binary({type, "/L", "512", "junk"}, dir.path());
            EXPECT_TRUE(is_clean_status(r.status)) << r.status;
            if (r.status == 0) {
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_NE(r.err.find("\a\nmultitone: "), std::string::npos) << r.err;
            }
            EXPECT_EQ(read_file(dir.file(name)), inputs[i]);
        }
    }
}
