#include "synth/listing.h"

#include "platform/dos_file.h"

namespace multitone {

void write_listing_title(OutputFile& listing, const std::string& title) { listing.write(title); }

void write_listing_line(OutputFile& listing, long double frequency_hz, long double amplitude, long double phase_deg) {
    listing.printf("%17.9Lg,    %17.9Lg,    %17.9Lg\n", frequency_hz, amplitude, phase_deg);
}

void end_listing(OutputFile& listing) { listing.put(end_of_text_byte); }

}  // namespace multitone
