// The text-to-binary conversion on the input as the text waveform file.
#include <vector>

#include "app/sequences.h"
#include "base/errors.h"
#include "fuzz_support.h"

using namespace multitone;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The stream reads this copy in place, so it is declared ahead of the reader and lives until
    // both are closed.
    std::vector<char> text(data, data + size);
    GeneratorRun ctx;
    fuzz::quiet(ctx);
    RunFiles files;
    std::FILE* input = fuzz::attach_input(files.input, text);
    if (!files.waveform.create("/dev/null", FileMode::binary)) return 0;
    try {
        convert_text_to_binary(ctx, files);
    } catch (const FatalError& e) {
        // These three codes are the refusals that malformed text may earn. Another FatalError code
        // traps here, and an exception of another type escapes to the fuzzer.
        if (e.code != ErrorCode::line_too_long && e.code != ErrorCode::input_data_incomplete &&
            e.code != ErrorCode::waveform_header_invalid) {
            __builtin_trap();
        }
    }
    files.input.close();
    if (input != nullptr) std::fclose(input);
    return 0;
}
