/*
 * Counts texts and lines in cairo's SVG by matching its markup with regular expressions. A drawn
 * text and a wanted text are both reduced to a pattern of repeats, and the patterns are compared,
 * so no glyph has to be traced back to its character. Texts with the same pattern count as equal:
 * "cat" and "dog" are both "abc". Lines are found by their colour, spelled exactly as cairo spells
 * it.
 */
#include "support/svg.h"

#include <cstdio>
#include <map>
#include <regex>

namespace multitone::testing {

namespace {

// Cairo's form of a colour component: a percentage with up to six
// decimals, trailing zeros dropped ("12.156863%", "100%", "0%").
std::string percent(int v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(v) * 100.0 / 255.0);
    std::string s = text;
    // The decimal point stops the stripping, so whole numbers keep their own zeros: 255 gives
    // "100.000000", then "100.", then "100%". 31 gives "12.156863%" with nothing to strip.
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s + "%";
}

std::string stroke_of(int r, int g, int b) {
    return "stroke:rgb(" + percent(r) + "," + percent(g) + "," + percent(b) + ");";
}

}  // namespace

std::vector<std::string> svg_text_shapes(const std::string& svg) {
    std::vector<std::string> shapes;
    const std::regex group(R"re(<g style="fill:[^"]*">((?:\s*<use xlink:href="#glyph[^"]*"[^>]*/>)+)\s*</g>)re");
    const std::regex use(R"re(#(glyph[0-9]+-[0-9]+))re");
    for (auto g = std::sregex_iterator(svg.begin(), svg.end(), group); g != std::sregex_iterator(); ++g) {
        const std::string uses = (*g)[1].str();
        std::map<std::string, char> letter;
        std::string shape;
        for (auto u = std::sregex_iterator(uses.begin(), uses.end(), use); u != std::sregex_iterator(); ++u) {
            // emplace leaves a known glyph's entry alone, so `at` yields the letter it got first.
            // A new glyph gets the letter after those in use, because the size is read before the
            // insertion.
            auto [at, fresh] = letter.emplace((*u)[1].str(), static_cast<char>('a' + letter.size()));
            shape += at->second;
        }
        shapes.push_back(shape);
    }
    return shapes;
}

std::string text_shape(const std::string& text) {
    std::map<std::string, char> letter;
    std::string shape;
    // A ligature takes one step of two characters: "file" is read as "fi", "l", "e" and gives
    // "abc". At the last character compare sees one character only, so the step is 1.
    for (std::size_t i = 0; i < text.size();) {
        // The font draws "fi" and "fl" as one glyph each.
        const std::size_t n = text.compare(i, 2, "fi") == 0 || text.compare(i, 2, "fl") == 0 ? 2 : 1;
        auto [at, fresh] = letter.emplace(text.substr(i, n), static_cast<char>('a' + letter.size()));
        shape += at->second;
        i += n;
    }
    return shape;
}

std::size_t svg_texts_like(const std::string& svg, const std::string& text) {
    const std::string wanted = text_shape(text);
    std::size_t n = 0;
    for (const std::string& s : svg_text_shapes(svg)) n += s == wanted ? 1u : 0u;
    return n;
}

std::size_t svg_vertical_strokes(const std::string& svg, int r, int g, int b) {
    const std::string stroke = stroke_of(r, g, b);
    const std::regex path(R"re(<path style="([^"]*)" d="M ([-0-9.]+) [-0-9.]+ L ([-0-9.]+) [-0-9.]+ ")re");
    std::size_t n = 0;
    for (auto p = std::sregex_iterator(svg.begin(), svg.end(), path); p != std::sregex_iterator(); ++p) {
        // The two x values are compared as text, so they must be written alike: "M 10 5 L 10 90 "
        // counts, "M 10 5 L 12 90 " does not.
        if ((*p)[1].str().find(stroke) != std::string::npos && (*p)[2].str() == (*p)[3].str()) ++n;
    }
    return n;
}

std::size_t svg_strokes(const std::string& svg, int r, int g, int b) {
    const std::string stroke = stroke_of(r, g, b);
    std::size_t n = 0;
    for (std::size_t at = svg.find(stroke); at != std::string::npos; at = svg.find(stroke, at + 1)) ++n;
    return n;
}

}  // namespace multitone::testing
