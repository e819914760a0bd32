// A page loaded in headless Chromium, as a reader's browser would load it:
// what it printed on its console, what it asked of the network, its DOM
// once loaded, and a screenshot; and XPath queries on that DOM.
#pragma once

#include <string>
#include <vector>

namespace multitone::testing {

struct PageLoad {
    int status = -1;                   // Chromium's exit status
    std::string dom;                   // the DOM after loading, serialised
    std::vector<std::string> console;  // every console message, one line each
    // The URL of every request the page made over the network: those of the
    // net log's requests whose network isolation key is the page's own
    // (file://); the browser's background requests have other keys.
    std::vector<std::string> page_requests;
    std::string screenshot;  // the PNG's path, in `folder`
    std::string error;       // why the load could not be made, or empty
};

// Loads the file `page` (an absolute path) in a fresh profile in `folder`,
// with a window of width x height pixels. Chromium is the one on PATH.
PageLoad load_page(const std::string& page, const std::string& folder, int width, int height);

// The string value of an XPath expression ("count(//svg)") on an HTML file,
// by libxml2's HTML parser (xmllint), or "error: ..." when it fails.
std::string html_xpath(const std::string& html_file, const std::string& expression);

}  // namespace multitone::testing
