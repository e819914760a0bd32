// Standard audio files read from a path and from bytes in memory: the same
// result both ways, and a header's claims never trusted beyond the data.
#include "wavefile/audio_file.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// Writes interleaved samples with libsndfile: as doubles to a float file,
// as 32-bit integers to a PCM one (stored exactly for multiples of 2^-7 of
// full scale, where doubles would be scaled by 2^(bits - 1) - 1).
void write_audio(const std::string& path, int format, int channels, int rate, const std::vector<double>& samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
    const int sub = format & SF_FORMAT_SUBMASK;
    if (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE) {
        EXPECT_EQ(sf_writef_double(f, samples.data(), frames), frames);
    } else {
        std::vector<int> counts;
        for (double x : samples) counts.push_back(static_cast<int>(x * 2147483648.0));
        EXPECT_EQ(sf_writef_int(f, counts.data(), frames), frames);
    }
    sf_close(f);
}

// Values every encoding below holds exactly: multiples of 2^-7.
std::vector<double> ramp(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(static_cast<int>(i % 256) - 128) / 128.0;
    return v;
}

std::string refusal_of(const std::function<void()>& read) {
    try {
        read();
    } catch (const AudioFileError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(AudioFile, BytesReadAsTheFileDoes) {
    TempDir dir;
    const struct {
        const char* name;
        int format;
        int channels;
        int bits;
        bool is_float;
    } cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 16, false},
        {"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 24, false},
        {"a.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 3, 0, true},
        {"a.caf", SF_FORMAT_CAF | SF_FORMAT_DOUBLE, 1, 0, true},
        {"a.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_32, 2, 32, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // More frames than one block of the reader, and not a whole number of blocks.
        const std::vector<double> samples = ramp(static_cast<std::size_t>(c.channels) * 70001);
        write_audio(dir.file(c.name), c.format, c.channels, 44100, samples);
        const AudioFile from_path = read_audio_file(dir.file(c.name));
        const AudioFile from_bytes = read_audio_bytes(read_file(dir.file(c.name)));
        for (const AudioFile* a : {&from_path, &from_bytes}) {
            EXPECT_EQ(a->rate_hz, 44100);
            EXPECT_EQ(a->channels, c.channels);
            EXPECT_EQ(a->frames, 70001);
            EXPECT_EQ(a->format, c.format);
            EXPECT_EQ(a->bits, c.bits);
            EXPECT_EQ(a->is_float, c.is_float);
            EXPECT_EQ(a->samples, samples);
        }
        EXPECT_EQ(from_bytes.format_name, from_path.format_name);
    }
}

TEST(AudioFile, WhatIsNotAudioIsRefusedAlikeFromAPathAndFromBytes) {
    TempDir dir;
    write_file(dir.file("text.wav"), "not audio at all, only some text\n");
    write_file(dir.file("empty.wav"), "");
    for (const char* name : {"text.wav", "empty.wav"}) {
        SCOPED_TRACE(name);
        const std::string from_path = refusal_of([&] { read_audio_file(dir.file(name)); });
        EXPECT_FALSE(from_path.empty());
        EXPECT_EQ(refusal_of([&] { read_audio_bytes(read_file(dir.file(name))); }), from_path);
    }
}

// A FLAC whose stream information claims 2^36 - 1 frames (512 GiB of
// samples as doubles) while holding 1000: refused for what it holds, without taking
// memory for the claim.
TEST(AudioFile, AHeaderThatClaimsMoreFramesThanTheFileHoldsIsRefused) {
    TempDir dir;
    write_audio(dir.file("t.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 48000, ramp(1000));
    std::string bytes = read_file(dir.file("t.flac"));
    // "fLaC", the block header, then the stream information: 10 bytes of
    // block and frame sizes, then 20 bits of rate, 3 of channels, 5 of
    // bits per sample and 36 of total samples, from byte 18.
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    std::uint64_t packed = 0;
    for (std::size_t i = 18; i < 26; ++i) packed = packed << 8 | static_cast<unsigned char>(bytes[i]);
    const std::uint64_t total_samples = (std::uint64_t{1} << 36) - 1;
    ASSERT_EQ(packed & total_samples, 1000u);
    packed |= total_samples;
    for (std::size_t i = 26; i-- > 18; packed >>= 8) bytes[i] = static_cast<char>(packed & 0xFF);
    write_file(dir.file("t.flac"), bytes);

    const std::string expected = "the file ends after 1000 of 68719476735 frames";
    EXPECT_EQ(refusal_of([&] { read_audio_bytes(bytes); }), expected);
    EXPECT_EQ(refusal_of([&] { read_audio_file(dir.file("t.flac")); }), expected);
}

// LIST chunks whose sub-chunk size carries libsndfile's 32-bit count of
// the bytes read to 2^32 or past it: libsndfile 1.2 takes such a size as a
// jump backwards and parses the chunk forever (all found by the fuzzer).
// Refused before libsndfile sees them; a LIST of real metadata still reads.
TEST(AudioFile, AListChunkThatWouldLoopLibsndfileIsRefused) {
    auto le32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF),
                           static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 24 & 0xFF)};
    };
    const std::string all_ones = le32(0xFFFFFFFF);
    // Read as libsndfile does, from the LIST's first byte, marker then size:
    // sizes of 2^32 - 1 are 0 once rounded up to even (in 32 bits); then a
    // size that brings the count to 2^32 exactly jumps back to the start.
    const struct {
        std::string file;
        std::string message;
    } looping[] = {
        // Three empty sub-chunks, then one of 2^32 - 32 after 32 bytes.
        {"RIFF" + le32(44) + "WAVE" + "LIST" + le32(32) + "abcd" + all_ones + all_ones + all_ones + all_ones +
             all_ones + all_ones + le32(0xFFFFFFDF),
         "the LIST chunk at byte 12 holds a sub-chunk of 4294967264 bytes, which no such chunk can hold"},
        // The last marker ends the 20-byte chunk; its size, 2^32 - 8 after
        // 24 bytes, is read from behind it.
        {"RIFF" + le32(44) + "WAVE" + "LIST" + le32(20) + all_ones + all_ones + all_ones + all_ones + all_ones +
             le32(0xFFFFFFF7) + all_ones,
         "the LIST chunk at byte 12 holds a sub-chunk of 4294967288 bytes, which no such chunk can hold"},
        // A chunk whose marker libsndfile does not know ("\xF7AVE" at byte
        // 40) makes it search on, and it finds a LIST at byte 44, off the
        // chunks' own walk, whose last size wraps the count.
        {"RIFF" + le32(0x134) + "WAVE" + "LIST" + le32(20) + all_ones + all_ones + all_ones + all_ones + all_ones +
             "\xF7"
             "AVE" +
             "LIST" + le32(20) + all_ones + all_ones + all_ones + all_ones + all_ones + le32(0xFFFFFFF7),
         "the LIST chunk at byte 44 holds a sub-chunk of 4294967288 bytes, which no such chunk can hold"},
        // The same with the file ending 8 bytes into the second LIST's 20:
        // libsndfile walks it by its stated size all the same.
        {"RIFF" + le32(0x134) + "WAVE" + "LIST" + le32(20) + all_ones + all_ones + all_ones + all_ones + all_ones +
             "\xF7"
             "AVE" +
             "LIST" + le32(20) + all_ones + le32(0xFFFFFFF7),
         "the LIST chunk at byte 44 holds a sub-chunk of 4294967288 bytes, which no such chunk can hold"},
    };
    TempDir dir;
    for (const auto& c : looping) {
        write_file(dir.file("loop.wav"), c.file);
        EXPECT_EQ(refusal_of([&] { read_audio_bytes(c.file); }), c.message);
        EXPECT_EQ(refusal_of([&] { read_audio_file(dir.file("loop.wav")); }), c.message);
    }

    write_audio(dir.file("info.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, ramp(100));
    const std::string plain = read_file(dir.file("info.wav"));
    const std::string info = "INFO" + std::string("INAM") + le32(6) + std::string("tone\0\0", 6);
    std::string tagged = plain + "LIST" + le32(static_cast<std::uint32_t>(info.size())) + info;
    tagged.replace(4, 4, le32(static_cast<std::uint32_t>(tagged.size() - 8)));
    write_file(dir.file("info.wav"), tagged);
    EXPECT_EQ(read_audio_bytes(tagged).samples, ramp(100));
    EXPECT_EQ(read_audio_file(dir.file("info.wav")).samples, ramp(100));
}
