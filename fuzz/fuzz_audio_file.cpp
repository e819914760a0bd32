// The standard audio file reader on the input as a file's bytes, through
// libsndfile's virtual I/O and the same steps as a file read from a path:
// it reads the file or refuses it with an AudioFileError, and what it reads
// holds together.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "wavefile/audio_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const multitone::AudioFile a =
            multitone::read_audio_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
        if (a.channels < 1 || a.frames < 0) __builtin_trap();
        if (a.samples.size() != static_cast<std::size_t>(a.frames) * static_cast<std::size_t>(a.channels)) {
            __builtin_trap();
        }
        // PCM counts divided by 2^(bits - 1) stay within full scale.
        if (!a.is_float && a.bits != 0) {
            for (double x : a.samples) {
                if (!(std::abs(x) <= 1.0)) __builtin_trap();
            }
        }
        if (a.frames > 0 && a.channel(a.channels - 1).size() != static_cast<std::size_t>(a.frames)) __builtin_trap();
    } catch (const multitone::AudioFileError&) {
    }
    return 0;
}
