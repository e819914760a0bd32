// A page loaded in headless Chromium, as a reader's browser would load it:
// what it printed on its console, what it asked of the network, its DOM
// once loaded, a screenshot and a print to PDF; and XPath queries on that
// DOM.
#pragma once

#include <string>
#include <vector>

namespace multitone::testing {

struct PageLoad {
    int status = -1;                   // Chromium's exit status
    std::string dom;                   // the DOM after loading, serialised
    std::vector<std::string> console;  // every console message, one line each
    // Every URL the page asked for that is neither the page's own file://
    // URL nor a data: URL. The net log's requests are the page's when their
    // network isolation key is the page's (file://); the browser's own
    // background requests have other keys and are left out. Chromium logs
    // network requests only: a load of another local file shows as a
    // console message where the page's content security policy refuses it.
    std::vector<std::string> leaving_requests;
    std::string screenshot;  // the PNG's path, in `folder`
    std::string pdf;         // the page printed, its path in `folder`
    std::string error;       // why the load could not be made, or empty
};

// Loads the file `page` (an absolute path) in a fresh profile in `folder`,
// with a window of width x height pixels. Chromium is the one on PATH; it
// is given 60 s, then killed with everything it started. Nothing leaves
// the machine: every request goes to a proxy on a closed local port.
PageLoad load_page(const std::string& page, const std::string& folder, int width, int height);

// The string value of an XPath expression ("count(//svg)") on an HTML file,
// by libxml2's HTML parser (xmllint), or "error: ..." when it fails.
std::string html_xpath(const std::string& html_file, const std::string& expression);

// The size of a PNG image from its header, {0, 0} when it is none.
struct ImageSize {
    unsigned width = 0, height = 0;
};
ImageSize png_size(const std::string& path);

// The pages of a PDF file as Chromium writes it: each page's MediaBox
// width and height, in points.
std::vector<std::pair<double, double>> pdf_page_sizes(const std::string& path);

}  // namespace multitone::testing
