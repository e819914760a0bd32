#include "mtkit/picture.h"

#include <fcntl.h>
#include <plplot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "mtkit/common.h"
#include "platform/paths.h"

namespace multitone::mtkit {

// The picture as PLplot writes it, kept in memory: PLplot and cairo ignore
// what their writes return, so the file is written from here, where every
// write and the close are checked. PLplot closes the stream it was given
// at plend.
struct PictureBytes {
    std::string bytes;
    bool failed = false;  // memory ran out while PLplot wrote
    bool closed = false;

    static ssize_t write(void* cookie, const char* data, std::size_t size) {
        auto* p = static_cast<PictureBytes*>(cookie);
        try {
            p->bytes.append(data, size);
        } catch (const std::bad_alloc&) {
            p->failed = true;
            return 0;
        }
        return static_cast<ssize_t>(size);
    }
    static int close(void* cookie) {
        static_cast<PictureBytes*>(cookie)->closed = true;
        return 0;
    }
    std::FILE* open() {
        const cookie_io_functions_t io{nullptr, &PictureBytes::write, nullptr, &PictureBytes::close};
        return fopencookie(this, "w", io);
    }
};

namespace {

// PLplot's state is global, and so is what its fatal-error handler needs:
// the unfinished file to remove and the name to report.
std::string fatal_file;
std::string fatal_name;

int on_fatal_error(const char* message) {
    if (!fatal_file.empty()) std::remove(fatal_file.c_str());
    std::fprintf(stderr, "mtkit: %s: cannot draw the picture: %s\n", fatal_name.c_str(), message);
    std::fflush(stderr);
    _exit(status_failed);
}

// Where PLplot leaves the message of an error it recovers from; its own
// code writes the message with sprintf, hence the room.
PLINT error_code = 0;
char error_message[4096];

struct Rgb {
    int r, g, b;
};

// Colour map 0 entries: 0 is the background.
constexpr Rgb palette[] = {
    {255, 255, 255},  // background
    {0, 0, 0},        // black
    {110, 110, 110},  // grey
    {200, 200, 200},  // light grey
    {31, 90, 180},    // blue
    {200, 30, 30},    // red
    {20, 140, 60},    // green
    {230, 120, 0},    // orange
    {130, 50, 160},   // purple
};

PLINT colour_index(Colour c) {
    switch (c) {
        case Colour::black:
            return 1;
        case Colour::grey:
            return 2;
        case Colour::light_grey:
            return 3;
        case Colour::blue:
            return 4;
        case Colour::red:
            return 5;
        case Colour::green:
            return 6;
        case Colour::orange:
            return 7;
        case Colour::purple:
            return 8;
    }
    return 1;
}

// The default character's height in pixels (points for SVG), and the
// heights of the page's texts relative to it.
constexpr double character_pixels = 22.0;
constexpr PLFLT title_scale = 0.95;
// What fits across the page at the title's height.
constexpr std::size_t title_characters = 72;
constexpr PLFLT tick_scale = 0.62;
constexpr PLFLT label_scale = 0.68;
constexpr PLFLT legend_scale = 0.62;
// The mean width of a character of the legend in its height, about what
// DejaVu Sans gives, to lay the entries out.
constexpr double legend_character_em = 0.78;

// Glyphs drawn centred on the points (DejaVu has both).
const char* const point_glyph = "\u25CF";
const char* const dot_glyph = "\u2022";
constexpr PLFLT point_scale = 0.55;
constexpr PLFLT dot_scale = 0.45;

bool has_device(const char* wanted) {
    // Room for every driver PLplot has (it fills the arrays and sets the
    // count; this build has 16).
    std::vector<const char*> menus(256, nullptr);
    std::vector<const char*> names(menus.size());
    const char** m = menus.data();
    const char** n = names.data();
    int count = static_cast<int>(menus.size());
    plgDevs(&m, &n, &count);
    for (int i = 0; i < count; ++i) {
        if (names[static_cast<std::size_t>(i)] != nullptr &&
            std::strcmp(names[static_cast<std::size_t>(i)], wanted) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The 1, 2, 5 sequence (or the decades alone over a wide range) within
// [low, high].
std::vector<double> log_label_values(double low, double high) {
    std::vector<double> values;
    const double decades = std::log10(high / low);
    const std::vector<double> steps = decades > 4.0 ? std::vector<double>{1.0} : std::vector<double>{1.0, 2.0, 5.0};
    for (int e = static_cast<int>(std::floor(std::log10(low))); e <= static_cast<int>(std::ceil(std::log10(high)));
         ++e) {
        for (double s : steps) {
            const double v = s * std::pow(10.0, e);
            if (v >= low * (1 - 1e-9) && v <= high * (1 + 1e-9)) values.push_back(v);
        }
    }
    return values;
}

std::string log_label_text(double v) {
    char text[32];
    if (v >= 1000.0) {
        std::snprintf(text, sizeof text, "%gk", v / 1000.0);
    } else {
        std::snprintf(text, sizeof text, "%g", v);
    }
    return text;
}

namespace {

// Columns across a panel for thinning: about twice the pixels of the
// widest panel, so that what is drawn looks as all the points would.
constexpr std::size_t thinning_columns = 2400;

// Many more points than columns: the lowest and highest of each column
// (in the order they come, so that a line still zig-zags as the curve
// does). xs are in display coordinates, in increasing order.
void thin(std::vector<PLFLT>& xs, std::vector<PLFLT>& ys, double x_low, double x_high) {
    if (xs.size() <= 4 * thinning_columns || !(x_high > x_low)) return;
    std::vector<PLFLT> tx, ty;
    const double width = (x_high - x_low) / static_cast<double>(thinning_columns);
    std::size_t i = 0;
    while (i < xs.size()) {
        const double column = std::floor((xs[i] - x_low) / width);
        std::size_t lo = i, hi = i, j = i;
        for (; j < xs.size() && std::floor((xs[j] - x_low) / width) == column; ++j) {
            if (ys[j] < ys[lo]) lo = j;
            if (ys[j] > ys[hi]) hi = j;
        }
        for (std::size_t k : {std::min(lo, hi), std::max(lo, hi)}) {
            tx.push_back(xs[k]);
            ty.push_back(ys[k]);
            if (lo == hi) break;
        }
        i = j;
    }
    xs.swap(tx);
    ys.swap(ty);
}

// Writes `bytes` as the whole of `file`, every write and the close
// checked; false with errno set when one fails.
bool write_file_checked(const std::string& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            ::close(fd);
            errno = error;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

void check_errors(const std::string& name) {
    if (error_code != 0) {
        std::string message = error_message;
        error_code = 0;
        error_message[0] = '\0';
        // PLplot's own framing: a banner line and a trailing ", aborting operation".
        const std::string banner = "*** PLPLOT ERROR, ABORTING OPERATION ***";
        if (auto at = message.find(banner); at != std::string::npos) message.erase(0, at + banner.size());
        while (!message.empty() && (message.front() == '\n' || message.front() == ' ')) message.erase(0, 1);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        throw Failure(name, "cannot draw the picture: " + message);
    }
}

}  // namespace

std::optional<PictureFormat> picture_format_of(const std::string& path) {
    const std::string extension = extension_of(path);
    if (extension == ".png") return PictureFormat::png;
    if (extension == ".svg") return PictureFormat::svg;
    return std::nullopt;
}

std::string plot_text(const std::string& text, std::size_t limit) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80             ? 1
                             : (c & 0xE0) == 0xC0 ? 2
                             : (c & 0xF0) == 0xE0 ? 3
                             : (c & 0xF8) == 0xF0 ? 4
                                                  : 0;
        bool valid = length > 0 && i + length <= text.size() && !(length == 2 && c < 0xC2);
        for (std::size_t j = 1; valid && j < length; ++j) {
            valid = (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80;
        }
        if (characters == limit) {
            out += "...";
            break;
        }
        if (!valid || (length == 1 && (c < 0x20 || c == 0x7F))) {
            out += '?';
            i += 1;
        } else if (c == '#') {
            out += "##";
            i += 1;
        } else {
            out.append(text, i, length);
            i += length;
        }
        ++characters;
    }
    return out;
}

Page::Page(const std::string& file, PictureFormat format, int width, int height, const std::string& title,
           const std::string& name)
    : name_(name), file_(file) {
    const char* device = format == PictureFormat::png ? "pngcairo" : "svgcairo";
    if (!has_device(device)) {
        throw Failure(name,
                      std::string("PLplot has no ") + device + " driver (Debian: apt-get install plplot-driver-cairo)");
    }
    fatal_file = file;
    fatal_name = name;
    plsexit(on_fatal_error);
    error_code = 0;
    error_message[0] = '\0';
    plsError(&error_code, error_message);
    plsdev(device);
    // PLplot writes into memory; finish() writes the file.
    bytes_ = std::make_unique<PictureBytes>();
    std::FILE* stream = bytes_->open();
    if (stream == nullptr) throw Failure(name, std::string("cannot draw the picture: ") + std::strerror(errno));
    plsfile(stream);
    plspage(0.0, 0.0, width, height, 0, 0);
    plscmap0n(static_cast<PLINT>(std::size(palette)));
    for (std::size_t i = 0; i < std::size(palette); ++i) {
        plscol0(static_cast<PLINT>(i), palette[i].r, palette[i].g, palette[i].b);
    }
    plinit();
    open_ = true;
    pladv(0);
    // PLplot sizes its characters by the page's size; these pages keep one
    // size whatever their height: 22 pixels (points) at PLplot's default.
    PLFLT x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    plgspa(&x0, &x1, &y0, &y1);
    character_mm_ = character_pixels * (x1 - x0) / static_cast<double>(width);
    plvpor(0.0, 1.0, 0.0, 1.0);
    plwind(0.0, 1.0, 0.0, 1.0);
    plcol0(1);
    plschr(character_mm_, title_scale);
    plmtex("t", -1.8, 0.5, 0.5, plot_text(title, title_characters).c_str());
    plschr(character_mm_, tick_scale);
    check_errors(name_);
}

Page::~Page() {
    if (open_) plend();
    fatal_file.clear();
}

void Page::draw(const Panel& p) {
    draw_frame(p);
    draw_series(p);
    draw_legend(p);
    plschr(character_mm_, tick_scale);
    plcol0(1);
    check_errors(name_);
}

// The box, its grid, ticks and labels, and the heading above it; leaves the
// panel's window set for the series.
void Page::draw_frame(const Panel& p) {
    auto px = [&](double x) { return p.log_x ? std::log10(x) : x; };
    const double x_low = px(p.x_min), x_high = px(p.x_max);
    plvpor(p.left, p.right, p.bottom, p.top);
    plwind(x_low, x_high, p.y_min, p.y_max);
    plschr(character_mm_, tick_scale);

    // The grid first, under everything.
    plcol0(colour_index(Colour::light_grey));
    plwidth(0.7);
    std::vector<double> log_labels;
    if (p.log_x) {
        log_labels = log_label_values(p.x_min, p.x_max);
        for (double v : log_labels) pljoin(std::log10(v), p.y_min, std::log10(v), p.y_max);
        plbox("", 0.0, 0, "g", p.y_tick, 0);
    } else {
        plbox("g", 0.0, 0, "g", p.y_tick, 0);
    }
    plwidth(1.0);
    plcol0(1);
    plbox(p.log_x ? "bclst" : "bcnst", 0.0, 0, "bcnstv", p.y_tick, 0);
    for (double v : log_labels) {
        const double at = (std::log10(v) - x_low) / (x_high - x_low);
        plmtex("b", 1.6, at, 0.5, log_label_text(v).c_str());
    }
    plschr(character_mm_, label_scale);
    plmtex("b", 2.9, 0.5, 0.5, plot_text(p.x_label).c_str());
    plmtex("l", 4.4, 0.5, 0.5, plot_text(p.y_label).c_str());
    // The heading's lines upwards from just above the box.
    std::vector<std::string> lines;
    for (std::size_t from = 0; !p.heading.empty() && from <= p.heading.size();) {
        const std::size_t end = std::min(p.heading.find('\n', from), p.heading.size());
        lines.push_back(p.heading.substr(from, end - from));
        from = end + 1;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        plmtex("t", 0.6 + 1.35 * static_cast<double>(lines.size() - 1 - i), 0.0, 0.0, plot_text(lines[i]).c_str());
    }
    plschr(character_mm_, tick_scale);
}

void Page::draw_series(const Panel& p) {
    auto px = [&](double x) { return p.log_x ? std::log10(x) : x; };
    const double x_low = px(p.x_min), x_high = px(p.x_max);
    auto clamp_y = [&](double y) { return std::clamp(y, p.y_min, p.y_max); };
    std::vector<PLFLT> xs, ys;
    for (const Series& s : p.series) {
        plcol0(colour_index(s.colour));
        const std::size_t n = std::min(s.x.size(), s.y.size());
        xs.clear();
        ys.clear();
        auto flush_line = [&]() {
            thin(xs, ys, x_low, x_high);
            if (xs.size() >= 2) plline(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
            xs.clear();
            ys.clear();
        };
        switch (s.mark) {
            case Mark::line:
            case Mark::dashed_line:
                pllsty(s.mark == Mark::line ? 1 : 2);
                plwidth(1.2);
                for (std::size_t i = 0; i < n; ++i) {
                    if (std::isnan(s.x[i]) || std::isnan(s.y[i])) {
                        flush_line();
                        continue;
                    }
                    xs.push_back(px(s.x[i]));
                    ys.push_back(clamp_y(s.y[i]));
                }
                flush_line();
                pllsty(1);
                plwidth(1.0);
                break;
            case Mark::stems:
            case Mark::points:
            case Mark::dots:
                for (std::size_t i = 0; i < n; ++i) {
                    if (std::isnan(s.x[i]) || std::isnan(s.y[i])) continue;
                    xs.push_back(px(s.x[i]));
                    ys.push_back(clamp_y(s.y[i]));
                }
                if (s.mark == Mark::dots) thin(xs, ys, x_low, x_high);
                if (s.mark == Mark::stems) {
                    plwidth(1.2);
                    for (std::size_t i = 0; i < xs.size(); ++i) pljoin(xs[i], p.y_min, xs[i], ys[i]);
                    plwidth(1.0);
                }
                if (!xs.empty()) {
                    plssym(character_mm_, s.mark == Mark::dots ? dot_scale : point_scale);
                    plstring(static_cast<PLINT>(xs.size()), xs.data(), ys.data(),
                             s.mark == Mark::dots ? dot_glyph : point_glyph);
                }
                break;
        }
    }
}

// The legend under the x axis's label: a sample of each mark and its text,
// left to right from the box's left edge, in as many rows as the box's
// width needs. Laid out in millimetres of the page.
void Page::draw_legend(const Panel& p) {
    std::vector<const Series*> entries;
    for (const Series& s : p.series) {
        if (!s.legend.empty() && !s.x.empty()) entries.push_back(&s);
    }
    if (!entries.empty()) {
        plschr(character_mm_, legend_scale);
        PLFLT default_mm = 0, height_mm = 0;
        plgchr(&default_mm, &height_mm);
        PLFLT page_x0 = 0, page_x1 = 0, page_y0 = 0, page_y1 = 0;
        plgspa(&page_x0, &page_x1, &page_y0, &page_y1);
        const double page_w = page_x1 - page_x0, page_h = page_y1 - page_y0;
        const double box_w = (p.right - p.left) * page_w;
        const double sample_mm = 4.0 * height_mm, row_mm = 1.9 * height_mm, gap_mm = 2.5 * height_mm;
        struct Place {
            double x;
            int row;
        };
        std::vector<Place> places;
        double x = 0;
        int row = 0;
        for (const Series* s : entries) {
            const double w =
                sample_mm + 0.6 * height_mm + legend_character_em * height_mm * static_cast<double>(s->legend.size());
            if (x > 0 && x + w > box_w) {
                x = 0;
                ++row;
            }
            places.push_back({x, row});
            x += w + gap_mm;
        }
        const double strip_top = p.bottom - p.legend_offset * (p.top - p.bottom);
        const double strip_h = static_cast<double>(row + 1) * row_mm / page_h;
        plvpor(p.left, p.right, strip_top - strip_h, strip_top);
        plwind(0.0, box_w, -static_cast<double>(row + 1) * row_mm, 0.0);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Series& s = *entries[i];
            const double x0 = places[i].x;
            const double y = -(static_cast<double>(places[i].row) + 0.5) * row_mm;
            plcol0(colour_index(s.colour));
            if (s.mark == Mark::line || s.mark == Mark::dashed_line || s.mark == Mark::stems) {
                pllsty(s.mark == Mark::dashed_line ? 2 : 1);
                plwidth(1.2);
                if (s.mark == Mark::stems) {
                    pljoin(x0 + 0.5 * sample_mm, y - 0.45 * row_mm, x0 + 0.5 * sample_mm, y + 0.2 * row_mm);
                } else {
                    pljoin(x0, y, x0 + sample_mm, y);
                }
                pllsty(1);
                plwidth(1.0);
            }
            if (s.mark != Mark::line && s.mark != Mark::dashed_line) {
                const int count = s.mark == Mark::dots ? 3 : 1;
                for (int k = 0; k < count; ++k) {
                    PLFLT sx = count == 1 ? x0 + 0.5 * sample_mm : x0 + sample_mm * (0.2 + 0.3 * k);
                    PLFLT sy = s.mark == Mark::stems ? y + 0.2 * row_mm : y;
                    plssym(character_mm_, s.mark == Mark::dots ? dot_scale : point_scale);
                    plstring(1, &sx, &sy, s.mark == Mark::dots ? dot_glyph : point_glyph);
                }
            }
            plcol0(1);
            plptex(x0 + sample_mm + 0.6 * height_mm, y, 1.0, 0.0, 0.0, plot_text(s.legend).c_str());
        }
    }
}

void Page::finish() {
    if (!open_) return;
    open_ = false;
    plend();
    fatal_file.clear();
    check_errors(name_);
    if (bytes_->failed) throw std::bad_alloc();
    if (bytes_->bytes.empty()) throw Failure(name_, "cannot draw the picture: PLplot wrote nothing");
    if (!write_file_checked(file_, bytes_->bytes)) {
        throw Failure(name_, std::string("cannot write the picture: ") + std::strerror(errno), ErrorKind::system);
    }
}

double FrequencyAxis::x_of_bin(std::int64_t bin) const {
    return hz_per_bin > 0.0 ? static_cast<double>(bin) * hz_per_bin : static_cast<double>(bin);
}

std::string FrequencyAxis::label() const {
    return hz_per_bin > 0.0 ? "frequency (Hz)" : "frequency (bins: cycles per period; the rate is unknown)";
}

double nice_step(double span, double parts) {
    if (!(span > 0.0)) return 1.0;
    const double raw = span / parts;
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * decade >= raw) return m * decade;
    }
    return 10.0 * decade;
}

Range padded_range(std::span<const double> values, double margin, double step) {
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    if (!(low <= high)) return {-step, step};
    if (low == high) return {std::floor(low / step) * step - step, std::ceil(high / step) * step + step};
    return {std::floor((low - margin) / step) * step, std::ceil((high + margin) / step) * step};
}

Panel spectrum_panel(const FrequencyAxis& axis, std::int64_t lowest_bin, std::int64_t highest_bin,
                     std::span<const double> levels_dbfs) {
    Panel p;
    p.log_x = true;
    p.x_min = axis.x_of_bin(lowest_bin);
    p.x_max = axis.x_of_bin(highest_bin);
    // A little room either side, so that the first and last stems stand
    // clear of the box.
    const double widen = std::pow(p.x_max / p.x_min, 0.01);
    p.x_min /= widen;
    p.x_max *= widen;
    p.x_label = axis.label();
    p.y_label = "level (dBFS)";
    Range r = padded_range(levels_dbfs, 5.0, 10.0);
    r.low = std::max(r.low, r.high - 200.0);
    p.y_min = r.low;
    p.y_max = r.high;
    const double span = r.high - r.low;
    p.y_tick = span > 120.0 ? 20.0 : 10.0;
    return p;
}

std::string colour_hex(Colour c) {
    const Rgb& p = palette[colour_index(c)];
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", p.r, p.g, p.b);
    return text;
}

}  // namespace multitone::mtkit
