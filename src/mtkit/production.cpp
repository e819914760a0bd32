// The production test's steps: reading the limits and the reference,
// judging, and the verdict in the results, the summary, JUnit and the page.
#include "mtkit/production.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/number_text.h"
#include "mtkit/common.h"
#include "mtkit/option_checks.h"
#include "mtkit/report_page.h"
#include "numeric/angles.h"
#include "platform/paths.h"
#include "verdict/junit.h"

namespace multitone::mtkit {

namespace {

// Takes a measurement from the production options to a verdict: reads the limits and the
// reference, makes gains and phases relative, judges the channels and writes the outcome as JSON,
// text, JUnit and a report page. The inputs are read first. subtract_reference changes a
// measurement in place, so it has to run before judge_channels if the limits are to judge relative
// values. add_production_json must fill the document before write_production_outputs, which builds
// the page from it. NaN stands for a value that was not measured.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A number of a results file: null (a value that was not finite) is NaN;
// anything else that is no number is a fault of the file.
double number_in(const Json& object, const char* key, const std::string& file, const std::string& where) {
    const auto at = object.find(key);
    // A missing key is a fault, unlike a null; for keys that may be absent the caller tests
    // contains first.
    if (at == object.end()) throw Failure(file, where + " has no " + key);
    if (at->is_null()) return nan;
    if (!at->is_number()) throw Failure(file, where + "'s " + key + " is not a number");
    return at->get<double>();
}

// Each check throws a Failure naming the file, so a Reference that is returned has passed them
// all. The checks go from the document to its channels to their tones, and each level relies on
// the one before.
Reference read_reference(const std::string& file) {
    Json j;
    try {
        j = Json::parse(read_whole_file(file));
    } catch (const Json::parse_error& e) {
        const std::string what = e.what();
        // The library's message opens with its own tag in square brackets; the text is taken from
        // after the bracket and the space that follows it.
        throw Failure(file, "is not JSON: " + what.substr(what.find(']') + 2));
    }
    const std::string not_results = "is not a results file of mtkit analyze or measure: ";
    // The order of the tests matters: a key is looked up only once j is known to be an object that
    // has it.
    if (!j.is_object() || !j.contains("channels") || !j["channels"].is_array() || j["channels"].empty()) {
        throw Failure(file, not_results + "it has no \"channels\"");
    }
    // Values that are already differences would make the unit's results relative to the wrong
    // thing. A null reference counts as none.
    if (j.contains("reference") && !j["reference"].is_null()) {
        throw Failure(file, "is itself relative to a reference; give a unit's results measured without --reference");
    }
    Reference r;
    r.file = file;
    // A unit that measure played and kept no recording of is named by its device.
    for (const char* key : {"recording", "device"}) {
        // The first key that gives a text wins, so the device is used only when the recording is
        // absent, empty or not a string.
        if (r.recording.empty() && j.contains(key) && j[key].is_string()) r.recording = j[key].get<std::string>();
    }
    for (const Json& ch : j["channels"]) {
        if (!ch.is_object() || !ch.contains("channel") || !ch["channel"].is_number_integer()) {
            throw Failure(file, not_results + "a channel has no number");
        }
        ReferenceChannel c;
        const auto number = ch["channel"].get<std::int64_t>();
        // Tested while still 64 bits wide, so the cast to int below can't change the number. The
        // highest number accepted is 65536.
        if (number < 1 || number > 1 << 16) throw Failure(file, not_results + "a channel's number is out of range");
        c.channel = static_cast<int>(number);
        const std::string where = "channel " + std::to_string(c.channel);
        const std::string tone_of = "a tone of " + where;
        // Tested before the tones, so that a failed channel is refused for its real reason and not
        // for lacking tones.
        if (ch.contains("error")) {
            throw Failure(file, where + " was not measured, so it cannot be a reference");
        }
        if (!ch.contains("tones") || !ch["tones"].is_array())
            throw Failure(file, not_results + where + " has no tones");
        for (const Json& t : ch["tones"]) {
            if (!t.is_object()) throw Failure(file, not_results + tone_of + " is not an object");
            ReferenceTone tone;
            tone.frequency_hz = number_in(t, "frequency_hz", file, tone_of);
            // Written as a negation so that NaN, from a null, is refused too: tones are later
            // matched by frequency.
            if (!(tone.frequency_hz > 0)) throw Failure(file, tone_of + " has no frequency above 0 Hz");
            const std::string at = "the tone at " + shortest_text(tone.frequency_hz) + " Hz of " + where;
            tone.gain_db = number_in(t, "gain_db", file, at);
            tone.phase_deg = number_in(t, "phase_deg", file, at);
            // This key and the group delay may be absent. They become NaN, which the subtraction
            // carries into the unit's result without stopping the run.
            tone.phase_unwrapped_deg =
                t.contains("phase_unwrapped_deg") ? number_in(t, "phase_unwrapped_deg", file, at) : nan;
            tone.group_delay_samples =
                t.contains("group_delay_samples") ? number_in(t, "group_delay_samples", file, at) : nan;
            c.tones.push_back(tone);
        }
        r.channels.push_back(std::move(c));
    }
    return r;
}

// A side without a limit is left out, so a bound with only a maximum of -60 becomes {"max": -60}.
Json bound_json(const Bound& b) {
    Json j = Json::object();
    if (b.min) j["min"] = *b.min;
    if (b.max) j["max"] = *b.max;
    return j;
}

Json mask_json(const std::vector<MaskRow>& mask) {
    Json rows = Json::array();
    // One row is an array of frequency, lower and upper limit, in that order.
    for (const MaskRow& r : mask) rows.push_back(Json::array({r.frequency_hz, r.lower, r.upper}));
    return rows;
}

Json limits_json(const std::string& file, const Limits& l) {
    Json j;
    j["file"] = file;
    j["gain_mask"] = mask_json(l.gain_mask);
    j["phase_mask"] = mask_json(l.phase_mask);
    Json figures = Json::object();
    for (const auto& [name, bound] : l.figures) figures[name] = bound_json(bound);
    j["figures"] = figures;
    Json orders = Json::object();
    // JSON keys are text, so the second order is written under "2".
    for (const auto& [order, bound] : l.distortion_by_order) orders[std::to_string(order)] = bound_json(bound);
    j["distortion_by_order"] = orders;
    return j;
}

Json check_json(const Check& c) {
    Json j;
    j["name"] = c.name;
    j["channel"] = c.channel;
    j["limit"] = c.limit;
    j["value"] = json_number(c.value);
    j["margin"] = json_number(c.margin);
    j["pass"] = c.pass;
    // The frequency and the note appear only when the check has them; readers must not count on
    // either key.
    if (c.frequency_hz) j["frequency_hz"] = *c.frequency_hz;
    if (!c.note.empty()) j["note"] = c.note;
    return j;
}

// What the limits judge of a measurement.
MeasuredChannel measured_channel(const JudgedChannel& c) {
    MeasuredChannel m;
    m.channel = c.channel;
    // A channel that failed goes on with its number alone, without tones or figures, and is still
    // judged; judge_channels adds the reason to its checks.
    if (c.measurement == nullptr) return m;
    const Measurement& r = *c.measurement;
    double worst_snr = nan;
    for (const ToneMeasurement& t : r.tones) {
        m.tones.push_back({t.frequency_hz, t.gain_db, t.phase_deg});
        // Keeps the lowest ratio. The negated comparison is true while worst_snr is NaN, so the
        // first real value is taken: NaN, then 80, then 75 ends at 75. If no tone has a ratio it
        // stays NaN.
        if (!std::isnan(t.snr_db) && !(worst_snr <= t.snr_db)) worst_snr = t.snr_db;
    }
    // The keys are the names the checks carry, and judge_channels looks for one of them by its
    // spelling, so a name has to be changed in both places.
    m.figures = {{"distortion_db", r.distortion_db},
                 {"noise_db", r.noise_db},
                 {"distortion_plus_noise_db", r.distortion_plus_noise_db},
                 {"snr_db", worst_snr},
                 {"latency_samples", r.latency_samples},
                 {"clock_offset_ppm", r.clock_offset_ppm},
                 {"periods_dropped", static_cast<double>(r.periods_dropped.size())}};
    // Added only when a tone was chosen for normalising; that index must be one of this
    // measurement's tones.
    if (c.normalized_tone) m.figures["normalized_level_dbfs"] = r.tones[*c.normalized_tone].level_dbfs;
    for (const OrderDistortion& d : r.distortion_by_order) m.distortion_by_order[d.order] = d.db;
    return m;
}

// Two failures among 12 checks read "fail, 2 of 12 checks of limits.toml failed".
std::string verdict_headline(const Verdict& v, const std::string& limits_file) {
    const std::string of = std::to_string(v.checks.size()) + " checks of " + limits_file;
    return v.pass() ? "pass, all " + of + " passed" : "fail, " + std::to_string(v.failed()) + " of " + of + " failed";
}

}  // namespace

// The options write straight into o, which must therefore live until parsing is over. The --limits
// option is kept in a variable so that --junit can demand it.
void add_production_options(CLI::App& verb, ProductionOptions& o) {
    CLI::Option* limits =
        verb.add_option("--limits", o.limits,
                        "Judge every channel against the limits in FILE.toml: status 3 when one fails (mtkit(1))")
            ->type_name("FILE");
    verb.add_option("--junit", o.junit, "With --limits: write the checks to FILE.xml, a JUnit report")
        ->type_name("FILE")
        ->needs(limits)
        ->check(extension_check("the JUnit report", {".xml"}, ".xml"));
    verb.add_option("--reference", o.reference,
                    "Give gains and phases re a golden unit: REF.json, its results from analyze or measure")
        ->type_name("REF");
    verb.add_option("--report", o.report,
                    "Write a report page, FILE.html: summary, verdict, checks, pictures and tones in one file")
        ->type_name("FILE")
        ->check(extension_check("the report page", {".html", ".htm"}, ".html"));
}

// Only the files that were given, so the list may be empty.
std::vector<std::string> production_inputs(const ProductionOptions& o) {
    std::vector<std::string> inputs;
    if (!o.limits.empty()) inputs.push_back(o.limits);
    if (!o.reference.empty()) inputs.push_back(o.reference);
    return inputs;
}

// Pointers into o, not copies: they hold as long as o does, and an output that was not asked for
// shows as an empty string.
std::vector<const std::string*> production_outputs(const ProductionOptions& o) { return {&o.junit, &o.report}; }

ProductionInputs read_production_inputs(const ProductionOptions& o) {
    ProductionInputs in;
    if (!o.limits.empty()) {
        const std::string text = read_whole_file(o.limits);
        // parse_limits sees only the text, so blaming adds the file's name to what it refuses.
        in.limits = blaming(o.limits, [&] { return parse_limits(text); });
    }
    if (!o.reference.empty()) in.reference = read_reference(o.reference);
    return in;
}

// Changes m in place and must run once per measurement, as a second call would subtract again.
// When a tone is missing, those before it have already been changed, so m is not to be used after
// a Failure.
void subtract_reference(const Reference& reference, int channel, Measurement& m) {
    const ReferenceChannel* own = nullptr;
    for (const ReferenceChannel& c : reference.channels) {
        // A reference with a single channel serves every channel of the unit, whatever its number;
        // otherwise the numbers must agree.
        if (reference.channels.size() == 1 || c.channel == channel) own = &c;
    }
    if (own == nullptr) {
        throw Failure(reference.file, "has no channel " + std::to_string(channel) + " to take the unit's relative to");
    }
    for (ToneMeasurement& t : m.tones) {
        const auto match = std::find_if(own->tones.begin(), own->tones.end(), [&](const ReferenceTone& r) {
            // The tolerance is relative, 0.000001 Hz at 1000 Hz: enough for a frequency's trip
            // through text, too little to take a neighbouring tone.
            return std::abs(r.frequency_hz - t.frequency_hz) <= 1e-9 * t.frequency_hz;
        });
        if (match == own->tones.end()) {
            throw Failure(reference.file, "has no tone at " + hz_text(t.frequency_hz) + " (channel " +
                                              std::to_string(own->channel) + "), which the unit was measured at");
        }
        t.gain_db -= match->gain_db;
        // The difference of two wrapped phases can leave the range and is folded back: 170 less
        // -170 is 340, which becomes -20. The unwrapped phase below is subtracted without folding.
        t.phase_deg = degrees_in_pm180(t.phase_deg - match->phase_deg);
        t.phase_unwrapped_deg -= match->phase_unwrapped_deg;
        t.group_delay_samples -= match->group_delay_samples;
    }
}

// A verdict without checks passes, since nothing in it failed.
bool Verdict::pass() const { return failed() == 0; }

std::size_t Verdict::failed() const {
    return static_cast<std::size_t>(
        std::count_if(checks.begin(), checks.end(), [](const Check& c) { return !c.pass; }));
}

Verdict judge_channels(const Limits& limits, const std::vector<JudgedChannel>& channels) {
    Verdict v;
    for (const JudgedChannel& c : channels) {
        std::vector<Check> checks = judge(measured_channel(c), limits);
        for (Check& check : checks) {
            // An unmeasured channel is tested first: it has no normalised tone either, and its
            // error is the reason worth telling.
            if (c.measurement == nullptr) {
                check.note = "the channel was not measured: " + c.error;
            } else if (check.name == "normalized_level_dbfs" && !c.normalized_tone) {
                check.note = "not measured: the gains are normalised only with --normalize-at";
            }
        }
        // Checks stay in the order of the channels, which the printed lines and the JSON follow.
        v.checks.insert(v.checks.end(), checks.begin(), checks.end());
    }
    return v;
}

void add_production_json(Json& document, const ProductionOptions& o, const ProductionInputs& inputs,
                         const std::optional<Verdict>& verdict) {
    if (inputs.reference) {
        document["reference"] = {{"file", inputs.reference->file}, {"recording", inputs.reference->recording}};
    }
    // The reference is recorded even without limits, while the limits, the verdict and the checks
    // are added together or not at all.
    if (!inputs.limits || !verdict) return;
    document["limits"] = limits_json(o.limits, *inputs.limits);
    document["verdict"] = verdict->pass() ? "pass" : "fail";
    Json checks = Json::array();
    for (const Check& c : verdict->checks) checks.push_back(check_json(c));
    document["checks"] = checks;
}

std::vector<std::string> verdict_lines(const Verdict& v, const std::string& limits_file) {
    std::vector<std::string> lines = {"verdict: " + verdict_headline(v, limits_file)};
    for (const Check& c : v.checks) {
        // Passed checks are counted in the first line but not listed.
        if (!c.pass) lines.push_back("failed: channel " + std::to_string(c.channel) + ": " + check_text(c));
    }
    return lines;
}

void print_verdict(const Verdict& v, const std::string& limits_file) {
    std::printf("\nVerdict: %s\n", verdict_headline(v, limits_file).c_str());
    for (const Check& c : v.checks) {
        if (!c.pass) std::printf("  channel %d: %s\n", c.channel, check_text(c).c_str());
    }
}

void write_production_outputs(const ProductionOptions& o, const Json& document, const Verdict* verdict,
                              const std::string& suite) {
    // The JUnit report needs a verdict, while the page below is written without one too.
    if (!o.junit.empty() && verdict != nullptr) {
        write_text_atomically(o.junit, junit_report(verdict->checks, suite), "the JUnit report");
    }
    if (!o.report.empty()) {
        // The page's results hold only a pointer to the document, which the caller keeps alive
        // during this call.
        const std::vector<ReportedResult> results = {{suite, &document}};
        write_text_atomically(o.report, report_page(results, suite), "the report page");
    }
}

}  // namespace multitone::mtkit
