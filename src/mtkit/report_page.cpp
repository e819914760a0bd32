// The report page: sections of HTML, each from the documents' fields, with
// the pictures drawn by svg_chart.
#include "mtkit/report_page.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "base/number_text.h"
#include "mtkit/picture.h"
#include "mtkit/svg_chart.h"
#include "verdict/limits.h"

namespace multitone::mtkit {

namespace {

// Builds the whole report page as one string from parsed results documents. report_page makes a
// Unit of each result, with its masks already extracted, then appends the overall verdict, the
// summary tables, the overlaid response and spectrum pictures, and a section per unit. Fields are
// read through at, number, text and list, which turn an absent or wrongly typed value into null,
// NaN, an empty string or an empty array, so gaps in a document show as dashes or short remarks
// instead of exceptions. Text from the documents is escaped with h where the HTML is put together.
// Units hold pointers to the documents, which must outlive the call.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
const char* const missing = "\u2014";  // an em dash: no finite value

// A4 less its margins is 186 mm wide; the body keeps to it on screen too,
// so that what is seen is what prints.
const char* const style = R"(
@page { size: A4; margin: 12mm; }
html { font: 10pt/1.35 "DejaVu Sans", Helvetica, Arial, sans-serif; color: #111; background: #fff; }
body { max-width: 186mm; margin: 0 auto; padding: 6mm 0; }
h1 { font-size: 15pt; margin: 0 0 2mm; }
h2 { font-size: 12.5pt; margin: 6mm 0 2mm; border-bottom: 1px solid #999; }
h3 { font-size: 10.5pt; margin: 4mm 0 1.5mm; }
p { margin: 1mm 0 2mm; }
.meta { color: #444; font-size: 9pt; }
.verdict { font-weight: bold; padding: 0 1.5mm; border-radius: 1mm; }
p.verdict { display: inline-block; font-size: 13pt; padding: 1mm 3mm; margin: 2mm 0; }
.verdict.pass { color: #fff; background: #14632d; }
.verdict.fail { color: #fff; background: #a01515; }
.verdict.unjudged { color: #111; background: #ddd; }
table { border-collapse: collapse; width: 100%; table-layout: fixed; font-size: 8.5pt; margin: 1mm 0 3mm; }
th, td { border: 1px solid #bbb; padding: 0.6mm 1.2mm; text-align: left; vertical-align: top;
         overflow-wrap: anywhere; }
thead th { background: #eee; }
thead { display: table-header-group; }
tr { break-inside: avoid; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
th.group { background: #f4f4f4; }
tr.fail td, td.fail { background: #fbe3e3; }
td.fail, span.fail { color: #a01515; font-weight: bold; }
span.pass { color: #14632d; font-weight: bold; }
figure { margin: 2mm 0 4mm; break-inside: avoid; }
figure svg { display: block; width: 100%; height: auto; }
figcaption { font-size: 8.5pt; color: #444; }
section.unit { break-before: auto; }
@media print {
  body { max-width: none; padding: 0; }
  section.unit { break-before: page; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
}
)";

// Looks up a key without throwing: a missing key, or a j that is not an object, gives a null
// value. Lookups can therefore be nested, as in at(at(doc, "limits"), "file"). The result is a
// reference into j, so j must outlive it.
const Json& at(const Json& j, const char* key) {
    // Static because it is returned by reference; a local would be gone by the time the caller
    // reads it.
    static const Json none;
    if (!j.is_object()) return none;
    const auto it = j.find(key);
    return it == j.end() ? none : *it;
}

// Null, text and absent fields all become NaN, which the callers test with isfinite or let fail a
// comparison.
double number(const Json& j) { return j.is_number() ? j.get<double>() : nan; }
std::string text(const Json& j) { return j.is_string() ? j.get<std::string>() : std::string(); }
// Lets a caller loop over a field that may be absent: anything but an array gives the shared empty
// one, and the loop runs zero times.
const Json& list(const Json& j) {
    static const Json empty = Json::array();
    return j.is_array() ? j : empty;
}

std::string h(const std::string& s) { return markup_text(s); }

// A value that is not finite gives the dash alone, without its unit.
std::string fixed_or_missing(double v, int decimals, const std::string& unit = "") {
    if (!std::isfinite(v)) return missing;
    return fixed_text(v, decimals, ZeroSign::drop) + (unit.empty() ? "" : " " + unit);
}

std::string general_or_missing(double v) { return std::isfinite(v) ? significant_text(v, 6) : missing; }

// At most `limit` characters (UTF-8 lead bytes), "..." after a cut.
std::string shortened(const std::string& s, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. The cut therefore
        // falls on the first byte of a character and cannot split one: "abcdef" with a limit of 3
        // gives "abc...", the dots coming on top of the limit.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (++characters > limit) return s.substr(0, i) + "...";
    }
    return s;
}

// Clamped before the cast, because converting a double outside the range of int is undefined. A
// missing number gives 0.
int channel_number(const Json& channel) {
    const double n = number(at(channel, "channel"));
    return std::isfinite(n) ? static_cast<int>(std::clamp(n, -1e9, 1e9)) : 0;
}

// A mask as the document gives it, rows that are not three finite numbers
// left out and the rest in increasing frequency.
std::vector<MaskRow> mask_of(const Json& rows) {
    std::vector<MaskRow> mask;
    for (const Json& r : list(rows)) {
        if (!r.is_array() || r.size() != 3) continue;
        const MaskRow row{number(r[0]), number(r[1]), number(r[2])};
        // Written as !(f > 0) so that a NaN frequency is rejected along with zero and negative
        // ones. The logarithmic axis needs frequencies above zero.
        if (!(row.frequency_hz > 0) || !std::isfinite(row.frequency_hz) || !std::isfinite(row.lower) ||
            !std::isfinite(row.upper)) {
            continue;
        }
        mask.push_back(row);
    }
    std::sort(mask.begin(), mask.end(),
              [](const MaskRow& a, const MaskRow& b) { return a.frequency_hz < b.frequency_hz; });
    // unique compares neighbours only, so it depends on the sort above. Afterwards the frequencies
    // strictly increase.
    mask.erase(std::unique(mask.begin(), mask.end(),
                           [](const MaskRow& a, const MaskRow& b) { return a.frequency_hz == b.frequency_hz; }),
               mask.end());
    return mask;
}

// One tone as the document gives it, with NaN for each field that is absent or null.
struct Tone {
    double frequency_hz, level_dbfs, gain_db, phase_deg, group_delay_samples, snr_db;
};

std::vector<Tone> tones_of(const Json& channel) {
    std::vector<Tone> tones;
    for (const Json& t : list(at(channel, "tones"))) {
        // Filled by position, so the order here must follow the declaration of Tone.
        tones.push_back({number(at(t, "frequency_hz")), number(at(t, "level_dbfs")), number(at(t, "gain_db")),
                         number(at(t, "phase_deg")), number(at(t, "group_delay_samples")), number(at(t, "snr_db"))});
    }
    return tones;
}

// False where the mask gives no bounds at this frequency. The test is a negated "inside", so a NaN
// value counts as outside: a tone without a gain fails its gain mask. Values exactly on a bound
// are inside.
bool outside(const std::vector<MaskRow>& mask, double frequency_hz, double value) {
    const auto b = mask_bounds_at(mask, frequency_hz);
    return b && !(value >= b->first && value <= b->second);
}

// One unit of the page: its document, its name, and what the page draws of it.
struct Unit {
    std::string name;
    // Not owned; channels() and verdict() follow it without a check, so it must be set before
    // either is used.
    const Json* doc = nullptr;
    std::vector<MaskRow> gain_mask, phase_mask;
    const Json& channels() const { return list(at(*doc, "channels")); }
    std::string verdict() const { return text(at(*doc, "verdict")); }
};

// Any verdict other than "pass" or "fail", including the empty string of a result without limits,
// is shown as not judged. The id goes into the markup unescaped, so it must be a plain word.
std::string verdict_span(const std::string& verdict, const char* element = "span", const std::string& id = "") {
    const std::string kind = verdict == "pass" ? "pass" : verdict == "fail" ? "fail" : "unjudged";
    const std::string shown = verdict == "pass" || verdict == "fail" ? verdict : "not judged (no limits)";
    return std::string("<") + element + (id.empty() ? "" : " id=\"" + id + "\"") + " class=\"verdict " + kind + "\">" +
           h(shown) + "</" + element + ">";
}

// --- the summary: a column per unit, four to a table ---

struct SummaryRow {
    std::string label;
    // Returns finished HTML that the table inserts as it is, so each cell has to escape its own
    // text.
    std::function<std::string(const Unit&, const Json* channel)> cell;  // channel: null for the unit's rows
};

// Adds how far the latency can be trusted: a periodic one is known only modulo the given
// ambiguity. At 48000 Hz, 12.5 samples read "12.500 samples (0.2604 ms)", followed by the remark
// on the source, if it is one of the three known here.
std::string latency_cell(const Json& c) {
    std::string s = fixed_or_missing(number(at(c, "latency_samples")), 3, "samples");
    const double ms = number(at(c, "latency_ms"));
    if (std::isfinite(ms)) s += " (" + fixed_text(ms, 4, ZeroSign::drop) + " ms)";
    const std::string source = text(at(c, "latency_source"));
    if (source == "periodic") {
        s += ", modulo " + fixed_or_missing(number(at(c, "latency_ambiguity_samples")), 1);
    } else if (source == "onset") {
        s += ", absolute";
    } else if (source == "given") {
        s += ", as given";
    }
    return h(s);
}

// The count comes first and then each period with its reason, as in "1; period 0: ..."; with none
// dropped the cell is just "0".
std::string dropped_cell(const Json& c) {
    const Json& dropped = list(at(c, "periods_dropped"));
    std::string s = std::to_string(dropped.size());
    for (const Json& d : dropped) {
        s += "; period " + fixed_or_missing(number(at(d, "index")), 0) + ": " + text(at(d, "reason"));
    }
    return h(s);
}

std::string db_cell(const Json& c, const char* key, const char* resolved_key = nullptr) {
    std::string s = fixed_or_missing(number(at(c, key)), 2, "dB");
    // The remark needs an explicit false. A document without the flag gets no remark, as nothing
    // is known either way.
    if (resolved_key != nullptr && at(c, resolved_key).is_boolean() && !at(c, resolved_key).get<bool>()) {
        s += " (a bound)";
    }
    return h(s);
}

// The rows that concern the whole unit, in the order the table shows them. Their cells ignore the
// channel, which summary_section passes as null.
std::vector<SummaryRow> unit_rows() {
    return {
        {"Verdict", [](const Unit& u, const Json*) { return verdict_span(u.verdict()); }},
        {"Checks failed",
         [](const Unit& u, const Json*) {
             const Json& checks = list(at(*u.doc, "checks"));
             // Without a checks array the unit was not judged, and "0 of 0" would read like a
             // result.
             if (!at(*u.doc, "checks").is_array()) return std::string(missing);
             // Everything but a literal true counts as failed, so a check whose pass field is
             // missing is not taken for a pass. checks_table applies the same rule.
             const auto failed =
                 std::count_if(checks.begin(), checks.end(), [](const Json& c) { return at(c, "pass") != Json(true); });
             return std::to_string(failed) + " of " + std::to_string(checks.size());
         }},
        {"Limits", [](const Unit& u, const Json*) { return h(text(at(at(*u.doc, "limits"), "file"))); }},
        {"Reference",
         [](const Unit& u, const Json*) {
             const Json& r = at(*u.doc, "reference");
             if (!r.is_object()) return std::string("none: re the stimulus");
             const std::string recording = text(at(r, "recording"));
             return h(text(at(r, "file")) + (recording.empty() ? "" : " (of " + recording + ")"));
         }},
        {"Recording or device",
         [](const Unit& u, const Json*) {
             const std::string device = text(at(*u.doc, "device"));
             const std::string recording = text(at(*u.doc, "recording"));
             // With both present they are joined as "device, recording"; otherwise whichever
             // exists stands alone.
             return h(device.empty() ? recording : recording.empty() ? device : device + ", " + recording);
         }},
        {"Stimulus",
         [](const Unit& u, const Json*) {
             const std::string stimulus = text(at(*u.doc, "stimulus"));
             const std::string listing = text(at(*u.doc, "listing"));
             return h((stimulus.empty() ? "from its listing" : stimulus) +
                      (listing.empty() ? "" : ", listing " + listing));
         }},
        {"Rate, period",
         [](const Unit& u, const Json*) {
             return h(fixed_or_missing(number(at(*u.doc, "rate_hz")), 0, "Hz") + ", " +
                      fixed_or_missing(number(at(*u.doc, "period_samples")), 0, "samples"));
         }},
    };
}

std::vector<SummaryRow> channel_rows() {
    // Turns a cell that takes only a channel into the two-argument form of SummaryRow. It also
    // answers for a null channel with a dash, so the cells below may use their channel without
    // testing it.
    const auto of = [](auto&& cell) {
        return [cell](const Unit&, const Json* c) { return c == nullptr ? std::string(missing) : cell(*c); };
    };
    return {
        {"Periods used", of([](const Json& c) { return fixed_or_missing(number(at(c, "periods_used")), 0); })},
        {"Periods dropped", of(dropped_cell)},
        {"Latency", of(latency_cell)},
        {"Clock offset", of([](const Json& c) {
             // Shown with its sign, since the direction of the offset matters as well as its size.
             const double ppm = number(at(c, "clock_offset_ppm"));
             return std::isfinite(ppm) ? signed_fixed_text(ppm, 3) + " ppm" : std::string(missing);
         })},
        {"Distortion", of([](const Json& c) { return db_cell(c, "distortion_db", "distortion_resolved"); })},
        {"Noise", of([](const Json& c) { return db_cell(c, "noise_db"); })},
        {"Distortion plus noise", of([](const Json& c) { return db_cell(c, "distortion_plus_noise_db"); })},
        {"Noise per bin",
         of([](const Json& c) { return h(fixed_or_missing(number(at(c, "noise_dbfs_per_bin")), 2, "dBFS")); })},
        {"Gains normalised at", of([](const Json& c) {
             const double f = number(at(c, "gains_normalized_at_hz"));
             return std::isfinite(f) ? h(hz_text(f)) : std::string("no");
         })},
    };
}

// The first channel with this number, or null when the unit has none; the summary relies on null
// for units with fewer channels than others.
const Json* channel_of(const Unit& u, int number) {
    for (const Json& c : u.channels()) {
        if (channel_number(c) == number) return &c;
    }
    return nullptr;
}

std::string summary_section(const std::vector<Unit>& units) {
    // The set merges the channel numbers of all units in increasing order. If one unit has
    // channels 1 and 2 and another only 1, both numbers get rows, and the second unit shows dashes
    // under channel 2.
    std::set<int> numbers;
    for (const Unit& u : units) {
        for (const Json& c : u.channels()) numbers.insert(channel_number(c));
    }
    std::string out = "<section id=\"summary\"><h2>Summary</h2>";
    constexpr std::size_t per_table = 4;
    // Six units give a table of four and a table of two, each repeating all the rows, so that the
    // columns stay wide enough to read on A4.
    for (std::size_t first = 0; first < units.size(); first += per_table) {
        const std::size_t last = std::min(units.size(), first + per_table);
        out += "<table class=\"summary\"><colgroup><col style=\"width:28%\"></colgroup><thead><tr><th>Unit</th>";
        for (std::size_t i = first; i < last; ++i) out += "<th>" + h(units[i].name) + "</th>";
        out += "</tr></thead><tbody>";
        // Appends one row to out for the units of the current table. Without a channel, the cells
        // receive null.
        const auto row = [&](const SummaryRow& r, std::optional<int> channel) {
            out += "<tr><th>" + h(r.label) + "</th>";
            for (std::size_t i = first; i < last; ++i) {
                const Json* c = channel ? channel_of(units[i], *channel) : nullptr;
                std::string cell = r.cell(units[i], c);
                // A channel that could not be measured shows its error in every one of its rows,
                // in place of the dashes its missing fields would give.
                if (channel && c != nullptr && at(*c, "error").is_string()) {
                    cell = "not measured: " + h(text(at(*c, "error")));
                }
                out += "<td>" + cell + "</td>";
            }
            out += "</tr>";
        };
        for (const SummaryRow& r : unit_rows()) row(r, std::nullopt);
        for (int n : numbers) {
            // The heading spans the label column and the units of this table: with four units that
            // is 5.
            out += "<tr><th class=\"group\" colspan=\"" + std::to_string(last - first + 1) + "\">Channel " +
                   std::to_string(n) + "</th></tr>";
            for (const SummaryRow& r : channel_rows()) row(r, n);
        }
        out += "</tbody></table>";
    }
    return out + "</section>";
}

// --- the pictures ---

constexpr Colour curve_colours[] = {Colour::blue, Colour::orange, Colour::purple, Colour::black, Colour::grey};
// Indexed by order minus 2, as products of distortion start at order 2. The last colour also
// serves every higher order.
constexpr Colour order_colours[] = {Colour::orange, Colour::red, Colour::purple, Colour::green};

// One measured channel of one unit, with its own copy of the masks, so that each tone is judged
// against the limits of its own unit even when units with different limits share a picture.
struct Curve {
    std::string legend;
    std::vector<Tone> tones;  // in increasing frequency
    std::vector<MaskRow> gain_mask, phase_mask;
    std::string limits_file;
};

std::vector<Curve> curves_of(const std::vector<Unit>& units) {
    std::vector<Curve> curves;
    for (const Unit& u : units) {
        for (const Json& c : u.channels()) {
            // A channel with an error has no tones to draw; the summary and the unit's section
            // give its reason.
            if (at(c, "error").is_string()) continue;
            Curve curve;
            const std::string channel = "channel " + std::to_string(channel_number(c));
            // The unit's name is left out when there is only one, and cut to 48 characters
            // otherwise, since it is a file name of any length.
            curve.legend = units.size() == 1 ? channel : shortened(u.name, 48) + ", " + channel;
            curve.tones = tones_of(c);
            std::stable_sort(curve.tones.begin(), curve.tones.end(),
                             [](const Tone& a, const Tone& b) { return a.frequency_hz < b.frequency_hz; });
            curve.gain_mask = u.gain_mask;
            curve.phase_mask = u.phase_mask;
            curve.limits_file = text(at(at(*u.doc, "limits"), "file"));
            curves.push_back(std::move(curve));
        }
    }
    return curves;
}

// Exact comparison is enough, as units judged by the same limits carry the same numbers. The form
// of equal with both ends also returns false for masks of different lengths.
bool same_rows(const std::vector<MaskRow>& a, const std::vector<MaskRow>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const MaskRow& x, const MaskRow& y) {
        return x.frequency_hz == y.frequency_hz && x.lower == y.lower && x.upper == y.upper;
    });
}

// The masks of the curves on a picture, each drawn once however many
// units share it, with the limits files it came from.
struct DrawnMask {
    std::vector<MaskRow> rows;
    std::vector<std::string> files;
};
std::vector<DrawnMask> masks_of(const std::vector<Curve>& curves, bool phase) {
    std::vector<DrawnMask> masks;
    for (const Curve& c : curves) {
        const std::vector<MaskRow>& m = phase ? c.phase_mask : c.gain_mask;
        if (m.empty()) continue;
        auto same = std::find_if(masks.begin(), masks.end(), [&](const DrawnMask& d) { return same_rows(d.rows, m); });
        // insert returns an iterator to the new element, which is needed because growing the
        // vector may invalidate the old one.
        if (same == masks.end()) same = masks.insert(masks.end(), {m, {}});
        // Each file is named once per mask, however many curves bring it.
        if (std::find(same->files.begin(), same->files.end(), c.limits_file) == same->files.end()) {
            same->files.push_back(c.limits_file);
        }
    }
    return masks;
}

// The frequency range of every tone and mask row, with room either side.
std::pair<double, double> frequency_range(const std::vector<Curve>& curves, const std::vector<DrawnMask>& masks) {
    // These starting values lie outside any real range, so the first tone or mask row replaces
    // both, and high still being 0 afterwards means that there was nothing to show.
    double low = std::numeric_limits<double>::infinity(), high = 0;
    for (const Curve& c : curves) {
        for (const Tone& t : c.tones) {
            if (!(t.frequency_hz > 0) || !std::isfinite(t.frequency_hz)) continue;
            low = std::min(low, t.frequency_hz);
            high = std::max(high, t.frequency_hz);
        }
    }
    for (const DrawnMask& m : masks) {
        for (const MaskRow& r : m.rows) {
            low = std::min(low, r.frequency_hz);
            high = std::max(high, r.frequency_hz);
        }
    }
    // The axis is logarithmic, so room is added by factors and both ends stay above zero. With
    // nothing to show the range is 10 to 20000 Hz, a single tone at 1000 Hz gives 500 to 2000, and
    // tones from 20 to 20000 give 16 to 25000.
    if (!(high > 0)) return {10, 20000};
    if (!(high > low)) return {low / 2, high * 2};
    return {low / 1.25, high * 1.25};
}

// Splits the rows into three parallel arrays, where entry i of x, low and high belongs to the same
// row.
Band band_of(const std::vector<MaskRow>& mask, const std::string& legend) {
    Band b;
    b.legend = legend;
    for (const MaskRow& r : mask) {
        b.x.push_back(r.frequency_hz);
        b.low.push_back(r.lower);
        b.high.push_back(r.upper);
    }
    return b;
}

// Gain or phase of every curve against log frequency, each mask as a band
// and the tones outside their own in red.
std::string response_figure(const std::vector<Curve>& curves, bool phase, const std::string& id,
                            const std::string& heading) {
    const std::vector<DrawnMask> masks = masks_of(curves, phase);
    Panel p;
    p.log_x = true;
    std::tie(p.x_min, p.x_max) = frequency_range(curves, masks);
    p.x_label = "frequency (Hz)";
    p.y_label = phase ? "phase (degrees)" : "gain (dB)";
    p.heading = heading;
    std::vector<double> values;
    // Gathers the failing tones of all curves into one series, so the legend has a single entry
    // with their total.
    Series failing{Mark::points, Colour::red, {}, {}, ""};
    for (std::size_t i = 0; i < curves.size(); ++i) {
        const Colour colour = curve_colours[i % std::size(curve_colours)];
        Series line{Mark::line, colour, {}, {}, curves[i].legend};
        // NaN makes the first comparison false, so a line does not begin with a break. A tone
        // without a phase likewise causes no wrap with the tone after it.
        double previous = nan;
        for (const Tone& t : curves[i].tones) {
            const double v = phase ? t.phase_deg : t.gain_db;
            // A wrap through +-180 degrees breaks the line.
            if (phase && std::abs(v - previous) > 180.0) {
                // From 170 to -175 degrees the step is 345, more than 180, so it is taken as a
                // wrap, and a point of NaN keeps the line from being drawn across the whole
                // picture.
                line.x.push_back(nan);
                line.y.push_back(nan);
            }
            line.x.push_back(t.frequency_hz);
            line.y.push_back(v);
            values.push_back(v);
            previous = v;
            const std::vector<MaskRow>& own = phase ? curves[i].phase_mask : curves[i].gain_mask;
            if (outside(own, t.frequency_hz, v)) {
                failing.x.push_back(t.frequency_hz);
                // A tone without a value is counted in the legend but has no height at which to
                // put a dot.
                failing.y.push_back(std::isfinite(v) ? v : nan);
            }
        }
        // Copies the coordinates out of line, so it must come before line is moved into the panel.
        Series points{Mark::points, colour, line.x, line.y, ""};
        p.series.push_back(std::move(line));
        p.series.push_back(std::move(points));
    }
    if (!failing.x.empty()) {
        failing.legend = std::to_string(failing.x.size()) + " tone(s) outside the mask";
        p.series.push_back(failing);
    }
    for (const DrawnMask& m : masks) {
        for (const MaskRow& r : m.rows) {
            if (r.frequency_hz < p.x_min || r.frequency_hz > p.x_max) continue;
            // The bounds take part in the vertical range, so that the bands are visible even where
            // the curves stay far from them.
            values.push_back(r.lower);
            values.push_back(r.upper);
        }
    }
    const double margin = phase ? 10.0 : 0.5;
    // Done in two passes because the padding and the tick step depend on each other: the first
    // range only serves to choose the step, and the second is computed again with that step.
    Range range = padded_range(values, margin, margin);
    p.y_tick = nice_step(range.high - range.low, 6.0);
    range = padded_range(values, margin, p.y_tick);
    if (phase) {
        // Phases lie within 180 degrees either way, so at most one tick of room is left beyond
        // that: with ticks of 60 the axis ends at -240 and 240 at the furthest.
        range.low = std::max(range.low, -180.0 - p.y_tick);
        range.high = std::min(range.high, 180.0 + p.y_tick);
    }
    p.y_min = range.low;
    p.y_max = range.high;
    constexpr Colour band_colours[] = {Colour::green, Colour::grey, Colour::orange, Colour::purple};
    std::vector<Band> bands;
    for (std::size_t i = 0; i < masks.size(); ++i) {
        std::string files;
        // Units may share a mask through different files; all of them are named in the one legend
        // entry.
        for (const std::string& f : masks[i].files) files += (files.empty() ? "" : ", ") + shortened(f, 48);
        Band b = band_of(masks[i].rows, (phase ? "phase mask of " : "gain mask of ") + files);
        b.colour = band_colours[i % std::size(band_colours)];
        bands.push_back(std::move(b));
    }
    return "<figure>" + panel_svg(p, bands, id, heading) + "</figure>";
}

// Many more points than the picture has columns: the lowest and highest
// of each column, which is all that shows.
void thin(Series& s, const Panel& p, std::size_t columns) {
    // Each column can keep two points, so a series of up to twice the columns would gain nothing
    // and is left as it is.
    if (s.x.size() <= 2 * columns) return;
    const double low = std::log10(p.x_min), span = std::log10(p.x_max) - low;
    // Maps a column to the indices of its lowest and highest point. A map is used for its order:
    // the points come out again from left to right.
    std::map<long, std::pair<std::size_t, std::size_t>> kept;
    for (std::size_t i = 0; i < s.x.size(); ++i) {
        if (!(s.x[i] > 0) || std::isnan(s.y[i])) continue;
        // The column is the point's share of the logarithmic width: on an axis from 10 to 100000
        // Hz with 1400 columns, 100 Hz is a quarter of the way and falls in column 350.
        const auto column =
            static_cast<long>(std::floor((std::log10(s.x[i]) - low) / span * static_cast<double>(columns)));
        // The first point of a column is both its lowest and its highest; later ones replace
        // either index only when strictly beyond it.
        auto [it, fresh] = kept.try_emplace(column, i, i);
        if (fresh) continue;
        if (s.y[i] < s.y[it->second.first]) it->second.first = i;
        if (s.y[i] > s.y[it->second.second]) it->second.second = i;
    }
    Series t{s.mark, s.colour, {}, {}, s.legend};
    for (const auto& [column, pair] : kept) {
        for (std::size_t i : {pair.first, pair.second}) {
            t.x.push_back(s.x[i]);
            t.y.push_back(s.y[i]);
            // When one point is both lowest and highest it is kept once, not twice.
            if (pair.first == pair.second) break;
        }
    }
    s = std::move(t);
}

std::string spectrum_figure(const Unit& u, const Json& c, std::size_t unit_count, const std::string& id) {
    const Json& spectrum = at(c, "spectrum");
    // Levels, classes and orders are parallel arrays indexed by bin. Classes must match the levels
    // in length, which is tested below; orders may be shorter, so each use checks its index.
    const Json& levels = list(at(spectrum, "level_dbfs"));
    const Json& classes = list(at(spectrum, "class"));
    const Json& orders = list(at(spectrum, "order"));
    const double rate = number(at(*u.doc, "rate_hz"));
    const double period = number(at(*u.doc, "period_samples"));
    const std::string who =
        (unit_count > 1 ? u.name + ", " : std::string()) + "channel " + std::to_string(channel_number(c));
    // At least three levels are needed, as bin 0 is not drawn and the axis needs two different
    // frequencies. The rate and period are tested as !(x > 0) so that NaN is refused as well.
    if (levels.size() < 3 || classes.size() != levels.size() || !(rate > 0) || !(period > 0)) {
        return "<p>" + h(who) + ": the results hold no spectrum.</p>";
    }
    FrequencyAxis axis;
    axis.hz_per_bin = rate / period;
    // A bin of no amplitude (null: -inf dBFS) sits on the bottom.
    std::vector<double> values;
    for (const Json& l : levels)
        values.push_back(l.is_number() ? l.get<double>() : -std::numeric_limits<double>::infinity());
    const double averaged = number(at(c, "noise_average_dbfs_per_bin"));
    // Bin 0 is left out because frequency 0 has no place on a logarithmic axis. The average is
    // added so that its dashed line falls inside the vertical range.
    std::vector<double> range_values(values.begin() + 1, values.end());
    range_values.push_back(averaged);
    Panel p = spectrum_panel(axis, 1, static_cast<std::int64_t>(levels.size()) - 1, range_values);
    p.heading = who + ": distortion " + fixed_or_missing(number(at(c, "distortion_db")), 1, "dB") + ", noise " +
                fixed_or_missing(number(at(c, "noise_db")), 1, "dB") + " re the tones";
    Series noise{Mark::dots, Colour::grey, {}, {}, "noise bins"};
    Series tones{Mark::stems, Colour::blue, {}, {}, "tones"};
    std::vector<Series> products;
    // The highest order among the product bins decides how many series and legend entries are
    // made.
    int highest = 0;
    for (std::size_t k = 1; k < levels.size(); ++k) {
        if (text(classes[k]) == "product" && k < orders.size())
            highest = std::max(highest, static_cast<int>(number(orders[k])));
    }
    highest = std::clamp(highest, 0, 50);
    // One series per order from 2 up, as far as there are colours: a highest order of 3 gives two
    // series, while 7 gives four, with orders 5 to 7 sharing the last. With no products there are
    // none.
    const std::size_t kinds =
        std::min<std::size_t>(std::size(order_colours), static_cast<std::size_t>(std::max(highest - 1, 0)));
    for (std::size_t i = 0; i < kinds; ++i) {
        const int order = static_cast<int>(i) + 2;
        // True only for the last colour when orders beyond its own exist; the legend then names a
        // span, such as "orders 5 to 7".
        const bool last = i + 1 == std::size(order_colours) && highest > order;
        products.push_back({Mark::stems,
                            order_colours[i],
                            {},
                            {},
                            last ? "products, orders " + std::to_string(order) + " to " + std::to_string(highest)
                                 : "products, order " + std::to_string(order)});
    }
    for (std::size_t k = 1; k < levels.size(); ++k) {
        const double x = axis.x_of_bin(static_cast<std::int64_t>(k));
        const std::string kind = text(classes[k]);
        // Bins of any other class fall to the noise. The pointer into products stays valid because
        // that vector no longer grows in this loop.
        Series* into = &noise;
        if (kind == "tone") {
            into = &tones;
        } else if (kind == "product" && kinds > 0) {
            const double order = k < orders.size() ? number(orders[k]) : nan;
            // Order 2 goes to series 0 and order 3 to series 1. An order of 7 gives 5, which the
            // minimum below brings back to the last series. A product without a known order joins
            // the first.
            const auto index = std::isfinite(order) ? static_cast<std::size_t>(std::clamp(order - 2, 0.0, 60.0)) : 0;
            into = &products[std::min(index, kinds - 1)];
        }
        into->x.push_back(x);
        into->y.push_back(values[k]);
    }
    constexpr std::size_t columns = 1400;
    // Thinned only now that the panel's horizontal range is known, since the columns are measured
    // along it.
    thin(noise, p, columns);
    p.series = {noise};
    for (Series& s : products) {
        // Decided on the full count, before thinning: beyond 200 products the stems would merge
        // into a solid block, so dots take their place.
        if (s.x.size() > 200) s.mark = Mark::dots;
        thin(s, p, columns);
        if (!s.x.empty()) p.series.push_back(std::move(s));
    }
    thin(tones, p, columns);
    // Added after the noise and the products. Neither series is used again, so it can be moved.
    p.series.push_back(std::move(tones));
    if (std::isfinite(averaged)) {
        // Two points at the same height, one at each end of the axis, make the level line.
        p.series.push_back({Mark::dashed_line,
                            Colour::black,
                            {p.x_min, p.x_max},
                            {averaged, averaged},
                            "noise left in the average, " + fixed_text(averaged, 1, ZeroSign::drop) + " dBFS per bin"});
    }
    return "<figure>" + panel_svg(p, {}, id, "Spectrum of " + who, 720, 260) + "</figure>";
}

std::string pictures_section(const std::vector<Unit>& units) {
    const std::vector<Curve> curves = curves_of(units);
    // One reference for every unit is named in the headings; units re
    // different ones (or some re none) are told apart in the summary.
    std::vector<std::string> references;
    bool judged = false;
    for (const Unit& u : units) {
        const Json& r = at(*u.doc, "reference");
        const std::string file = r.is_object() ? text(at(r, "file")) : std::string();
        // A unit without a reference contributes an empty name, which counts as different from any
        // file. A mix of units with and without one therefore gives more than one entry.
        if (std::find(references.begin(), references.end(), file) == references.end()) references.push_back(file);
        judged = judged || at(*u.doc, "limits").is_object();
    }
    // front() requires at least one unit. A single empty entry means that no unit has a reference,
    // so the gains are relative to the stimulus.
    const std::string re = references.size() > 1        ? "re each unit's reference (see the summary)"
                           : references.front().empty() ? "re the stimulus"
                                                        : "re the reference " + references.front();
    std::string out = "<section id=\"response\"><h2>Response</h2>";
    out += response_figure(curves, false, "gain", "Gain " + re);
    out += response_figure(curves, true, "phase", "Phase " + re + ", the latency removed");
    out += "<p class=\"meta\">Each tone's gain and phase";
    if (units.size() > 1) out += ", every unit and channel overlaid,";
    out += " against log frequency";
    if (judged) out += "; the shaded bands are the masks, named below, and a red dot marks a tone outside its own";
    out += ".</p></section><section id=\"spectra\"><h2>Distortion and noise</h2>";
    for (std::size_t i = 0; i < units.size(); ++i) {
        for (const Json& c : units[i].channels()) {
            if (at(c, "error").is_string()) continue;
            // Unit and channel numbers together keep the ids of the pictures distinct, as in
            // "spectrum-2-1" for channel 1 of the second unit.
            out += spectrum_figure(units[i], c, units.size(),
                                   "spectrum-" + std::to_string(i + 1) + "-" + std::to_string(channel_number(c)));
        }
    }
    out +=
        "<p class=\"meta\">Each bin of the averaged period as a sine's level: the tones, the products of "
        "distortion by order, and the noise in the other bins.</p>";
    return out + "</section>";
}

// --- per unit: the checks and the tones ---

std::string checks_table(const Unit& u) {
    const Json& checks = at(*u.doc, "checks");
    // A missing checks array means the unit was not judged; an empty array still gets its table,
    // with no rows.
    if (!checks.is_array()) return "<p>Not judged: the results hold no limits.</p>";
    std::string out =
        "<table class=\"checks\"><colgroup><col style=\"width:10%\"><col style=\"width:20%\"><col "
        "style=\"width:24%\"><col><col><col><col "
        "style=\"width:10%\"></colgroup><thead><tr><th>Channel</th><th>Check</th>"
        "<th>Limit</th><th>Value</th><th>Margin</th><th>Worst tone (Hz)</th><th>Result</th></tr></thead><tbody>";
    for (const Json& c : checks) {
        // Only a literal true passes; a missing or odd value is shown as a failure, in step with
        // the count in the summary.
        const bool pass = at(c, "pass") == Json(true);
        const std::string note = text(at(c, "note"));
        out += std::string("<tr class=\"") + (pass ? "pass" : "fail") + "\"><td class=\"number\">" +
               std::to_string(channel_number(c)) + "</td><td>" + h(text(at(c, "name"))) + "</td><td>" +
               h(text(at(c, "limit"))) + "</td><td class=\"number\">" + h(general_or_missing(number(at(c, "value")))) +
               "</td><td class=\"number\">" + h(general_or_missing(number(at(c, "margin")))) +
               "</td><td class=\"number\">" + h(general_or_missing(number(at(c, "frequency_hz")))) + "</td><td>" +
               (pass ? "<span class=\"pass\">pass</span>" : "<span class=\"fail\">fail</span>") +
               (note.empty() ? "" : "<br>" + h(note)) + "</td></tr>";
    }
    return out + "</tbody></table>";
}

// Shows the bounds that apply at this tone and marks them when the value lies beyond them. It must
// agree with outside(), which colours the row: bounds are inclusive and NaN fails. Where the mask
// gives no bounds the cell is empty, which keeps the columns aligned.
std::string bounds_cell(const std::vector<MaskRow>& mask, double frequency_hz, double value, int decimals) {
    const auto b = mask_bounds_at(mask, frequency_hz);
    if (!b) return "<td></td>";
    const bool in = value >= b->first && value <= b->second;
    return std::string("<td class=\"number") + (in ? "" : " fail") + "\">" +
           fixed_text(b->first, decimals, ZeroSign::drop) + " to " + fixed_text(b->second, decimals, ZeroSign::drop) +
           (in ? "" : ", outside") + "</td>";
}

std::string tones_table(const Unit& u, const Json& c, const std::string& id) {
    // The same two flags govern the heading and every row, so that the number of columns matches
    // throughout the table.
    const bool gain_mask = !u.gain_mask.empty(), phase_mask = !u.phase_mask.empty();
    std::string out =
        "<table class=\"tones\" id=\"" + id +
        "\"><colgroup><col style=\"width:15%\"></colgroup><thead><tr><th>Frequency (Hz)</th><th>Level (dBFS)</th>"
        "<th>Gain (dB)</th>";
    if (gain_mask) out += "<th>Gain mask (dB)</th>";
    out += "<th>Phase (degrees)</th>";
    if (phase_mask) out += "<th>Phase mask (degrees)</th>";
    out += "<th>Group delay (samples)</th><th>SNR (dB)</th></tr></thead><tbody>";
    for (const Tone& t : tones_of(c)) {
        // One mask broken is enough to mark the row; the bounds cells then show which one it was.
        const bool fails =
            outside(u.gain_mask, t.frequency_hz, t.gain_db) || outside(u.phase_mask, t.frequency_hz, t.phase_deg);
        out += std::string("<tr") + (fails ? " class=\"fail\"" : "") + "><td class=\"number\">" +
               h(std::isfinite(t.frequency_hz) ? significant_text(t.frequency_hz, 12) : missing) +
               "</td><td class=\"number\">" + h(fixed_or_missing(t.level_dbfs, 3)) + "</td><td class=\"number\">" +
               h(fixed_or_missing(t.gain_db, 3)) + "</td>";
        if (gain_mask) out += bounds_cell(u.gain_mask, t.frequency_hz, t.gain_db, 2);
        out += "<td class=\"number\">" + h(fixed_or_missing(t.phase_deg, 2)) + "</td>";
        if (phase_mask) out += bounds_cell(u.phase_mask, t.frequency_hz, t.phase_deg, 1);
        out += "<td class=\"number\">" + h(fixed_or_missing(t.group_delay_samples, 3)) + "</td><td class=\"number\">" +
               h(fixed_or_missing(t.snr_db, 1)) + "</td></tr>";
    }
    return out + "</tbody></table>";
}

// The index counts from 0 and the page from 1, so the first unit is "unit-1". The spectrum
// pictures number their units the same way.
std::string unit_section(const Unit& u, std::size_t index) {
    const std::string n = std::to_string(index + 1);
    std::string out = "<section class=\"unit\" id=\"unit-" + n + "\"><h2>Unit " + n + ": " + h(u.name) + " " +
                      verdict_span(u.verdict()) + "</h2><h3>Checks</h3>" + checks_table(u);
    for (const Json& c : u.channels()) {
        const std::string channel = std::to_string(channel_number(c));
        out += "<h3>Tones of channel " + channel + "</h3>";
        if (at(c, "error").is_string()) {
            out += "<p>Not measured: " + h(text(at(c, "error"))) + "</p>";
            // The reason stands in for the table, and the unit's other channels are still shown.
            continue;
        }
        std::string id = "tones-" + n;
        id += "-" + channel;
        out += tones_table(u, c, id);
    }
    return out + "</section>";
}

// One failed unit fails the page, and units that were not judged do not count either way. With one
// pass, one fail and one unjudged unit, it shows fail and "1 of 2 judged unit(s) failed; 1 not
// judged".
std::string overall_verdict(const std::vector<Unit>& units) {
    std::size_t judged = 0, failed = 0;
    for (const Unit& u : units) {
        if (u.verdict() == "pass" || u.verdict() == "fail") ++judged;
        if (u.verdict() == "fail") ++failed;
    }
    const std::string verdict = judged == 0 ? "" : failed > 0 ? "fail" : "pass";
    std::string out = verdict_span(verdict, "p", "verdict");
    if (units.size() > 1 && judged > 0) {
        out += " <span class=\"meta\">" + std::to_string(failed) + " of " + std::to_string(judged) +
               " judged unit(s) failed" +
               (judged < units.size() ? "; " + std::to_string(units.size() - judged) + " not judged" : "") + "</span>";
    }
    return out;
}

}  // namespace

// Returns what is wrong, or nothing when the document will do. Only the channels and their numbers
// are required, because the page is organised by them; other gaps are left to the lenient readers
// above. The caller puts the file's name in front of the text.
std::optional<std::string> results_shape_fault(const Json& document) {
    if (!document.is_object()) return "it is not a JSON object";
    const Json& channels = at(document, "channels");
    if (!channels.is_array() || channels.empty()) return "it has no \"channels\"";
    for (const Json& c : channels) {
        // Must be an integer in the JSON itself, so 1.0 is refused, and so is a missing number,
        // which at() gives as null.
        if (!c.is_object() || !at(c, "channel").is_number_integer()) return "a channel has no number";
    }
    return std::nullopt;
}

// The names are copied but the documents are only pointed to, and each pointer must be set. There
// must be at least one result, because the picture headings read the first unit's reference.
std::string report_page(std::span<const ReportedResult> results, const std::string& title) {
    std::vector<Unit> units;
    for (const ReportedResult& r : results) {
        Unit u;
        u.name = r.name;
        u.doc = r.document;
        // Cleaned and sorted once here, so that the pictures and the tone tables judge by the same
        // rows. A document without limits gives empty masks.
        u.gain_mask = mask_of(at(at(*r.document, "limits"), "gain_mask"));
        u.phase_mask = mask_of(at(at(*r.document, "limits"), "phase_mask"));
        units.push_back(std::move(u));
    }
    // The title may be any text and is escaped in both places. The content policy forbids every
    // load and allows only inline styles, which the style block and the column widths need.
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
        "'unsafe-inline'\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"generator\" content=\"mtkit " MULTITONE_VERSION "\">\n<title>" +
        h(title) + "</title>\n<style>" + style + "</style></head>\n<body>\n<header><h1>" + h(title) + "</h1>" +
        overall_verdict(units) + "<p class=\"meta\">" + std::to_string(units.size()) +
        " result(s), by mtkit " MULTITONE_VERSION
        ". Margins are how far a value lies inside its limit "
        "(negative: outside), in the limit's unit.</p></header>\n";
    out += summary_section(units) + "\n" + pictures_section(units) + "\n";
    for (std::size_t i = 0; i < units.size(); ++i) out += unit_section(units[i], i) + "\n";
    return out + "</body></html>\n";
}

}  // namespace multitone::mtkit
