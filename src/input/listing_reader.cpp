#include "input/listing_reader.h"

#include "input/scan.h"

namespace multitone {

namespace {

// The three numbers of a listing line, in 80 bits as the listing wrote
// them; false when the line is not three numbers separated by commas.
bool parse_line(const std::string& text, ListedComponent* c) {
    const char* p = text.c_str();
    long double* const fields[3] = {&c->frequency_hz, &c->amplitude, &c->phase_deg};
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            while (is_scan_space(*p)) ++p;
            if (*p != ',') return false;
            ++p;
        }
        if (!scan_long_double(p, fields[i], &p)) return false;
    }
    while (is_scan_space(*p)) ++p;
    return *p == '\0';
}

}  // namespace

Listing parse_listing(std::string_view bytes) {
    const std::size_t end = bytes.find('\x1a');
    if (end == std::string_view::npos) {
        throw ListingFileError({}, "the listing is cut short: it has no closing byte 26, so its run did not complete");
    }
    if (end + 1 != bytes.size()) {
        throw ListingFileError({}, "bytes follow the closing byte 26 of the listing");
    }
    Listing listing;
    std::size_t start = 0;
    int line = 1;
    while (start < end) {
        std::size_t lf = bytes.find('\n', start);
        if (lf == std::string_view::npos || lf > end) {
            // Only the title may lack a line end: a list of one line without
            // one gives such a listing.
            if (line != 1) {
                throw ListingFileError(ErrorLocation::at_line(line), "the line has no line end before the byte 26");
            }
            lf = end;
        }
        std::string text(bytes.substr(start, lf - start));
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (line == 1) {
            listing.title = text;
            listing.amplitude_in_db = text.find("dB") != std::string::npos;
        } else {
            ListedComponent c{};
            c.line = line;
            if (!parse_line(text, &c)) {
                throw ListingFileError(ErrorLocation::at_line(line),
                                       "expected \"frequency, amplitude, phase\", found \"" + text + "\"");
            }
            listing.components.push_back(c);
        }
        start = lf + 1;
        ++line;
    }
    return listing;
}

}  // namespace multitone
