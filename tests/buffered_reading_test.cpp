// The text-to-binary conversion reads tokens in runs straight from the
// reader's 64 KiB buffer; the runs must stop exactly where the byte-wise
// rules do, also where a token, a CR LF pair or an over-long token meets
// the end of a buffer load.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

using namespace multitone::testing;

namespace {

constexpr std::size_t reader_buffer = 1 << 16;
constexpr std::size_t header_bytes = 256;  // for a title of up to 232 bytes

struct WaveText {
    std::string text;
    std::vector<std::uint32_t> samples;  // the values the tokens stand for
};

// Pads with separators until the file is `offset` bytes long.
void pad_to(WaveText& w, std::size_t offset) {
    while (w.text.size() < offset) w.text += ' ';
}

void add(WaveText& w, const std::string& token, std::uint32_t value, const std::string& separator) {
    w.text += token;
    w.samples.push_back(value);
    w.text += separator;
}

WaveText make_wave_text() {
    WaveText w;
    std::mt19937 random(12345);
    const char* const separators[] = {"\r\n", " ", "\t", ",", " , ", "\n", "\r", "\v", "\f", ",,\r\n"};
    // A CR at the last byte of the first load and its LF at the first of
    // the next, then a token across the second boundary, then a token of
    // 600 digits (split after 511) across the third.
    const std::size_t crlf_at = reader_buffer - 1, token_at = 2 * reader_buffer - 3, long_at = 3 * reader_buffer - 300;
    bool crlf_done = false, token_done = false, long_done = false;
    while (w.text.size() < 4 * reader_buffer) {
        if (!crlf_done && w.text.size() > crlf_at - 40) {
            pad_to(w, crlf_at - 3);
            add(w, "abc", 0xabc, "\r\n");
            crlf_done = true;
        } else if (!token_done && w.text.size() > token_at - 40) {
            pad_to(w, token_at);
            add(w, "12345678", 0x12345678, "\r\n");
            token_done = true;
        } else if (!long_done && w.text.size() > long_at - 40) {
            pad_to(w, long_at);
            // 511 zeros, then 7654 and 85 zeros, a value beyond 32 bits.
            add(w, std::string(511, '0'), 0, "");
            add(w, "7654" + std::string(85, '0'), 0xFFFFFFFFu, "\r\n");
            long_done = true;
        } else {
            std::uint32_t value = static_cast<std::uint32_t>(random());
            int digits = 1 + static_cast<int>(random() % 8);
            if (digits < 8) value &= (1u << (4 * digits)) - 1;
            char token[16];
            std::snprintf(token, sizeof token, random() % 2 ? "%0*x" : "%0*X", digits, value);
            add(w, token, value, separators[random() % std::size(separators)]);
        }
    }
    return w;
}

std::string expected_wav_samples(const std::vector<std::uint32_t>& samples) {
    std::string bytes;
    for (std::uint32_t v : samples) {
        bytes += static_cast<char>((v >> 16) & 0xFF);
        bytes += static_cast<char>((v >> 8) & 0xFF);
        bytes += static_cast<char>(v & 0xFF);
    }
    return bytes;
}

TEST(BufferedTokens, RunsAcrossBufferLoadsReadAsByteByByte) {
    WaveText w = make_wave_text();
    // Tokens behind a Ctrl-Z are never read: asking for one more sample
    // than stand before it ends the data early.
    const std::string body = w.text + "\x1a" + "11 22 33\r\n";
    TempDir dir;
    for (bool one_more : {false, true}) {
        std::size_t count = w.samples.size() + (one_more ? 1 : 0);
        write_file(dir.file("in.waa"), "Title\r\n48000\r\n" + std::to_string(count) + "\r\n-1\r\n" + body);
        RunOutput run = run_in_process({"/C", "3", "in.waa", "out.wav"}, dir.path());
        EXPECT_EQ(run.status, one_more ? 4 : 0) << run.err;
        std::string wav = read_file(dir.file("out.wav"));
        ASSERT_EQ(wav.size(), header_bytes + 3 * w.samples.size());
        EXPECT_EQ(wav.substr(253, 3), "\xff\xff\xff");  // the trigger, -1
        EXPECT_TRUE(wav.substr(header_bytes) == expected_wav_samples(w.samples));
    }
}

}  // namespace
