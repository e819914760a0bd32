// mtkit phases: new phases for a component list, for a low crest factor;
// everything else in the list kept as written.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/generator_run.h"
#include "base/number_text.h"
#include "design/generator_levels.h"
#include "design/phase_design.h"
#include "input/component_list_text.h"
#include "mtkit/common.h"
#include "mtkit/json_values.h"
#include "mtkit/option_checks.h"
#include "mtkit/placement_options.h"
#include "synth/placement.h"
#include "synth/synthesis.h"

namespace multitone::mtkit {

namespace {

// CLI11 writes the parsed values straight into these fields, so the initial values are the
// defaults of options that are not given. A time_limit_s or target_crest of 0 means no limit and
// no target.
struct PhasesOptions {
    std::string input;
    std::string output;
    PhaseMethod method = PhaseMethod::optimise;
    std::string method_name = "optimise";
    std::uint64_t seed = 1;
    std::size_t starts = 32;
    bool starts_given = false;
    double time_limit_s = 0;
    double target_crest = 0;
    unsigned threads = 1;
    PlacementOptions placement;
    int taps = 401;
    int oversampling = 8;
    bool full_analysis = false;
    bool json = false;
};

// The longest line the generator reads: 509 characters and a line feed.
constexpr std::size_t longest_line = 509;

// One component of the list as the generator places it.
struct Component {
    // Points into the lines of the list given to place, so that list must outlive the component
    // and its lines must not move. rewritten_list also recognises a component's line by this
    // address, so it needs the same list object, not a copy.
    const ComponentListLine* line;
    std::int32_t bin;
    Tone tone;  // linear amplitude
};

std::string line_text(const ComponentListLine& line) { return "line " + std::to_string(line.line); }

// The components as the generator places them, each with its linear
// amplitude scaled by one power of two for the whole list, so that neither
// huge nor tiny amplitudes leave the range of a double (the crest factor
// does not depend on the scale).
std::vector<Component> place(const ComponentListText& list, const PlacementSettings& p, const std::string& input) {
    std::vector<Component> components;
    std::vector<long double> amplitudes;
    long double largest = 0;
    for (const ComponentListLine& line : list.lines) {
        if (!line.is_component()) continue;
        const std::int32_t bin =
            cycle_count_of(line.values.frequency_hz, p.cycle_length, p.sample_rate_hz, p.round_frequencies);
        const long double placed_hz =
            (static_cast<long double>(bin) / static_cast<long double>(p.cycle_length)) * p.sample_rate_hz;
        // The limit is checked on the frequency the bin stands for, not on the one typed, since
        // placing can move a tone. With 48 samples at 48000 Hz the bins are 1000 Hz apart: bin 23
        // is 23000 Hz and passes, bin 24 is 24000 Hz and is refused.
        if (placed_hz >= 0.5L * p.sample_rate_hz) {
            throw Failure(input, line_text(line) + ": " + significant_text(line.values.frequency_hz, 12) +
                                     " Hz lands on bin " + std::to_string(bin) + " (" +
                                     significant_text(static_cast<double>(placed_hz), 12) +
                                     " Hz), at or above half the sample rate: multitone refuses it");
        }
        // The amplitude exactly as the generator's synthesis takes it.
        const long double amplitude =
            tone_of(bin, p.cycle_length, line.values.amplitude, line.values.phase_deg, list.amplitude_in_db).amplitude;
        // A level in dB can be finite as typed and still overflow when made linear. It is refused
        // here because an infinite amplitude would leave the scaling below without a usable
        // exponent.
        if (!std::isfinite(amplitude)) {
            throw Failure(input, line_text(line) + ": the amplitude " + significant_text(line.values.amplitude, 12) +
                                     " dB is too large for any waveform");
        }
        largest = std::max(largest, std::fabs(amplitude));
        amplitudes.push_back(amplitude);
        components.push_back({&line, bin, Tone{bin, 0, line.values.phase_deg}});
    }
    // The largest amplitude lands in [1, 2): a list whose largest is 1 V is
    // designed as written.
    int exponent = 0;
    // frexp splits largest into a fraction in [0.5, 1) and a power of two, and the shift by 1 -
    // exponent doubles that fraction. For a largest of 6 = 0.75 * 2^3 the shift is -2: 6 becomes
    // 1.5 and 2 becomes 0.5. When every amplitude is zero the exponent is 0 and the zeros stay,
    // for run_phases to refuse.
    std::frexp(largest, &exponent);
    for (std::size_t i = 0; i < components.size(); ++i) {
        // The scaling is done in long double and only its result is narrowed. An amplitude too far
        // below the largest for a double becomes 0 here, and its tone is then treated as silent.
        components[i].tone.amplitude = static_cast<double>(std::ldexp(amplitudes[i], 1 - exponent));
    }
    return components;
}

std::string phase_text(double phase_deg) { return significant_text(phase_deg, 17); }

// The line with its phase replaced (or added): frequency, amplitude and
// whatever stands between them as written, then the phase with every digit
// of its double, then the rest of the line behind a blank, so that nothing
// there can extend the number.
std::string with_phase(const ComponentListLine& line, double phase_deg, bool* rest_dropped) {
    const std::string& t = line.text;
    // With three fields the line is cut just before the old phase, so its separator stays as
    // typed; with two it is cut behind the amplitude and ", " is added. For a phase of 45, "1000,
    // 0.5, 90 left" and "1000, 0.5 left" both become "1000, 0.5, 45 left".
    const std::size_t keep = line.fields == 3 ? line.phase.begin : line.amplitude.end;
    std::string head = t.substr(0, keep);
    if (line.fields == 2) head += ", ";
    head += phase_text(phase_deg);
    std::string rest = t.substr(line.fields == 3 ? line.phase.end : line.amplitude.end);
    *rest_dropped = false;
    if (rest.empty()) return head;
    std::string whole = head + (is_scan_space(rest.front()) ? "" : " ") + rest;
    // The limit counts the line without its line feed. Beyond it the text behind the numbers is
    // given up, not digits of the phase, and the caller learns of it through rest_dropped. The
    // head alone may still be too long, which the caller has to test.
    if (whole.size() <= longest_line) return whole;
    *rest_dropped = true;
    return head;
}

// The list again, the chosen phases in it; other lines as read.
std::string rewritten_list(const ComponentListText& list, const std::vector<Component>& components,
                           const std::vector<double>& phases_deg, const std::string& input,
                           std::vector<std::string>* notes) {
    std::string text = list.title + "\n";
    std::size_t next = 0;
    for (const ComponentListLine& line : list.lines) {
        // place gathered the components in the order of the lines, so one index walks both lists
        // together. A line that is no component does not match and falls through to be copied.
        if (next < components.size() && components[next].line == &line) {
            const Component& c = components[next];
            // The index moves on before the test for silence, because phases_deg has an entry for
            // silent tones too; advancing it only for sounding ones would give later lines the
            // wrong phase.
            const double phase = phases_deg[next++];
            // A silent tone keeps its phase as written.
            if (c.tone.amplitude != 0) {
                bool rest_dropped = false;
                std::string rewritten = with_phase(line, phase, &rest_dropped);
                if (rewritten.size() > longest_line) {
                    throw Failure(input, line_text(line) +
                                             ": with its new phase the line would be too long "
                                             "for multitone (509 characters at most)");
                }
                if (rest_dropped)
                    notes->push_back(line_text(line) +
                                     ": the text behind its numbers was dropped "
                                     "to keep the line short enough for multitone");
                text += rewritten + "\n";
                continue;
            }
        }
        text += line.text + "\n";
    }
    return text;
}

// For amplitude ratios: a crest factor of sqrt(2), that of a single sine, gives 3.01 dB.
double db_of(double ratio) { return 20.0 * std::log10(ratio); }

const char* stop_name(PhaseStop stop) {
    switch (stop) {
        case PhaseStop::finished:
            return "finished";
        case PhaseStop::target_reached:
            return "target_reached";
        case PhaseStop::time_limit:
            return "time_limit";
    }
    return "finished";
}

// Formats into a fixed buffer, so output beyond 1023 characters is cut, its line feed included.
// Text of open length, such as the notes, is added to the summary with += instead. The attribute
// lets the compiler check the values, from parameter 3 on, against the format in parameter 2.
[[gnu::format(printf, 2, 3)]] void append_line(std::string& out, const char* format, ...) {
    va_list values;
    va_start(values, format);
    char line[1024];
    std::vsnprintf(line, sizeof line, format, values);
    va_end(values);
    out += line;
}

// Progress on a terminal only: one line rewritten in place.
class Progress {
public:
    // Both flags need a terminal, but only optimise reports its starts; the generator's figure can
    // take long with any method, so it depends on terminal_ alone.
    Progress(bool terminal, bool optimising) : terminal_(terminal), shown_(terminal && optimising) {}
    void show(const PhaseProgress& p) {
        if (!shown_) return;
        const std::string total = p.starts_total > 0 ? " of " + std::to_string(p.starts_total) : "";
        // The carriage return goes back to the start of the line, and the escape sequence clears
        // what a longer earlier text left behind. Without a fixed number of starts the " of N" is
        // left out, and "-" stands for the crest factor until there is one.
        std::fprintf(stderr, "\rphases: %zu%s starts, best crest factor %s, %.1f s\033[K", p.starts_done, total.c_str(),
                     p.best_crest > 0 ? significant_text(p.best_crest, 7).c_str() : "-", p.elapsed_s);
        std::fflush(stderr);
        written_ = true;
    }
    // The generator's figure, worked out after the design: a long list's
    // sines take seconds even on every CPU. Shown once it has run 0.2 s.
    void show_generator_figure(std::size_t done, std::size_t total, double elapsed_s) {
        if (!terminal_ || elapsed_s < 0.2) return;
        std::fprintf(stderr, "\rphases: multitone's crest factor, %zu of %zu tones summed, %.1f s\033[K", done, total,
                     elapsed_s);
        std::fflush(stderr);
        written_ = true;
    }
    // Clears the progress line so that what follows on standard error starts on an empty one.
    // Resetting written_ makes a second call print nothing, so run_phases can call it after the
    // design and again after the generator's figure.
    void finish() {
        if (written_) std::fputs("\r\033[K", stderr);
        written_ = false;
    }

private:
    bool terminal_;
    bool shown_;
    bool written_ = false;
};

// Runs the verb from start to end: read and place the list, design the phases, rewrite the lines,
// work out the generator's figure from the same phases, then build the summary. The output file is
// written only after all of that, so a list that is refused or a design that fails leaves it
// untouched.
void run_phases(const PhasesOptions& o) {
    const PlacementSettings placement = placement_of(o.placement);
    refuse_output_on_inputs(o.output, {o.input});
    const ComponentListText list =
        blaming(o.input, [&] { return parse_component_list_text(read_component_list(o.input)); });
    const std::vector<Component> components = place(list, placement, o.input);
    if (components.empty()) {
        throw Failure(o.input,
                      "no component line (\"frequency, amplitude, phase\") behind the title: "
                      "there is nothing to give phases to");
    }
    std::vector<Tone> tones;
    std::size_t sounding = 0;
    for (const Component& c : components) {
        // Silent tones are handed to the design too, so that phases_deg keeps the same index as
        // components.
        tones.push_back(c.tone);
        sounding += c.tone.amplitude != 0 ? 1 : 0;
    }
    if (sounding == 0) {
        throw Failure(o.input, "every amplitude is zero: the waveform is silent and has no crest factor");
    }

    PhaseDesignSettings settings;
    settings.method = o.method;
    settings.seed = o.seed;
    // A time limit alone: as many starts as it allows.
    const bool until_the_limit = o.time_limit_s > 0 && !o.starts_given;
    settings.starts = until_the_limit ? 0 : o.starts;
    settings.time_limit_s = o.time_limit_s;
    settings.target_crest = o.target_crest;
    settings.thread_count = o.threads;
    Progress progress(isatty(fileno(stderr)) != 0, o.method == PhaseMethod::optimise);
    settings.progress = [&progress](const PhaseProgress& p) { progress.show(p); };
    const auto began = std::chrono::steady_clock::now();
    PhaseDesignResult result;
    try {
        result = design_phases(tones, placement.cycle_length, settings);
    } catch (const PhaseDesignError& e) {
        progress.finish();
        throw Failure(o.input, e.what());
    }
    progress.finish();
    const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    std::vector<std::string> notes;
    std::string text;
    // phases_deg is not read in this case, neither here nor for the generator's figure below,
    // which takes the phase from the line.
    if (result.nothing_to_optimise) {
        notes.push_back("one tone: its crest factor is sqrt(2) whatever its phase, so the list is written as it is");
        text = list.title + "\n";
        for (const ComponentListLine& line : list.lines) text += line.text + "\n";
    } else {
        text = rewritten_list(list, components, result.phases_deg, o.input, &notes);
    }
    // The first few lines that share a bin each get a note, the rest a
    // count: a dense list may have thousands.
    constexpr std::size_t shared_bins_named = 10;
    std::size_t shared_bins = 0;
    std::map<std::int32_t, int> first_line_of_bin;
    for (const Component& c : components) {
        auto [it, fresh] = first_line_of_bin.emplace(c.bin, c.line->line);
        // The count goes up for each line that shares a bin, also beyond the ten named, as the
        // increment happens whatever the comparison gives. With 13 such lines ten get a note and
        // "3 more lines share" follows. emplace keeps the first entry, so a third line on a bin
        // also refers to the first.
        if (!fresh && shared_bins++ < shared_bins_named) {
            notes.push_back(line_text(*c.line) + ": shares bin " + std::to_string(c.bin) + " with line " +
                            std::to_string(it->second) + "; multitone adds the two");
        }
    }
    if (shared_bins > shared_bins_named) {
        const std::size_t more = shared_bins - shared_bins_named;
        notes.push_back(std::to_string(more) + (more == 1 ? " more line shares" : " more lines share") +
                        " a bin with an earlier line; multitone adds each to it");
    }
    // The figure a run of multitone on the written list will report, from
    // the phases as written (each "%.17g" reads back as the same double).
    std::vector<GeneratorComponent> written;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const Component& c = components[i];
        // Mirrors rewritten_list: the line's own phase where the line is written unchanged, the
        // designed one otherwise. A change to one has to be made in the other, or the reported
        // figure no longer belongs to the written file.
        const double phase =
            result.nothing_to_optimise || c.tone.amplitude == 0 ? c.line->values.phase_deg : result.phases_deg[i];
        // The amplitude goes in as written, in dB if the list is in dB, not as the scaled linear
        // one the design used; amplitude_in_db below tells the analysis which it is.
        written.push_back({c.bin, c.line->values.amplitude, phase});
    }
    GeneratorAnalysisSettings analysis;
    analysis.cycle_length = placement.cycle_length;
    // Setting the lowest bit makes an even count odd: 400 becomes 401, and 401 stays. The option's
    // upper limit of 32766 becomes 32767, the largest value 16 signed bits hold.
    analysis.taps = static_cast<std::int16_t>(o.taps | 1);
    analysis.oversampling = static_cast<std::int16_t>(o.oversampling);
    analysis.peak_only = !o.full_analysis;
    analysis.amplitude_in_db = list.amplitude_in_db;
    // Every CPU the process may use, as the generator uses them: the figure
    // does not depend on the thread count.
    analysis.thread_count = 0;
    const auto summing_began = std::chrono::steady_clock::now();
    analysis.progress = [&](std::size_t done, std::size_t total) {
        progress.show_generator_figure(
            done, total, std::chrono::duration<double>(std::chrono::steady_clock::now() - summing_began).count());
    };
    // multitone makes no period beyond its buffer (mtkit render does, with
    // the level from the exact peak): there is no figure of its to show.
    const bool generator_makes_it = placement.cycle_length <= max_buffer_length;
    std::optional<GeneratorLevels> levels;
    if (generator_makes_it) levels = generator_levels(written, analysis);
    progress.finish();
    // NaN stands for a figure that does not exist, for the JSON branch; the text branch asks
    // levels itself.
    const double generator_crest = levels ? static_cast<double>(levels->crest_nx) : std::nan("");

    std::int64_t low = tones.front().bin, high = tones.front().bin;
    for (const Tone& t : tones) {
        low = std::min(low, t.bin);
        high = std::max(high, t.bin);
    }
    std::string summary;
    if (o.json) {
        Json j;
        j["input"] = o.input;
        j["output"] = o.output;
        j["tone_count"] = tones.size();
        j["lowest_bin"] = low;
        j["highest_bin"] = high;
        j["cycle_length_samples"] = placement.cycle_length;
        j["sample_rate_hz"] = json_number(static_cast<double>(placement.sample_rate_hz));
        j["method"] = o.method_name;
        j["seed"] = o.seed;
        // Both arms are made JSON values, since a null pointer and a number have no common type
        // for the conditional. null says that the count was open, although o.starts still holds
        // its default.
        j["starts"] = until_the_limit ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(o.starts);
        j["starts_done"] = result.starts_done;
        j["threads"] = o.threads;
        j["stop"] = stop_name(result.stop);
        j["elapsed_s"] = json_number(elapsed_s);
        j["crest_factor_before"] = json_number(result.initial_crest);
        j["crest_factor_before_db"] = json_number(db_of(result.initial_crest));
        j["crest_factor_after"] = json_number(result.crest_factor);
        j["crest_factor_after_db"] = json_number(db_of(result.crest_factor));
        j["multitone_crest_factor"] = json_number(generator_crest);
        j["multitone_oversampling"] = analysis.oversampling;
        j["multitone_taps"] = analysis.taps;
        j["multitone_peak_only"] = analysis.peak_only;
        j["notes"] = notes;
        summary = json_dump(j) + "\n";
    } else {
        append_line(summary, "%zu tones on bins %lld to %lld, L = %d samples at %s Hz\n", tones.size(),
                    static_cast<long long>(low), static_cast<long long>(high), placement.cycle_length,
                    significant_text(static_cast<double>(placement.sample_rate_hz), 12).c_str());
        if (o.method == PhaseMethod::optimise) {
            const std::string of = until_the_limit ? "" : " of " + std::to_string(o.starts);
            append_line(summary, "method optimise: %zu%s starts, seed %llu, %u thread%s, %s in %.2f s\n",
                        result.starts_done, of.c_str(), static_cast<unsigned long long>(o.seed), o.threads,
                        o.threads == 1 ? "" : "s", stop_name(result.stop), elapsed_s);
        } else if (o.method == PhaseMethod::random) {
            append_line(summary, "method random, seed %llu\n", static_cast<unsigned long long>(o.seed));
        } else {
            append_line(summary, "method %s\n", o.method_name.c_str());
        }
        // As mtkit info prints a waveform's crest factor.
        append_line(summary, "crest factor before: %.6f (%s dB), true peak / RMS\n", result.initial_crest,
                    fixed_text(db_of(result.initial_crest), 3, ZeroSign::drop).c_str());
        append_line(summary, "crest factor after:  %.6f (%s dB), true peak / RMS\n", result.crest_factor,
                    fixed_text(db_of(result.crest_factor), 3, ZeroSign::drop).c_str());
        if (levels) {
            append_line(summary, "multitone %dX crest factor: %Lg (%d taps, %s)\n", analysis.oversampling,
                        levels->crest_nx, analysis.taps, analysis.peak_only ? "peak only" : "full analysis");
        } else {
            append_line(summary,
                        "multitone crest factor: none, its periods end at %d samples (mtkit render makes "
                        "this one, its level set from the exact true peak)\n",
                        max_buffer_length);
        }
        for (const std::string& note : notes) summary += "note: " + note + "\n";
    }
    // Everything that can fail has run: the list, then what is said of it.
    write_text_atomically(o.output, text, "the component list");
    // A verb that writes a file reports on standard error.
    std::fputs(summary.c_str(), stderr);
}

}  // namespace

// The options live in a shared_ptr because CLI11 keeps references to the fields and writes to them
// when the command line is parsed, after this function has returned. The callback's copy of o
// keeps them alive.
void add_phases(CLI::App& app) {
    auto o = std::make_shared<PhasesOptions>();
    CLI::App* verb =
        app.add_subcommand("phases", "Give the tones of a component list new phases, for a low crest factor");
    verb->add_option("input", o->input, "The component list to read")->type_name("IN.dat")->required();
    verb->add_option("-o,--output", o->output, "The component list to write, with the new phases")
        ->type_name("OUT.dat")
        ->required();
    // Has to hold the same names as the IsMember check below: a name that passes the check but is
    // not here would make methods.at throw in the callback.
    const std::map<std::string, PhaseMethod> methods{{"newman", PhaseMethod::newman},
                                                     {"schroeder", PhaseMethod::schroeder},
                                                     {"random", PhaseMethod::random},
                                                     {"optimise", PhaseMethod::optimise}};
    verb->add_flag("--json", o->json,
                   "The summary as JSON (on standard error, as every report of a verb that writes a file)");

    const char* method = "Method";
    verb->add_option("--method", o->method_name,
                     "newman: multitone's /X law; schroeder: amplitude-weighted law; random: seeded; "
                     "optimise (default): minimise the true crest factor")
        ->type_name("M")
        ->check(CLI::IsMember({"newman", "schroeder", "random", "optimise"}))
        ->group(method);
    verb->add_option("--seed", o->seed, "Seed of random and of optimise's starting points (default 1)")
        ->type_name("N")
        ->group(method);
    verb->add_option("--starts", o->starts,
                     "Starting points optimise tries (default 32; with --time-limit alone, as many as it allows)")
        ->type_name("K")
        ->check(whole_from(1, 1 << 20))
        ->group(method);
    verb->add_option("--time-limit", o->time_limit_s,
                     "Stop optimise within this many seconds with the best phases so far; alone, it sets "
                     "how long optimise searches (default: none)")
        ->type_name("S")
        ->check(real_from(0, max_seconds, "seconds"))
        ->group(method);
    verb->add_option("--target-crest", o->target_crest,
                     "Stop optimise once a start reaches this crest factor (default: none)")
        ->type_name("CF")
        ->check(real_from(0, 1e6))
        ->group(method);
    verb->add_option("--threads", o->threads,
                     "Starts run side by side on this many threads; without --time-limit or "
                     "--target-crest the result does not depend on it (default 1)")
        ->type_name("T")
        ->check(whole_from(1, 1024))
        ->group(method);

    add_placement_options(*verb, o->placement);
    // get_option throws for a name it does not know, so this has to follow add_placement_options
    // and use names that function adds.
    for (const char* name : {"--rate", "--length", "--truncate"}) verb->get_option(name)->group("Placement");

    const char* analysis = "The figure multitone's analysis will report";
    verb->add_option("--oversampling", o->oversampling, "multitone's /O (default 8)")
        ->type_name("N")
        ->check(whole_from(2, 32767))
        ->group(analysis);
    verb->add_option("--taps", o->taps, "multitone's /F (default 401; an even count becomes the next odd one)")
        ->type_name("N")
        ->check(whole_from(4, 32766))
        ->group(analysis);
    verb->add_flag("--full-analysis", o->full_analysis, "multitone's /P: every interval, RMS over all points")
        ->group(analysis);
    verb->footer(
        "Tones are placed as multitone places them (same --rate, --length, --truncate).\n"
        "Frequencies and amplitudes are written as they stand in IN.dat, each new phase\n"
        "with 17 significant digits, so that multitone reproduces it exactly; other\n"
        "lines are kept. Crest factors are exact: the continuous true peak over the RMS.\n"
        "optimise polishes each start that comes within 0.3 % of the lowest crest so far,\n"
        "and each that is then the lowest by an exact minimax polish of the true peaks, so\n"
        "more starts or more time never give a higher crest; with --time-limit the last\n"
        "tenth of it polishes the lowest candidates further. The result is the same for\n"
        "the same list, method, seed and starts, unless --time-limit or --target-crest\n"
        "ends the run (then it depends on the time and the threads). The figure multitone\n"
        "will report is worked out after the design, on every CPU the process may use,\n"
        "and is not counted in --time-limit. Progress goes to standard error when it is a\n"
        "terminal.");
    // Runs once CLI11 has parsed the verb's options, so method_name is final; without --method its
    // default "optimise" is looked up. count tells whether --starts stood on the command line,
    // even when its value equals the default of 32.
    verb->callback([o, methods, verb] {
        o->method = methods.at(o->method_name);
        o->starts_given = verb->count("--starts") > 0;
        run_phases(*o);
    });
}

}  // namespace multitone::mtkit
