// The waveform file reader (binary and text) on the input as a file: it
// reads it or refuses it with a WaveformFileError, nothing else. Beside it
// the size limit that a bounded read takes from the file's beginning: a
// file the reader accepts never holds more than the limit any of its
// beginnings gives, and a beginning refused as damaged belongs to a file
// the reader refuses too (but for a text header that ends beyond
// text_header_bytes, which only the limit refuses).
#include <optional>
#include <string_view>

#include "wavefile/waveform_reader.h"

using namespace multitone;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    bool accepted = false;
    try {
        const WaveformData w = parse_waveform_file(bytes);
        // What was read holds together: the count and the samples agree.
        if (w.samples.size() != static_cast<std::size_t>(w.sample_count)) __builtin_trap();
        accepted = true;
    } catch (const WaveformFileError&) {
    }
    for (std::size_t part = 1; part <= 8; ++part) {
        const std::string_view beginning = bytes.substr(0, size * part / 8);
        try {
            const std::optional<std::uint64_t> limit = waveform_size_limit(beginning);
            if (accepted && limit && size > *limit) __builtin_trap();
        } catch (const WaveformFileError&) {
            // A text header must end within text_header_bytes, which the
            // reader of a whole file does not ask.
            if (accepted && beginning.size() < text_header_bytes) __builtin_trap();
        }
    }
    return 0;
}
