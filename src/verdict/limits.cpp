/*
 * Reads a TOML limits text into masks and bounds, then holds a channel's measurements against
 * them. parse_limits throws LimitsError on the first thing it does not accept, so the later steps
 * can count on masks that have rows in increasing frequency. judge makes one Check for each limit
 * set, through check_mask or check_bound. Both reduce the comparison to a margin, the distance to
 * the nearer bound, which is negative outside the limits. check_text puts a finished Check into
 * words.
 */
#include "verdict/limits.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/number_text.h"

namespace multitone {

namespace {

ErrorLocation line_of(const toml::node& node) {
    return ErrorLocation::at_line(static_cast<std::int64_t>(node.source().begin.line));
}
ErrorLocation line_of(const toml::key& key) {
    return ErrorLocation::at_line(static_cast<std::int64_t>(key.source().begin.line));
}

// A whole number such as 3 is taken as 3.0. TOML can also spell inf and nan, which are refused
// here because the comparisons of bounds and rows further on would not work with them.
double number_of(const toml::node& node, const std::string& what) {
    const std::optional<double> v = node.is_number() ? node.value<double>() : std::nullopt;
    if (!v || !std::isfinite(*v)) throw LimitsError(what + " must be a finite number", line_of(node));
    return *v;
}

// "mask" is the only key accepted, so the part after the first test runs at most once for a
// section.
std::vector<MaskRow> mask_of(const toml::table& section, const std::string& name) {
    std::vector<MaskRow> rows;
    for (auto&& [key, node] : section) {
        if (key.str() != "mask")
            throw LimitsError("[" + name + "] has no key \"" + std::string(key.str()) + "\"", line_of(key));
        const toml::array* array = node.as_array();
        if (array == nullptr) throw LimitsError("[" + name + "] mask must be an array of rows", line_of(node));
        for (const toml::node& row_node : *array) {
            const toml::array* row = row_node.as_array();
            if (row == nullptr || row->size() != 3) {
                throw LimitsError("a row of the " + name + " mask must be [frequency_hz, lower, upper]",
                                  line_of(row_node));
            }
            MaskRow r{number_of((*row)[0], "a frequency"), number_of((*row)[1], "a lower bound"),
                      number_of((*row)[2], "an upper bound")};
            // mask_bounds_at takes logarithms of frequency ratios, which need frequencies above
            // zero.
            if (!(r.frequency_hz > 0)) throw LimitsError("a mask's frequency must be above 0 Hz", line_of(row_node));
            // The increase must be strict: the search in mask_bounds_at needs sorted rows, and two
            // rows at one frequency would make it divide by log(1) = 0.
            if (!rows.empty() && !(r.frequency_hz > rows.back().frequency_hz)) {
                throw LimitsError("the " + name +
                                      " mask's rows must be in increasing frequency: " + shortest_text(r.frequency_hz) +
                                      " Hz follows " + shortest_text(rows.back().frequency_hz) + " Hz",
                                  line_of(row_node));
            }
            // Equal bounds are accepted and leave a single permitted value.
            if (r.lower > r.upper) {
                throw LimitsError("at " + shortest_text(r.frequency_hz) + " Hz the " + name + " mask's lower bound " +
                                      shortest_text(r.lower) + " lies above its upper bound " + shortest_text(r.upper),
                                  line_of(row_node));
            }
            rows.push_back(r);
        }
    }
    // Reached by a section without a mask key and by an empty array alike. check_mask reads the
    // first and last row without testing for them, so an empty mask must not get through.
    if (rows.empty()) throw LimitsError("[" + name + "] needs a mask of at least one row", line_of(section));
    return rows;
}

Bound bound_of(const toml::node& node, const std::string& name) {
    const toml::table* t = node.as_table();
    if (t == nullptr) throw LimitsError(name + " must be a table such as { min = 0, max = 1 }", line_of(node));
    Bound b;
    for (auto&& [key, value] : *t) {
        if (key.str() == "min") {
            b.min = number_of(value, name + "'s min");
        } else if (key.str() == "max") {
            b.max = number_of(value, name + "'s max");
        } else {
            throw LimitsError(name + " has no bound \"" + std::string(key.str()) + "\" (min or max)", line_of(key));
        }
    }
    // These two tests wait until the loop is over, as min and max are each optional and are only
    // known together once all keys are read.
    if (!b.min && !b.max) throw LimitsError(name + " needs a min, a max or both", line_of(node));
    if (b.min && b.max && *b.min > *b.max) {
        throw LimitsError(name + "'s min " + shortest_text(*b.min) + " lies above its max " + shortest_text(*b.max),
                          line_of(node));
    }
    return b;
}

std::string bound_text(const Bound& b) {
    std::string text;
    if (b.min) text = "min " + shortest_text(*b.min);
    if (b.max) text += (text.empty() ? "max " : ", max ") + shortest_text(*b.max);
    return text;
}

Check check_bound(const std::string& name, int channel, const Bound& b, std::optional<double> value) {
    Check c;
    c.name = name;
    c.channel = channel;
    c.limit = bound_text(b);
    // A missing figure and a NaN are treated alike: value and margin become NaN, and check_text
    // recognises the case by the NaN value.
    if (!value || std::isnan(*value)) {
        c.value = std::numeric_limits<double>::quiet_NaN();
        c.margin = std::numeric_limits<double>::quiet_NaN();
        c.note = "not measured";
        return c;
    }
    c.value = *value;
    // Starting from infinity lets a one-sided bound decide alone. With min 0 and max 1, a value of
    // 0.7 has margin 0.3, and 1.2 has margin -0.2 and fails; a value exactly on a bound has margin
    // 0 and passes.
    c.margin = std::numeric_limits<double>::infinity();
    if (b.min) c.margin = std::min(c.margin, *value - *b.min);
    if (b.max) c.margin = std::min(c.margin, *b.max - *value);
    c.pass = c.margin >= 0;
    return c;
}

// The result is that of the worst tone, the one with the smallest margin. The member pointer picks
// which measurement of a tone is judged, so gain and phase share this code.
Check check_mask(const std::string& name, int channel, const std::vector<MaskRow>& mask,
                 const std::vector<MeasuredTone>& tones, double MeasuredTone::*field) {
    Check c;
    c.name = name;
    c.channel = channel;
    c.limit = "mask of " + std::to_string(mask.size()) + " row(s) from " + shortest_text(mask.front().frequency_hz) +
              " to " + shortest_text(mask.back().frequency_hz) + " Hz";
    c.value = std::numeric_limits<double>::quiet_NaN();
    c.margin = std::numeric_limits<double>::quiet_NaN();
    bool any = false;
    for (const MeasuredTone& t : tones) {
        const std::optional<std::pair<double, double>> at = mask_bounds_at(mask, t.frequency_hz);
        // A tone outside the mask's frequencies is left out and counts neither for nor against the
        // channel.
        if (!at) continue;
        const double v = t.*field;
        // A NaN or infinite measurement inside the mask gets the lowest possible margin, so it
        // becomes the worst tone and fails the check. A NaN margin would compare false and be
        // passed over.
        const double margin =
            std::isfinite(v) ? std::min(v - at->first, at->second - v) : -std::numeric_limits<double>::infinity();
        // The first tone inside the mask is taken without comparing, because the margin is still
        // NaN then and no number is less than NaN. Of tones with equal margins the first is kept.
        if (!any || margin < c.margin) {
            c.margin = margin;
            c.value = v;
            c.frequency_hz = t.frequency_hz;
        }
        any = true;
    }
    if (!any) {
        c.note = "no tone lies within the mask's frequencies";
        return c;
    }
    c.pass = c.margin >= 0;
    return c;
}

}  // namespace

Limits parse_limits(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // Syntax errors are rethrown as LimitsError, so a caller has one type to catch for both
        // bad syntax and bad content.
        throw LimitsError(std::string(e.description()),
                          ErrorLocation::at_line(static_cast<std::int64_t>(e.source().begin.line)));
    }
    Limits limits;
    for (auto&& [key, node] : root) {
        const std::string section(key.str());
        const toml::table* table = node.as_table();
        if (table == nullptr || (section != "gain" && section != "phase" && section != "limits")) {
            throw LimitsError("unknown key \"" + section + "\": a limits file holds [gain], [phase] and [limits]",
                              line_of(key));
        }
        if (section == "gain") limits.gain_mask = mask_of(*table, "gain");
        if (section == "phase") limits.phase_mask = mask_of(*table, "phase");
        if (section != "limits") continue;
        // Bounds are gathered by name first, so that the loop over figure_names below can store
        // them in that list's order and not in the table's.
        std::map<std::string, Bound> bounds;
        for (auto&& [name_key, value] : *table) {
            const std::string name(name_key.str());
            if (name == "distortion_by_order") {
                const toml::table* orders = value.as_table();
                if (orders == nullptr) {
                    throw LimitsError("distortion_by_order must be a table of orders", line_of(value));
                }
                for (auto&& [order_key, bound] : *orders) {
                    // "2" to "50" as written: no empty key (stoi throws) and no
                    // leading zero ("02" would overwrite "2").
                    const std::string o(order_key.str());
                    const bool digits = !o.empty() && o.size() <= 2 && o[0] != '0' &&
                                        std::all_of(o.begin(), o.end(), [](char c) { return c >= '0' && c <= '9'; });
                    // A key that is not one or two plain digits becomes order 0, which the range
                    // test refuses together with 1 and 51 and up. The length limit also keeps stoi
                    // from overflowing.
                    const int order = digits ? std::stoi(o) : 0;
                    if (order < 2 || order > 50) {
                        throw LimitsError("distortion_by_order has no order \"" + o + "\" (2 to 50)",
                                          line_of(order_key));
                    }
                    limits.distortion_by_order[order] = bound_of(bound, "distortion of order " + o);
                }
                continue;
            }
            // A misspelt figure stops the parse, where ignoring it would silently drop a limit.
            if (std::find(figure_names.begin(), figure_names.end(), name) == figure_names.end()) {
                throw LimitsError("[limits] has no figure \"" + name + "\"", line_of(name_key));
            }
            bounds[name] = bound_of(value, name);
        }
        for (const char* name : figure_names) {
            if (bounds.count(name) != 0) limits.figures.emplace_back(name, bounds[name]);
        }
    }
    // An empty text or an empty [limits] table gets this far. No line is given, as no single one
    // is at fault.
    if (limits.gain_mask.empty() && limits.phase_mask.empty() && limits.figures.empty() &&
        limits.distortion_by_order.empty()) {
        throw LimitsError("the limits file sets no limit: give a [gain] or [phase] mask, or bounds under [limits]");
    }
    return limits;
}

std::string check_text(const Check& c) {
    // Without a value there is no margin or frequency to show, so only the limit and the reason
    // are given.
    if (std::isnan(c.value)) return c.name + " against " + c.limit + ": " + (c.note.empty() ? "not measured" : c.note);
    std::string text = c.name + " " + significant_text(c.value, 6);
    if (c.frequency_hz) text += " at " + significant_text(*c.frequency_hz, 12) + " Hz";
    text += " against " + c.limit;
    if (!std::isnan(c.margin)) text += ", margin " + significant_text(c.margin, 6);
    if (!c.note.empty()) text += ": " + c.note;
    return text;
}

std::optional<std::pair<double, double>> mask_bounds_at(const std::vector<MaskRow>& mask, double f) {
    // Written as negated comparisons so that a NaN frequency is also turned away.
    if (mask.empty() || !(f >= mask.front().frequency_hz) || !(f <= mask.back().frequency_hz)) return std::nullopt;
    // A mask of one row applies only at exactly its own frequency. The first row is answered here
    // because the search would return it, and there is no row before it to interpolate from.
    if (mask.size() == 1 || f == mask.front().frequency_hz) return std::pair(mask.front().lower, mask.front().upper);
    const auto above =
        std::lower_bound(mask.begin(), mask.end(), f, [](const MaskRow& r, double x) { return r.frequency_hz < x; });
    // f is above the first row and not above the last, so both neighbours exist.
    const MaskRow& hi = *above;
    const MaskRow& lo = *(above - 1);
    // The bounds run straight over the logarithm of frequency. Between rows at 100 Hz and 10000
    // Hz, 1000 Hz gives x = 0.5, so lower bounds of -1 and -3 give -2.
    const double x = std::log(f / lo.frequency_hz) / std::log(hi.frequency_hz / lo.frequency_hz);
    return std::pair(lo.lower + x * (hi.lower - lo.lower), lo.upper + x * (hi.upper - lo.upper));
}

// The checks come in a fixed order: gain mask, phase mask, figures, distortion orders. A mask that
// was not set adds no check.
std::vector<Check> judge(const MeasuredChannel& m, const Limits& limits) {
    std::vector<Check> checks;
    if (!limits.gain_mask.empty()) {
        checks.push_back(check_mask("gain_mask", m.channel, limits.gain_mask, m.tones, &MeasuredTone::gain_db));
    }
    if (!limits.phase_mask.empty()) {
        checks.push_back(check_mask("phase_mask", m.channel, limits.phase_mask, m.tones, &MeasuredTone::phase_deg));
    }
    for (const auto& [name, bound] : limits.figures) {
        const auto at = m.figures.find(name);
        // A bound whose figure was not measured still yields a check, marked as not measured, so
        // the gap shows in the result.
        checks.push_back(check_bound(name, m.channel, bound,
                                     at == m.figures.end() ? std::nullopt : std::optional<double>(at->second)));
    }
    for (const auto& [order, bound] : limits.distortion_by_order) {
        const auto at = m.distortion_by_order.find(order);
        checks.push_back(
            check_bound("distortion_order_" + std::to_string(order) + "_db", m.channel, bound,
                        at == m.distortion_by_order.end() ? std::nullopt : std::optional<double>(at->second)));
    }
    return checks;
}

}  // namespace multitone
