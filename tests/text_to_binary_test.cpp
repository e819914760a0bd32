// Conversion type 3: a text waveform file read back into a binary one.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/bytes.h"
#include "support/files.h"
#include "support/processes.h"

using namespace multitone::testing;

namespace {

struct Conversion {
    RunOutput run;
    std::string wav;
};

Conversion convert(const std::string& waa, const std::vector<std::string>& options = {}) {
    TempDir dir;
    write_file(dir.file("in.waa"), waa);
    std::vector<std::string> args = {"/C", "3"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("in");
    Conversion c;
    c.run = run_in_process(args, dir.path());
    c.wav = read_file(dir.file("in.wav"));
    return c;
}

std::string fatal_message(const char* message) { return fatal_report("multitone", message); }

const char* const trigger_message = "Trigger > wave length in input. (may be old or not a .WAA file)";
const char* const end_of_data_message = "End of data in input file encountered too early";

std::string samples(std::initializer_list<std::int32_t> values) {
    std::string bytes;
    for (std::int32_t v : values) bytes += be24_bytes(v);
    return bytes;
}

}  // namespace

TEST(TextToBinary, ListToTextToBinaryEqualsListToBinary) {
    const std::string list = "Round trip dB\r\n1000, -6, 90\r\n2500, -12.5, 30\r\n7000, -20\r\n";
    const std::vector<std::vector<std::string>> option_sets = {
        {},
        {"/R", "44100"},
        {"/R", "44100.5", "/L", "1000", "/S", "3000"},
        {"/L", "512"},
        {"/R", "96000", "/S", "100"},
        {"/A", "-10"},
        {"/X", "/T", "/M", "3"},
        {"/F", "101", "/O", "4", "/P"},
    };
    for (const auto& options : option_sets) {
        TempDir dir;
        write_file(dir.file("tone.dat"), list);
        auto with = [&](std::vector<std::string> args) {
            std::vector<std::string> all = options;
            all.insert(all.end(), args.begin(), args.end());
            return all;
        };
        ASSERT_EQ(run_in_process(with({"/C", "2", "tone", "mid"}), dir.path()).status, 0);
        ASSERT_EQ(run_in_process(with({"/C", "3", "mid", "back"}), dir.path()).status, 0);
        ASSERT_EQ(run_in_process(with({"tone", "direct"}), dir.path()).status, 0);
        std::string direct = read_file(dir.file("direct.wav"));
        ASSERT_GT(direct.size(), 256u);
        EXPECT_EQ(read_file(dir.file("back.wav")), direct) << ::testing::PrintToString(options);
    }
}

TEST(TextToBinary, CopiesHeaderAndSamplesKeepingTheirLow24Bits) {
    Conversion c = convert(
        "Title\r\n48000\r\n15\r\n2\r\n"
        "0 ffffffff ff800001 1234567 7fffff -1 0x10 0X1f +a 12zz 123456789 0x A -7fffff -123456789\r\n");
    EXPECT_EQ(c.run.status, 0) << c.run.err;
    EXPECT_EQ(c.wav, expected_binary_header(24, "Title\n", 15, 2) +
                         samples({0, -1, -8388607, 0x234567, 8388607, -1, 0x10, 0x1f, 0xa, 0x12,
                                  -1,                       // beyond 32 bits: saturated, low 24 bits all ones
                                  0, 0xa, -8388607, -1}));  // saturated before the sign: not negated into a small value
}

TEST(TextToBinary, HeaderNumbersAreSigned32BitDecimals) {
    struct Case {
        std::string numbers;  // rate, count, trigger
        int code;
        std::int32_t count, trigger;
    };
    const Case cases[] = {
        {"44100Hz 1 0", 28, 1, 0},                         // text behind a number is ignored
        {"+8000 +1 +0", 15, 1, 0},                         // signs
        {"0 1 0", 14, 1, 0},                               // no rounding: the text holds whole Hz
        {"-48000 9000000 8388607", 14, 9000000, 8388607},  // the largest trigger, 7F FF FF
        {"99999999999 1 0", 27, 1, 0},                     // saturated to 2147483647
        {"176400 1 0", 34, 1, 0},
    };
    for (const Case& k : cases) {
        Conversion c = convert("T\n" + k.numbers + "\n5\n");
        // Only the first sample is there; the header is written whole first.
        EXPECT_EQ(c.run.status, k.count == 1 ? 0 : 4) << k.numbers << c.run.err;
        EXPECT_EQ(c.wav, expected_binary_header(k.code, "T\n", k.count, k.trigger) + samples({5})) << k.numbers;
    }
}

TEST(TextToBinary, TriggerMustNotPassTheLastSample) {
    struct Case {
        std::string data;  // behind the title and a rate of 48000
        int status;
        std::string tail;  // the output behind the first 249 bytes
    };
    const Case cases[] = {
        {"3 2 1 2 3", 0, std::string("\x03\0\0\0", 4) + samples({2, 1, 2, 3})},  // trigger = count - 1
        {"3 3 1 2 3", 20, ""},                                                   // trigger = count
        {"0 0", 20, ""},
        // A header that no file can have: a negative trigger or count, or a
        // trigger beyond what the 24-bit field holds. Refused before the
        // count is written, which for a negative count would claim about
        // 4 billion samples.
        {"3 -1 1 2 3", 20, ""},
        {"0 -1 ignored", 20, ""},
        {"-5 -6 1 2 3", 20, ""},
        {"-2147483648 2147483647 7", 20, ""},
        {"9000000 8388608 1", 20, ""},
        {"9000000 -8388608 1", 20, ""},
    };
    for (const Case& k : cases) {
        Conversion c = convert("T\n48000\n" + k.data + "\n");
        EXPECT_EQ(c.run.status, k.status) << k.data;
        EXPECT_EQ(c.wav, expected_binary_header(24, "T\n", 0, 0).substr(0, 249) + k.tail) << k.data;
        if (k.status == 20) {
            EXPECT_EQ(c.run.err, fatal_message(trigger_message)) << k.data;
        }
    }
}

TEST(TextToBinary, FailuresLeaveExactlyTheBytesWrittenSoFar) {
    const std::string start = expected_binary_header(24, "", 0, 0).substr(0, 13);
    // Title line of 510 characters and a line feed: too long.
    Conversion too_long = convert(std::string(510, 't') + "\n48000 1 0 1\n");
    EXPECT_EQ(too_long.run.status, 3);
    EXPECT_EQ(too_long.wav, start);
    EXPECT_EQ(too_long.run.err,
              "\n" + std::string(510, 't') + "\n" + fatal_message("buffer not big enough to hold input record"));

    // Two of three samples.
    Conversion short_data = convert("T\r\n48000\r\n3\r\n0\r\n1\r\n2\r\n");
    EXPECT_EQ(short_data.run.status, 4);
    EXPECT_EQ(short_data.wav, expected_binary_header(24, "T\n", 3, 0) + samples({1, 2}));
    EXPECT_EQ(short_data.run.err, fatal_message(end_of_data_message));

    // Three of three: 256 + 4 * 3 bytes, and a success.
    Conversion full = convert("T\r\n48000\r\n3\r\n0\r\n1\r\n2\r\n3\r\n");
    EXPECT_EQ(full.run.status, 0);
    EXPECT_EQ(full.wav.size(), 265u);
    EXPECT_EQ(full.run.err, "");
}

TEST(TextToBinary, DamagedHeaderIsAClearFatalError) {
    struct Case {
        std::string waa;
        int status;
        std::size_t bytes;  // output length: 13 before the rate, 249 after it
        const char* stderr_line;
    };
    const Case cases[] = {
        {"", 4, 13, "\nNo sample rate in the header of the input."},
        {"Title only\n", 4, 13, "\nNo sample rate in the header of the input."},
        {"T\n48000\n", 4, 249, "\nNo sample count in the header of the input."},
        {"T\n48000, 3\n\x1a 0 1 2 3", 4, 249, "\nNo trigger in the header of the input."},
        {"T\nfast 3 0 1 2 3\n", 20, 13, "\nThe sample rate \"fast\" is not a decimal number."},
        {"T\n48000 x3 0 1 2 3\n", 20, 249, "\nThe sample count \"x3\" is not a decimal number."},
        {"T\n48000 3 - 1 2 3\n", 20, 249, "\nThe trigger \"-\" is not a decimal number."},
    };
    for (const Case& k : cases) {
        Conversion c = convert(k.waa);
        EXPECT_EQ(c.run.status, k.status) << k.waa;
        EXPECT_EQ(c.wav.size(), k.bytes) << k.waa;
        EXPECT_EQ(c.run.err, k.stderr_line + fatal_message(k.status == 4 ? end_of_data_message : trigger_message));
    }
}

TEST(TextToBinary, SampleThatIsNotHexadecimalIsAFatalError) {
    Conversion c = convert("T\n48000 4 0\n1 2 zz 4\n");
    EXPECT_EQ(c.run.status, 4);
    EXPECT_EQ(c.wav, expected_binary_header(24, "T\n", 4, 0) + samples({1, 2}));
    EXPECT_EQ(c.run.err, "\nThe sample \"zz\" is not a hexadecimal number." + fatal_message(end_of_data_message));
}

TEST(TextToBinary, TokensStandInAnyMixOfSeparatorsAndStopAtByte26) {
    const std::string header = expected_binary_header(24, "T\n", 5, 0);
    // Blanks, tabs, line ends, vertical tabs, form feeds and commas, several
    // tokens on a line, empty fields; tokens behind the count are not read.
    Conversion mixed = convert("T\r\n,48000,\t5 ,,0\r\n\r\n1\v2\f3,\t ,4\n5 zz\x01 not read");
    EXPECT_EQ(mixed.run.status, 0) << mixed.run.err;
    EXPECT_EQ(mixed.wav, header + samples({1, 2, 3, 4, 5}));

    // A token that begins with byte 26 ends the data; so does one within.
    Conversion leading = convert(
        "T\n48000 5 0 1 2 \x1a"
        "3 4 5\n");
    EXPECT_EQ(leading.run.status, 4);
    EXPECT_EQ(leading.wav, header + samples({1, 2}));
    Conversion inside = convert(
        "T\n48000 5 0 1 2 3\x1a"
        "4 5\n");
    EXPECT_EQ(inside.run.status, 4);
    EXPECT_EQ(inside.wav, header + samples({1, 2, 3}));
}

TEST(TextToBinary, StreamsCountsBeyondTheSynthesisLimit) {
    std::string waa = "Long\n48000\n20000\n19999\n";
    std::string expected = expected_binary_header(24, "Long\n", 20000, 19999);
    for (std::int32_t i = 0; i < 20000; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "%x\n", static_cast<unsigned>(i * 419));
        waa += line;
        expected += be24_bytes(i * 419);
    }
    // Type 3 takes none of the run settings: /W and /S change nothing.
    Conversion c = convert(waa, {"/W", "/S", "10"});
    EXPECT_EQ(c.run.status, 0) << c.run.err;
    EXPECT_EQ(c.wav, expected);
}

TEST(TextToBinary, TextFileWhoseTitleHadNoLineEndIsRefused) {
    // Type 2 ends such a title's line (and writes an empty line for an
    // empty list), so the file reads back with the same samples as type 1
    // writes and the title as its line.
    for (const char* list : {"No line end", ""}) {
        SCOPED_TRACE(list);
        TempDir dir;
        write_file(dir.file("tone.dat"), list);
        ASSERT_EQ(run_in_process({"/C", "2", "/S", "4", "tone", "mid"}, dir.path()).status, 0);
        ASSERT_EQ(run_in_process({"/S", "4", "tone", "direct"}, dir.path()).status, 0);
        RunOutput back = run_in_process({"/C", "3", "mid", "back"}, dir.path());
        EXPECT_EQ(back.status, 0) << back.err;
        const std::string title = std::string(list) + "\n";
        EXPECT_EQ(read_file(dir.file("back.wav")),
                  expected_binary_header(24, title, 4, 0) + read_file(dir.file("direct.wav")).substr(256));
    }
}

TEST(WaveformFiles, WriteFailureIsFatalError2) {
    // The waveform name always gets an extension, so the full device is
    // reached through a link of that name.
    struct Case {
        std::vector<std::string> args;
        const char* link;
    };
    const Case cases[] = {
        {{"tone"}, "tone.wav"},
        {{"/C", "2", "tone", "out", "list"}, "out.waa"},
        {{"/C", "3", "wave"}, "wave.wav"},
    };
    for (const Case& k : cases) {
        TempDir dir;
        write_file(dir.file("tone.dat"), "Tone\n1000, 0.5, 0\n");
        write_file(dir.file("wave.waa"), "T\n48000 1 0 1\n");
        ASSERT_EQ(symlink("/dev/full", dir.file(k.link).c_str()), 0);
        RunOutput run = run_binary(k.args, dir.path());
        EXPECT_EQ(run.status, 2) << k.link;
        EXPECT_NE(run.err.find(fatal_message("error writing output file")), std::string::npos) << run.err;
    }
}
