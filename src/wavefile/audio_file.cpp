#include "wavefile/audio_file.h"

#include <sndfile.h>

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

}  // namespace

std::vector<double> AudioFile::channel(int c) const {
    std::vector<double> one(static_cast<std::size_t>(frames));
    const auto stride = static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < one.size(); ++i) one[i] = samples[i * stride + static_cast<std::size_t>(c)];
    return one;
}

AudioFile read_audio_file(const std::string& path) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) throw AudioFileError(sf_strerror(nullptr));
    AudioFile audio;
    audio.rate_hz = info.samplerate;
    audio.channels = info.channels;
    audio.frames = info.frames;
    audio.format = info.format;
    const int sub = info.format & SF_FORMAT_SUBMASK;
    audio.is_float = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
    audio.bits = bits_of(info.format);
    audio.format_name = name_of(info.format);
    if (info.channels <= 0 || info.frames < 0) throw AudioFileError("the file holds no channels");
    // Floats as they are; integers as count / 2^(bits - 1), exact in a double.
    sf_command(file.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    audio.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_double(file.get(), audio.samples.data(), info.frames);
    if (got != info.frames) {
        throw AudioFileError("the file ends after " + std::to_string(got) + " of " + std::to_string(info.frames) +
                             " frames");
    }
    return audio;
}

}  // namespace multitone
