// The whole of mtkit info on an arbitrary file: the reader, the levels, the
// period search, the exact true peak, the meter, the tones and, with a
// listing, the check against it, as the command line runs them. Every run
// ends in a report or a failure mtkit reports.
//
// The first byte chooses how: bit 0 --json, bit 1 a listing (the bytes
// after the first byte 26 followed by a byte 0xFF are the listing, the
// rest the waveform file), bits 2-3 the rate given (none, 48000, 16 or
// 96000 Hz, the last two outside the meter's range or class).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mtkit_fuzz_support.h"

using namespace multitone;

namespace {

fuzz::MemoryFile& waveform_file() {
    static fuzz::MemoryFile f("waveform");
    return f;
}

fuzz::MemoryFile& listing_file() {
    static fuzz::MemoryFile f("listing");
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_streams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t how = data[0];
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> args{"info", waveform_file().path()};
    if ((how & 1) != 0) args.emplace_back("--json");
    if ((how & 2) != 0) {
        const std::size_t split = bytes.find("\x1a\xff");
        if (split != std::string_view::npos) {
            listing_file().write(bytes.substr(0, split + 1));
            bytes = bytes.substr(split + 2);
            args.emplace_back("--listing");
            args.push_back(listing_file().path());
        }
    }
    const char* const rates[] = {nullptr, "48000", "16", "96000"};
    if (const char* rate = rates[(how >> 2) & 3]) {
        args.emplace_back("--rate");
        args.emplace_back(rate);
    }
    waveform_file().write(bytes);
    fuzz::run_verb(mtkit::add_info, args);
    return 0;
}
