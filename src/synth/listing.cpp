/*
 * Formats and writes the pieces of the component listing one by one, with no record of what came
 * before, so the caller must keep the order of title, lines and closing byte.
 */
#include "synth/listing.h"

#include <cstring>

#include "base/number_text.h"
#include "platform/dos_file.h"

namespace multitone {

void write_listing_title(OutputFile& listing, const std::string& title) { listing.write(title); }

void write_listing_line(OutputFile& listing, long double frequency_hz, long double amplitude, long double phase_deg) {
    constexpr char separator[] = ",    ";
    char line[3 * general_format_room + 2 * sizeof separator + 1];
    std::size_t n = format_general(line, frequency_hz, 17, 9);
    // The final zero of the separator is left out, since it would otherwise land in the listing.
    std::memcpy(line + n, separator, sizeof separator - 1);
    n += sizeof separator - 1;
    n += format_general(line + n, amplitude, 17, 9);
    std::memcpy(line + n, separator, sizeof separator - 1);
    n += sizeof separator - 1;
    n += format_general(line + n, phase_deg, 17, 9);
    line[n++] = '\n';
    listing.write(line, n);
}

void end_listing(OutputFile& listing) { listing.put(end_of_text_byte); }

}  // namespace multitone
