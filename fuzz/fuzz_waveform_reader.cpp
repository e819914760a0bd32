// The waveform file reader (binary and text) on the input as a file: it
// reads it or refuses it with a WaveformFileError, nothing else.
#include <string_view>

#include "wavefile/waveform_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const multitone::WaveformData w =
            multitone::parse_waveform_file(std::string_view(reinterpret_cast<const char*>(data), size));
        // What was read holds together: the count and the samples agree.
        if (w.samples.size() != static_cast<std::size_t>(w.sample_count)) __builtin_trap();
    } catch (const multitone::WaveformFileError&) {
    }
    return 0;
}
