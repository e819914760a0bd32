// The binary waveform file: its byte layout, the rate code, the counted
// title and the 24-bit samples, as written by conversion type 1.
#include <gtest/gtest.h>

#include "platform/dos_file.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/processes.h"
#include "wavefile/wavefile.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// Runs type 1 on a component list.
ListRun binary_run(const std::string& list, const std::vector<std::string>& options = {}) {
    return run_on_list(list, options, "tone.wav");
}

}  // namespace

TEST(BinaryWaveformFile, DefaultRunHasTheFullHeaderAndEverySample) {
    const ListRun r = binary_run("Two tones\r\n1000, 0.5, 90\r\n3000, 0.25, 0\r\n");
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    const std::string& wav = r.output;
    ASSERT_EQ(wav.size(), 24832u);  // 256 + 3 * 8192
    // A few bytes spelled out, so the assembled header below is anchored.
    EXPECT_EQ(wav.substr(0, 7), std::string("\x05\x00TOMBL", 7));
    EXPECT_EQ(wav.substr(7, 8), std::string("\xc8\x00\x02\x00\x05\x00\x18\x00", 8));  // 200, 2, 5, code 24
    EXPECT_EQ(wav.substr(249, 7), std::string("\x00\x20\x00\x00\x00\x00\x00", 7));    // 8192, trigger 0
    EXPECT_EQ(wav.substr(0, 256), expected_binary_header(24, "Two tones\n", 8192, 0));
    // The samples are the waveform scaled into 24 bits: not silent, and
    // within full scale.
    std::int32_t largest = 0;
    for (std::size_t at = 256; at < wav.size(); at += 3) largest = std::max(largest, std::abs(be24(wav, at)));
    EXPECT_GT(largest, 4000000);
    EXPECT_LE(largest, 8388607);
}

TEST(BinaryWaveformFile, RateCodeClassifiesTheRateRoundedToWholeHz) {
    struct Case {
        const char* rate;
        int code;
    };
    const Case cases[] = {
        {"0.4", 14},    {"0.49", 14},    {"0.5", 14},     {"999", 14},   {"1000", 14},  {"1000.4", 14},
        {"1000.5", 15}, {"1001", 15},    {"8000", 15},    {"8001", 23},  {"32000", 23}, {"32001", 28},
        {"44100", 28},  {"44100.4", 28}, {"44100.5", 24}, {"44101", 24}, {"48000", 24}, {"48001", 34},
        {"176400", 34}, {"176401", 27},  {"1e12", 27},  // the whole-Hz rate saturates at 2147483647
    };
    for (const Case& c : cases) {
        const ListRun r = binary_run("R\n", {"/S", "2", "/R", c.rate});
        ASSERT_EQ(r.run.status, 0) << c.rate;
        const std::string& wav = r.output;
        ASSERT_GE(wav.size(), 15u) << c.rate;
        EXPECT_EQ(le16(wav, 13), static_cast<unsigned>(c.code)) << "rate " << c.rate;
    }
}

TEST(BinaryWaveformFile, RateCodeOfRatesOnlyATextFileCanGive) {
    // Zero and negative rates reach the code only through type 3.
    EXPECT_EQ(rate_code(0), 14);
    EXPECT_EQ(rate_code(-48000), 14);
    EXPECT_EQ(rate_code(INT32_MIN), 14);
    EXPECT_EQ(rate_code(INT32_MAX), 27);
}

TEST(BinaryWaveformFile, TitleIsCountedAndZeroFilledToOffset249) {
    struct Case {
        std::string list;
        std::string title;  // as stored
    };
    const std::string long_text(508, 'x');
    const Case cases[] = {
        {"", ""},                        // empty list: n = 0, 232 zeros
        {"No line end", "No line end"},  // the list's only line
        {"CR LF\r\n", "CR LF\n"},        // stored as one LF
        {"Bare LF\n", "Bare LF\n"},
        {std::string(231, 'a') + "\r\n", std::string(231, 'a') + "\n"},  // 232: no fill
        {std::string(232, 'b') + "\r\n", std::string(232, 'b') + "\n"},  // 233: all moves back 1
        {long_text + "z\r\n", long_text + "z\n"},                        // 510, the longest title
    };
    for (const Case& c : cases) {
        const ListRun r = binary_run(c.list, {"/S", "4"});
        ASSERT_EQ(r.run.status, 0) << c.title.size();
        const std::string& wav = r.output;
        std::size_t header = std::max<std::size_t>(256, 24 + c.title.size());
        ASSERT_EQ(wav.size(), header + 12) << c.title.size();
        EXPECT_EQ(wav.substr(0, header), expected_binary_header(24, c.title, 4, 0)) << c.title.size();
        EXPECT_EQ(le16(wav, 15), c.title.size());
        EXPECT_EQ(le32(wav, header - 7), 4);
    }
}

TEST(BinaryWaveformFile, WaveformOutputCancelledCreatesNoFile) {
    TempDir dir;
    write_file(dir.file("tone.dat"), "T\n1000, 0.5, 0\n");
    RunOutput run = run_in_process({"/W", "tone"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(file_exists(dir.file("tone.wav")));
    EXPECT_TRUE(file_exists(dir.file("tone.daf")));
}

TEST(BinaryWaveformWriters, IntegersInTheirByteOrders) {
    TempDir dir;
    OutputFile file;
    ASSERT_TRUE(file.create(dir.file("w.bin"), FileMode::binary));
    write_u16_le(file, 0xFFFE);      // FE FF
    write_i32_le(file, 0x12345678);  // 78 56 34 12
    for (std::int32_t v : {-1, 1, 8388607, -8388607, 0x12345678, 0x10a}) write_i24_be(file, v);
    EXPECT_EQ(write_counted_string(file, "abc"), 5u);
    file.close();
    EXPECT_EQ(read_file(dir.file("w.bin")), std::string("\xfe\xff"
                                                        "\x78\x56\x34\x12"
                                                        "\xff\xff\xff"
                                                        "\x00\x00\x01"
                                                        "\x7f\xff\xff"
                                                        "\x80\x00\x01"
                                                        "\x34\x56\x78"  // bits 24-31 dropped
                                                        "\x00\x01\x0a"
                                                        "\x03\x00"
                                                        "abc",
                                                        29));
}

TEST(BinaryWaveformWriters, SamplesAreTheLow24BitsOfEachCount) {
    TempDir dir;
    OutputFile file;
    ASSERT_TRUE(file.create(dir.file("s.bin"), FileMode::binary));
    write_binary_samples(file, {1, -1, 3, -6, 0x1800000});
    file.close();
    EXPECT_EQ(read_file(dir.file("s.bin")),
              be24_bytes(1) + be24_bytes(-1) + be24_bytes(3) + be24_bytes(-6) + be24_bytes(0x800000));
}

TEST(WaveformFiles, HeaderIsWrittenBeforeTheListIsReadAndSamplesOnlyAfterTheLevel) {
    struct Case {
        std::vector<std::string> options;
        std::string list;
        int status;
        std::string waveform;  // the file as the failed run leaves it
    };
    const std::string long_title(510, 'L');
    const Case cases[] = {
        // Title refused: only the start of the binary header exists.
        {{"/S", "4"}, long_title + "\n1000, 1\n", 3, expected_binary_header(24, "", 0, 0).substr(0, 13)},
        {{"/C", "2", "/S", "4"}, long_title + "\n1000, 1\n", 3, ""},
        // A component refused while the list is read: the whole header.
        {{"/S", "4"}, "T\n1000, 1\n30000, 1\n", 5, expected_binary_header(24, "T\n", 4, 0)},
        {{"/C", "2", "/S", "4"}, "T\n1000, 1\n30000, 1\n", 5, "T\r\n48000\r\n4\r\n0\r\n"},
        // A level that clips: the header and no sample.
        {{"/A", "0", "/S", "4"}, "T\n1000, 2\n", 21, expected_binary_header(24, "T\n", 4, 0)},
        {{"/C", "2", "/A", "0", "/S", "4"}, "T\n1000, 2\n", 21, "T\r\n48000\r\n4\r\n0\r\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir.file("tone.dat"), c.list);
        std::vector<std::string> args = c.options;
        args.push_back("tone");
        RunOutput run = run_in_process(args, dir.path());
        EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.options);
        bool text = c.options[0] == "/C";
        EXPECT_EQ(read_file(dir.file(text ? "tone.waa" : "tone.wav")), c.waveform)
            << ::testing::PrintToString(c.options);
    }
}
