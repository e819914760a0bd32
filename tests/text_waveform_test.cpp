// The text waveform file of conversion type 2: the title line, three header
// lines and one "%-8lx" sample per line, all with CR LF line ends.
#include <gtest/gtest.h>

#include <optional>

#include "platform/dos_file.h"
#include "support/files.h"
#include "support/processes.h"
#include "wavefile/wavefile.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

ListRun text_run(const std::string& list, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"/C", "2"};
    args.insert(args.end(), options.begin(), options.end());
    return run_on_list(list, args, "tone.waa");
}

// The lines of a text with CR LF line ends; nothing when a line feed has no
// carriage return before it or the text does not end with a line end.
std::optional<std::vector<std::string>> crlf_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string::npos || lf == start || text[lf - 1] != '\r') return std::nullopt;
        lines.push_back(text.substr(start, lf - 1 - start));
        start = lf + 1;
    }
    return lines;
}

bool is_sample_line(const std::string& line) {
    if (line.size() != 8) return false;
    std::size_t digits = line.find_first_not_of("0123456789abcdef");
    if (digits == 0) return false;
    if (digits == std::string::npos) digits = 8;
    return line.find_first_not_of(' ', digits) == std::string::npos;
}

}  // namespace

TEST(TextWaveformFile, DefaultRunHasHeaderLinesThenEverySample) {
    const ListRun r = text_run("Tone\r\n1000, 0.5, 90\r\n");
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    const std::string& waa = r.output;
    EXPECT_EQ(waa.substr(0, 22), "Tone\r\n48000\r\n8192\r\n0\r\n");
    EXPECT_EQ(waa.back(), '\n');  // no end-of-file byte
    const std::optional<std::vector<std::string>> split = crlf_lines(waa);
    ASSERT_TRUE(split.has_value()) << "a line without CR LF";
    const std::vector<std::string>& lines = *split;
    ASSERT_EQ(lines.size(), 4u + 8192u);
    for (std::size_t i = 4; i < lines.size(); ++i) ASSERT_TRUE(is_sample_line(lines[i])) << i << ": " << lines[i];
    EXPECT_EQ(waa.size(), 22u + 8192u * 10u);
}

TEST(TextWaveformFile, HeaderShowsTheRateInWholeHzAndTheTitleAsRead) {
    struct Case {
        std::string list;
        std::vector<std::string> options;
        std::string header;
        std::size_t samples;
    };
    const Case cases[] = {
        {"T\n", {"/R", "44100.5", "/S", "3"}, "T\r\n44101\r\n3\r\n0\r\n", 3},
        {"T\n", {"/R", "44100.4", "/S", "3"}, "T\r\n44100\r\n3\r\n0\r\n", 3},
        {"T\n", {"/R", "0.4", "/S", "3"}, "T\r\n0\r\n3\r\n0\r\n", 3},
        {"T\n", {"/R", "1e12", "/S", "3"}, "T\r\n2147483647\r\n3\r\n0\r\n", 3},
        {"T\n", {"/L", "7"}, "T\r\n48000\r\n7\r\n0\r\n", 7},
        // A title without line end gets one, and an empty list an empty
        // title line, so that the rate has a line of its own.
        {"Title only", {"/S", "3"}, "Title only\r\n48000\r\n3\r\n0\r\n", 3},
        {"", {"/S", "3"}, "\r\n48000\r\n3\r\n0\r\n", 3},
    };
    for (const Case& c : cases) {
        const ListRun r = text_run(c.list, c.options);
        ASSERT_EQ(r.run.status, 0) << c.header;
        const std::string& waa = r.output;
        EXPECT_EQ(waa.substr(0, c.header.size()), c.header);
        EXPECT_EQ(waa.size(), c.header.size() + 10 * c.samples) << c.header;
    }
}

TEST(TextWaveformFile, WaveformOutputCancelledCreatesNoFile) {
    TempDir dir;
    write_file(dir.file("tone.dat"), "T\n1000, 0.5, 0\n");
    RunOutput run = run_in_process({"/C", "2", "/W", "tone"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(file_exists(dir.file("tone.waa")));
    EXPECT_TRUE(file_exists(dir.file("tone.daf")));
}

TEST(TextWaveformWriters, SampleLinesShowAll32BitsLeftAligned) {
    TempDir dir;
    OutputFile file;
    ASSERT_TRUE(file.create(dir.file("t.waa"), FileMode::text));
    write_text_header(file, "Title\n", 48000, 6);
    write_text_samples(file, {0, 10, -1, 8388607, -8388607, 1});
    file.close();
    EXPECT_EQ(read_file(dir.file("t.waa")),
              "Title\r\n48000\r\n6\r\n0\r\n"
              "0       \r\n"
              "a       \r\n"
              "ffffffff\r\n"
              "7fffff  \r\n"
              "ff800001\r\n"
              "1       \r\n");
}
