// mtkit's pictures, through PLplot and its cairo drivers (PNG and SVG): a
// page with the file's title on top and panels below, each a box with
// labelled axes holding points, lines and stems; and the log-frequency
// spectrum panel that `plot` and `analyze` share.
//
// PLplot keeps one global state: one Page at a time, on one thread. Errors
// PLplot reports while drawing become a Failure naming the picture; an
// error PLplot deems fatal ends the program (status 1) after removing the
// unfinished file, since PLplot gives no way back from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace multitone::mtkit {

enum class PictureFormat { png, svg };

// The format an output's extension names (".png" or ".svg", in either
// case); nothing for any other name.
std::optional<PictureFormat> picture_format_of(const std::string& path);

enum class Colour { black, grey, light_grey, blue, red, green, orange, purple };

enum class Mark {
    line,
    dashed_line,
    points,  // a small filled circle at each point
    dots,    // a dot at each point, for thousands of them
    stems,   // a vertical line from the bottom of the panel, and a point
};

struct Series {
    Mark mark = Mark::line;
    Colour colour = Colour::black;
    std::vector<double> x, y;  // the same length; NaN points are left out
    std::string legend;        // empty: not in the legend
};

struct Panel {
    // The box of the axes, in fractions of the page (0 at the bottom and
    // left); labels and ticks lie outside it.
    double left = 0.1, right = 0.95, bottom = 0.1, top = 0.9;
    std::string heading;  // above the box, at its left; lines split at '\n'
    std::string x_label, y_label;
    bool log_x = false;  // x values must then be positive; labels at 1, 2, 5 per decade
    double x_min = 0, x_max = 1, y_min = 0, y_max = 1;
    double y_tick = 0;  // interval of the labelled y ticks; 0 lets PLplot choose
    // Values beyond the y range are drawn at its edge (a bin of zero
    // amplitude, -inf dBFS, sits on the bottom); x outside is clipped.
    std::vector<Series> series;
    // The legend (the series with a legend text) goes in one row centred
    // under the box, this far below it in fractions of the box's height,
    // clear of the ticks and the x label.
    double legend_offset = 0.12;
};

struct PictureBytes;

class Page {
public:
    // Starts a picture of width x height pixels (points for SVG) in `file`,
    // which must exist and be writable (write_atomically's temporary file).
    // `name` is the output as the user named it, for messages. Throws
    // Failure(name, ...) when PLplot lacks the cairo driver.
    Page(const std::string& file, PictureFormat format, int width, int height, const std::string& title,
         const std::string& name);
    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    void draw(const Panel& panel);
    // Ends the picture and writes it to the file, every write and the
    // close checked; Failure when PLplot wrote nothing or the file cannot
    // be written. The destructor ends an unfinished picture silently.
    void finish();

private:
    void draw_frame(const Panel& panel);
    void draw_series(const Panel& panel);
    void draw_legend(const Panel& panel);

    std::string name_;
    std::string file_;
    std::unique_ptr<PictureBytes> bytes_;  // what PLplot wrote, until finish() writes it
    bool open_ = false;
    double character_mm_ = 0.0;  // the default character's height
};

// A text for PLplot: its escape character doubled, bytes that are not
// UTF-8 or are control characters replaced by '?', cut to `limit`
// characters with "..." when longer.
std::string plot_text(const std::string& text, std::size_t limit = 120);

// The x axis of a spectrum: frequency in Hz when the rate is known
// (hz_per_bin = rate / period), else in bins.
struct FrequencyAxis {
    double hz_per_bin = 0.0;  // 0: in bins
    double x_of_bin(std::int64_t bin) const;
    std::string label() const;
};

// A panel of levels in dBFS against log frequency from lowest_bin to
// highest_bin (1 <= lowest < highest): its y range holds the finite values
// of `levels_dbfs` with 5 dB to spare, rounded out to 10 dB, the bottom at
// most 200 dB below the top. The series are the caller's.
Panel spectrum_panel(const FrequencyAxis& axis, std::int64_t lowest_bin, std::int64_t highest_bin,
                     std::span<const double> levels_dbfs);

// A tick interval of 1, 2 or 5 times a power of ten that cuts `span` into
// about `parts`; 1 for a span that is not positive.
double nice_step(double span, double parts);

// The labelled values of a log axis from low to high (0 < low < high):
// 1, 2 and 5 per decade, or the decades alone over more than four; and
// their text ("20", "500", "2k").
std::vector<double> log_label_values(double low, double high);
std::string log_label_text(double value);

// A colour as the pictures draw it, "#rrggbb".
std::string colour_hex(Colour c);

// A range holding the finite values of `values` with `margin` to spare on
// either side, rounded out to multiples of `step` (> 0); one step either
// side of the value when they are all equal, [-step, step] when there is
// none.
struct Range {
    double low = 0, high = 1;
};
Range padded_range(std::span<const double> values, double margin, double step);

}  // namespace multitone::mtkit
