// mtkit tones: a component list from a recipe, every tone already on the
// bin multitone gives it, filtered and levelled as asked.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/number_text.h"
#include "design/tone_set.h"
#include "mtkit/common.h"
#include "mtkit/json_values.h"
#include "mtkit/option_checks.h"
#include "mtkit/placement_options.h"
#include "platform/paths.h"

namespace multitone::mtkit {

namespace {

// Filled in by the parser and then read by run_tones, both through the shared pointer that
// add_tones makes. Values left alone keep the defaults here, so the defaults are part of the
// command's behaviour, among them one channel and a move on collision.
struct TonesOptions {
    std::string output;
    int fractional_octave = 0;
    int log_spaced = 0;
    double linear_step_hz = 0;
    std::string bins;
    double from_hz = 0;
    double to_hz = 0;
    PlacementOptions placement;
    bool odd_bins = false;
    int avoid_products = 0;
    CollisionPolicy on_collision = CollisionPolicy::move;
    double level_db = 0;
    double slope_db_per_octave = 0;
    double total_rms_db = 0;
    bool linear_amplitudes = false;
    std::string title;
    bool json = false;
    int channels = 1;

    // Set by add_tones before parsing. Their count() tells an option that was given from one left
    // at its default, which the value alone cannot do: a total RMS of 0 dB is a valid request and
    // also the field's initial value.
    CLI::Option* fractional_option = nullptr;
    CLI::Option* log_option = nullptr;
    CLI::Option* linear_option = nullptr;
    CLI::Option* bins_option = nullptr;
    CLI::Option* from_option = nullptr;
    CLI::Option* to_option = nullptr;
    CLI::Option* total_rms_option = nullptr;
};

// The nominal tones of the one recipe given, and a title that says what
// they are.
std::vector<NominalTone> recipe_tones(const TonesOptions& o, const PlacementSettings& placement, std::string* title) {
    // The parser does not enforce the choice of one recipe, so the uses are added up here: no
    // recipe gives 0, --linear with --bins gives 2, and both are refused.
    const int recipes = static_cast<int>(o.fractional_option->count() + o.log_option->count() +
                                         o.linear_option->count() + o.bins_option->count());
    if (recipes != 1) {
        throw CLI::ValidationError("recipe",
                                   "give exactly one of --fractional-octave, --log-spaced, --linear and --bins");
    }
    // True when either end is given, since --bins refuses even one of them, while the other
    // recipes below need both.
    const bool range_given = o.from_option->count() + o.to_option->count() > 0;
    if (o.bins_option->count() > 0) {
        if (range_given) throw CLI::ValidationError("--bins", "takes no --from or --to");
        // An error in the bin list is turned into a complaint about --bins here. A ToneSetError
        // from the other recipes is not caught in this function and reaches run_tones, which
        // reports it against the output file.
        try {
            const std::vector<std::int32_t> bins = parse_bin_list(o.bins);
            *title = o.bins.size() <= 60 ? "Tones on bins " + o.bins : std::to_string(bins.size()) + " tones on bins";
            return bin_tones(bins, placement);
        } catch (const ToneSetError& e) {
            throw CLI::ValidationError("--bins", e.what());
        }
    }
    // Counts are tested, not values, so that a missing end is reported as missing and its initial
    // 0 Hz never reaches a recipe.
    if (o.from_option->count() == 0 || o.to_option->count() == 0) {
        throw CLI::ValidationError("recipe", "--fractional-octave, --log-spaced and --linear need --from and --to");
    }
    const std::string range = hz_text(o.from_hz) + " to " + hz_text(o.to_hz);
    if (o.fractional_option->count() > 0) {
        *title = "1/" + std::to_string(o.fractional_octave) + "-octave tones, " + range;
        return fractional_octave_tones(o.fractional_octave, o.from_hz, o.to_hz);
    }
    if (o.log_option->count() > 0) {
        *title = std::to_string(o.log_spaced) + " log-spaced tones, " + range;
        return log_spaced_tones(o.log_spaced, o.from_hz, o.to_hz);
    }
    *title = "Tones every " + hz_text(o.linear_step_hz) + ", " + range;
    return linear_tones(o.linear_step_hz, o.from_hz, o.to_hz);
}

// The report's first `shown` tone lines, then how many more there are and
// its last line (the counts), so that a message stays short.
std::string first_lines(const std::string& report, std::size_t shown) {
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < report.size();) {
        // Without a further line feed, find gives npos and the minimum becomes the report's end,
        // so a last line that lacks one is still taken. The step to end + 1 then ends the loop,
        // and a closing line feed adds no empty line.
        const std::size_t end = std::min(report.find('\n', from), report.size());
        lines.push_back(report.substr(from, end - from));
        from = end + 1;
    }
    // Cutting pays only when at least two lines are left out, since the "more" line takes one
    // itself. With shown = 5, a report of 7 lines comes back whole; one of 8 lines becomes 5
    // lines, "... and 2 more" and the last line.
    if (lines.size() <= shown + 2) return report;
    std::string text;
    for (std::size_t i = 0; i < shown; ++i) text += lines[i] + "\n";
    text += "  ... and " + std::to_string(lines.size() - 1 - shown) + " more\n" + lines.back() + "\n";
    return text;
}

// Goes through the tones on each call, as the set is not asked for a count by fate; report_json
// uses it for the moved and the dropped ones.
std::size_t count_fate(const ToneSet& set, ToneFate fate) {
    std::size_t n = 0;
    for (const PlacedTone& t : set.tones) n += t.fate == fate ? 1 : 0;
    return n;
}

// In dB re 1 V: 1 V gives 0 dB and 0.1 V gives -20 dB. An RMS of zero gives minus infinity, so a
// caller should expect a value that is not finite.
double total_rms_db(const ToneSet& set) { return static_cast<double>(20.0L * std::log10(total_rms_v(set))); }

// --channels N: the kept tones dealt out in turn, in the set's (frequency)
// order, tone j to channel j mod N, each channel a set of its own whose
// levels are set as the whole set's would be (a total RMS is each list's).
std::vector<ToneSet> dealt_out(const ToneSet& set, int channels, const LevelSettings& levels) {
    // At least one channel is required, since the dealing below takes a remainder by the number of
    // sets. run_tones calls this only for two or more.
    std::vector<ToneSet> sets(static_cast<std::size_t>(channels));
    for (ToneSet& c : sets) {
        c.placement = set.placement;
        c.filters = set.filters;
    }
    std::size_t next = 0;
    for (const PlacedTone& t : set.tones) {
        // A dropped tone does not use up a turn, so the lists' sizes differ by at most one. With
        // two channels and tones A, B (dropped), C, D, channel 1 gets A and D and channel 2 gets
        // C. channel_of_tones must deal in exactly the same way.
        if (t.fate == ToneFate::dropped) continue;
        // The tone is copied whole, so a collided_with in the copy is still an index into the
        // original set's tones, not into this channel's.
        sets[next % sets.size()].tones.push_back(t);
        ++next;
    }
    // Levels are set anew after the dealing because a total RMS depends on how many tones share
    // it: with half as many equal tones, each must be 3.01 dB higher for the same total.
    for (ToneSet& c : sets) set_levels(c, levels);
    return sets;
}

// OUT.dat's list for channel i (from 1): OUT-i.dat.
std::string channel_output(const std::string& output, int channel) {
    // The number goes in front of the extension, which is cut off by its length from the end, so
    // any directories in the path stay as they are. If the extension is empty, the number simply
    // ends the name.
    const std::string extension = extension_of(output);
    return output.substr(0, output.size() - extension.size()) + "-" + std::to_string(channel) + extension;
}

// The channel (from 1) each kept tone went to, by its index in the set.
std::vector<int> channel_of_tones(const ToneSet& set, int channels) {
    // Zero marks a tone that went to no channel because it was dropped; run_tones relies on this
    // to skip it.
    std::vector<int> channel(set.tones.size(), 0);
    std::size_t next = 0;
    for (std::size_t i = 0; i < set.tones.size(); ++i) {
        // This repeats the dealing of dealt_out, and the two must stay in step: run_tones pairs
        // each tone with its copy by this channel number and its order within the channel.
        if (set.tones[i].fate == ToneFate::dropped) continue;
        channel[i] = static_cast<int>(next % static_cast<std::size_t>(channels)) + 1;
        ++next;
    }
    return channel;
}

// Non-finite numbers become null.
Json report_json(const ToneSet& set, const TonesOptions& o, const std::vector<ToneSet>& channel_sets,
                 const std::vector<std::string>& outputs) {
    // Computed for a single channel too, where every kept tone gets 1; the number is then left out
    // of the report.
    const std::vector<int> channel = channel_of_tones(set, o.channels);
    Json tones = Json::array();
    for (std::size_t i = 0; i < set.tones.size(); ++i) {
        const PlacedTone& t = set.tones[i];
        Json j;
        j["nominal_hz"] = json_number(t.nominal_hz);
        j["generator_bin"] = t.generator_bin;
        j["fate"] = fate_name(t.fate);
        j["reason"] = reason_name(t.reason);
        // A dropped tone has no place, so its entry leaves out "bin" and "placed_hz" altogether; a
        // reader of the JSON must look at "fate" or test for the keys.
        if (t.fate != ToneFate::dropped) {
            j["bin"] = t.bin;
            j["placed_hz"] = json_number(t.placed_hz);
        }
        // collided_with is an index into this set's tones. The other tone's nominal frequency is
        // written in its stead, so the entry can be read without counting through the array.
        if (t.collided_with) j["collided_with_nominal_hz"] = json_number(set.tones[*t.collided_with].nominal_hz);
        if (t.product) j["product"] = product_text(*t.product);
        if (o.channels > 1 && t.fate != ToneFate::dropped) j["channel"] = channel[i];
        tones.push_back(j);
    }
    Json r;
    r["output"] = o.output;
    r["sample_rate_hz"] = json_number(set.placement.sample_rate_hz);
    r["cycle_length_samples"] = set.placement.cycle_length;
    // The setting says whether frequencies are rounded and the report says whether they are
    // truncated, hence the negation.
    r["truncate"] = !set.placement.round_frequencies;
    r["tones_asked"] = set.tones.size();
    r["tones_kept"] = set.kept_count();
    r["tones_moved"] = count_fate(set, ToneFate::moved);
    r["tones_dropped"] = count_fate(set, ToneFate::dropped);
    // With several channels the total RMS belongs to each list and stands in its entry under
    // "channels"; only a single list has "total_rms_db" at the top level. Here outputs must hold
    // one name per channel set, in the same order.
    if (o.channels > 1) {
        Json lists = Json::array();
        for (std::size_t c = 0; c < channel_sets.size(); ++c) {
            Json bins = Json::array();
            for (const PlacedTone& t : channel_sets[c].tones) bins.push_back(t.bin);
            lists.push_back({{"channel", c + 1},
                             {"output", outputs[c]},
                             {"tones", channel_sets[c].tones.size()},
                             {"total_rms_db", json_number(total_rms_db(channel_sets[c]))},
                             {"bins", bins}});
        }
        r["channels"] = lists;
    } else {
        r["total_rms_db"] = json_number(total_rms_db(set));
    }
    r["tones"] = tones;
    return r;
}

// Works in a fixed order: place the tones, check that enough are left, set levels, deal them out,
// check the levels, make every text and the report, and only then write. A failure at any step
// before the write therefore leaves the disk untouched.
void run_tones(const TonesOptions& o) {
    const PlacementSettings placement = placement_of(o.placement);
    FilterSettings filters;
    filters.odd_bins = o.odd_bins;
    filters.avoid_products_order = o.avoid_products;
    filters.on_collision = o.on_collision;
    ListFormat format;
    format.amplitudes_in_db = !o.linear_amplitudes;
    ToneSet set;
    std::vector<ToneSet> channel_sets;
    std::vector<std::string> outputs, texts;
    try {
        std::string title;
        const std::vector<NominalTone> nominal = recipe_tones(o, placement, &title);
        // A title from the user replaces the recipe's own, and an empty --title counts as none
        // given.
        format.title = o.title.empty() ? title : o.title;
        set = place_tones(nominal, placement, filters);
        // Tested before the channel count so that the user sees why the tones were lost, from the
        // first five lines of the report and its counts, and not just that there are too few.
        if (set.kept_count() == 0) {
            throw Failure(o.output, "no tone is left to write (" + std::to_string(set.tones.size()) +
                                        " asked for, every one dropped):\n" + first_lines(report_text(set), 5));
        }
        // Every list needs a tone: with 3 kept tones and 4 channels, the dealing would leave the
        // fourth list empty. For one channel the check above has already covered this.
        if (set.kept_count() < static_cast<std::size_t>(o.channels)) {
            throw Failure(o.output, std::to_string(set.kept_count()) + " tone(s) kept, too few for " +
                                        std::to_string(o.channels) + " channels of at least one tone each");
        }
        LevelSettings levels;
        levels.level_db = o.level_db;
        levels.slope_db_per_octave = o.slope_db_per_octave;
        // Set only when the option was given, since 0 dB is a proper total and the value cannot
        // show whether one was asked for.
        if (o.total_rms_option->count() > 0) levels.total_rms_db = o.total_rms_db;
        set_levels(set, levels);
        if (o.channels > 1) {
            channel_sets = dealt_out(set, o.channels, levels);
            // The whole set's levels as the channels have them, for the report.
            const std::vector<int> channel = channel_of_tones(set, o.channels);
            // How many tones of each channel have been matched so far. Both walks go in the set's
            // order, so the next unread tone of channel c is the copy of the tone at hand: with 5
            // kept tones and 2 channels, the kept tones 1, 3 and 5 read entries 0, 1 and 2 of
            // channel 1.
            std::vector<std::size_t> taken(channel_sets.size(), 0);
            for (std::size_t i = 0; i < set.tones.size(); ++i) {
                // Dropped tones must be passed over before the subtraction below, as 0 - 1 cast to
                // size_t would index far beyond the end.
                if (channel[i] == 0) continue;
                const auto c = static_cast<std::size_t>(channel[i] - 1);
                set.tones[i].level_db = channel_sets[c].tones[taken[c]++].level_db;
            }
        }
        // A slope takes a level far from its reference; what lands beyond
        // the range of a level is refused as the option would be.
        for (const PlacedTone& t : set.tones) {
            // Runs after the channels' levels are copied back, so it judges the levels that the
            // lists will hold. At -3 dB per octave a tone at 8 kHz, three octaves above 1 kHz, is
            // 9 dB down. A level that is not a number fails the comparison and is refused as well.
            if (t.fate == ToneFate::dropped || std::fabs(t.level_db) <= max_level_db) continue;
            throw Failure(o.output, "the tone at " + hz_text(static_cast<double>(t.placed_hz)) + " would be at " +
                                        significant_text(static_cast<double>(t.level_db), 6) +
                                        " dB re 1 V, beyond the " + shortest_text(max_level_db) +
                                        " dB either way that a level may be");
        }
        // A single list keeps the output name as given. channel_sets is empty then, so the loop
        // below adds nothing; with more channels only the loop adds lists.
        if (o.channels == 1) {
            outputs.push_back(o.output);
            texts.push_back(component_list_text(set, format));
        }
        for (std::size_t c = 0; c < channel_sets.size(); ++c) {
            // A fresh copy for each channel, so that the suffix is added to the plain title and
            // does not pile up from one list to the next. outputs and texts grow together: entry c
            // of both belongs to channel set c.
            ListFormat f = format;
            f.title += " (channel " + std::to_string(c + 1) + " of " + std::to_string(o.channels) + ")";
            outputs.push_back(channel_output(o.output, static_cast<int>(c + 1)));
            texts.push_back(component_list_text(channel_sets[c], f));
        }
    } catch (const ToneSetError& e) {
        throw Failure(o.output, e.what());
    }
    // The report is made before the list is written, so that nothing is
    // written when it cannot be.
    std::string report;
    if (o.json) {
        report = json_dump(report_json(set, o, channel_sets, outputs)) + "\n";
    } else if (o.channels == 1) {
        report = report_text(set) + "total RMS " + fixed_text(total_rms_db(set), 3, ZeroSign::drop) +
                 " dB re 1 V; written to " + o.output + "\n";
    } else {
        report = report_text(set);
        for (std::size_t c = 0; c < channel_sets.size(); ++c) {
            std::string bins;
            for (const PlacedTone& t : channel_sets[c].tones) bins += (bins.empty() ? "" : ",") + std::to_string(t.bin);
            // The cut falls on the last comma at or before index 56, so no bin number is split and
            // the text with its four added characters is at most 60 long.
            if (bins.size() > 60) bins = bins.substr(0, bins.rfind(',', 56)) + ",...";
            report += "channel " + std::to_string(c + 1) + ": " + std::to_string(channel_sets[c].tones.size()) +
                      " tone(s) on bins " + bins + ", total RMS " +
                      fixed_text(total_rms_db(channel_sets[c]), 3, ZeroSign::drop) + " dB re 1 V; written to " +
                      outputs[c] + "\n";
        }
    }
    // Takes the names and texts as matching pairs and writes all of them or none. The report is
    // printed only after this returns, so its "written to" is not claimed for a write that threw.
    write_texts_atomically(outputs, texts, "the component list");
    // A verb that writes a file reports on standard error, JSON or not.
    std::fputs(report.c_str(), stderr);
}

}  // namespace

// Registers the verb and its options without doing any work. The options live in a shared struct
// because parsing writes to them, and the callback reads them, after this function has returned.
void add_tones(CLI::App& app) {
    auto o = std::make_shared<TonesOptions>();
    CLI::App* verb = app.add_subcommand(
        "tones", "Write a component list for multitone from a recipe, every tone already on its bin");
    verb->add_option("-o,--output", o->output, "The component list to write")->type_name("OUT.dat")->required();

    // The group only sets the heading in the help text; recipe_tones enforces the rule it states.
    const char* recipe = "Recipe (exactly one)";
    o->fractional_option =
        verb->add_option("--fractional-octave", o->fractional_octave,
                         "1/N-octave bands from --from to --to: IEC 61260-1 exact mid-band frequencies, base 10")
            ->type_name("N")
            ->check(whole_from(1, 10000))
            ->group(recipe);
    o->log_option = verb->add_option("--log-spaced", o->log_spaced,
                                     "COUNT tones geometrically spaced from --from to --to, both included")
                        ->type_name("COUNT")
                        ->check(whole_from(1, 1 << 20))
                        ->group(recipe);
    o->linear_option = verb->add_option("--linear", o->linear_step_hz, "A tone every STEP Hz from --from up to --to")
                           ->type_name("STEP")
                           ->check(positive_real_to(max_frequency_hz, "Hz"))
                           ->group(recipe);
    // Has no check of its own: the list is parsed in recipe_tones, where a bad one is reported
    // under this option's name.
    o->bins_option = verb->add_option("--bins", o->bins, "These bins, as 1-100,200 (numbers and ranges)")
                         ->type_name("LIST")
                         ->group(recipe);
    o->from_option = verb->add_option("--from", o->from_hz, "Lower end of the recipe's range in Hz")
                         ->type_name("F1")
                         ->check(positive_real_to(max_frequency_hz, "Hz"))
                         ->group(recipe);
    o->to_option = verb->add_option("--to", o->to_hz, "Upper end of the recipe's range in Hz")
                       ->type_name("F2")
                       ->check(positive_real_to(max_frequency_hz, "Hz"))
                       ->group(recipe);

    const char* placement = "Placement";
    add_placement_options(*verb, o->placement);
    // These three options are added by add_placement_options, and get_option throws for a name it
    // does not find, so a name changed there must be changed here too.
    for (const char* name : {"--rate", "--length", "--truncate"}) verb->get_option(name)->group(placement);
    verb->add_flag("--odd-bins", o->odd_bins, "Only odd bins, so that even-order products fall between the tones")
        ->group(placement);
    // The smallest order accepted is 2, so the field's initial 0 can only mean that the option was
    // not given.
    verb->add_option("--avoid-products", o->avoid_products,
                     "Keep every harmonic and two-tone sum and difference product up to this order off the "
                     "tones' bins (greedy, in frequency order; a tone moves within its band or is dropped)")
        ->type_name("ORDER")
        ->check(whole_from(2, max_product_order))
        ->group(placement);
    const std::map<std::string, CollisionPolicy> policies{
        {"move", CollisionPolicy::move}, {"drop", CollisionPolicy::drop}, {"error", CollisionPolicy::error}};
    // Turns the word, in upper or lower case, into the enum value and refuses any other word. The
    // transformer's own description is emptied so that the help shows just the type name set
    // above.
    verb->add_option("--on-collision", o->on_collision,
                     "Two tones in one bin: move the later to the nearest free bin (default), drop it, or fail")
        ->type_name("move|drop|error")
        ->transform(CLI::CheckedTransformer(policies, CLI::ignore_case).description(""))
        ->group(placement);

    const char* levels = "Levels";
    verb->add_option("--level", o->level_db, "Level of each tone in dB re 1 V (at 1 kHz with --slope; default 0)")
        ->type_name("DB")
        ->check(real_from(-max_level_db, max_level_db, "dB"))
        ->group(levels);
    verb->add_option("--slope", o->slope_db_per_octave,
                     "Level slope in dB per octave about 1 kHz (-3 for pink; default 0)")
        ->type_name("DB_PER_OCTAVE")
        ->check(real_from(-max_level_db, max_level_db, "dB per octave"))
        ->group(levels);
    // excludes looks "--level" up by name, so that option must have been added before this one. A
    // slope may still be combined with a total.
    o->total_rms_option =
        verb->add_option("--total-rms", o->total_rms_db, "RMS of the sum in dB re 1 V, the slope's shape kept")
            ->type_name("DB")
            ->check(real_from(-max_level_db, max_level_db, "dB"))
            ->excludes("--level")
            ->group(levels);
    verb->add_flag("--linear-amplitudes", o->linear_amplitudes,
                   "Write amplitudes in volts (peak) instead of a list in dB")
        ->group(levels);

    verb->add_option("--title", o->title, "The list's title line (default: the recipe)")->type_name("TEXT");
    // Each channel is a file written in the same step, hence the upper limit on how many outputs
    // there may be at once.
    verb->add_option("--channels", o->channels,
                     "Write N lists, OUT-1.dat .. OUT-N.dat, the tones dealt out to them in turn (disjoint bins, "
                     "for crosstalk measurement)")
        ->type_name("N")
        ->check(whole_from(1, static_cast<long long>(max_outputs_at_once)));
    verb->add_flag(
        "--json", o->json,
        "The report as JSON instead of text (on standard error, as every report of a verb that writes a file)");
    verb->footer(
        "Placement is multitone's: bin = round(f * L / rate) (truncated with --truncate),\n"
        "at least 1 and below L/2, and each frequency is written with the digits that\n"
        "make multitone place it on that bin. A tone at or above half the rate is\n"
        "dropped. The report gives every tone's nominal and placed frequency and what\n"
        "happened to it: collisions, and the products that moved or dropped it.\n"
        "--channels N deals the kept tones out in turn, in frequency order (tone j to list j mod N),\n"
        "into OUT-1.dat .. OUT-N.dat, so that no two lists share a bin: each channel of a device\n"
        "plays its own, and mtkit analyze finds what leaks between them. Levels are set per list\n"
        "(--total-rms is each list's RMS). All the lists are written, or none.");
    // The lambda holds its own copy of the shared pointer, which keeps the options alive until the
    // verb has run.
    verb->callback([o] { run_tones(*o); });
}

}  // namespace multitone::mtkit
