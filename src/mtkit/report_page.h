// The report page: results documents of analyze or measure as one HTML
// file that stands alone, to be read offline, sent by e-mail and printed
// on A4. Styles are inline and pictures inline SVG; a content security
// policy forbids the page any load at all, so that nothing it holds can
// reach outside the file. Every text taken from a document or a name is
// escaped (markup_text), and every id in the page is unique.
//
// What the page shows, per result (a unit per column where they are set
// side by side): the summary (recording or device, stimulus, rate,
// periods used and dropped, latency, clock offset, distortion, noise), the
// verdict and every check, the gain with its mask and the phase with its
// mask (the units' curves overlaid), the spectrum of distortion and noise
// per channel, and a table of the tones.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "mtkit/json_values.h"

namespace multitone::mtkit {

struct ReportedResult {
    std::string name;                // the unit as the page names it
    const Json* document = nullptr;  // a results document; not owned
};

// Why `document` is not a results document the page can show (it must be
// an object whose "channels" is a list of objects with a channel number),
// or nothing. Any other field may be missing or of another type: the page
// then shows the figure as missing.
std::optional<std::string> results_shape_fault(const Json& document);

// The page; `title` heads it. Each document must pass results_shape_fault.
std::string report_page(std::span<const ReportedResult> results, const std::string& title);

}  // namespace multitone::mtkit
