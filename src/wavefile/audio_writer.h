// Writing standard audio files through libsndfile: the samples of one or
// more waveform files (24-bit counts, one channel each), in one of three
// encodings, repeated a whole number of times, as mtkit export writes them.
//
// Every write goes through libsndfile, in blocks of at least
// audio_block_frames frames (whole repetitions tiled into one block), so
// that the number of calls does not grow with the count of repetitions.
// The sizes of the containers are checked before anything is written: a
// RIFF WAVE file whose data passes its 32-bit sizes is written as RF64
// (its 64-bit form, EBU Tech 3306), and an AIFF file, which has no such
// form, is refused beyond its 32-bit sizes; W64 and CAF have 64-bit sizes,
// FLAC counts frames in 36 bits.
//
// A loop is written where the container holds one: RIFF WAVE's smpl chunk
// (through libsndfile's instrument, its end the last sample of the loop)
// and AIFF's MARK and INST chunks (two markers, at the loop's start and
// after its last sample, and a forward sustain loop between them, given to
// libsndfile as chunks: its instrument reaches no AIFF file). FLAC, W64,
// CAF and RF64, as libsndfile writes them, hold none: a loop asked of them
// is refused before anything is written.
//
// Calls fail by throwing AudioFileError (audio_file.h): invalid_argument
// for what the container cannot hold (an encoding, a loop, the size),
// system for a file libsndfile cannot create, write or finish; and
// std::bad_alloc when memory runs out.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "wavefile/audio_file.h"

namespace multitone {

enum class AudioContainer { wav, flac, aiff, w64, caf };
enum class AudioEncoding { pcm24, float32, pcm16 };

// The container a file name's extension asks for (".wav", ".flac",
// ".aiff" or ".aif", ".w64", ".caf", as written); nothing for another.
std::optional<AudioContainer> audio_container_of_extension(const std::string& extension);

// 24-bit and float keep every count exactly (float: count / 2^23); 16-bit
// rounds count / 256 half away from zero, after adding triangular dither
// of one 16-bit step peak to peak when asked (a fixed seed, so that an
// export is repeatable).
struct AudioWriteSettings {
    AudioContainer container = AudioContainer::wav;
    AudioEncoding encoding = AudioEncoding::pcm24;
    bool dither = false;  // pcm16 only
    std::int32_t rate_hz = 48000;
    int channels = 1;              // 1 .. max_audio_channels; the counts interleaved, frame by frame
    std::int64_t repetitions = 1;  // >= 1
    bool loop = false;             // a forward loop over the first repetition (WAV smpl, AIFF MARK and INST)
    // Called after every block with the frames written so far and in all.
    std::function<void(std::int64_t done, std::int64_t total)> progress;
};

inline constexpr std::int64_t audio_block_frames = std::int64_t{1} << 16;
inline constexpr int max_audio_channels = 64;

// Whether a file of this container (RF64 for a RIFF WAVE file that needs
// it) holds a loop.
bool container_holds_loop(AudioContainer container, bool rf64);

// The container's name as messages give it ("RIFF WAVE", "RF64 (RIFF
// WAVE)", "FLAC", "AIFF", "Sony Wave64", "CAF"), and the encoding's.
const char* audio_container_name(AudioContainer container, bool rf64);
const char* audio_encoding_name(AudioEncoding encoding);

// The bytes of the samples' data: frames times 3, 4 or 2.
std::uint64_t audio_data_bytes(AudioEncoding encoding, std::int64_t frames);

// Whether a RIFF WAVE file of that much data needs RF64: its 32-bit sizes
// count the data and every chunk around it, for which 64 KiB are kept.
bool wav_needs_rf64(std::uint64_t data_bytes);

// The most data an AIFF file holds: its 32-bit FORM size counts the data
// and the chunks around it, for which 64 KiB are kept.
inline constexpr std::uint64_t aiff_largest_data_bytes = (std::uint64_t{1} << 32) - (std::uint64_t{1} << 16);

// What a write of `frames` frames a repetition will be, before any file
// is opened: whether a RIFF WAVE file becomes RF64, and the data's size
// (every channel). Throws as the writers do for what the container cannot
// hold (an encoding, a channel count, the size, a loop).
struct AudioWritePlan {
    bool rf64 = false;
    std::uint64_t data_bytes = 0;
};
AudioWritePlan plan_audio_write(const AudioWriteSettings& settings, std::int64_t frames);

// What a write did.
struct AudioWriteResult {
    bool rf64 = false;  // a RIFF WAVE file written as RF64
    std::uint64_t data_bytes = 0;
    std::int64_t write_calls = 0;  // calls to libsndfile's writers
};

// Writes the samples `counts` (one repetition: at least one frame of
// settings.channels counts, interleaved) as asked to the file at `path`,
// created or emptied.
AudioWriteResult write_audio_file(const std::string& path, const AudioWriteSettings& settings,
                                  std::span<const std::int32_t> counts);

// The same for samples already in float, of full scale 1, written as they
// are (settings.encoding float32 only; dither does not apply), with the
// same channels and loop: a signal finer than 24-bit counts.
AudioWriteResult write_audio_file(const std::string& path, const AudioWriteSettings& settings,
                                  std::span<const float> samples);

// The same through libsndfile's virtual I/O, to a file that `io` and
// `user` provide (for a test that keeps what a large file's header says
// without the file).
AudioWriteResult write_audio_virtual(SF_VIRTUAL_IO& io, void* user, const AudioWriteSettings& settings,
                                     std::span<const std::int32_t> counts);

}  // namespace multitone
