// mtkit analyze's stimulus and recording on arbitrary files: the stimulus
// read as an audio file or a waveform file, its rate settled and its
// period found, checked against the listing, then the recording read and
// measured against it, as the command line runs them. The listing is fixed
// (the tones of the seeds' stimulus), so that the fuzzer's bytes reach the
// measurement. Every run ends in results or a failure mtkit reports.
//
// The input: two bytes of the stimulus's length (big-endian), the
// stimulus, then the recording.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mtkit_fuzz_support.h"

using namespace multitone;

namespace {

// Three tones on bins 5, 17 and 41 of L = 256 at 48 kHz, as the generator
// lists them.
constexpr std::string_view listing_text =
    "Three tones\r\n"
    "            937.5,                  0.3,                   90\r\n"
    "           3187.5,                  0.2,                   30\r\n"
    "           7687.5,                  0.1,                    0\r\n"
    "\x1a";

struct Files {
    fuzz::MemoryFile listing{"listing"};
    fuzz::MemoryFile stimulus{"stimulus"};
    fuzz::MemoryFile recording{"recording"};
    Files() { listing.write(listing_text); }
};

Files& files() {
    static Files f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_streams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t stimulus_size = std::min<std::size_t>(std::size_t{data[0]} << 8 | data[1], size - 2);
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    Files& f = files();
    f.stimulus.write(bytes.substr(0, stimulus_size));
    f.recording.write(bytes.substr(stimulus_size));
    fuzz::run_verb(mtkit::add_analyze,
                   {"analyze", f.recording.path(), "--listing", f.listing.path(), "--stimulus", f.stimulus.path()});
    return 0;
}
