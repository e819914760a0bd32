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
#include "analysis/listing_check.h"
#include "analysis/periodic.h"
#include "base/errors.h"
#include "base/number_text.h"
#include "mtkit/common.h"
#include "mtkit/json_values.h"
#include "mtkit/option_checks.h"

namespace multitone::mtkit {

namespace {

struct InfoOptions {
    std::string file;
    std::string listing;
    std::optional<double> rate_hz;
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
    bool listing_match = true;

    void line(const std::string& text) { lines.push_back(text); }
    [[gnu::format(printf, 2, 3)]] void line(const char* format, ...) {
        char text[512];
        va_list values;
        va_start(values, format);
        std::vsnprintf(text, sizeof text, format, values);
        va_end(values);
        lines.emplace_back(text);
    }
};

// What the header says: format, title, rate, counts and the reader's notes.
void report_header(Report& r, const InfoOptions& o, const WaveformData& w, std::optional<std::int32_t> rate) {
    Json& j = r.json;
    j["file"] = o.file;
    j["format"] = w.format == WaveformFormat::binary ? "binary" : "text";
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
        r.line("  rate code       %d (%s)%s", w.rate_code, rates_held_text(w.rate_code).c_str(),
               rate ? (", taken as " + std::to_string(*rate) + " Hz").c_str() : ", rate unknown (give --rate)");
    }
    r.line("  samples         %ld, trigger %ld", static_cast<long>(w.sample_count), static_cast<long>(w.trigger));
    for (const std::string& note : w.notes) r.line("  note            " + note);
}

// Sample peak and RMS over the whole file, in counts.
struct Levels {
    double sample_peak = 0;
    double rms = 0;
};

Levels report_levels(Report& r, const WaveformData& w) {
    Json& j = r.json;
    double peak = 0, squares = 0;
    for (std::int32_t s : w.samples) {
        peak = std::max(peak, std::fabs(static_cast<double>(s)));
        squares += static_cast<double>(s) * static_cast<double>(s);
    }
    const double rms = std::sqrt(squares / static_cast<double>(w.samples.size()));
    j["sample_peak_counts"] = peak;
    j["sample_peak_dbfs"] = json_number(counts_to_dbfs(peak));
    j["rms_counts"] = rms;
    j["rms_dbfs"] = json_number(counts_to_dbfs(rms));
    r.line("  sample peak     %.0f counts, %s", peak, dbfs_text(counts_to_dbfs(peak)).c_str());
    r.line("  RMS             %.3f counts, %s", rms, dbfs_text(counts_to_dbfs(rms)).c_str());
    return {peak, rms};
}

// What a BS.1770 meter shows of one period, or why there is no figure.
struct MeterReading {
    std::optional<double> peak;
    int oversampling = 0;
    std::string missing;
};

MeterReading read_meter(std::span<const std::int32_t> one, const WaveformData& w, std::optional<std::int32_t> rate) {
    long meter_rate = 48000;
    if (rate) {
        if (!bs1770_rate_works(*rate)) return {std::nullopt, 0, bs1770_rate_refusal(*rate)};
        meter_rate = *rate;
    } else {
        // The meter's figure depends on the rate only through how finely
        // it oversamples; a class whose rates all get 4 times (every class
        // below 96 kHz) is metered at 48000 Hz.
        const std::optional<RateClass> c = rate_class_of(w.rate_code);
        if (!c || c->highest_hz >= 96000) {
            return {std::nullopt, 0,
                    "the rate is unknown (" + rates_held_text(w.rate_code) +
                        "), and the meter oversamples 4 times below 96000 Hz, 2 times below 192000 Hz and not at "
                        "all above: give --rate"};
        }
    }
    return {bs1770_true_peak(one, dbfs_reference_counts, meter_rate), bs1770_oversampling(meter_rate), {}};
}

std::string meter_text(const MeterReading& m) {
    if (!m.peak) return "none: " + m.missing;
    const std::string how = m.oversampling > 1 ? std::to_string(m.oversampling) + "x oversampling meter"
                                               : std::string("meter without oversampling, as at 192 kHz and above");
    return dbfs_text(counts_to_dbfs(*m.peak)) + " (" + how + ", libebur128)";
}

// The period the samples repeat with.
PeriodResult report_period(Report& r, const WaveformData& w) {
    Json& j = r.json;
    const PeriodResult period = find_period(w.samples);
    const auto P = period.period_samples;
    j["period_samples"] = P;
    j["whole_periods"] = period.whole_periods;
    j["repetition_found"] = period.repetition_found;
    const char* found = period.repetition_found  ? ""
                        : period.search_complete ? " (no shorter repetition: the file is taken as one period)"
                                                 : " (the search for a shorter repetition gave up within its bounded "
                                                   "work: the file is taken as one period)";
    r.line("  period          %zu samples%s; %s", P, found,
           period.whole_periods ? "whole periods, seamless in a loop" : "not whole periods");
    return period;
}

// Over one period the exact true peak, the meter's peak and the crest
// factor; returns the period.
std::vector<double> report_peaks(Report& r, const InfoOptions& o, const WaveformData& w, std::size_t P,
                                 std::optional<std::int32_t> rate, const Levels& levels) {
    Json& j = r.json;
    const std::span<const std::int32_t> counts(w.samples.data(), P);
    std::vector<double> one(counts.begin(), counts.end());
    const TruePeak exact = true_peak_of_samples(one);
    // Every sample lies within a count of its counterpart in the period,
    // and the period's curve passes through its own samples.
    if (exact.peak < levels.sample_peak - 1) {
        throw Failure(o.file, "internal error: the true peak " + shortest_text(exact.peak) +
                                  " lies below the sample peak " + shortest_text(levels.sample_peak) +
                                  " by more than a count; please report it");
    }
    const double crest = crest_factor(exact.peak, levels.rms);
    const MeterReading meter = read_meter(counts, w, rate);
    j["true_peak_counts"] = exact.peak;
    j["true_peak_dbfs"] = json_number(counts_to_dbfs(exact.peak));
    j["true_peak_time_samples"] = exact.time_samples;
    j["bs1770_true_peak_dbfs"] = meter.peak ? json_number(counts_to_dbfs(*meter.peak)) : Json(nullptr);
    if (!meter.peak) j["bs1770_missing"] = meter.missing;
    j["crest_factor"] = crest;
    r.line("  true peak       %.3f counts, %s at sample %.4f (exact, band-limited)", exact.peak,
           dbfs_text(counts_to_dbfs(exact.peak)).c_str(), exact.time_samples);
    r.line("  BS.1770 peak    " + meter_text(meter));
    r.line("  crest factor    %.6f (true peak / RMS)", crest);
    return one;
}

// A period too long to analyse exactly: the meter's figure over it, and
// why the rest is missing.
void report_long_period(Report& r, const WaveformData& w, std::size_t P, std::optional<std::int32_t> rate,
                        const std::string& why) {
    Json& j = r.json;
    const MeterReading meter = read_meter(std::span<const std::int32_t>(w.samples.data(), P), w, rate);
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
    const ToneAnalysis tones =
        find_tones(spectrum, default_tone_threshold_db, rounding_floor_counts(static_cast<std::int64_t>(P)));
    j["floor_dbfs"] = json_number(counts_to_dbfs(tones.floor));
    Json tone_list = Json::array();
    r.line("  tones           %zu standing above the floor of %s", tones.tones.size(),
           dbfs_text(counts_to_dbfs(tones.floor)).c_str());
    if (!tones.tones.empty()) r.line("      bin      frequency_hz   amplitude_dbfs   phase_deg");
    for (const Tone& tone : tones.tones) {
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
void report_listing_check(Report& r, const InfoOptions& o, const WaveformData& w, std::size_t P,
                          std::optional<std::int32_t> rate) {
    Json& j = r.json;
    const Listing listing = read_listing(o.listing);
    const std::vector<ListedTone> listed = listed_tones_of(listing, o.listing);
    const ListingComparison cmp = blaming(o.listing, [&] {
        return compare_with_listing(w.samples, static_cast<std::int64_t>(P), *rate, listed, o.tolerance);
    });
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
    r.line("  samples         worst %.3f counts from the listing's waveform, at sample %zu%s", cmp.worst_sample_counts,
           cmp.worst_sample, cmp.worst_sample_counts <= o.tolerance.sample_counts ? "" : "   beyond tolerance");
    r.line(std::string("  match           ") + (cmp.match ? "yes" : "no"));
}

Report analyse_file(const InfoOptions& o) {
    const WaveformData w = read_waveform(o.file);
    std::string rate_note;
    const std::optional<std::int32_t> rate = rate_of(w, o.rate_hz, !o.listing.empty(), o.file, &rate_note);
    Report r;
    report_header(r, o, w, rate);
    if (w.samples.empty()) throw Failure(o.file, "the file holds no samples");
    const Levels levels = report_levels(r, w);
    const std::size_t P = report_period(r, w).period_samples;
    if (P > longest_analysed_period) {
        const std::string why = long_period_text(P);
        report_long_period(r, w, P, rate, why);
        if (!o.listing.empty()) throw Failure(o.file, "cannot be checked against its listing: " + why);
        return r;
    }
    const std::vector<double> one = report_peaks(r, o, w, P, rate, levels);
    report_tones(r, one, rate);
    if (!o.listing.empty()) report_listing_check(r, o, w, P, rate);
    return r;
}

void run_info(const InfoOptions& o) {
    const Report r = within_memory(o.file, "its analysis", [&] { return analyse_file(o); });
    if (o.json) {
        std::puts(json_dump(r.json).c_str());
    } else {
        for (const std::string& l : r.lines) std::puts(l.c_str());
    }
    if (!r.listing_match) throw Failure(o.file, "does not match the listing " + o.listing);
}

}  // namespace

void add_info(CLI::App& app) {
    auto o = std::make_shared<InfoOptions>();
    CLI::App* sub = app.add_subcommand("info", "Show what a waveform file holds; with --listing, verify it");
    sub->footer(
        "Levels in dBFS take 0 dBFS as 8388608 counts (2^23), as audio files and meters normalise 24-bit data.\n"
        "The period is the smallest P such that every sample lies within one count of its counterpart in the\n"
        "first P; a file with no shorter repetition is taken as one whole period (as the generator's default\n"
        "S = L makes it). A period beyond 1048576 samples is not analysed: the levels and the meter only.\n"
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
    sub->add_option("FILE", o->file, "Waveform file (binary or text, told apart by content)")->required();
    sub->add_option("--listing", o->listing, "The component listing (.daf) to verify the file against");
    sub->add_option("--rate", o->rate_hz, "Sample rate in Hz, for a binary file whose rate class is ambiguous")
        ->check(positive_real_to(max_rate_hz, "Hz"));
    sub->add_flag("--json", o->json, "Print one JSON object instead of the summary");
    sub->add_option("--tolerance-db", o->tolerance.level_db, "Allowed level deviation of a tone (default 0.01 dB)")
        ->check(real_from(0, 100, "dB"));
    sub->add_option("--tolerance-deg", o->tolerance.phase_deg, "Allowed phase deviation of a tone (default 0.1 deg)")
        ->check(real_from(0, 180, "degrees"));
    sub->add_option("--tolerance-counts", o->tolerance.sample_counts,
                    "Allowed deviation of a sample from the listing's waveform (default 1 count)")
        ->check(real_from(0, 16777216, "counts"));
    sub->callback([o] { run_info(*o); });
}

}  // namespace multitone::mtkit
