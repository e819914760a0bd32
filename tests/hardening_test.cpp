// What protects a run from a hostile or careless input: NUL bytes, headers
// no file can have, titles without a line end, closed standard streams, a
// report that cannot be written, control bytes, inputs that are pipes or
// fail to read, vanishing waveforms, and output names that lead back to the
// input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/driver.h"
#include "app/options.h"
#include "app/sequences.h"
#include "base/generator_run.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/stages.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

const std::string tone_list = "T\n1000, 0.5, 90\n";
const std::string listing_1000 = "       1001.95312,                  0.5,                   90\r\n";
const std::string report_1000 = "\nGenerating Component =      171 cycles of        1001.95312 Hz at 0.5 ";

std::string listing_of(const std::string& title_line, const std::string& lines) { return title_line + lines + "\x1a"; }

}  // namespace

// A NUL byte drops the rest of its line but keeps the line end, in the
// component list and in the text waveform file alike.
TEST(NulBytes, CutTheirLineShortNotTheInput) {
    const struct {
        std::string list;
        std::string listing;
    } cases[] = {
        // A line that begins with a NUL is an empty line, not the end.
        {std::string("T\n\0x\n1000, 0.5, 90\n", 19), listing_of("T\r\n", listing_1000)},
        {std::string("ab\0cd\n1000, 0.5, 90\n", 20), listing_of("ab\r\n", listing_1000)},
        // The two numbers before the NUL: a line without phase.
        {std::string("T\n1000, 0.5\0, 90\n", 17),
         listing_of("T\r\n", "       1001.95312,                  0.5,                    0\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.list));
        const ListRun r = run_on_list(c.list, {"/W"}, "tone.daf");
        EXPECT_EQ(r.run.status, 0) << r.run.err;
        EXPECT_EQ(r.output, c.listing);
    }

    // A NUL inside an over-long line no longer hides its length: every byte
    // read counts.
    const ListRun long_line = run_on_list("T\n12\0" + std::string(600, 'x') + "\n", {"/W"}, "tone.daf");
    EXPECT_EQ(long_line.run.status, 3);

    // In a text waveform file: the title and a sample token are cut at the
    // NUL, the rest of their lines dropped.
    TempDir dir;
    write_file(dir.file("in.waa"), std::string("Ti\0tle\r\n48000 3 0\r\n1\r\n2\0ff ff\r\n3\r\n", 34));
    RunOutput run = run_in_process({"/C", "3", "in"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir.file("in.wav")),
              expected_binary_header(24, "Ti\n", 3, 0) + be24_bytes(1) + be24_bytes(2) + be24_bytes(3));
}

// Standard streams that are closed at start get /dev/null, so that no
// output file takes their place.
TEST(ClosedStandardStreams, NoOutputTakesTheirPlace) {
    for (ChildStreams::Input input : {ChildStreams::Input::closed, ChildStreams::Input::dev_null}) {
        TempDir dir;
        write_file(dir.file("list.dat"), tone_list);
        ChildStreams streams;
        streams.input = input;
        streams.output = ChildStreams::Output::closed;
        RunOutput r = run_binary_with({"list", "out"}, dir.path(), streams);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string wav = read_file(dir.file("out.wav"));
        ASSERT_EQ(wav.size(), 256u + 3u * 8192u);
        EXPECT_EQ(wav.substr(0, 256), expected_binary_header(24, "T\n", 8192, 0));
        EXPECT_EQ(read_file(dir.file("out.daf")), listing_of("T\r\n", listing_1000));
    }
}

// A report that cannot be written is an error, not a success; a run that
// failed already keeps its own status.
TEST(LostReport, IsFatalError2) {
    const struct {
        ChildStreams::Output output;
        const char* list;
        int status;
        const char* detail;
    } cases[] = {
        {ChildStreams::Output::file, "T\n1000, 0.5, 90\n", 2, "\nStandard output: No space left on device"},
        {ChildStreams::Output::broken_pipe, "T\n1000, 0.5, 90\n", 2, "\nStandard output: Broken pipe"},
        {ChildStreams::Output::file, "T\n30000, 0.5, 90\n", 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        TempDir dir;
        write_file(dir.file("tone.dat"), c.list);
        ChildStreams streams;
        streams.output = c.output;
        streams.output_path = "/dev/full";
        RunOutput r = run_binary_with({"/W", "tone"}, dir.path(), streams);
        EXPECT_EQ(r.status, c.status);
        const std::string message =
            c.status == 2 ? "error writing output file" : "Adjusted input frequency exceeds Nyquist limit";
        EXPECT_EQ(r.err, c.detail + fatal_report("multitone", message));
    }
}

// Bytes of the input that an explanatory line quotes are shown, never sent
// to the terminal as they are.
TEST(ControlBytes, AreShownAsHexEscapes) {
    const std::string escape = "\x1b[2J\x07\x7f\tok";
    const std::string shown = "\\x1b[2J\\x07\\x7f\tok";
    TempDir dir;
    write_file(dir.file("long.dat"), "T\n" + escape + std::string(600, 'x') + "\n");
    RunOutput long_line = run_in_process({"/W", "long"}, dir.path());
    EXPECT_EQ(long_line.status, 3);
    EXPECT_EQ(long_line.err, "\n" + shown + std::string(511 - escape.size(), 'x') +
                                 fatal_report("multitone", "buffer not big enough to hold input record"));

    write_file(dir.file("bad.waa"), "T\n48000 " + escape + " 0\n");
    RunOutput header = run_in_process({"/C", "3", "bad"}, dir.path());
    EXPECT_EQ(header.status, 20);
    EXPECT_EQ(header.err,
              "\nThe sample count \"\\x1b[2J\\x07\\x7f\" is not a decimal number." +
                  fatal_report("multitone", "Trigger > wave length in input. (may be old or not a .WAA file)"));

    RunOutput name = run_in_process({"/W", "x\x1b]0;t\x07"}, dir.path());
    EXPECT_EQ(name.status, 24);
    EXPECT_EQ(name.err, "\nInput file \"x\\x1b]0;t\\x07.dat\": No such file or directory" +
                            fatal_report("multitone", "cannot open input file"));
}

// An input that cannot be rewound is kept as it is read, so that the second
// pass sees what the first did; a read error is fatal.
TEST(InputsThatAreNotPlainFiles, PipesAndFifosReadAsFiles) {
    TempDir dir;
    const std::string list = "Three tones\n1000, 0.5, 90\n; note\n2000, 0.25\n3000, 0.1, 45\n";
    write_file(dir.file("plain.dat"), list);
    ASSERT_EQ(run_binary({"plain", "plain"}, dir.path()).status, 0);
    const std::string want_wav = read_file(dir.file("plain.wav"));
    const std::string want_daf = read_file(dir.file("plain.daf"));

    // A name that leads to standard input, fed through a pipe.
    ASSERT_EQ(symlink("/dev/stdin", dir.file("in.dat").c_str()), 0);
    ChildStreams streams;
    streams.input = ChildStreams::Input::pipe;
    streams.input_text = list;
    RunOutput piped = run_binary_with({"in", "piped"}, dir.path(), streams);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(read_file(dir.file("piped.wav")) == want_wav);
    EXPECT_EQ(read_file(dir.file("piped.daf")), want_daf);

    // A FIFO, written by another thread.
    ASSERT_EQ(mkfifo(dir.file("fifo.dat").c_str(), 0600), 0);
    std::thread writer([&] { write_file(dir.file("fifo.dat"), list); });
    RunOutput fifo = run_binary({"fifo", "fifo"}, dir.path());
    writer.join();
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    EXPECT_TRUE(read_file(dir.file("fifo.wav")) == want_wav);
    EXPECT_EQ(read_file(dir.file("fifo.daf")), want_daf);
}

TEST(InputsThatAreNotPlainFiles, AReadErrorIsFatalError4) {
    // Reading this process's memory from address 0 fails with EIO.
    for (const char* type : {"/C1", "/C3"}) {
        SCOPED_TRACE(type);
        TempDir dir;
        const std::string input = type[2] == '3' ? "mem.waa" : "mem.dat";
        ASSERT_EQ(symlink("/proc/self/mem", dir.file(input).c_str()), 0);
        RunOutput r = run_binary({type, "mem", "out"}, dir.path());
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, "\nInput file \"" + input + "\": Input/output error" +
                             fatal_report("multitone", "End of data in input file encountered too early"));
    }
}

// Amplitudes so small that full scale over the peak overflows: the silent
// waveform's path, every count 0, the level of half a count.
TEST(VanishingWaveform, IsSilenceNotASquareWave) {
    const ListRun r = run_on_list("Tiny in dB\n1000, -98600, 90\n2000, -98610, 0\n", {"/S", "64"}, "tone.wav");
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(r.output.substr(256), std::string(3u * 64u, '\0'));
    EXPECT_NE(r.run.out.find("\nAbsolute output level                   = -134.952 dBFS."), std::string::npos)
        << r.run.out;
    EXPECT_EQ(r.run.out.find("inf"), std::string::npos);
}

// Output names that lead to the input or to the other output, through any
// chain of links, a dangling one included, are refused before anything is
// created or emptied.
TEST(SameFile, LinksAreFollowedToWhatWouldReallyBeOpened) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> links;  // name, target
    } cases[] = {
        // The listing through a dangling link to the waveform file to be.
        {{"tone", "dw.wav", "dl.daf"}, {{"dl.daf", "dw.wav"}}},
        // Two links deep, the last one relative to its own folder.
        {{"tone", "w.wav", "l.daf"}, {{"l.daf", "sub/hop"}, {"sub/hop", "../w.wav"}}},
        // A dangling link into a folder reached by another path.
        {{"tone", "sub/../w.wav", "l.daf"}, {{"l.daf", "./sub/../w.wav"}}},
        // The waveform file through a link to the input.
        {{"tone", "back.wav"}, {{"back.wav", "tone.dat"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        TempDir dir;
        std::filesystem::create_directory(dir.file("sub"));
        write_file(dir.file("tone.dat"), tone_list);
        for (const auto& [name, target] : c.links) ASSERT_EQ(symlink(target.c_str(), dir.file(name).c_str()), 0);
        const std::set<std::string> before = files_in(dir.path());
        RunOutput r = run_in_process(c.args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("is the same file as the"), std::string::npos) << r.err;
        EXPECT_EQ(files_in(dir.path()), before);
        EXPECT_EQ(read_file(dir.file("tone.dat")), tone_list);
    }
}

// A file swapped in between the check of the names and the opening is
// caught by the check of what was opened: nothing is emptied, and an output
// the check created is removed.
TEST(SameFile, AFileSwappedInAfterTheCheckIsNotEmptied) {
    const struct {
        const char* what;
        bool waveform_output;
        std::string waveform, listing, swapped;  // swapped: the output made a link to the input
    } cases[] = {
        {"listing", false, "x.wav", "late.daf", "late.daf"},
        {"waveform", true, "late.wav", "list.daf", "late.wav"},
        {"listing after the waveform", true, "w.wav", "late.daf", "late.daf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.file("tone.dat"), tone_list);
        RunSettings settings;
        settings.waveform_output = c.waveform_output;
        const FileNames names{dir.file("tone.dat"), dir.file(c.waveform), dir.file(c.listing)};
        RunFiles files;
        std::optional<FatalError> error = fatal_error_of([&] {
            open_run_files(settings, names, files,
                           [&] { ASSERT_EQ(symlink(dir.file("tone.dat").c_str(), dir.file(c.swapped).c_str()), 0); });
        });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, ErrorCode::cannot_open_output);
        EXPECT_NE(error->detail.find("is the same file as the input file"), std::string::npos) << error->detail;
        EXPECT_EQ(read_file(dir.file("tone.dat")), tone_list);
        // What the check created before the refusal is gone; the link stays.
        EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"tone.dat", c.swapped}));
    }
}
