// The component listing reader on the input as a listing: it reads it or
// refuses it with a ListingFileError, nothing else.
#include <string_view>

#include "input/listing_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        multitone::parse_listing(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const multitone::ListingFileError&) {
    }
    return 0;
}
