#include "wavefile/audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

namespace multitone {

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

int bits_of(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return 8;
        case SF_FORMAT_PCM_16:
            return 16;
        case SF_FORMAT_PCM_24:
            return 24;
        case SF_FORMAT_PCM_32:
            return 32;
        default:
            return 0;
    }
}

std::string name_of(int format) {
    SF_FORMAT_INFO major{};
    major.format = format & SF_FORMAT_TYPEMASK;
    SF_FORMAT_INFO sub{};
    sub.format = format & SF_FORMAT_SUBMASK;
    std::string name;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name != nullptr) name = major.name;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name != nullptr) {
        name += (name.empty() ? "" : ", ") + std::string(sub.name);
    }
    return name;
}

// Bytes in memory as libsndfile's virtual file: reads past the end read
// nothing, writes are refused.
struct MemorySource {
    std::string_view bytes;
    sf_count_t position = 0;

    static MemorySource& of(void* user) { return *static_cast<MemorySource*>(user); }
    static sf_count_t length(void* user) { return static_cast<sf_count_t>(of(user).bytes.size()); }
    static sf_count_t seek(sf_count_t offset, int whence, void* user) {
        MemorySource& m = of(user);
        const sf_count_t base = whence == SEEK_CUR ? m.position : whence == SEEK_END ? length(user) : 0;
        if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
        m.position = base + offset;
        return m.position;
    }
    static sf_count_t read(void* destination, sf_count_t count, void* user) {
        MemorySource& m = of(user);
        const sf_count_t left = std::max<sf_count_t>(0, length(user) - m.position);
        const sf_count_t n = std::clamp<sf_count_t>(count, 0, left);
        if (n > 0) std::memcpy(destination, m.bytes.data() + m.position, static_cast<std::size_t>(n));
        m.position += n;
        return n;
    }
    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t tell(void* user) { return of(user).position; }
};

// Reads up to n bytes at offset `at` of the file into `into`; returns how
// many were read (fewer at its end).
using ReadAt = std::function<std::size_t(std::uint64_t at, char* into, std::size_t n)>;

std::uint32_t u32(const char* b, bool big_endian) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(b[big_endian ? i : 3 - i]);
        v = v << 8 | byte;
    }
    return v;
}

// libsndfile 1.2 walks the sub-chunks of a RIFF file's LIST chunk with a
// 32-bit count of the bytes read, and a sub-chunk size that carries that
// count past 2^32 passes its bounds check and becomes a jump backwards: it
// then parses the same bytes forever, without reading the file again, so
// nothing outside it can stop it. Such a size is never a real one (a LIST
// holds text and small records); the walk here takes the sub-chunks as
// libsndfile does (INFO and adtl stand alone, a zero or "data" marker ends
// the walk, sizes round up to even) and refuses the file before libsndfile
// sees it.
void refuse_wrapping_sub_chunk(std::string_view id, std::uint64_t at, std::uint64_t length, bool big_endian,
                               const ReadAt& read_at) {
    // libsndfile's own 32-bit count and sizes, wrapping as they do. Its
    // last marker may stand at the chunk's end, and then its size is read
    // from the bytes behind the chunk; bytes past the file's end read as
    // zeros. The sub-chunks' bytes are skipped, not read.
    for (std::uint32_t read = 0; read < length;) {
        char sub_head[8] = {};
        if (read_at(at + 8 + read, sub_head, 8) == 0) break;
        const std::string_view marker(sub_head, 4);
        read += 4;
        if (marker == "INFO" || marker == "adtl") continue;
        if (marker == "data" || marker == std::string_view("\0\0\0\0", 4)) break;
        std::uint32_t sub = u32(sub_head + 4, big_endian);
        read += 4;
        sub += sub & 1;
        if (std::uint64_t{read} + sub >= std::uint64_t{1} << 32) {
            throw AudioFileError("the " + std::string(id) + " chunk at byte " + std::to_string(at) +
                                 " holds a sub-chunk of " + std::to_string(sub) +
                                 " bytes, which no such chunk can hold");
        }
        read += sub;
    }
}

// Where a chunk's marker is not one it knows, libsndfile does not take the
// chunk's size but searches on for a marker, so it may find a LIST at any
// byte. Every LIST or adtl marker outside the samples is therefore checked,
// wherever it stands; the samples (the payload of the first data chunk on
// the chunks' own walk) are skipped, as libsndfile skips them.
void refuse_wrapping_list(std::uint64_t file_bytes, const ReadAt& read_at) {
    char head[12];
    if (read_at(0, head, 12) < 12) return;
    const std::string_view riff(head, 4);
    if ((riff != "RIFF" && riff != "RIFX" && riff != "RF64") || std::string_view(head + 8, 4) != "WAVE") return;
    const bool big_endian = riff == "RIFX";
    std::uint64_t samples_from = file_bytes;
    std::uint64_t samples_to = file_bytes;
    for (std::uint64_t at = 12; at + 8 <= file_bytes;) {
        char chunk[8];
        if (read_at(at, chunk, 8) < 8) break;
        const std::uint64_t size = u32(chunk + 4, big_endian);
        if (std::string_view(chunk, 4) == "data") {
            samples_from = at + 8;
            // An RF64 file's data size stands in its ds64 chunk; the samples
            // then run to the file's end for this search.
            samples_to = riff == "RF64" || size == 0xFFFFFFFF ? file_bytes : std::min(file_bytes, at + 8 + size);
            break;
        }
        at += 8 + size + (size & 1);
    }
    const auto search = [&](std::uint64_t from, std::uint64_t to) {
        constexpr std::size_t block_bytes = std::size_t{1} << 16;
        std::string block(block_bytes + 3, '\0');
        for (std::uint64_t at = from; at + 4 <= to; at += block_bytes) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes + 3, to - at));
            const std::size_t got = read_at(at, block.data(), want);
            for (std::size_t i = 0; i + 4 <= got; ++i) {
                const std::string_view id(block.data() + i, 4);
                if (id != "LIST" && id != "adtl") continue;
                const std::uint64_t chunk_at = at + i;
                if (chunk_at + 8 > file_bytes) continue;
                char size_bytes[4];
                if (read_at(chunk_at + 4, size_bytes, 4) < 4) continue;
                // The size as stated, as libsndfile takes it, even where the
                // file ends first: the walk stops where the bytes do.
                const std::uint64_t length = u32(size_bytes, big_endian);
                if (length > 8) refuse_wrapping_sub_chunk(id, chunk_at, length, big_endian, read_at);
            }
            if (got < want) break;
        }
    };
    search(12, samples_from);
    search(samples_to, file_bytes);
}

// Frames are read in blocks of this many, so that memory follows what the
// file holds rather than what its header claims.
constexpr sf_count_t block_frames = sf_count_t{1} << 16;
// A claim is reserved at once when its samples are at most this many per
// byte of the file: more than any PCM or float encoding holds, and more
// than lossless compression gives for anything but near silence. Beyond
// it the samples grow with what is read.
constexpr std::uintmax_t plausible_samples_per_byte = 64;

// `file_bytes`: the file's size, 0 when it is not known (a pipe).
AudioFile read_open_file(SNDFILE* file, const SF_INFO& info, std::uintmax_t file_bytes) {
    AudioFile audio;
    audio.rate_hz = info.samplerate;
    audio.channels = info.channels;
    audio.format = info.format;
    const int sub = info.format & SF_FORMAT_SUBMASK;
    audio.is_float = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
    audio.bits = bits_of(info.format);
    audio.format_name = name_of(info.format);
    if (info.channels <= 0 || info.frames < 0) throw AudioFileError("the file holds no channels");
    // Floats as they are; integers as count / 2^(bits - 1), exact in a double.
    sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    const auto channels = static_cast<std::size_t>(info.channels);
    const auto frames = static_cast<std::uintmax_t>(info.frames);
    if (frames <= file_bytes * plausible_samples_per_byte / channels) {
        audio.samples.reserve(static_cast<std::size_t>(frames) * channels);
    }
    sf_count_t got = 0;
    while (got < info.frames) {
        const sf_count_t want = std::min(block_frames, info.frames - got);
        audio.samples.resize(static_cast<std::size_t>(got + want) * channels);
        const sf_count_t read =
            sf_readf_double(file, audio.samples.data() + static_cast<std::size_t>(got) * channels, want);
        got += std::max<sf_count_t>(read, 0);
        if (read != want) break;
    }
    if (got != info.frames) {
        throw AudioFileError("the file ends after " + std::to_string(got) + " of " + std::to_string(info.frames) +
                             " frames");
    }
    audio.frames = got;
    return audio;
}

}  // namespace

std::vector<double> AudioFile::channel(int c) const {
    std::vector<double> one(static_cast<std::size_t>(frames));
    const auto stride = static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < one.size(); ++i) one[i] = samples[i * stride + static_cast<std::size_t>(c)];
    return one;
}

AudioFile read_audio_file(const std::string& path) {
    std::error_code failed;
    const std::uintmax_t bytes =
        std::filesystem::is_regular_file(path, failed) ? std::filesystem::file_size(path, failed) : 0;
    const std::uintmax_t known_bytes = failed ? 0 : bytes;
    if (known_bytes > 0) {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
        if (f) {
            refuse_wrapping_list(known_bytes, [&](std::uint64_t at, char* into, std::size_t n) -> std::size_t {
                if (fseeko(f.get(), static_cast<off_t>(at), SEEK_SET) != 0) return 0;
                return std::fread(into, 1, n, f.get());
            });
        }
    }
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) throw AudioFileError(sf_strerror(nullptr));
    return read_open_file(file.get(), info, known_bytes);
}

AudioFile read_audio_bytes(std::string_view bytes) {
    refuse_wrapping_list(bytes.size(), [&](std::uint64_t at, char* into, std::size_t n) -> std::size_t {
        if (at >= bytes.size()) return 0;
        const std::size_t got = std::min<std::size_t>(n, bytes.size() - static_cast<std::size_t>(at));
        std::memcpy(into, bytes.data() + at, got);
        return got;
    });
    MemorySource source{bytes};
    SF_VIRTUAL_IO io{&MemorySource::length, &MemorySource::seek, &MemorySource::read, &MemorySource::write,
                     &MemorySource::tell};
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_virtual(&io, SFM_READ, &info, &source));
    if (!file) throw AudioFileError(sf_strerror(nullptr));
    return read_open_file(file.get(), info, bytes.size());
}

}  // namespace multitone
