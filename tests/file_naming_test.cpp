// File names derived from the file arguments, the two lengths settled by
// the driver, and the files it refuses to create or fails to write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/driver.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/processes.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// Runs the generator on tiny inputs in fresh temporary directories and judges it by its exit
// status, its two output streams and the files left behind. derive_file_name is first checked on
// its own, then through whole runs, whose announcements and directory contents must agree with the
// same rules. The later tests cover the two lengths, outputs that would land on the input or on
// each other, and outputs that cannot be opened or written. Most runs go through run_in_process;
// the listing on a full device uses the built program.
const std::string tone_list = "T\n1000, 0.5, 90\n";
// A text waveform file of one sample.
const std::string tone_waa = "T\n48000\n1\n0\n0\n";

// Has no newline at its end because callers match it as the beginning of standard output. Type 3
// writes no listing and announces a shorter sentence, so its case spells that out.
std::string announcement(const std::string& in, const std::string& wave, const std::string& listing) {
    return "\nConverting \"" + in + "\" to \"" + wave + "\" and \"" + listing + "\".";
}

// A same-file refusal: status 1, and on standard error one line of its own
// before the report.
::testing::AssertionResult is_same_file_refusal(const RunOutput& r) {
    // The report is matched as the end of standard error, which leaves whatever comes before it to
    // be checked as the reason.
    const std::string report = fatal_report("multitone", "cannot open output file");
    if (r.status != 1) return ::testing::AssertionFailure() << "status " << r.status;
    // The size test comes first so that the subtraction cannot wrap below zero. Equal sizes fail
    // too, since the reason would then be empty.
    if (r.err.size() <= report.size() || r.err.substr(r.err.size() - report.size()) != report) {
        return ::testing::AssertionFailure() << "standard error does not end with the report: " << r.err;
    }
    const std::string reason = r.err.substr(0, r.err.size() - report.size());
    // The reason must open with a newline and hold no second one, which makes it exactly one line.
    if (reason.rfind("\n", 0) != 0 || reason.find('\n', 1) != std::string::npos) {
        return ::testing::AssertionFailure() << "not one line before the report: " << reason;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// Without force, an extension is added just where the base name has no dot; with force, what
// follows the last dot is replaced, so tone.v2.txt becomes tone.v2.daf. A trailing dot counts as
// an extension, hence "tone." is kept as it is. Dots before the last slash or backslash belong to
// directories and do not count.
TEST(FileNames, ExtensionIsKeptOrReplacedOnlyInTheBaseName) {
    struct Case {
        const char* source;
        const char* extension;
        bool force;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"tone", ".dat", false, "tone.dat"},
        {"tone.txt", ".dat", false, "tone.txt"},
        {"tone.txt", ".wav", true, "tone.wav"},
        {"tone.v2.txt", ".daf", true, "tone.v2.daf"},
        {"tone.", ".dat", false, "tone."},
        {"tone.", ".wav", true, "tone.wav"},
        {"./tone", ".dat", false, "./tone.dat"},
        {"./tone", ".wav", true, "./tone.wav"},
        {"../up", ".daf", true, "../up.daf"},
        {"data.old/tone", ".dat", false, "data.old/tone.dat"},
        {"data.old/tone", ".wav", true, "data.old/tone.wav"},
        {"data.old\\tone", ".wav", true, "data.old\\tone.wav"},
        {"a.b/c.d/tone.txt", ".daf", true, "a.b/c.d/tone.daf"},
        {"/abs/dir/tone", ".dat", false, "/abs/dir/tone.dat"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(derive_file_name(c.source, c.extension, c.force), c.name)
            << c.source << " " << c.extension << (c.force ? " replaced" : " kept");
    }
}

// The names a run announces and the files it leaves, by file arguments.
TEST(FileNames, RunsReadAndWriteTheDerivedNames) {
    struct Case {
        std::vector<std::string> args;
        std::string announced;
        std::set<std::string> created;
    };
    // Without a third argument the listing takes its name from the waveform file, not from the
    // input: out.bin leads to out.daf. Each row gives the arguments, the start of the output and
    // the new files, relative to the run's directory.
    const std::vector<Case> cases = {
        {{"tone"}, announcement("tone.dat", "tone.wav", "tone.daf"), {"tone.wav", "tone.daf"}},
        {{"tone.txt"}, announcement("tone.txt", "tone.wav", "tone.daf"), {"tone.wav", "tone.daf"}},
        {{"tone", "out.bin"}, announcement("tone.dat", "out.bin", "out.daf"), {"out.bin", "out.daf"}},
        {{"tone", "out", "list"}, announcement("tone.dat", "out.wav", "list.daf"), {"out.wav", "list.daf"}},
        {{"/C2", "tone"}, announcement("tone.dat", "tone.waa", "tone.daf"), {"tone.waa", "tone.daf"}},
        {{"/C3", "tone"}, "\nConverting \"tone.waa\" to \"tone.wav\".", {"tone.wav"}},
        {{"./tone"}, announcement("./tone.dat", "./tone.wav", "./tone.daf"), {"tone.wav", "tone.daf"}},
        {{"data.old/tone"},
         announcement("data.old/tone.dat", "data.old/tone.wav", "data.old/tone.daf"),
         {"data.old/tone.wav", "data.old/tone.daf"}},
        // With /W the waveform file is named but not created.
        {{"/W", "tone"}, announcement("tone.dat", "tone.wav", "tone.daf"), {"tone.daf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        TempDir dir;
        // The dot in this directory's name would mislead a search for the extension that looked
        // beyond the base name.
        std::filesystem::create_directory(dir.file("data.old"));
        // Both tone.dat and tone.txt exist in each run, so the announced name shows which one the
        // argument led to.
        write_file(dir.file("tone.dat"), tone_list);
        write_file(dir.file("tone.txt"), tone_list);
        write_file(dir.file("data.old/tone.dat"), tone_list);
        if (c.args[0] == "/C3") write_file(dir.file("tone.waa"), tone_waa);
        // Taken after the inputs are written, so that the comparison below finds any extra file as
        // well as a missing one.
        std::set<std::string> before = files_in(dir.path());

        RunOutput r = run_in_process(c.args, dir.path());
        EXPECT_EQ(r.status, 0);
        // rfind from position 0 can match only at the very start, so this tests for a prefix.
        EXPECT_EQ(r.out.rfind(c.announced, 0), 0u) << r.out;
        std::set<std::string> expected = before;
        expected.insert(c.created.begin(), c.created.end());
        EXPECT_EQ(files_in(dir.path()), expected);
    }
}

TEST(FileNames, AbsoluteAndLongPathsAreFileNames) {
    TempDir dir;
    TempDir elsewhere;
    const std::string long_base(200, 'n');
    write_file(dir.file("tone.dat"), tone_list);
    write_file(dir.file(long_base + ".dat"), tone_list);
    // The working directory differs from the input's, so the listing has to follow the path in the
    // argument to be found beside the list.
    RunOutput abs = run_in_process({"/W", dir.file("tone")}, elsewhere.path());
    EXPECT_EQ(abs.status, 0);
    EXPECT_TRUE(file_exists(dir.file("tone.daf")));
    RunOutput longer = run_in_process({"/W", dir.file(long_base)}, elsewhere.path());
    EXPECT_EQ(longer.status, 0);
    EXPECT_TRUE(file_exists(dir.file(long_base + ".daf")));
}

// One given length sets the other; L is checked against S after both.
TEST(Lengths, OneGivenLengthSetsTheOther) {
    struct Case {
        std::vector<std::string> options;
        std::int32_t samples;
    };
    // With L = 100 a bin is 480 Hz, so 1000 Hz lands in bin 2 at 960 Hz.
    char line_960[80];
    // Three fields of 17 characters, two separators of 5 and the newline make 62 characters, which
    // fit in the 80 with the closing null.
    std::snprintf(line_960, sizeof line_960, "%17.9Lg,    %17.9Lg,    %17.9Lg\n", 960.0L, 0.5L, 90.0L);
    std::string text_960 = line_960;
    // Position size() - 1 is that of the newline, so the carriage return goes in front of it and
    // the line ends in CR LF.
    text_960.insert(text_960.size() - 1, "\r");
    const std::string listing_960 = "T\r\n" + text_960 + "\x1a";
    // The last case gives both lengths, differing, to show that S sets the number of samples while
    // L still sets the bins. The expected listing is the same for all three because L comes to 100
    // each time.
    const std::vector<Case> cases = {
        {{"/L", "100"}, 100},
        {{"/S", "100"}, 100},
        {{"/L", "100", "/S", "200"}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        TempDir dir;
        write_file(dir.file("tone.dat"), tone_list);
        std::vector<std::string> args = c.options;
        args.push_back("tone");
        RunOutput r = run_in_process(args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        std::string wav = read_file(dir.file("tone.wav"));
        // A 256-byte header and 3 bytes a sample: 556 bytes for 100 samples, 856 for 200.
        ASSERT_EQ(wav.size(), 256u + 3u * static_cast<std::size_t>(c.samples));
        EXPECT_EQ(le32(wav, 249), c.samples);
        EXPECT_EQ(read_file(dir.file("tone.daf")), listing_960);
    }
}

TEST(SameFile, AnOutputOnTheInputIsRefusedAndNothingIsCreatedOrEmptied) {
    struct Case {
        std::vector<std::string> args;
        std::string input;  // the file that must survive
    };
    // In the first two cases the input already bears the extension an output gets, so the derived
    // name is the input's own. The third spells one path in two ways, which comparing the names as
    // text would not catch.
    const std::vector<Case> cases = {
        {{"/C", "3", "x.wav"}, "x.wav"},
        {{"tone.daf"}, "tone.daf"},
        {{"/C3", "x.waa", "./x.waa"}, "x.waa"},
        // A second name of the same file.
        {{"tone", "alias.wav"}, "tone.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        TempDir dir;
        write_file(dir.file(c.input), tone_waa);
        if (c.args.back() == "alias.wav") {
            // A hard link gives one file two unrelated names, so the clash shows only in the
            // identity of the file.
            ASSERT_EQ(link(dir.file(c.input).c_str(), dir.file("alias.wav").c_str()), 0);
        }
        std::set<std::string> before = files_in(dir.path());
        RunOutput r = run_in_process(c.args, dir.path());
        EXPECT_TRUE(is_same_file_refusal(r));
        EXPECT_NE(r.err.find("is the same file as the input file \"" + c.input + "\"."), std::string::npos);
        // Empty standard output means that the refusal comes before the announcement.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(dir.file(c.input)), tone_waa);
        EXPECT_EQ(files_in(dir.path()), before);
    }
}

TEST(SameFile, TwoOutputsOnOneFileAreRefusedUnlessTheWaveformIsCancelled) {
    // The first element names its type because the loop deduces the element type from it; a bare
    // inner brace list offers nothing to deduce from.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"tone", "o.daf", "o.daf"}, {"tone", "o.daf", "./o.daf"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        TempDir dir;
        write_file(dir.file("tone.dat"), tone_list);
        RunOutput r = run_in_process(args, dir.path());
        EXPECT_TRUE(is_same_file_refusal(r));
        EXPECT_EQ(
            r.err.find("\nOutput file \"" + args[2] + "\" is the same file as the waveform file \"" + args[1] + "\"."),
            0u);
        // Neither output may exist afterwards, so the clash has to be found without leaving the
        // waveform file behind.
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"tone.dat"});
    }
    // With /W the waveform file is not created, so it clashes with nothing.
    TempDir dir;
    write_file(dir.file("tone.dat"), tone_list);
    RunOutput w = run_in_process({"/W", "tone", "o.daf", "o.daf"}, dir.path());
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(read_file(dir.file("o.daf")).back(), '\x1a');
    // Here the cancelled waveform file is the input itself, and the listing goes to tone.daf, so
    // the list must come through unchanged.
    RunOutput on_input = run_in_process({"/W", "tone", "tone.dat"}, dir.path());
    EXPECT_EQ(on_input.status, 0);
    EXPECT_EQ(read_file(dir.file("tone.dat")), tone_list);
    // Type 3 creates no listing, so a listing name equal to the input is no clash.
    write_file(dir.file("w.daf"), tone_waa);
    RunOutput type3 = run_in_process({"/C3", "w.daf"}, dir.path());
    EXPECT_EQ(type3.status, 0);
    EXPECT_EQ(read_file(dir.file("w.daf")), tone_waa);
    // The input holds one sample, hence the header and 3 bytes.
    EXPECT_EQ(read_file(dir.file("w.wav")).size(), 256u + 3u);
}

TEST(WriteFailures, AFullDeviceEndsTheRunWithError2) {
    TempDir dir;
    write_file(dir.file("tone.dat"), tone_list);
    // On Linux /dev/full opens normally and fails each write for lack of space, which takes the
    // run past the opening of files (status 1) to the writing (status 2).
    ASSERT_EQ(symlink("/dev/full", dir.file("full.daf").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", dir.file("full.wav").c_str()), 0);

    // The listing, as the third file argument, in the built program.
    RunOutput listing = run_binary({"/W", "tone", "x", "full.daf"}, dir.path());
    EXPECT_EQ(listing.status, 2);
    EXPECT_EQ(listing.err, "\nOutput file \"full.daf\": No space left on device" +
                               fatal_report("multitone", "error writing output file"));

    // The waveform file, as the second file argument.
    for (const char* type : {"/C1", "/C2"}) {
        SCOPED_TRACE(type);
        RunOutput wave = run_in_process({type, "tone", "full.wav", "list"}, dir.path());
        EXPECT_EQ(wave.status, 2);
        EXPECT_EQ(wave.err, "\nOutput file \"full.wav\": No space left on device" +
                                fatal_report("multitone", "error writing output file"));
    }
    EXPECT_EQ(read_file(dir.file("tone.dat")), tone_list);
}

TEST(WriteFailures, OutputsThatCannotBeCreatedAreError1AndLeaveTheInput) {
    TempDir dir;
    write_file(dir.file("tone.dat"), tone_list);
    // A directory under the output's name exists but cannot be opened for writing.
    std::filesystem::create_directory(dir.file("folder.wav"));
    // The reasons quote derived names, with the extension added. The last case passes /W so that
    // the listing is the output that fails.
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"tone", "no-such-folder/out"}, "\nOutput file \"no-such-folder/out.wav\": No such file or directory"},
        {{"tone", "folder.wav"}, "\nOutput file \"folder.wav\": Is a directory"},
        {{"/W", "tone", "x", "no-such-folder/list"},
         "\nOutput file \"no-such-folder/list.daf\": No such file or directory"},
    };
    for (const auto& [args, reason] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        RunOutput r = run_in_process(args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, reason + fatal_report("multitone", "cannot open output file"));
        EXPECT_EQ(read_file(dir.file("tone.dat")), tone_list);
    }
}
