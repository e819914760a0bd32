// A panel of the picture module drawn as SVG text for a page, where
// PLplot's files cannot go: the text stays text (it can be searched,
// copied and printed sharply), and nothing refers outside the element but
// its one id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mtkit/picture.h"

namespace multitone::mtkit {

// Text as HTML and SVG carry it: UTF-8 as utf8_text makes it, control
// characters but tab and line feed as U+FFFD, and & < > " ' as entities,
// so that it is safe in element content and in quoted attributes alike.
std::string markup_text(std::string_view bytes);

// A band between two curves (a mask's lower and upper bounds) drawn under
// the panel's series; x as the panel's x, in increasing order.
struct Band {
    Colour colour = Colour::green;
    std::vector<double> x, low, high;
    std::string legend;
};

// The panel as an <svg> element of width x height user units that scales to
// its container: its heading above the box, the axes with their labels
// and ticks, the bands, the series (clipped to the box; y beyond the range
// drawn at its edge, as the pictures do), and the legend below. `id` must
// be unique in the page (its clip path takes it); `label` is the SVG's
// accessible name. The panel's place on a page (left, right, bottom, top,
// legend_offset) is not used: the box fills the element.
std::string panel_svg(const Panel& panel, const std::vector<Band>& bands, const std::string& id,
                      const std::string& label, int width = 720, int height = 300);

}  // namespace multitone::mtkit
