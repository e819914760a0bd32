// The audio writer against libsndfile's own reader: sizes that pass 32 bits
// (a RIFF WAVE file becomes RF64 and reads back whole; AIFF is refused),
// writes in blocks whatever the count of repetitions, and what a loop and
// each encoding hold.
#include "wavefile/audio_writer.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "support/files.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// A file in memory that stores what is written but runs of zero bytes, as
// a sparse file does: a file of gigabytes of silence takes only its
// header's bytes and reads back whole, zeros where nothing was stored.
class SparseFile {
public:
    SF_VIRTUAL_IO io{&SparseFile::length_of, &SparseFile::seek, &SparseFile::read, &SparseFile::write,
                     &SparseFile::tell};
    sf_count_t length = 0;
    std::int64_t writes = 0;

private:
    static SparseFile& of(void* user) { return *static_cast<SparseFile*>(user); }
    static sf_count_t length_of(void* user) { return of(user).length; }
    static sf_count_t seek(sf_count_t offset, int whence, void* user) {
        SparseFile& f = of(user);
        const sf_count_t base = whence == SEEK_CUR ? f.position_ : whence == SEEK_END ? f.length : 0;
        f.position_ = base + offset;
        return f.position_;
    }
    static sf_count_t read(void* into, sf_count_t count, void* user) {
        SparseFile& f = of(user);
        const sf_count_t n = std::max<sf_count_t>(0, std::min(count, f.length - f.position_));
        auto* bytes = static_cast<char*>(into);
        std::memset(bytes, 0, static_cast<std::size_t>(n));
        for (const auto& [at, stored] : f.stored_) {
            const sf_count_t from = std::max(at, f.position_);
            const sf_count_t to = std::min(at + static_cast<sf_count_t>(stored.size()), f.position_ + n);
            if (from < to)
                std::memcpy(bytes + (from - f.position_), stored.data() + (from - at),
                            static_cast<std::size_t>(to - from));
        }
        f.position_ += n;
        return n;
    }
    static sf_count_t write(const void* from, sf_count_t count, void* user) {
        SparseFile& f = of(user);
        ++f.writes;
        const auto* bytes = static_cast<const char*>(from);
        static const std::vector<char> zeros(1 << 20, 0);
        const bool zero = static_cast<std::size_t>(count) <= zeros.size() &&
                          std::memcmp(bytes, zeros.data(), static_cast<std::size_t>(count)) == 0;
        // A rewrite of the same place (the header at close) replaces it.
        if (!zero || f.stored_.count(f.position_) != 0) {
            f.stored_[f.position_] = std::string(bytes, static_cast<std::size_t>(count));
        }
        f.position_ += count;
        f.length = std::max(f.length, f.position_);
        return count;
    }
    static sf_count_t tell(void* user) { return of(user).position_; }

    sf_count_t position_ = 0;
    std::map<sf_count_t, std::string> stored_;
};

SF_INFO read_back(SparseFile& file) {
    file.io.seek(0, SEEK_SET, &file);
    SF_INFO info{};
    SNDFILE* f = sf_open_virtual(&file.io, SFM_READ, &info, &file);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (f != nullptr) sf_close(f);
    return info;
}

}  // namespace

// Beyond 4 GiB of data a RIFF WAVE file's 32-bit sizes wrapped: 8.5 hours
// read back as 15 minutes. It is written as RF64, whose 64-bit sizes
// libsndfile reads back as every frame written.
TEST(AudioWriter, ARiffWaveFileBeyondFourGibibytesIsWrittenAsRf64AndReadsBackWhole) {
    const std::vector<std::int32_t> silence(4096, 0);
    AudioWriteSettings settings;
    settings.container = AudioContainer::wav;
    settings.encoding = AudioEncoding::float32;
    settings.rate_hz = 48000;
    // 4 GiB of floats and one repetition more.
    settings.repetitions = (std::int64_t{1} << 32) / (4 * 4096) + 1;
    SparseFile file;
    const AudioWriteResult r = write_audio_virtual(file.io, &file, settings, silence);
    EXPECT_TRUE(r.rf64);
    const std::int64_t frames = 4096 * settings.repetitions;
    EXPECT_EQ(r.data_bytes, 4u * static_cast<std::uint64_t>(frames));
    const SF_INFO info = read_back(file);
    EXPECT_EQ(info.format, SF_FORMAT_RF64 | SF_FORMAT_FLOAT);
    EXPECT_EQ(info.frames, frames);
    EXPECT_GT(static_cast<double>(info.frames) / info.samplerate, 6 * 3600.0);

    // Below the limit it stays a RIFF WAVE file.
    settings.repetitions = 4;
    SparseFile small;
    EXPECT_FALSE(write_audio_virtual(small.io, &small, settings, silence).rf64);
    EXPECT_EQ(read_back(small).format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
}

// AIFF has no 64-bit form: beyond its 32-bit sizes it is refused before
// anything is written, and so W64 and CAF, whose sizes are 64-bit, are not.
TEST(AudioWriter, SizesBeyondThirtyTwoBitsAreCheckedBeforeWriting) {
    EXPECT_FALSE(wav_needs_rf64((std::uint64_t{1} << 32) - (std::uint64_t{1} << 16)));
    EXPECT_TRUE(wav_needs_rf64((std::uint64_t{1} << 32) - (std::uint64_t{1} << 16) + 1));
    AudioWriteSettings settings;
    settings.encoding = AudioEncoding::pcm24;
    const std::int64_t frames = 1000;
    // Just within and just beyond, in whole repetitions of 3000 bytes.
    const auto within = static_cast<std::int64_t>(aiff_largest_data_bytes / 3000);
    for (AudioContainer c : {AudioContainer::aiff, AudioContainer::w64, AudioContainer::caf, AudioContainer::wav}) {
        settings.container = c;
        settings.repetitions = within;
        EXPECT_NO_THROW(plan_audio_write(settings, frames));
        settings.repetitions = within + 1;
        if (c == AudioContainer::aiff) {
            EXPECT_THROW(plan_audio_write(settings, frames), AudioFileError);
        } else {
            EXPECT_EQ(plan_audio_write(settings, frames).rf64, c == AudioContainer::wav);
        }
    }
    TempDir dir;
    settings.container = AudioContainer::aiff;
    EXPECT_THROW(write_audio_file(dir.file("big.aiff"), settings, std::vector<std::int32_t>(frames, 0)),
                 AudioFileError);
    EXPECT_FALSE(file_exists(dir.file("big.aiff")));
}

// One call per repetition made a 1-sample file repeated 10 million times
// take 10 s: the repetitions are tiled into blocks.
TEST(AudioWriter, RepetitionsAreWrittenInBlocksAndReadBackAsWritten) {
    const std::vector<std::int32_t> one{1234};
    AudioWriteSettings settings;
    settings.encoding = AudioEncoding::pcm16;
    settings.repetitions = 10'000'000;
    SparseFile file;
    const AudioWriteResult r = write_audio_virtual(file.io, &file, settings, one);
    EXPECT_LE(r.write_calls, settings.repetitions / audio_block_frames + 1);
    EXPECT_EQ(read_back(file).frames, settings.repetitions);

    // Repetitions that do not fill the last block, read back sample by
    // sample: 24-bit counts exactly, the period again and again.
    TempDir dir;
    const std::vector<std::int32_t> period{8388607, -8388608, 1, -1, 0, 4242};
    settings.encoding = AudioEncoding::pcm24;
    settings.repetitions = 3 * audio_block_frames / 6 + 5;
    write_audio_file(dir.file("p.wav"), settings, period);
    SF_INFO info{};
    SNDFILE* f = sf_open(dir.file("p.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(info.frames, 6 * settings.repetitions);
    std::vector<int> back(static_cast<std::size_t>(info.frames));
    ASSERT_EQ(sf_readf_int(f, back.data(), info.frames), info.frames);
    sf_close(f);
    for (std::size_t i = 0; i < back.size(); ++i) {
        ASSERT_EQ(back[i] >> 8, period[i % period.size()]) << i;
    }
}

// A loop is refused, before any file is opened, where the container (as
// libsndfile writes it) holds none: RF64 among them, which a large .wav
// becomes. A channel count beyond the writer's, or counts that are no
// whole number of frames, are refused too.
TEST(AudioWriter, WhatAFileCannotHoldIsRefusedBeforeWriting) {
    AudioWriteSettings settings;
    settings.loop = true;
    settings.encoding = AudioEncoding::float32;
    for (AudioContainer c : {AudioContainer::flac, AudioContainer::w64, AudioContainer::caf}) {
        settings.container = c;
        settings.encoding = c == AudioContainer::flac ? AudioEncoding::pcm24 : AudioEncoding::float32;
        EXPECT_THROW(plan_audio_write(settings, 1000), AudioFileError);
    }
    settings.container = AudioContainer::wav;
    settings.encoding = AudioEncoding::float32;
    EXPECT_NO_THROW(plan_audio_write(settings, 1000));
    settings.repetitions = (std::int64_t{1} << 32) / 4000 + 1;  // beyond 4 GiB: RF64
    EXPECT_THROW(plan_audio_write(settings, 1000), AudioFileError);
    settings.repetitions = 1;
    settings.loop = false;
    settings.channels = max_audio_channels + 1;
    EXPECT_THROW(plan_audio_write(settings, 1000), AudioFileError);
    settings.channels = 2;
    TempDir dir;
    EXPECT_THROW(write_audio_file(dir.file("odd.wav"), settings, std::vector<std::int32_t>(3, 0)), AudioFileError);
    EXPECT_FALSE(file_exists(dir.file("odd.wav")));
}

// Float samples take the same frames as counts do: interleaved channels,
// repeated, read back bit for bit; a count that is no whole number of
// frames, or another encoding, is refused.
TEST(AudioWriter, FloatSamplesAreFramesOfEveryChannel) {
    const std::vector<float> period{0.5F, -0.25F, 1e-9F, -1.0F, 0.75F, 3e-8F};  // three frames of two channels
    AudioWriteSettings settings;
    settings.encoding = AudioEncoding::float32;
    settings.channels = 2;
    settings.repetitions = 4;
    TempDir dir;
    write_audio_file(dir.file("f.wav"), settings, std::span<const float>(period));
    SF_INFO info{};
    SNDFILE* f = sf_open(dir.file("f.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.channels, 2);
    ASSERT_EQ(info.frames, 3 * 4);
    std::vector<float> back(static_cast<std::size_t>(info.frames) * 2);
    ASSERT_EQ(sf_readf_float(f, back.data(), info.frames), info.frames);
    sf_close(f);
    for (std::size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], period[i % period.size()]) << i;

    const std::vector<float> odd(5, 0.0F);
    EXPECT_THROW(write_audio_file(dir.file("odd.wav"), settings, std::span<const float>(odd)), AudioFileError);
    settings.encoding = AudioEncoding::pcm24;
    EXPECT_THROW(write_audio_file(dir.file("pcm.wav"), settings, std::span<const float>(period)), AudioFileError);
    EXPECT_FALSE(file_exists(dir.file("odd.wav")));
    EXPECT_FALSE(file_exists(dir.file("pcm.wav")));
}
