// The driver's messages: the usage text, the fatal-error reports and the
// exit statuses, and the program name taken from argument 0.
#include "app/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/stages.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// The usage text, piece by piece.
std::string usage_text(const std::string& program) {
    // The text is spelled out again here instead of being read from the driver, so a change of a
    // single blank there makes the tests fail until this copy is changed too.
    std::string t;
    t += "\nThis utility converts .dat to .wav and .daf files\n";
    // The program name is the one variable part; it changes with argument 0, which is why the
    // callers pass "multitone" or "GEN".
    t += "Usage: " + program + " [/option]... FILE [outFile [out2File]] \n\n";
    t += "       If only FILE is given, just root of name is used.\n";
    t += "       (inFile is FILE.dat, outFile is FILE.wav, etc.)\n";
    // The version is joined in by the compiler as a neighbouring literal, so PROJECT_VERSION must
    // be defined as a quoted string; a bare number would not compile.
    t += "       version " PROJECT_VERSION "     Valid options are:\n";
    // From here on the line feed stands before each line instead of behind it. The text above ends
    // without one, and the lone line feed appended last closes the line on /C.
    t += "\n/L #   Waveform cycle length in samples. (default and max = 8192).";
    t += "\n         (/S will also be set to this value unless specified otherwise).";
    t += "\n/S #   Waveform buffer length in samples. (default and max = 8192).";
    t += "\n         (/L will also be set to this value unless specified otherwise).";
    t += "\n/T     Truncate frequencies (default = round).";
    t += "\n/R #   Sampling rate in Hz. (default = 48kHz).";
    t += "\n/O #   Oversample ratio for FIR filter used in peak search. (default = 8).";
    t += "\n/F #   Number of taps in FIR filter. MUST BE ODD. (default = 401).";
    t += "\n/M #   Margin (Headroom) to allow in dB (default = 1.0).";
    t += "\n/A #   Absolute level in dbFS corresponding to 1 Volt or 0 dB in input file.";
    t += "\n         (Overrides Margin (Headroom) specification).";
    t += "\n/W     Cancel waveform output (Do just .DAF file).";
    t += "\n/C #   Conversion type. (default = 1 = .DAT -> .WAV & .DAF,";
    t += "\n         ( 2 = .DAT -> .WAA & .DAF, 3 = .WAA -> .WAV).";
    t += "\n";
    return t;
}

}  // namespace

// Both ways into the usage text give 255 and leave standard error empty; the text itself goes to
// standard output.
TEST(Usage, NoFileOrTooManyFilesPrintsTheUsageTextWithStatus255) {
    TempDir dir;
    // In turn: no argument at all, an option without a file, four names where the usage line takes
    // at most three, and /H, which shows the text even though a file is named.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"/W"}, {"a", "b", "c", "d"}, {"/H", "tone"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        RunOutput r = run_in_process(args, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, usage_text("multitone"));
        EXPECT_EQ(r.err, "");
    }
    // Unlike /H, an unknown letter is named on a line of its own ahead of the usage text, and that
    // line goes to standard output as well.
    RunOutput invalid = run_in_process({"/Q", "tone"}, dir.path());
    EXPECT_EQ(invalid.status, 255);
    EXPECT_EQ(invalid.out, "\nInvalid option: Q\n" + usage_text("multitone"));
}

// The same outcome through the real executable, which shows that 255 reaches the shell as the
// process status and that the name is taken from the path the program was started with.
TEST(Usage, TheBuiltProgramExitsWith255AndNamesItself) {
    TempDir dir;
    RunOutput r = run_binary({}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, usage_text("multitone"));
    EXPECT_EQ(r.err, "");
}

TEST(ProgramName, IsTheBaseNameOfArgumentZero) {
    struct Case {
        const char* path;
        const char* name;
    };
    // Backslash, slash and colon all end the folder part, whatever the platform. Only the last
    // extension is dropped, so mt.tool.exe keeps its inner dot and becomes mt.tool, while a name
    // without a dot stays whole.
    for (const Case& c : std::vector<Case>{{"C:\\TOOLS\\GEN.EXE", "GEN"},
                                           {"./build/multitone", "multitone"},
                                           {"D:gen.exe", "gen"},
                                           {"/usr/bin/mt.tool.exe", "mt.tool"},
                                           {"tool", "tool"}}) {
        EXPECT_EQ(program_name_of(c.path), c.name) << c.path;
    }
    // A name is cut to 255 characters: of 300 letters the first 255 remain.
    EXPECT_EQ(program_name_of(std::string(300, 'n').c_str()), std::string(255, 'n'));

    TempDir dir;
    // The shortened name has to reach both places that print it, the fatal report and the usage
    // line, so one failing run and one usage run are started under the same argument 0.
    RunOutput missing = run_in_process_as("C:\\TOOLS\\GEN.EXE", {"missing"}, dir.path());
    EXPECT_EQ(missing.err, "\nInput file \"missing.dat\": No such file or directory" +
                               fatal_report("GEN", "cannot open input file"));
    RunOutput usage = run_in_process_as("C:\\TOOLS\\GEN.EXE", {}, dir.path());
    EXPECT_EQ(usage.out, usage_text("GEN"));
}

// Every code: its message word for word, its exit status, and where its
// explanatory line goes.
TEST(FatalErrors, EveryCodeHasItsMessageAndStatus) {
    // Code and status are separate columns because they differ in one row: code 0 ends with status
    // 24, since a process status of 0 would read as success. In the other rows the two are equal.
    const struct {
        int code;
        int status;
        const char* message;
    } table[] = {
        {0, 24, "cannot open input file"},
        {1, 1, "cannot open output file"},
        {2, 2, "error writing output file"},
        {3, 3, "buffer not big enough to hold input record"},
        {4, 4, "End of data in input file encountered too early"},
        {5, 5, "Adjusted input frequency exceeds Nyquist limit"},
        {6, 6, "Memory allocation (Calloc) failed - Not enough memory available."},
        {7, 7, "Memory allocation (Halloc) failed - Not enough memory available."},
        {8, 8, "Rate not understood"},
        {9, 9, "Rate must be > 0"},
        {10, 10, "Number of Coefficients not understood"},
        {11, 11, "Coefficients must be > 3"},
        {12, 12, "Oversampling Ratio not understood"},
        {13, 13, "Oversampling Ratio must be > 1"},
        {14, 14, "Headroom not understood"},
        {15, 15, "Headroom must be >= 0"},
        {16, 16, "Waveform Length not understood"},
        {17, 17, "Waveform Lengths must be > 0 and <= 8192"},
        {18, 18, "Waveform Cyclic Length (/L option) must be <= to Total Length (/S option)"},
        {19, 19, "Conversion type not understood, must be 1 - 3"},
        {20, 20, "Trigger > wave length in input. (may be old or not a .WAA file)"},
        {21, 21, "Specified Headroom or Absolute Level causes waveform clipping"},
        {22, 22, "Absolute Level in dBFS not understood"},
        {23, 23, "Absolute Unity Level in dbFS must be <= 0"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.code);
        // A new run and capture for each row keep the text of one report out of the comparison for
        // the next.
        GeneratorRun ctx;
        ConsoleCapture console(ctx);
        // The cast ties the table to the numeric values of ErrorCode, so renumbering an enumerator
        // breaks the row that holds its message.
        const FatalError error{static_cast<ErrorCode>(row.code), "\nwhy", DetailStream::standard_error};
        EXPECT_EQ(report_fatal_error(error, "prog", ctx.console_out, ctx.console_err), row.status);
        // The detail comes first and the report follows directly; the line feed that parts them
        // from earlier output belongs to the detail string itself.
        EXPECT_EQ(console.err(), "\nwhy" + fatal_report("prog", row.message));
        EXPECT_EQ(console.out(), "");
    }
    // The usage text prints nothing more and ends with 255; the clipping
    // line belongs to the report on standard output.
    GeneratorRun ctx;
    // One capture serves both calls below. The exact comparisons at the end therefore also prove
    // that the usage_text call wrote nothing to either stream.
    ConsoleCapture console(ctx);
    EXPECT_EQ(report_fatal_error({ErrorCode::usage_text, "", DetailStream::standard_error}, "prog", ctx.console_out,
                                 ctx.console_err),
              255);
    // The detail and the report part ways here: the clipping line follows its DetailStream to
    // standard output, while the message still goes to standard error.
    EXPECT_EQ(report_fatal_error({ErrorCode::clipping, "\nClipping by 1 dB", DetailStream::standard_output}, "prog",
                                 ctx.console_out, ctx.console_err),
              21);
    EXPECT_EQ(console.out(), "\nClipping by 1 dB");
    EXPECT_EQ(console.err(), fatal_report("prog", "Specified Headroom or Absolute Level causes waveform clipping"));
}

// Each code the option and file stages raise, through a whole run: the
// exact report on standard error and the exit status.
TEST(FatalErrors, ReportTheirMessageAndEndWithTheirCode) {
    TempDir dir;
    write_file(dir.file("tone.dat"), "T\n1000, 0.5, 90\n");
    write_file(dir.file("nyquist.dat"), "T\n30000, 1, 0\n");
    // The detail defaults to empty, so only the rows for files that cannot be opened spell one
    // out.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
        std::string detail = "";  // the line before the message
    };
    // Numeric options are tried with text that is no number and with a value at or just past the
    // limit: /F 3 fails because more than 3 is required, /O 1 because more than 1 is, and /A 1
    // because the level may not exceed 0.
    const std::vector<Case> cases = {
        {{"missing"}, 24, "cannot open input file", "\nInput file \"missing.dat\": No such file or directory"},
        {{"tone", "no-such-folder/out"},
         1,
         "cannot open output file",
         "\nOutput file \"no-such-folder/out.wav\": No such file or directory"},
        {{"/W", "nyquist"}, 5, "Adjusted input frequency exceeds Nyquist limit"},
        {{"/R", "x", "tone"}, 8, "Rate not understood"},
        {{"/R", "0", "tone"}, 9, "Rate must be > 0"},
        {{"/F", "x", "tone"}, 10, "Number of Coefficients not understood"},
        {{"/F", "3", "tone"}, 11, "Coefficients must be > 3"},
        {{"/O", "x", "tone"}, 12, "Oversampling Ratio not understood"},
        {{"/O", "1", "tone"}, 13, "Oversampling Ratio must be > 1"},
        {{"/M", "x", "tone"}, 14, "Headroom not understood"},
        {{"/M", "-1", "tone"}, 15, "Headroom must be >= 0"},
        {{"/L", "x", "tone"}, 16, "Waveform Length not understood"},
        {{"/S", "0", "tone"}, 17, "Waveform Lengths must be > 0 and <= 8192"},
        {{"/L", "200", "/S", "100", "tone"},
         18,
         "Waveform Cyclic Length (/L option) must be <= to Total Length (/S option)"},
        {{"/C", "4", "tone"}, 19, "Conversion type not understood, must be 1 - 3"},
        {{"/A", "x", "tone"}, 22, "Absolute Level in dBFS not understood"},
        {{"/A", "1", "tone"}, 23, "Absolute Unity Level in dbFS must be <= 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RunOutput r = run_in_process(c.args, dir.path());
        EXPECT_EQ(r.status, c.status);
        // The whole of standard error is compared, so a stray extra line fails the case just as a
        // wrong message does.
        EXPECT_EQ(r.err, c.detail + fatal_report("multitone", c.message));
    }
}

TEST(FatalErrors, TheBuiltProgramEndsWithTheStatusOfTheCode) {
    TempDir dir;
    write_file(dir.file("tone.dat"), "T\n1000, 0.5, 90\n");
    EXPECT_EQ(run_binary({"missing"}, dir.path()).status, 24);
    EXPECT_EQ(run_binary({"/R", "0", "tone"}, dir.path()).status, 9);
    // The success run guards against a program that ends with a failure status whatever happens.
    EXPECT_EQ(run_binary({"/W", "tone"}, dir.path()).status, 0);
    // The lengths are checked before the file arguments are counted.
    RunOutput lengths = run_binary({"/L", "200", "/S", "100"}, dir.path());
    EXPECT_EQ(lengths.status, 18);
    // No file is named here, which alone would print the usage text; empty output shows that the
    // length error came first.
    EXPECT_EQ(lengths.out, "");
}

TEST(FatalErrors, TooLongALineIsEchoedBeforeTheReport) {
    TempDir dir;
    // 600 characters are well past the longest line that can be read, and the echo below shows
    // just the first 511 of them.
    const std::string line(600, 'x');
    write_file(dir.file("long.dat"), "T\n1000, 1, 0\n" + line + "\n");
    RunOutput r = run_in_process({"/W", "long"}, dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "\n" + line.substr(0, 511) + fatal_report("multitone", "buffer not big enough to hold input record"));
    // Found in the counting pass: no component was placed or listed.
    EXPECT_EQ(r.out.find("Generating"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("long.daf")), "T\r\n");
}
