// What an SVG picture of cairo's draws, for tests that check a picture's
// content rather than its size. Cairo draws text as glyph outlines
// (<symbol id="glyphF-N">, placed by <use>) and lines as paths, so text is
// compared by its shape: each text is a <g> of <use> elements, and a glyph
// that recurs in it recurs where the same character recurs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace multitone::testing {

// The shape of every text the picture draws, in drawing order: one letter
// per glyph, 'a' for the text's first glyph, 'b' for the next new one, and
// so on ("Three tones" -> "abcddefghdi").
std::vector<std::string> svg_text_shapes(const std::string& svg);

// The shape a text has when drawn: every character a glyph, blanks too,
// but "fi" and "fl", which the font draws as one glyph each.
std::string text_shape(const std::string& text);

// How many of the picture's texts have the shape of `text`.
std::size_t svg_texts_like(const std::string& svg, const std::string& text);

// How many straight vertical strokes (a path "M x y1 L x y2" of one
// segment) the picture draws in the colour (r, g, b), 0..255 each.
std::size_t svg_vertical_strokes(const std::string& svg, int r, int g, int b);

// How many paths the picture strokes in the colour (r, g, b).
std::size_t svg_strokes(const std::string& svg, int r, int g, int b);

}  // namespace multitone::testing
