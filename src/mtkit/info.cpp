// mtkit info: what a waveform file holds, exactly, and with --listing
// whether it is what its listing says.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "analysis/bs1770.h"
#include "analysis/dense_peak.h"
#include "analysis/listed_bin.h"
#include "analysis/listing_check.h"
#include "analysis/periodic.h"
#include "base/errors.h"
#include "base/number_text.h"
#include "mtkit/common.h"
#include "mtkit/json_values.h"
#include "mtkit/option_checks.h"

namespace multitone::mtkit {

namespace {

// Settings for one run. add_info binds these fields to the command line, and the analysis steps
// read them through const references. An empty listing path means no check was asked for, so a run
// without one needs no separate flag.
struct InfoOptions {
    std::string file;
    std::string listing;
    // Stays unset when --rate is absent. settled_rate relies on that difference: a given rate
    // keeps it from deriving one out of the listing's tones.
    std::optional<double> rate_hz;
    int channel = 1;
    bool json = false;
    ListingTolerance tolerance;
};

std::string dbfs_text(double dbfs) { return fixed_text(dbfs, 4) + " dBFS"; }

// Everything info reports, computed once, printed either way: the summary's
// lines and the JSON object, filled in the same steps. (The JSON type's
// destructor and moves cannot throw, though not declared so.)
struct Report {  // NOLINT(bugprone-exception-escape)
    Json json;
    std::vector<std::string> lines;
    // Starts true so that a run without a listing passes. report_listing_check stores the verdict
    // here instead of throwing, and run_info turns false into a failure once the report is
    // printed.
    bool listing_match = true;

    // Takes finished text as it is, so a percent sign in a file name, title or note is not read as
    // a format.
    void line(const std::string& text) { lines.push_back(text); }
    // A bare string literal selects this overload, not the std::string one, because it converts to
    // a char pointer without building a string. A percent sign in such a literal must therefore be
    // doubled.
    [[gnu::format(printf, 2, 3)]] void line(const char* format, ...) {
        // vsnprintf cuts the text at 511 characters plus the terminator. Text without a fixed
        // bound, such as paths, titles, notes and reasons, goes through the std::string overload
        // instead.
        char text[512];
        va_list values;
        va_start(values, format);
        std::vsnprintf(text, sizeof text, format, values);
        va_end(values);
        lines.emplace_back(text);
    }
};

// What the header says: format, title, rate, counts and the reader's notes.
void report_header(Report& r, const InfoOptions& o, const WaveformData& w, std::optional<std::int32_t> rate,
                   bool rate_from_listing) {
    Json& j = r.json;
    j["file"] = o.file;
    j["format"] = w.format == WaveformFormat::binary ? "binary" : "text";
    // Line ends are trimmed from a copy, so a title stored as "Test\r\n" is reported as "Test"
    // while the waveform data stays unchanged. The JSON gets this trimmed text, the summary its
    // printable form.
    std::string title = w.title;
    while (!title.empty() && (title.back() == '\n' || title.back() == '\r')) title.pop_back();
    j["title"] = title;
    j["rate_code"] = w.rate_code;
    j["rate_hz"] = rate ? Json(*rate) : Json(nullptr);
    j["sample_count"] = w.sample_count;
    j["trigger"] = w.trigger;
    j["notes"] = w.notes;
    r.line(o.file + ": " + (w.format == WaveformFormat::binary ? "binary" : "text") + " waveform file");
    r.line("  title           \"" + printable(title) + "\"");
    if (w.rate_hz) {
        r.line("  rate            %ld Hz (rate code %d)", static_cast<long>(*w.rate_hz), w.rate_code);
    } else {
        // The listing's rate is said only where it is not the one the
        // class would have given.
        const std::optional<std::int32_t> standard = standard_rate_of(w.rate_code);
        // An empty standard compares unequal to a settled rate, so a class without a standard rate
        // also gets the long wording, minus its last part. With 44100 Hz from the listing and a
        // standard of 48000 Hz, the text ends in "not the standard 48000 Hz". A rate from the
        // listing that equals the standard is simply "taken as" that rate.
        const std::string taken =
            !rate ? ", rate unknown (give --rate)"
            : rate_from_listing && rate != standard
                ? ", " + std::to_string(*rate) +
                      " Hz as the listing places its tones (f x L / bin, the same for every "
                      "tone)" +
                      (standard ? ", not the standard " + std::to_string(*standard) + " Hz" : std::string())
                : ", taken as " + std::to_string(*rate) + " Hz";
        r.line("  rate code       %d (%s)%s", w.rate_code, rates_held_text(w.rate_code).c_str(), taken.c_str());
    }
    r.line("  samples         %ld, trigger %ld", static_cast<long>(w.sample_count), static_cast<long>(w.trigger));
    for (const std::string& note : w.notes) r.line("  note            " + note);
}

// What an audio file's header says.
void report_audio_header(Report& r, const InfoOptions& o, const AudioFile& a) {
    Json& j = r.json;
    j["file"] = o.file;
    j["format"] = "audio";
    j["audio_format"] = a.format_name;
    j["channels"] = a.channels;
    j["channel"] = o.channel;
    j["rate_hz"] = a.rate_hz;
    j["sample_count"] = a.frames;
    r.line(o.file + ": audio file, " + a.format_name);
    // The temporary string behind c_str() lives until the end of the whole call, so the pointer is
    // still valid while line formats it.
    r.line("  channels        %d%s", a.channels,
           a.channels > 1 ? (", channel " + std::to_string(o.channel) + " analysed").c_str() : "");
    r.line("  rate            %s Hz", shortest_text(a.rate_hz).c_str());
    r.line("  samples         %lld", static_cast<long long>(a.frames));
}

// Sample peak and RMS over the whole file, in counts.
struct Levels {
    // Both figures are in counts. report_peaks uses the sample peak as a lower bound for the true
    // peak and the RMS as the divisor of the crest factor.
    double sample_peak = 0;
    double rms = 0;
};

// Needs at least one sample, since the sum of squares is divided by their number; analyse_file
// refuses an empty file first. Samples of 3 and -4 give a peak of 4 and an RMS of sqrt(25 / 2),
// about 3.536.
Levels report_levels(Report& r, const ChannelSamples& c) {
    Json& j = r.json;
    double peak = 0, squares = 0;
    for (double s : c.counts) {
        peak = std::max(peak, std::fabs(s));
        squares += s * s;
    }
    const double rms = std::sqrt(squares / static_cast<double>(c.counts.size()));
    j["sample_peak_counts"] = peak;
    // Silence has no finite level in decibels and JSON has no notation for infinity, so dBFS
    // values pass through json_number on their way into the object.
    j["sample_peak_dbfs"] = json_number(counts_to_dbfs(peak));
    j["rms_counts"] = rms;
    j["rms_dbfs"] = json_number(counts_to_dbfs(rms));
    // A file of whole counts has a whole sample peak, printed without decimals. Samples between
    // counts, as audio can hold, need the three decimals.
    r.line(c.whole_counts ? "  sample peak     %.0f counts, %s" : "  sample peak     %.3f counts, %s", peak,
           dbfs_text(counts_to_dbfs(peak)).c_str());
    r.line("  RMS             %.3f counts, %s", rms, dbfs_text(counts_to_dbfs(rms)).c_str());
    return {peak, rms};
}

// What a BS.1770 meter shows of one period, or why there is no figure.
struct MeterReading {
    // Either peak is set, in counts, and missing is empty, or peak is unset, oversampling is 0 and
    // missing holds the reason. Callers test peak to tell the two apart.
    std::optional<double> peak;
    int oversampling = 0;
    std::string missing;
};

// A known rate is used as it is, or refused with a reason if the meter cannot work at it. An
// unknown rate still gives a reading when the rate class alone fixes the oversampling.
MeterReading read_meter(std::span<const double> one, std::int16_t rate_code, std::optional<std::int32_t> rate) {
    long meter_rate = 48000;
    if (rate) {
        if (!bs1770_rate_works(*rate)) return {std::nullopt, 0, bs1770_rate_refusal(*rate)};
        meter_rate = *rate;
    } else {
        // The meter's figure depends on the rate only through how finely
        // it oversamples; a class whose rates all get 4 times (every class
        // below 96 kHz) is metered at 48000 Hz.
        const std::optional<RateClass> c = rate_class_of(rate_code);
        // The comparison includes 96000 because the meter already drops to 2 times at that rate. A
        // class reaching up to it would leave the factor open, so no figure is given rather than
        // one that may be wrong.
        if (!c || c->highest_hz >= 96000) {
            return {std::nullopt, 0,
                    "the rate is unknown (" + rates_held_text(rate_code) +
                        "), and the meter oversamples 4 times below 96000 Hz, 2 times below 192000 Hz and not at "
                        "all above: give --rate"};
        }
    }
    // The peak is kept in counts like the other levels, and the callers convert it to dBFS for
    // both kinds of output.
    return {bs1770_true_peak(one, dbfs_reference_counts, meter_rate), bs1770_oversampling(meter_rate), {}};
}

std::string meter_text(const MeterReading& m) {
    if (!m.peak) return "none: " + m.missing;
    const std::string how = m.oversampling > 1 ? std::to_string(m.oversampling) + "x oversampling meter"
                                               : std::string("meter without oversampling, as at 192 kHz and above");
    return dbfs_text(counts_to_dbfs(*m.peak)) + " (" + how + ", libebur128)";
}

// Whether every tone of the listing makes whole cycles in the file's n
// samples at the rate: then the file is one period of the listed signal
// (as render writes one) even though it shows no repetition.
bool listing_fits_whole_file(const std::optional<Listing>& listing, const InfoOptions& o, std::size_t n,
                             std::optional<std::int32_t> rate) {
    // Without a rate no frequency can be placed on a bin, and without tones the loop below would
    // pass with nothing tested, so both cases answer false.
    if (!listing || !rate || n == 0) return false;
    const std::vector<ListedTone> tones = listed_tones_of(*listing, o.listing);
    if (tones.empty()) return false;
    const auto period = static_cast<std::int64_t>(n);
    for (const ListedTone& t : tones) {
        // A tone of 1000 Hz at 48000 Hz makes 10 whole cycles in 480 samples, which is bin 10. A
        // single tone that gets no bin settles the answer as no.
        const std::optional<std::int64_t> k = listed_bin(t.frequency_hz, period, *rate);
        // Keeps the bins strictly between zero frequency and half the rate. The rounding up serves
        // odd lengths: 8 samples allow bins 1 to 3, 9 samples allow 1 to 4.
        if (!k || *k < 1 || *k >= (period + 1) / 2) return false;
    }
    return true;
}

// The period the samples repeat with. A generator's file that shows no
// shorter repetition is one period (S = L); an audio file must show it, or
// its listing's tones must make whole cycles in the whole file.
PeriodResult report_period(Report& r, const ChannelSamples& c, bool generator_file, bool listing_fits) {
    Json& j = r.json;
    // The search runs on the samples rounded to whole counts, while the levels and spectra use the
    // unrounded ones.
    PeriodResult period = find_period(c.rounded);
    const bool one_period = generator_file || listing_fits;
    // Clearing the flag here changes more than the report: the returned result steers report_peaks
    // to dense interpolation, since the exact method assumes that the end of the stretch joins its
    // start.
    if (!one_period && !period.repetition_found) period.whole_periods = false;
    const auto P = period.period_samples;
    j["period_samples"] = P;
    j["whole_periods"] = period.whole_periods;
    j["repetition_found"] = period.repetition_found;
    if (!one_period && !period.repetition_found) {
        r.line("  period          none found: the file shows no repetition (taken as one stretch of %zu samples)", P);
        return period;
    }
    // The order of the tests matters. Past the early return, a file without repetition that is no
    // generator's can only have qualified through its listing. The last two wordings tell a
    // finished search from one that stopped at its work limit.
    const char* found = period.repetition_found ? ""
                        : !generator_file
                            ? " (no repetition, and every tone of the listing makes whole cycles in it: the file is "
                              "taken as one period)"
                        : period.search_complete ? " (no shorter repetition: the file is taken as one period)"
                                                 : " (the search for a shorter repetition gave up within its bounded "
                                                   "work: the file is taken as one period)";
    r.line("  period          %zu samples%s; %s", P, found,
           period.whole_periods ? "whole periods, seamless in a loop" : "not whole periods");
    return period;
}

// Where the samples hold whole periods, the exact true peak of one of
// them; else the peak of the file played once, by dense interpolation.
struct PeakFigure {
    double peak = 0;
    double time_samples = 0;
    bool exact = true;
};

// Over one period (or the whole file) the true peak, the meter's peak and
// the crest factor; returns the period.
std::vector<double> report_peaks(Report& r, const InfoOptions& o, const ChannelSamples& c, const PeriodResult& found,
                                 std::int16_t rate_code, std::optional<std::int32_t> rate, const Levels& levels) {
    Json& j = r.json;
    const std::size_t P = found.period_samples;
    // The first period is copied out and returned, so that report_tones analyses the same samples
    // as the exact peak.
    std::vector<double> one(c.counts.begin(), c.counts.begin() + static_cast<std::ptrdiff_t>(P));
    PeakFigure figure;
    figure.exact = found.whole_periods;
    if (figure.exact) {
        // The exact method sees one period only, as the others repeat it to within a count. The
        // dense method in the other branch needs the whole file, because the peak may lie anywhere
        // in it, ends included.
        const TruePeak exact = true_peak_of_samples(one);
        figure.peak = exact.peak;
        figure.time_samples = exact.time_samples;
    } else {
        const DensePeak dense = dense_true_peak(c.counts);
        figure.peak = dense.peak;
        figure.time_samples = dense.time_samples;
    }
    // Every sample lies within a count of its counterpart in the period,
    // and the period's curve passes through its own samples.
    if (figure.peak < levels.sample_peak - 1) {
        // The allowance of one count follows from how the period is defined: a later sample may be
        // 100 where its counterpart in the first period is 99, so a true peak of 99 is still
        // consistent.
        throw Failure(o.file, "internal error: the true peak " + shortest_text(figure.peak) +
                                  " lies below the sample peak " + shortest_text(levels.sample_peak) +
                                  " by more than a count; please report it");
    }
    // The RMS comes from the whole file, not just this period. A pure sine of amplitude A has an
    // RMS of A / sqrt(2), which gives a crest factor of about 1.414214.
    const double crest = crest_factor(figure.peak, levels.rms);
    // The meter reads the same stretch as the true peak, one period or the whole file, so that the
    // two figures can be compared.
    const MeterReading meter = read_meter(figure.exact ? std::span<const double>(one) : c.counts, rate_code, rate);
    j["true_peak_counts"] = figure.peak;
    j["true_peak_dbfs"] = json_number(counts_to_dbfs(figure.peak));
    j["true_peak_time_samples"] = figure.time_samples;
    j["true_peak_method"] = figure.exact ? "exact" : "dense interpolation";
    j["bs1770_true_peak_dbfs"] = meter.peak ? json_number(counts_to_dbfs(*meter.peak)) : Json(nullptr);
    if (!meter.peak) j["bs1770_missing"] = meter.missing;
    j["crest_factor"] = crest;
    const std::string how =
        figure.exact ? "exact, band-limited"
                     : std::string("band-limited, by dense interpolation of the file played once: it ") +
                           (found.repetition_found ? "holds no whole number of periods" : "shows no repetition");
    r.line("  true peak       %.3f counts, %s at sample %.4f (%s)", figure.peak,
           dbfs_text(counts_to_dbfs(figure.peak)).c_str(), figure.time_samples, how.c_str());
    // Played once, a file that starts or stops at a high level overshoots
    // there, as any band-limited player's output does: said, so that it is
    // not taken for a peak of the signal's steady part.
    const double last = static_cast<double>(c.counts.size() - 1);
    // An exact figure has no edge, because its period wraps around. Positions count from 0, so a
    // file of 1000 samples ends at 999. In a file short enough for both tests to hold, the texts
    // below name the start.
    const bool at_edge =
        !figure.exact && (figure.time_samples < dense_half_width || figure.time_samples > last - dense_half_width);
    j["true_peak_at_edge"] = at_edge;
    if (at_edge) {
        r.line("                  at the file's %s: the overshoot of a signal that %s abruptly",
               figure.time_samples < dense_half_width ? "start" : "end",
               figure.time_samples < dense_half_width ? "starts" : "stops");
    }
    r.line("  BS.1770 peak    " + meter_text(meter));
    r.line("  crest factor    %.6f (true peak / RMS)", crest);
    return one;
}

// A period too long to analyse exactly: the meter's figure over it, and
// why the rest is missing.
void report_long_period(Report& r, const ChannelSamples& c, std::size_t P, std::int16_t rate_code,
                        std::optional<std::int32_t> rate, const std::string& why) {
    Json& j = r.json;
    // The span views the first P samples in place, which spares a copy of a period that is long by
    // definition.
    const MeterReading meter = read_meter(std::span<const double>(c.counts.data(), P), rate_code, rate);
    // Null marks a figure that was not computed. For the tones this differs from an empty array,
    // which means that the analysis ran and found none.
    j["true_peak_counts"] = nullptr;
    j["true_peak_dbfs"] = nullptr;
    j["true_peak_time_samples"] = nullptr;
    j["bs1770_true_peak_dbfs"] = meter.peak ? json_number(counts_to_dbfs(*meter.peak)) : Json(nullptr);
    if (!meter.peak) j["bs1770_missing"] = meter.missing;
    j["crest_factor"] = nullptr;
    j["floor_dbfs"] = nullptr;
    j["tones"] = nullptr;
    j["period_analysis_missing"] = why;
    r.line("  true peak       none: " + why);
    r.line("  BS.1770 peak    " + meter_text(meter));
    r.line("  crest factor    none");
    r.line("  tones           none");
}

// The tones standing above the floor of the period's spectrum.
void report_tones(Report& r, const std::vector<double>& one, std::optional<std::int32_t> rate) {
    Json& j = r.json;
    const std::size_t P = one.size();
    const PeriodSpectrum spectrum = spectrum_of_period(one);
    // The third argument keeps the floor from sinking below what 24-bit rounding leaves in a bin,
    // otherwise rounding residue in a very clean file could pass for tones. By the formula in the
    // help text, a period of 48000 samples gives 1 / sqrt(144000), about 0.0026 counts.
    const ToneAnalysis tones =
        find_tones(spectrum, default_tone_threshold_db, rounding_floor_counts(static_cast<std::int64_t>(P)));
    j["floor_dbfs"] = json_number(counts_to_dbfs(tones.floor));
    Json tone_list = Json::array();
    r.line("  tones           %zu standing above the floor of %s", tones.tones.size(),
           dbfs_text(counts_to_dbfs(tones.floor)).c_str());
    if (!tones.tones.empty()) r.line("      bin      frequency_hz   amplitude_dbfs   phase_deg");
    for (const Tone& tone : tones.tones) {
        // Bin 10 of a 480-sample period at 48000 Hz is 10 x 48000 / 480 = 1000 Hz. The cast comes
        // first so that the product is formed in floating point. Without a rate the value is NaN,
        // and the table shows a dash.
        const double hz = rate ? static_cast<double>(tone.bin) * *rate / static_cast<double>(P) : std::nan("");
        tone_list.push_back({{"bin", tone.bin},
                             {"frequency_hz", json_number(hz)},
                             {"amplitude_dbfs", json_number(counts_to_dbfs(tone.amplitude))},
                             {"phase_deg", tone.phase_deg}});
        r.line("  %7lld  %16s   %14.4f   %9.4f", static_cast<long long>(tone.bin),
               rate ? std::to_string(hz).c_str() : "-", counts_to_dbfs(tone.amplitude), tone.phase_deg);
    }
    j["tones"] = tone_list;
}

// With --listing: the file against what its listing says.
void report_listing_check(Report& r, const InfoOptions& o, const Listing& listing, const ChannelSamples& c,
                          std::size_t P, std::optional<std::int32_t> rate) {
    Json& j = r.json;
    const std::vector<ListedTone> listed = listed_tones_of(listing, o.listing);
    if (!c.whole_counts) {
        // The comparison works on the rounded samples, so a file holding values between counts
        // would be judged by numbers it does not contain.
        throw Failure(o.file,
                      "holds samples between 24-bit counts: only a file of whole counts (a waveform file, "
                      "or its export as pcm24 or float32) is checked against a listing");
    }
    const ListingComparison cmp = blaming(o.listing, [&] {
        // Needs a settled rate: settled_rate must have run with the listing before this step
        // dereferences it.
        return compare_with_listing(c.rounded, static_cast<std::int64_t>(P), *rate, listed, o.tolerance);
    });
    // A mismatch does not stop the report, so the tables of deviating, missing and extra tones
    // below still reach the user.
    r.listing_match = cmp.match;
    j["listing"] = o.listing;
    j["scale_counts_per_unit"] = cmp.scale_counts_per_unit;
    j["listing_match"] = cmp.match;
    j["worst_sample_deviation_counts"] = cmp.worst_sample_counts;
    j["missing_bins"] = cmp.missing_bins;
    Json extra = Json::array();
    for (const Tone& e : cmp.extra_tones) extra.push_back(e.bin);
    j["extra_bins"] = extra;
    Json deviations = Json::array();
    r.line("listing " + o.listing + ": " + std::to_string(listing.components.size()) + " components");
    r.line("  scale           %.6f counts per input unit", cmp.scale_counts_per_unit);
    r.line("      bin      frequency_hz    level_db   phase_deg   allowed_db  allowed_deg");
    // The allowance differs from tone to tone, because rounding moves a weak tone relatively more.
    // By the formula in the help text, a tone of 1 count over 48000 samples shifts by about 0.0019
    // of itself. Six times that is about 0.097 dB on top of the 0.01 dB default.
    for (const ListingDeviation& d : cmp.deviations) {
        deviations.push_back({{"bin", d.bin},
                              {"frequency_hz", d.frequency_hz},
                              {"level_db", json_number(d.level_db)},
                              {"phase_deg", d.phase_deg},
                              {"allowed_level_db", d.allowed_level_db},
                              {"allowed_phase_deg", d.allowed_phase_deg},
                              {"within", d.within}});
        r.line("  %7lld  %16.6f  %10.5f  %10.5f  %11.5f  %11.5f%s", static_cast<long long>(d.bin), d.frequency_hz,
               d.level_db, d.phase_deg, d.allowed_level_db, d.allowed_phase_deg, d.within ? "" : "   beyond tolerance");
    }
    j["deviations"] = deviations;
    for (std::int64_t bin : cmp.missing_bins) r.line("  missing         bin " + std::to_string(bin));
    for (const Tone& e : cmp.extra_tones) {
        r.line("  extra           bin %lld at %s", static_cast<long long>(e.bin),
               dbfs_text(counts_to_dbfs(e.amplitude)).c_str());
    }
    // A deviation equal to the tolerance still passes; the mark appears only above it.
    r.line("  samples         worst %.3f counts from the listing's waveform, at sample %zu%s", cmp.worst_sample_counts,
           cmp.worst_sample, cmp.worst_sample_counts <= o.tolerance.sample_counts ? "" : "   beyond tolerance");
    r.line(std::string("  match           ") + (cmp.match ? "yes" : "no"));
}

// The rate: as the file states it or --rate gives it; for a binary file,
// which keeps a class only, the one its listing's tones settle (f x L /
// bin), else the class's standard rate. With a listing the rate must be
// settled.
std::optional<std::int32_t> settled_rate(const InfoOptions& o, const InputSignal& in, const ChannelSamples& c,
                                         const std::optional<Listing>& listing, bool* from_listing) {
    *from_listing = false;
    // The listing may settle the rate only where nothing more direct does: neither the file's own
    // rate nor --rate. An empty file has no period to place tones in and skips this as well.
    if (listing && in.waveform && !in.waveform->rate_hz && !o.rate_hz && !c.counts.empty()) {
        const PeriodResult period = find_period(c.rounded);
        // The derivation needs the spectrum of one period, so it keeps to the same length limit as
        // the main analysis. With a tone listed at 1000 Hz and found in bin 10 of 480 samples, the
        // rate is 1000 x 480 / 10 = 48000 Hz.
        if (period.period_samples <= longest_analysed_period) {
            const std::span<const double> one(c.counts.data(), period.period_samples);
            if (const std::optional<std::int32_t> r =
                    rate_from_listing(*listing, one, in.waveform->rate_code, o.listing)) {
                *from_listing = true;
                return r;
            }
        }
    }
    return signal_rate(in, o.rate_hz, listing.has_value(), o.file, nullptr);
}

// Runs the steps in the order in which their lines appear, as each appends to the same report. The
// rate is settled before the header because the header states it. Nothing is printed here, so a
// failure at any step leaves no partial output.
Report analyse_file(const InfoOptions& o) {
    const InputSignal in = read_signal(o.file);
    const ChannelSamples c = channel_samples(in, o.channel, o.file);
    std::optional<Listing> listing;
    if (!o.listing.empty()) listing = read_listing(o.listing);
    bool rate_from_listing = false;
    const std::optional<std::int32_t> rate = settled_rate(o, in, c, listing, &rate_from_listing);
    Report r;
    // A waveform file brings its own rate code. For audio the code is derived from the rate, whose
    // fraction the cast drops.
    const std::int16_t code =
        in.waveform ? in.waveform->rate_code : multitone::rate_code(static_cast<std::int32_t>(in.audio->rate_hz));
    if (in.waveform) {
        report_header(r, o, *in.waveform, rate, rate_from_listing);
    } else {
        report_audio_header(r, o, *in.audio);
    }
    // The steps below rely on this check: they divide by the number of samples and subtract one
    // from it.
    if (c.counts.empty()) throw Failure(o.file, "the file holds no samples");
    const Levels levels = report_levels(r, c);
    // Only audio needs this test, since report_period takes a generator's file without repetition
    // as one period anyway.
    const bool listing_fits = !in.waveform && listing_fits_whole_file(listing, o, c.counts.size(), rate);
    const PeriodResult found = report_period(r, c, in.waveform.has_value(), listing_fits);
    const std::size_t P = found.period_samples;
    // A period exactly at the limit is still analysed in full.
    if (P > longest_analysed_period) {
        const std::string why = long_period_text(P);
        if (in.audio) {
            // A long recording still has a true peak: the dense one, whose
            // work grows with the file alone; its tones are not sought.
            PeriodResult played_once = found;
            // Clearing the flag on a copy sends report_peaks down its dense branch and has the
            // meter read the whole file. The original result, already reported, keeps its value.
            played_once.whole_periods = false;
            report_peaks(r, o, c, played_once, code, rate, levels);
            r.json["floor_dbfs"] = nullptr;
            r.json["tones"] = nullptr;
            r.json["period_analysis_missing"] = why;
            r.line("  tones           none: " + why);
        } else {
            report_long_period(r, c, P, code, rate, why);
        }
        // This comes after the long-period figures are filled in, but the failure discards them:
        // run_info prints only a report that is returned.
        if (!o.listing.empty()) throw Failure(o.file, "cannot be checked against its listing: " + why);
        return r;
    }
    const std::vector<double> one = report_peaks(r, o, c, found, code, rate, levels);
    report_tones(r, one, rate);
    if (listing) report_listing_check(r, o, *listing, c, P, rate);
    return r;
}

void run_info(const InfoOptions& o) {
    const Report r = within_memory(o.file, "its analysis", [&] { return analyse_file(o); });
    if (o.json) {
        std::puts(json_dump(r.json).c_str());
    } else {
        for (const std::string& l : r.lines) std::puts(l.c_str());
    }
    // Thrown after printing, so the output shows which tone or sample failed before the command
    // reports the mismatch.
    if (!r.listing_match) throw Failure(o.file, "does not match the listing " + o.listing);
}

}  // namespace

void add_info(CLI::App& app) {
    // The options are shared because parsing happens after this function has returned. CLI11 keeps
    // references to the fields, and the callback's copy of the pointer keeps them alive.
    auto o = std::make_shared<InfoOptions>();
    CLI::App* sub = app.add_subcommand("info", "Show what a waveform file holds; with --listing, verify it");
    // The text states the period limit, the 20 dB threshold and the floor formula as plain
    // numbers. They must be kept in step with longest_analysed_period, default_tone_threshold_db
    // and rounding_floor_counts.
    sub->footer(
        "Levels in dBFS take 0 dBFS as 8388608 counts (2^23), as audio files and meters normalise 24-bit data.\n"
        "The period is the smallest P such that every sample lies within one count of its counterpart in the\n"
        "first P; a file with no shorter repetition is taken as one whole period (as the generator's default\n"
        "S = L makes it); an audio file must show its repetition, or every tone of its --listing make whole\n"
        "cycles in the whole file. A period beyond 1048576 samples is not analysed: the levels and the meter only.\n"
        "The true peak is the exact maximum of the band-limited periodic signal through one period;\n"
        "the BS.1770 peak is what a BS.1770-4 loudness meter shows (libebur128: 4x oversampling below\n"
        "96 kHz, 2x below 192 kHz, none above; it works from 18 to 2822400 Hz, and for a binary file of an\n"
        "unknown rate only where the rate class fixes the oversampling).\n"
        "A tone is a bin 20 dB above the floor (the RMS of the other bins, taken at least as the level\n"
        "24-bit rounding leaves in a bin, 1/sqrt(3 P) counts).\n"
        "With --listing, each listed tone must sit on a bin, the scale is fitted over the whole file, and\n"
        "the file fails (status 1) when a tone deviates by more than the tolerance, a tone is missing, or\n"
        "a sample lies more than --tolerance-counts from the listing's waveform. 24-bit rounding moves a\n"
        "tone of A counts by about 1/(A sqrt(6 P)) of itself; each tone is allowed the tolerance plus six\n"
        "times that.");
    sub->add_option("FILE", o->file,
                    "Waveform file (binary or text) or audio file (an export, a recording), told apart by content")
        ->required();
    sub->add_option("--listing", o->listing, "The component listing (.daf) to verify the file against");
    sub->add_option("--rate", o->rate_hz, "Sample rate in Hz, for a binary file whose rate class is ambiguous")
        ->check(positive_real_to(max_rate_hz, "Hz"));
    // The check bounds the number alone, since no file has been opened while options are parsed.
    sub->add_option("--channel", o->channel, "The channel of an audio file to analyse, from 1 (default 1)")
        ->type_name("N")
        ->check(whole_from(1, 1024));
    sub->add_flag("--json", o->json, "Print one JSON object instead of the summary");
    // The defaults quoted in the tolerance options are plain text. The values in force are the
    // initial ones of ListingTolerance, so the two must be changed together.
    sub->add_option("--tolerance-db", o->tolerance.level_db, "Allowed level deviation of a tone (default 0.01 dB)")
        ->check(real_from(0, 100, "dB"));
    sub->add_option("--tolerance-deg", o->tolerance.phase_deg, "Allowed phase deviation of a tone (default 0.1 deg)")
        ->check(real_from(0, 180, "degrees"));
    // The upper bound is 2^24 counts, the distance between negative and positive full scale at
    // 8388608 counts each.
    sub->add_option("--tolerance-counts", o->tolerance.sample_counts,
                    "Allowed deviation of a sample from the listing's waveform (default 1 count)")
        ->check(real_from(0, 16777216, "counts"));
    // The callback runs once the subcommand has been parsed, so run_info sees fields that have
    // passed the checks above.
    sub->callback([o] { run_info(*o); });
}

}  // namespace multitone::mtkit
