// The text-to-binary conversion on the input as the text waveform file.
#include <memory>
#include <vector>

#include "app/fatal.h"
#include "fuzz_support.h"
#include "wavefile/wavefile.h"

using namespace multitone;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<char> text(data, data + size);
    auto ctx = std::make_unique<RunContext>();
    fuzz::quiet(*ctx);
    std::FILE* input = fuzz::attach_input(*ctx, text);
    if (!ctx->waveform_file.create("/dev/null", FileMode::binary)) return 0;
    try {
        convert_text_to_binary(*ctx);
    } catch (const FatalError& e) {
        if (e.code != record_too_long && e.code != end_of_data_too_early && e.code != trigger_beyond_length) {
            __builtin_trap();
        }
    }
    ctx->input_file.close();
    if (input != nullptr) std::fclose(input);
    return 0;
}
