// The component-list reader on the input as the list file. The first byte
// picks the run: a listing alone (/W) with the default lengths, or a whole
// synthesis at a short buffer, so placement, accumulation and the level
// setting see every value the reader lets through.
#include <vector>

#include "app/sequences.h"
#include "base/errors.h"
#include "fuzz_support.h"

using namespace multitone;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::vector<char> list(data + 1, data + size);

    GeneratorRun ctx;
    fuzz::quiet(ctx);
    RunSettings& s = ctx.settings;
    s.waveform_output = (mode & 1) != 0;
    if (s.waveform_output) {
        s.buffer_length = s.cycle_length = 16 + (mode >> 4) * 4;
        s.taps = (mode & 2) != 0 ? 31 : 401;
        s.absolute_mode = (mode & 4) != 0;
        s.quadratic_phases = (mode & 8) != 0;
    }
    RunFiles files;
    std::FILE* input = fuzz::attach_input(files.input, list);
    if (!files.listing.create("/dev/null", FileMode::text)) return 0;
    if (s.waveform_output && !files.waveform.create("/dev/null", FileMode::binary)) return 0;
    try {
        if ((mode & 0x40) != 0) {
            convert_list_to_text(ctx, files);
        } else {
            convert_list_to_binary(ctx, files);
        }
    } catch (const FatalError& e) {
        // A list can be too long in a line, too high in frequency, or clip.
        if (e.code != ErrorCode::line_too_long && e.code != ErrorCode::exceeds_nyquist &&
            e.code != ErrorCode::clipping) {
            __builtin_trap();
        }
    }
    files.input.close();
    if (input != nullptr) std::fclose(input);
    return 0;
}
