/*
 * Writes one repetition of interleaved samples, as often as the settings ask, to a path or to a
 * caller's virtual I/O through libsndfile. Everything the settings can get wrong is refused before
 * the output is opened: frames_of settles the frame count, then checked_format picks the format
 * and decides between RIFF and RF64. write_open then adds the loop, which has to come before the
 * first sample, encodes one block of whole repetitions and hands that block to libsndfile again
 * and again. The closing call is checked too, since an error can surface as late as that.
 * plan_audio_write runs the same checks without opening anything.
 */
#include "wavefile/audio_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/full_scale.h"
#include "numeric/random.h"

namespace multitone {

namespace {

// Drops sf_close's result, so it serves the paths that leave by an exception; a successful write
// releases the handle and closes it by hand to see the error.
struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

}  // namespace

// The match is exact: the extension carries its dot and is in lower case, so ".WAV" or "wav" gives
// nothing.
std::optional<AudioContainer> audio_container_of_extension(const std::string& extension) {
    static constexpr struct {
        const char* extension;
        AudioContainer container;
    } containers[] = {
        {".wav", AudioContainer::wav},  {".flac", AudioContainer::flac}, {".aiff", AudioContainer::aiff},
        {".aif", AudioContainer::aiff}, {".w64", AudioContainer::w64},   {".caf", AudioContainer::caf},
    };
    for (const auto& c : containers) {
        if (extension == c.extension) return c.container;
    }
    return std::nullopt;
}

const char* audio_container_name(AudioContainer c, bool rf64) {
    switch (c) {
        case AudioContainer::wav:
            return rf64 ? "RF64 (RIFF WAVE)" : "RIFF WAVE";
        case AudioContainer::flac:
            return "FLAC";
        case AudioContainer::aiff:
            return "AIFF";
        case AudioContainer::w64:
            return "Sony Wave64";
        case AudioContainer::caf:
            return "CAF";
    }
    return "?";
}

// write_open sends a looped file that is not AIFF to set_wav_loop, so a container admitted here
// needs one of those two ways to work for it.
bool container_holds_loop(AudioContainer c, bool rf64) {
    return (c == AudioContainer::wav && !rf64) || c == AudioContainer::aiff;
}

const char* audio_encoding_name(AudioEncoding e) {
    switch (e) {
        case AudioEncoding::pcm24:
            return "pcm24";
        case AudioEncoding::float32:
            return "float32";
        case AudioEncoding::pcm16:
            return "pcm16";
    }
    return "?";
}

namespace {

// A value outside the enumerators gives 0, which names no container, so sf_format_check in
// checked_format refuses it; encoding_format does the same for the encoding bits.
int container_format(AudioContainer c, bool rf64) {
    switch (c) {
        case AudioContainer::wav:
            return rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV;
        case AudioContainer::flac:
            return SF_FORMAT_FLAC;
        case AudioContainer::aiff:
            return SF_FORMAT_AIFF;
        case AudioContainer::w64:
            return SF_FORMAT_W64;
        case AudioContainer::caf:
            return SF_FORMAT_CAF;
    }
    return 0;
}

int encoding_format(AudioEncoding e) {
    switch (e) {
        case AudioEncoding::pcm24:
            return SF_FORMAT_PCM_24;
        case AudioEncoding::float32:
            return SF_FORMAT_FLOAT;
        case AudioEncoding::pcm16:
            return SF_FORMAT_PCM_16;
    }
    return 0;
}

// One block of samples in the encoding's type for libsndfile's writers:
// `copies` repetitions of the encoded counts one after another.
struct Block {
    // Only one of the three is filled; write_open picks libsndfile's writer by which one is not
    // empty.
    std::vector<int> pcm24;  // left-justified 32-bit, for libsndfile's int writer
    std::vector<float> floats;
    std::vector<short> pcm16;
};

template <class T>
std::vector<T> tiled(const std::vector<T>& one, std::int64_t copies) {
    std::vector<T> block;
    block.reserve(one.size() * static_cast<std::size_t>(copies));
    for (std::int64_t c = 0; c < copies; ++c) block.insert(block.end(), one.begin(), one.end());
    return block;
}

// The counts are on a 24-bit scale. They are encoded once and the result is tiled, so the
// repetitions in a block are identical, dither included.
Block encoded_block(std::span<const std::int32_t> counts, AudioEncoding encoding, bool dither, std::int64_t copies) {
    Block b;
    switch (encoding) {
        case AudioEncoding::pcm24: {
            std::vector<int> one;
            one.reserve(counts.size());
            // Moves the count to the top 24 bits of the int, shifting as unsigned so that the sign
            // bit is plain data: -1 is 0xFFFFFFFF, becomes 0xFFFFFF00 (-256), and is -1 again in
            // the upper 24 bits. The top 8 bits fall away, so counts must lie within -2^23 .. 2^23
            // - 1.
            for (std::int32_t c : counts) one.push_back(static_cast<int>(static_cast<std::uint32_t>(c) << 8));
            b.pcm24 = tiled(one, copies);
            break;
        }
        case AudioEncoding::float32: {
            std::vector<float> one;
            one.reserve(counts.size());
            for (std::int32_t c : counts)
                one.push_back(static_cast<float>(static_cast<double>(c) / dbfs_reference_counts));
            b.floats = tiled(one, copies);
            break;
        }
        case AudioEncoding::pcm16: {
            // Built anew with the same argument for each block, so the dither does not carry over
            // from one file to the next.
            Random random(1);
            std::vector<short> one;
            one.reserve(counts.size());
            for (std::int32_t c : counts) {
                // One 16-bit step is 256 counts. Halves round away from zero: 384 gives 1.5 and
                // then 2, -384 gives -2. The clamp is needed even without dither: 8388607 / 256 is
                // 32767.996, which rounds to 32768, one more than a short holds.
                double v = static_cast<double>(c) / 256.0;
                if (dither) v += random.triangular();
                const double rounded = v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5);
                one.push_back(static_cast<short>(std::clamp(rounded, -32768.0, 32767.0)));
            }
            b.pcm16 = tiled(one, copies);
            break;
        }
    }
    return b;
}

// Passes samples over all channels, not frames, to audio_data_bytes: 48000 frames of 2 channels in
// pcm24 are 96000 * 3 = 288000 bytes, times the repetitions. The cast to unsigned needs
// repetitions that are not negative, which checked_format establishes first.
std::uint64_t total_data_bytes(const AudioWriteSettings& s, std::int64_t frames) {
    return audio_data_bytes(s.encoding, frames * s.channels) * static_cast<std::uint64_t>(s.repetitions);
}

// The format to open, after the checks of what the container can hold.
SF_INFO checked_format(const AudioWriteSettings& s, std::int64_t frames, bool* rf64) {
    if (frames < 1) throw AudioFileError("no samples to write", ErrorKind::invalid_argument);
    if (s.repetitions < 1) throw AudioFileError("no repetition to write", ErrorKind::invalid_argument);
    if (s.channels < 1 || s.channels > max_audio_channels) {
        throw AudioFileError("a file of " + std::to_string(s.channels) + " channels: from 1 to " +
                                 std::to_string(max_audio_channels) + " are written",
                             ErrorKind::invalid_argument);
    }
    const std::uint64_t data = total_data_bytes(s, frames);
    *rf64 = s.container == AudioContainer::wav && wav_needs_rf64(data);
    // Comes after the RF64 decision because size alone can turn a .wav that could hold a loop into
    // an RF64 file that cannot.
    if (s.loop && !container_holds_loop(s.container, *rf64)) {
        throw AudioFileError(std::string(audio_container_name(s.container, *rf64)) +
                                 " files, as libsndfile writes them, hold no loop (.wav below 4 GiB and .aiff do)",
                             ErrorKind::invalid_argument);
    }
    if (s.container == AudioContainer::aiff && data > aiff_largest_data_bytes) {
        throw AudioFileError("an AIFF file's 32-bit sizes hold at most " + std::to_string(aiff_largest_data_bytes) +
                                 " bytes of samples, and these are " + std::to_string(data) +
                                 " (.w64, .caf and .wav, as RF64, hold them)",
                             ErrorKind::invalid_argument);
    }
    SF_INFO info{};
    info.samplerate = s.rate_hz;
    info.channels = s.channels;
    info.format = container_format(s.container, *rf64) | encoding_format(s.encoding);
    // Catches pairs the container has no encoding for, such as float32 in FLAC.
    if (sf_format_check(&info) == 0) {
        throw AudioFileError(std::string(audio_container_name(s.container, *rf64)) + " files cannot hold " +
                                 audio_encoding_name(s.encoding) + " samples",
                             ErrorKind::invalid_argument);
    }
    return info;
}

// AIFF stores its numbers high byte first, whatever the machine's own order.
void put_be16(std::vector<unsigned char>& out, unsigned v) {
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

void put_be32(std::vector<unsigned char>& out, std::uint32_t v) {
    put_be16(out, v >> 16);
    put_be16(out, v & 0xFFFF);
}

// An AIFF loop's two chunks, which libsndfile keeps until it writes the
// header: MARK with marker 1 before the first sample and marker 2 after
// sample `frames` - 1, and INST whose sustain loop runs forward between
// them (middle C, every note and velocity, no release loop).
struct AiffLoopChunks {
    // The callers of write_open own these buffers and, on a successful write, keep them until
    // sf_close has returned.
    std::vector<unsigned char> mark, inst;
};

// `frames` is the length of one repetition, so the loop spans the first repetition even when the
// file holds more. MARK comes to 2 + 2 * 16 = 34 bytes and INST to 20.
void set_aiff_loop(SNDFILE* file, std::int64_t frames, AiffLoopChunks& chunks) {
    const char* names[2] = {"beg loop", "end loop"};
    const std::uint32_t positions[2] = {0, static_cast<std::uint32_t>(frames)};
    put_be16(chunks.mark, 2);
    for (int m = 0; m < 2; ++m) {
        put_be16(chunks.mark, static_cast<unsigned>(m + 1));
        put_be32(chunks.mark, positions[m]);
        // A Pascal string padded to an even length, its count included.
        chunks.mark.push_back(8);
        // Both names are exactly 8 characters, matching the count byte before them; with the zero
        // after them each string takes 10 bytes.
        chunks.mark.insert(chunks.mark.end(), names[m], names[m] + 8);
        chunks.mark.push_back(0);
    }
    // In INST's order: base note, detune, lowest and highest note, lowest and highest velocity.
    chunks.inst = {60, 0, 0, 127, 1, 127};
    put_be16(chunks.inst, 0);  // gain
    put_be16(chunks.inst, 1);  // sustain loop: forward, from marker 1 to 2
    put_be16(chunks.inst, 1);
    put_be16(chunks.inst, 2);
    put_be16(chunks.inst, 0);  // release loop: none
    put_be16(chunks.inst, 0);
    put_be16(chunks.inst, 0);
    for (auto [id, data] : {std::pair{"MARK", &chunks.mark}, std::pair{"INST", &chunks.inst}}) {
        SF_CHUNK_INFO chunk{};
        std::memcpy(chunk.id, id, 4);
        chunk.id_size = 4;
        chunk.datalen = static_cast<unsigned>(data->size());
        chunk.data = data->data();
        if (sf_set_chunk(file, &chunk) != SF_ERR_NO_ERROR) {
            throw AudioFileError(std::string("cannot add the loop's ") + id + " chunk: " + sf_strerror(file),
                                 ErrorKind::system);
        }
    }
}

void set_wav_loop(SNDFILE* file, std::int64_t frames) {
    SF_INSTRUMENT instrument{};
    instrument.basenote = 60;
    instrument.velocity_hi = 127;
    instrument.key_hi = 127;
    instrument.loop_count = 1;
    instrument.loops[0].mode = SF_LOOP_FORWARD;
    instrument.loops[0].start = 0;
    // libsndfile writes the smpl chunk's end as the loop's last sample.
    instrument.loops[0].end = static_cast<unsigned>(frames);
    // A play count of 0 in a smpl chunk means looping without end.
    instrument.loops[0].count = 0;
    if (sf_command(file, SFC_SET_INSTRUMENT, &instrument, sizeof instrument) == SF_FALSE) {
        throw AudioFileError(std::string("cannot add the loop: ") + sf_strerror(file), ErrorKind::system);
    }
}

// One repetition of samples, interleaved frame by frame, either as counts
// or as floats already in full scale 1 (written as they are).
struct Samples {
    // One span is filled and the other empty. With both empty the size is 0, and checked_format
    // refuses the resulting 0 frames.
    std::span<const std::int32_t> counts;
    std::span<const float> floats;
    std::size_t size() const { return counts.empty() ? floats.size() : counts.size(); }
};

// Floats are tiled without a look at the encoding or the dither setting; the float overload of
// write_audio_file has already insisted on float32.
Block block_of(const Samples& samples, const AudioWriteSettings& s, std::int64_t copies) {
    if (samples.counts.empty()) {
        Block b;
        b.floats = tiled(std::vector<float>(samples.floats.begin(), samples.floats.end()), copies);
        return b;
    }
    return encoded_block(samples.counts, s.encoding, s.dither, copies);
}

// The frames of interleaved samples: a count that is no whole number of
// frames is refused.
std::int64_t frames_of(const AudioWriteSettings& s, const Samples& samples) {
    // Runs before checked_format has seen the channel count, so 0 or less is taken as 1 here to
    // avoid dividing by zero; checked_format then refuses it.
    const int channels = std::max(s.channels, 1);
    if (samples.size() % static_cast<std::size_t>(channels) != 0) {
        throw AudioFileError(std::to_string(samples.size()) + " samples are no whole number of frames of " +
                                 std::to_string(channels) + " channels",
                             ErrorKind::invalid_argument);
    }
    return static_cast<std::int64_t>(samples.size() / static_cast<std::size_t>(channels));
}

AudioWriteResult write_open(SNDFILE* file, const AudioWriteSettings& s, const Samples& samples, bool rf64,
                            AiffLoopChunks& chunks) {
    const std::int64_t frames = frames_of(s, samples);
    if (s.loop) {
        if (s.container == AudioContainer::aiff) {
            set_aiff_loop(file, frames, chunks);
        } else {
            set_wav_loop(file, frames);
        }
    }
    AudioWriteResult result;
    result.rf64 = rf64;
    result.data_bytes = total_data_bytes(s, frames);
    // Enough whole repetitions to reach audio_block_frames, rounded up, but no more than are to be
    // written. Were the constant 65536, 1000 frames would give (65536 + 999) / 1000 = 66 copies. A
    // repetition longer than the constant gives 1, so a block stays below audio_block_frames +
    // frames.
    const std::int64_t copies =
        std::min(s.repetitions, std::max<std::int64_t>(1, (audio_block_frames + frames - 1) / frames));
    const Block block = block_of(samples, s, copies);
    const std::int64_t total = frames * s.repetitions;
    for (std::int64_t left = s.repetitions; left > 0;) {
        // The last round may need fewer copies and writes just the start of the block: 100
        // repetitions at 66 copies go out as 66 and then 34.
        const std::int64_t now = std::min(left, copies);
        const auto n = static_cast<sf_count_t>(now * frames);
        sf_count_t done = 0;
        if (!block.pcm24.empty()) done = sf_writef_int(file, block.pcm24.data(), n);
        if (!block.floats.empty()) done = sf_writef_float(file, block.floats.data(), n);
        if (!block.pcm16.empty()) done = sf_writef_short(file, block.pcm16.data(), n);
        ++result.write_calls;
        // A short write ends the job; what has been written so far stays in the output.
        if (done != n) throw AudioFileError(sf_strerror(file), ErrorKind::system);
        left -= now;
        // Progress is in frames over all repetitions, and the last call reports the total itself.
        if (s.progress) s.progress((s.repetitions - left) * frames, total);
    }
    return result;
}

}  // namespace

// Throws just what a write with these settings would throw before opening its output.
AudioWritePlan plan_audio_write(const AudioWriteSettings& settings, std::int64_t frames) {
    bool rf64 = false;
    checked_format(settings, frames, &rf64);
    return {rf64, total_data_bytes(settings, frames)};
}

// Multiplies by the bytes of a single sample, so a caller with several channels passes frames *
// channels. A negative count is taken as 0.
std::uint64_t audio_data_bytes(AudioEncoding encoding, std::int64_t frames) {
    const std::uint64_t width = encoding == AudioEncoding::pcm24 ? 3 : encoding == AudioEncoding::float32 ? 4 : 2;
    return width * static_cast<std::uint64_t>(std::max<std::int64_t>(frames, 0));
}

// RIFF's 32-bit size counts the headers and other chunks along with the samples, so 64 KiB are
// left for them: up to 4294901760 bytes stay plain RIFF, one more needs RF64.
bool wav_needs_rf64(std::uint64_t data_bytes) {
    return data_bytes > (std::uint64_t{1} << 32) - (std::uint64_t{1} << 16);
}

namespace {

AudioWriteResult write_path(const std::string& path, const AudioWriteSettings& settings, const Samples& samples) {
    bool rf64 = false;
    // Has to precede sf_open, which creates or truncates the file: refused settings leave an
    // existing file at the path untouched.
    SF_INFO info = checked_format(settings, frames_of(settings, samples), &rf64);
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file) throw AudioFileError(sf_strerror(nullptr), ErrorKind::system);
    AiffLoopChunks chunks;
    const AudioWriteResult result = write_open(file.get(), settings, samples, rf64, chunks);
    // release() hands the handle over, so it is closed once, and a failure while libsndfile
    // completes the header is reported instead of being lost in the deleter.
    if (sf_close(file.release()) != 0) throw AudioFileError("cannot finish the file", ErrorKind::system);
    return result;
}

}  // namespace

AudioWriteResult write_audio_file(const std::string& path, const AudioWriteSettings& settings,
                                  std::span<const std::int32_t> counts) {
    return write_path(path, settings, Samples{counts, {}});
}

AudioWriteResult write_audio_file(const std::string& path, const AudioWriteSettings& settings,
                                  std::span<const float> samples) {
    // sf_writef_float converts to whatever format is open, so a PCM encoding let through here
    // would bypass encoded_block's rounding and dither.
    if (settings.encoding != AudioEncoding::float32) {
        throw AudioFileError("float samples are written as float32 only", ErrorKind::invalid_argument);
    }
    if (samples.empty()) throw AudioFileError("no samples to write", ErrorKind::invalid_argument);
    return write_path(path, settings, Samples{{}, samples});
}

// Takes the same steps as write_path. `io` and `user` remain the caller's and must stay valid
// until this returns, as closing the file may still call them.
AudioWriteResult write_audio_virtual(SF_VIRTUAL_IO& io, void* user, const AudioWriteSettings& settings,
                                     std::span<const std::int32_t> counts) {
    bool rf64 = false;
    SF_INFO info = checked_format(settings, frames_of(settings, Samples{counts, {}}), &rf64);
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_virtual(&io, SFM_WRITE, &info, user));
    if (!file) throw AudioFileError(sf_strerror(nullptr), ErrorKind::system);
    AiffLoopChunks chunks;
    const AudioWriteResult result = write_open(file.get(), settings, Samples{counts, {}}, rf64, chunks);
    if (sf_close(file.release()) != 0) throw AudioFileError("cannot finish the file", ErrorKind::system);
    return result;
}

}  // namespace multitone
