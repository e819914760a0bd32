/*
 * Builds one chart as a self-contained SVG element held in a string. panel_svg drives the work: it
 * gathers the legend, settles a Frame that maps data values to drawing units, then appends axes,
 * bands, series, border and legend in that order, so that later parts paint over earlier ones. The
 * helpers keep no state; each gets the finished Frame and returns markup, or an empty string when
 * it has nothing to draw. Text from the caller passes through markup_text on its way into the
 * output.
 */
#include "mtkit/svg_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/number_text.h"
#include "base/utf8_text.h"

namespace multitone::mtkit {

namespace {

std::string coordinate(double v) { return fixed_text(v, 1, ZeroSign::drop); }

// A path command and its point: "M12.5 40".
void add_point(std::string& d, char command, double x, double y) {
    // The command letter also ends the number before it, so points can be appended back to back;
    // only the two coordinates need a space between them.
    d += command;
    d += coordinate(x);
    d += ' ';
    d += coordinate(y);
}

// The decimals a tick interval needs.
int decimals_of(double step) { return std::max(0, static_cast<int>(std::ceil(-std::log10(step) - 1e-9))); }

// Maps data values to SVG units within the plot rectangle. It needs x_max > x_min and y_max >
// y_min, and x_min > 0 when log_x is set; otherwise the mappings divide by zero or take the
// logarithm of a non-positive number. panel_svg ensures this before it hands the frame on.
struct Frame {
    double left = 0, right = 0, top = 0, bottom = 0;
    bool log_x = false;
    double x_min = 0, x_max = 1, y_min = 0, y_max = 1;

    double tx(double x) const { return log_x ? std::log10(x) : x; }
    // Not clamped, unlike Y: a value outside the range lands outside the rectangle and relies on
    // the clip path in panel_svg. On a log axis from 20 to 20000, x = 200 gives (2.3 - 1.3) / (4.3
    // - 1.3), a third of the way across.
    double X(double x) const { return left + (tx(x) - tx(x_min)) / (tx(x_max) - tx(x_min)) * (right - left); }
    // Beyond the range at its edge; infinities too.
    double Y(double y) const {
        const double c = std::clamp(y, y_min, y_max);
        // SVG's y grows downwards, hence the subtraction from bottom: y_min lies on the bottom
        // edge and y_max on the top.
        return bottom - (c - y_min) / (y_max - y_min) * (bottom - top);
    }
    // Must be asked before X and Y, since a NaN would pass through clamp unchanged. An infinite y
    // is accepted, as Y puts it on an edge.
    bool drawable(double x, double y) const { return !std::isnan(x) && !std::isnan(y) && (!log_x || x > 0); }
};

struct LegendEntry {
    std::string swatch;  // SVG drawn in a box 18 wide, centred on (0, 0)
    std::string text;
};

constexpr double legend_row = 16.0;
// About the advance of DejaVu Sans at 11 units per character.
constexpr double character_width = 6.3;

std::string stroke_of(const Series& s) { return "stroke=\"" + colour_hex(s.colour) + "\""; }

std::string series_svg(const Series& s, const Frame& f) {
    std::string d;
    // Where the lists differ in length, the surplus of the longer one is ignored.
    const std::size_t n = std::min(s.x.size(), s.y.size());
    switch (s.mark) {
        case Mark::line:
        case Mark::dashed_line: {
            bool pen_down = false;
            for (std::size_t i = 0; i < n; ++i) {
                if (!f.drawable(s.x[i], s.y[i])) {
                    // A point that can't be drawn lifts the pen, so the next good one starts with
                    // M and the gap stays open instead of being bridged by a straight line.
                    pen_down = false;
                    continue;
                }
                add_point(d, pen_down ? 'L' : 'M', f.X(s.x[i]), f.Y(s.y[i]));
                pen_down = true;
            }
            if (d.empty()) return "";
            return "<path d=\"" + d + "\" fill=\"none\" " + stroke_of(s) + " stroke-width=\"1.5\"" +
                   (s.mark == Mark::dashed_line ? " stroke-dasharray=\"6 4\"" : "") + "/>";
        }
        case Mark::points:
        case Mark::dots:
        case Mark::stems: {
            std::string stems;
            for (std::size_t i = 0; i < n; ++i) {
                if (!f.drawable(s.x[i], s.y[i])) continue;
                add_point(d, 'M', f.X(s.x[i]), f.Y(s.y[i]));
                d += "h0";
                if (s.mark == Mark::stems) {
                    // A stem rises from the bottom edge, not from zero. It goes into a path of its
                    // own because its stroke is thinner than the dot's, and that path is written
                    // first so the dot lies on top.
                    add_point(stems, 'M', f.X(s.x[i]), f.bottom);
                    stems += 'V';
                    stems += coordinate(f.Y(s.y[i]));
                }
            }
            if (d.empty()) return "";
            // A round cap on a segment of no length is a dot.
            const char* width = s.mark == Mark::dots ? "2.4" : s.mark == Mark::stems ? "3.5" : "5";
            std::string out;
            if (!stems.empty()) out += "<path d=\"" + stems + "\" " + stroke_of(s) + " stroke-width=\"1\"/>";
            out +=
                "<path d=\"" + d + "\" " + stroke_of(s) + " stroke-width=\"" + width + "\" stroke-linecap=\"round\"/>";
            return out;
        }
    }
    return "";
}

// Draws the area between low and high as one closed outline: along the high edge from left to
// right, back along the low edge from right to left, then Z. An infinite limit runs along the
// frame's edge, which gives a one-sided band.
std::string band_svg(const Band& b, const Frame& f) {
    std::string upper, lower;
    const std::size_t n = std::min({b.x.size(), b.low.size(), b.high.size()});
    for (std::size_t i = 0; i < n; ++i) {
        if (!f.drawable(b.x[i], b.low[i]) || std::isnan(b.high[i])) continue;
        add_point(upper, upper.empty() ? 'M' : 'L', f.X(b.x[i]), f.Y(b.high[i]));
    }
    for (std::size_t i = n; i-- > 0;) {
        // The same test as in the first loop, so both edges hold the same points. A skipped point
        // doesn't split the band; its neighbours are joined directly.
        if (!f.drawable(b.x[i], b.low[i]) || std::isnan(b.high[i])) continue;
        add_point(lower, 'L', f.X(b.x[i]), f.Y(b.low[i]));
    }
    if (upper.empty()) return "";
    const std::string colour = colour_hex(b.colour);
    return "<path d=\"" + upper + lower + "Z\" fill=\"" + colour + "\" fill-opacity=\"0.16\" stroke=\"" + colour +
           "\" stroke-opacity=\"0.7\" stroke-width=\"1\"/>";
}

// Legend samples centred on (0, 0). Stroke widths and dashes repeat those in series_svg and have
// to be changed together with them.
std::string swatch_of(const Series& s) {
    const std::string stroke = stroke_of(s);
    switch (s.mark) {
        case Mark::line:
            return "<path d=\"M-9 0h18\" " + stroke + " stroke-width=\"1.5\"/>";
        case Mark::dashed_line:
            return "<path d=\"M-9 0h18\" " + stroke + " stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/>";
        case Mark::points:
            return "<path d=\"M0 0h0\" " + stroke + " stroke-width=\"5\" stroke-linecap=\"round\"/>";
        case Mark::dots:
            return "<path d=\"M0 0h0\" " + stroke + " stroke-width=\"2.4\" stroke-linecap=\"round\"/>";
        case Mark::stems:
            return "<path d=\"M0 5V-4\" " + stroke + " stroke-width=\"1\"/><path d=\"M0 -4h0\" " + stroke +
                   " stroke-width=\"3.5\" stroke-linecap=\"round\"/>";
    }
    return "";
}

// Only `text` is escaped. `anchor` and `extra` go into the tag as they are, and `extra` must begin
// with a space to stand apart from the attribute before it.
std::string text_at(double x, double y, const std::string& text, const char* anchor = "start",
                    const std::string& extra = "") {
    return "<text x=\"" + coordinate(x) + "\" y=\"" + coordinate(y) + "\" text-anchor=\"" + anchor + "\"" + extra +
           ">" + markup_text(text) + "</text>";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    // Empty text gives no lines, but a trailing newline gives a last empty one: "a\n" has size 2,
    // so from = 2 still passes and pushes "".
    while (from <= text.size() && !text.empty()) {
        const std::size_t end = std::min(text.find('\n', from), text.size());
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

std::string axes_svg(const Panel& p, const Frame& f) {
    std::string grid, ticks, labels;
    const auto vertical = [&](double x, double length, bool labelled) {
        if (labelled) {
            add_point(grid, 'M', f.X(x), f.top);
            grid += 'V';
            grid += coordinate(f.bottom);
        }
        add_point(ticks, 'M', f.X(x), f.bottom);
        ticks += 'v';
        ticks += coordinate(-length);
    };
    // Minor ticks at 1 to 9 times each power of ten. The limit of 12 decades bounds the loop;
    // wider ranges get labelled ticks only. For 20 to 20000, e runs from 1 to 5 and the range test
    // drops 10 and everything above 20000.
    if (f.log_x && std::log10(f.x_max / f.x_min) <= 12) {
        for (int e = static_cast<int>(std::floor(std::log10(f.x_min)));
             e <= static_cast<int>(std::ceil(std::log10(f.x_max))); ++e) {
            for (int m = 1; m <= 9; ++m) {
                const double v = m * std::pow(10.0, e);
                if (v >= f.x_min && v <= f.x_max) vertical(v, 3, false);
            }
        }
    }
    if (f.log_x) {
        for (double v : log_label_values(f.x_min, f.x_max)) {
            vertical(v, 6, true);
            labels += text_at(f.X(v), f.bottom + 14, log_label_text(v), "middle");
        }
    } else {
        const double step = nice_step(f.x_max - f.x_min, 8.0);
        // Starts at the first multiple of step not below x_min: with x_min = 3 and step = 5 that
        // is 5. The small allowance at the end keeps the last tick when repeated addition
        // overshoots x_max by a rounding error.
        for (double v = std::ceil(f.x_min / step) * step; v <= f.x_max + step * 1e-9; v += step) {
            vertical(v, 6, true);
            labels += text_at(f.X(v), f.bottom + 14, fixed_text(v, decimals_of(step), ZeroSign::drop), "middle");
        }
    }
    const double y_step = p.y_tick > 0 ? p.y_tick : nice_step(f.y_max - f.y_min, 6.0);
    // At most a few dozen labels, whatever the range and interval.
    const double shown_step = std::max(y_step, nice_step(f.y_max - f.y_min, 12.0));
    // The allowance inside ceil keeps a tick on y_min itself when the division comes out a hair
    // above a whole number.
    for (double v = std::ceil(f.y_min / shown_step - 1e-9) * shown_step; v <= f.y_max + shown_step * 1e-9;
         v += shown_step) {
        add_point(grid, 'M', f.left, f.Y(v));
        grid += 'H';
        grid += coordinate(f.right);
        add_point(ticks, 'M', f.left, f.Y(v));
        ticks += "h6";
        labels += text_at(f.left - 5, f.Y(v) + 4, fixed_text(v, decimals_of(shown_step), ZeroSign::drop), "end");
    }
    std::string out = "<path d=\"" + grid + "\" stroke=\"" + colour_hex(Colour::light_grey) +
                      "\" stroke-width=\"0.6\" fill=\"none\"/>";
    out += "<path d=\"" + ticks + "\" stroke=\"#000\" stroke-width=\"0.8\" fill=\"none\"/>";
    out += labels;
    out += text_at((f.left + f.right) / 2, f.bottom + 30, p.x_label, "middle");
    const std::string y_middle = coordinate((f.top + f.bottom) / 2);
    out += "<text transform=\"translate(14 " + y_middle + ") rotate(-90)\" text-anchor=\"middle\">" +
           markup_text(p.y_label) + "</text>";
    return out;
}

}  // namespace

// Makes text fit for both element content and quoted attribute values, since both kinds of quote
// are replaced. Pass raw text only: a second pass would turn "&lt;" into "&amp;lt;". Going byte by
// byte is sound in UTF-8, where no byte of a multibyte character equals an ASCII one.
std::string markup_text(std::string_view bytes) {
    const std::string text = utf8_text(bytes, true);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string panel_svg(const Panel& p, const std::vector<Band>& bands, const std::string& id, const std::string& label,
                      int width, int height) {
    std::vector<LegendEntry> legend;
    for (const Band& b : bands) {
        // A band or series without legend text is still drawn; it just gets no entry.
        if (b.legend.empty()) continue;
        const std::string colour = colour_hex(b.colour);
        std::string swatch = "<rect x=\"-9\" y=\"-5\" width=\"18\" height=\"10\" fill=\"" + colour;
        swatch += "\" fill-opacity=\"0.16\" stroke=\"" + colour + "\" stroke-opacity=\"0.7\"/>";
        legend.push_back({swatch, b.legend});
    }
    for (const Series& s : p.series) {
        if (!s.legend.empty()) legend.push_back({swatch_of(s), s.legend});
    }
    const std::vector<std::string> heading = lines_of(p.heading);
    Frame f;
    f.left = 64;
    f.right = width - 14;
    // Two heading lines put the top at 42, with their baselines at 14 and 29. The 40 units below
    // the plot hold the tick labels and the x label.
    f.top = 12 + 15.0 * static_cast<double>(heading.size());
    f.bottom = height - 40;
    // A range that cannot be drawn (empty, reversed, not finite) becomes a
    // unit one, on which nothing is drawn but the frame.
    const bool x_usable = std::isfinite(p.x_min) && std::isfinite(p.x_max) && p.x_max > p.x_min;
    // A log axis whose range starts at zero or below falls back to a linear one. An unusable range
    // may stay logarithmic because its substitute, 1 to 10, is positive.
    f.log_x = p.log_x && (!x_usable || p.x_min > 0);
    f.x_min = x_usable ? p.x_min : 1;
    f.x_max = x_usable ? p.x_max : 10;
    const bool y_usable = std::isfinite(p.y_min) && std::isfinite(p.y_max) && p.y_max > p.y_min;
    f.y_min = y_usable ? p.y_min : 0;
    f.y_max = y_usable ? p.y_max : 1;

    // The legend's rows, each entry as wide as its text.
    std::string legend_svg;
    // The legend lies below `height`, which covers the plot and axis labels only. With height 300,
    // bottom is 260, the first row's baseline 312 and the total 320; each further row adds 16.
    double x = f.left, y = f.bottom + 52;
    for (const LegendEntry& e : legend) {
        const double entry = 28 + character_width * static_cast<double>(e.text.size());
        // The first entry of a row is placed even if it is too wide, so no row is left empty.
        // size() counts bytes, so non-ASCII text reserves extra width.
        if (x > f.left && x + entry > f.right) {
            x = f.left;
            y += legend_row;
        }
        legend_svg += "<g transform=\"translate(" + coordinate(x + 9) + " " + coordinate(y - 4) + ")\">" + e.swatch +
                      "</g>" + text_at(x + 24, y, e.text);
        x += entry + 10;
    }
    const double total = legend.empty() ? height : y + 8;

    const std::string w = std::to_string(width), h = coordinate(total);
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"" + markup_text(id) + "\" viewBox=\"0 0 " + w +
                      " " + h + "\" width=\"" + w + "\" height=\"" + h + "\" role=\"img\" aria-label=\"" +
                      markup_text(label) + "\" font-family=\"sans-serif\" font-size=\"11\">";
    for (std::size_t i = 0; i < heading.size(); ++i) {
        out += text_at(f.left, 14 + 15.0 * static_cast<double>(i), heading[i], "start", " font-weight=\"bold\"");
    }
    // References by url(#...) are resolved across the whole HTML page, so `id` must differ between
    // panels or one would be clipped by another's rectangle.
    const std::string clip = id + "-clip";
    out += "<clipPath id=\"" + markup_text(clip) + "\"><rect x=\"" + coordinate(f.left) + "\" y=\"" +
           coordinate(f.top) + "\" width=\"" + coordinate(f.right - f.left) + "\" height=\"" +
           coordinate(f.bottom - f.top) + "\"/></clipPath>";
    out += axes_svg(p, f);
    out += "<g clip-path=\"url(#" + markup_text(clip) + ")\">";
    for (const Band& b : bands) out += band_svg(b, f);
    for (const Series& s : p.series) out += series_svg(s, f);
    out += "</g>";
    // Drawn after the curves and outside the clipped group, so the border covers their ends and
    // keeps its full stroke width.
    out += "<rect x=\"" + coordinate(f.left) + "\" y=\"" + coordinate(f.top) + "\" width=\"" +
           coordinate(f.right - f.left) + "\" height=\"" + coordinate(f.bottom - f.top) +
           "\" fill=\"none\" stroke=\"#000\" stroke-width=\"1\"/>";
    out += legend_svg;
    out += "</svg>";
    return out;
}

}  // namespace multitone::mtkit
