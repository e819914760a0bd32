// The whole of mtkit render on an arbitrary component list: the reader,
// the placement, the synthesis, the exact true peak, the level, the audio
// file and the listing, as the command line runs them. Every run ends in
// the files written or a failure mtkit reports.
//
// The first byte chooses how: bits 0-1 the length (16, 64, 1000 or 8192
// samples), bit 2 float32, bit 3 --absolute-level -20 (else --margin 0.5),
// bit 4 --listing, bit 5 --truncate, bits 6-7 the rate (48000, 44100, 8000
// or 1 Hz). The rest is the list.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mtkit_fuzz_support.h"

using namespace multitone;

namespace {

fuzz::MemoryFile& list_file() {
    static fuzz::MemoryFile f("list");
    return f;
}

// The outputs go to a folder of their own (write_atomically puts its
// temporary file beside them), made once.
const std::string& output_folder() {
    static const std::string folder = [] {
        char name[] = "/tmp/fuzz_render.XXXXXX";
        if (mkdtemp(name) == nullptr) __builtin_trap();
        return std::string(name);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_streams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t how = data[0];
    const char* const lengths[] = {"16", "64", "1000", "8192"};
    const char* const rates[] = {"48000", "44100", "8000", "1"};
    std::vector<std::string> args{"render",   list_file().path(), "-o",     output_folder() + "/out.wav",
                                  "--length", lengths[how & 3],   "--rate", rates[(how >> 6) & 3]};
    if ((how & 4) != 0) args.insert(args.end(), {"--format", "float32"});
    if ((how & 8) != 0) {
        args.insert(args.end(), {"--absolute-level", "-20"});
    } else {
        args.insert(args.end(), {"--margin", "0.5"});
    }
    if ((how & 16) != 0) args.insert(args.end(), {"--listing", output_folder() + "/out.daf"});
    if ((how & 32) != 0) args.emplace_back("--truncate");
    list_file().write(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    fuzz::run_verb(mtkit::add_render, args);
    return 0;
}
