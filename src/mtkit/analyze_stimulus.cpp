// mtkit analyze: the stimulus, read from the file that was played (or
// built from the listing alone), its rate settled against the recording's,
// and checked against the listing as `mtkit info --listing` checks.
#include <algorithm>
#include <cmath>

#include "analysis/listing_check.h"
#include "analysis/periodic.h"
#include "base/number_text.h"
#include "mtkit/analyze.h"
#include "mtkit/common.h"
#include "platform/paths.h"

namespace multitone::mtkit {

// The stimulus's rate: as an audio file or a text waveform file states it,
// or --rate gives it; for a binary file, which keeps a class only, the one
// its listing's tones settle (f x L / bin), else the class's standard rate.
PlayedPeriod read_stimulus(const std::string& path, std::optional<double> requested_hz, bool force,
                           const Listing* listing, const std::string& listing_file, bool notes_shown) {
    PlayedPeriod p;
    std::optional<std::int16_t> open_class;
    std::vector<double> samples;
    std::string kind;
    InputSignal input = read_signal(path);
    std::optional<AudioFile>& audio = input.audio;
    if (audio) {
        if (audio->channels != 1) {
            throw Failure(path, "the stimulus has " + std::to_string(audio->channels) +
                                    " channels; a stimulus is the one channel that was played");
        }
        if (requested_hz && *requested_hz != audio->rate_hz) {
            throw Failure(path, "--rate " + shortest_text(*requested_hz) + " Hz contradicts the stimulus's rate, " +
                                    shortest_text(audio->rate_hz) + " Hz");
        }
        samples = std::move(audio->samples);
        p.rate_hz = audio->rate_hz;
        p.rate_how = shortest_text(audio->rate_hz) + " Hz, as the file states";
        kind = audio->format_name;
    } else {
        const WaveformData& w = *input.waveform;
        if (!notes_shown) check_reader_notes(w, path, force);
        if (!w.rate_hz && !requested_hz) open_class = w.rate_code;
        std::string note;
        const std::optional<std::int32_t> rate = rate_of(w, requested_hz, false, path, &note);
        if (rate) {
            p.rate_hz = static_cast<double>(*rate);
            p.rate_how = !note.empty()  ? note
                         : requested_hz ? shortest_text(*p.rate_hz) + " Hz, as --rate gives"
                                        : shortest_text(*p.rate_hz) + " Hz, as the file states";
        } else {
            p.rate_code = w.rate_code;
        }
        samples.reserve(w.samples.size());
        for (std::int32_t c : w.samples) samples.push_back(static_cast<double>(c) / dbfs_reference_counts);
        kind = w.format == WaveformFormat::binary ? "binary waveform file" : "text waveform file";
    }
    if (samples.empty()) throw Failure(path, "the stimulus holds no samples");
    // A float file may hold what no played sample can be; it is refused
    // here, before it is taken for counts.
    const auto bad = std::find_if(samples.begin(), samples.end(), [](double v) { return !std::isfinite(v); });
    if (bad != samples.end()) {
        throw Failure(path, "sample " + std::to_string(bad - samples.begin()) + " of the stimulus is " +
                                shortest_text(*bad) + ", not a number any played sample can be");
    }
    p.counts.resize(samples.size());
    p.exact_counts = true;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double c = samples[i] * dbfs_reference_counts;
        const double whole = std::clamp(std::nearbyint(c), -2147483647.0, 2147483647.0);
        p.exact_counts = p.exact_counts && whole == c;
        p.counts[i] = static_cast<std::int32_t>(whole);
    }
    // The period by the analysis's rule: the smallest shift at which the
    // counts repeat within one.
    const PeriodResult r = find_period(p.counts);
    p.period.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(r.period_samples));
    if (open_class && listing != nullptr && r.period_samples <= longest_analysed_period) {
        const std::vector<double> one(p.counts.begin(),
                                      p.counts.begin() + static_cast<std::ptrdiff_t>(r.period_samples));
        if (const std::optional<std::int32_t> rate = rate_from_listing(*listing, one, *open_class, listing_file)) {
            p.rate_hz = static_cast<double>(*rate);
            p.rate_code.reset();
            p.rate_how = std::to_string(*rate) +
                         " Hz, as the listing places its tones (f x L / bin) within the rate "
                         "code " +
                         std::to_string(*open_class) + " (" + rates_held_text(*open_class) + ")";
        }
    }
    p.description = kind + ", " + std::to_string(samples.size()) + " samples, period " +
                    std::to_string(r.period_samples) + " samples" +
                    (r.repetition_found ? "" : " (the whole file: no shorter repetition)");
    return p;
}

namespace {

// A stimulus that `mtkit info --listing` would not pass is refused: the
// listed tones at their listed levels and phases (at one fitted scale),
// and every sample the listing's waveform.
void check_against_listing(const PlayedPeriod& played, const MeasureStimulus& stimulus, const Listing& listing,
                           const AnalyzeOptions& o) {
    const std::vector<ListedTone> listed = listed_tones_of(listing, o.listing);
    const ListingComparison cmp = blaming(o.listing, [&] {
        return compare_with_listing(played.counts, stimulus.period_samples, stimulus.rate_hz, listed);
    });
    if (cmp.match) return;
    const std::string tail = ": stimulus and listing " + o.listing + " do not belong together";
    for (const ListingDeviation& d : cmp.deviations) {
        if (d.within) continue;
        throw Failure(o.stimulus, "its tone at " + shortest_text(d.frequency_hz) + " Hz (bin " + std::to_string(d.bin) +
                                      ") is " + fixed_text(d.level_db, 4, ZeroSign::drop) + " dB and " +
                                      fixed_text(d.phase_deg, 4, ZeroSign::drop) +
                                      " degrees off the listing (allowed " +
                                      fixed_text(d.allowed_level_db, 4, ZeroSign::drop) + " dB, " +
                                      fixed_text(d.allowed_phase_deg, 4, ZeroSign::drop) + " degrees)" + tail);
    }
    if (!cmp.missing_bins.empty()) {
        throw Failure(o.stimulus, "it lacks the listed tone of bin " + std::to_string(cmp.missing_bins.front()) + tail);
    }
    throw Failure(o.stimulus, "its sample " + std::to_string(cmp.worst_sample) + " lies " +
                                  fixed_text(cmp.worst_sample_counts, 2, ZeroSign::drop) +
                                  " counts from the listing's waveform" + tail);
}

}  // namespace

std::optional<TableFormat> table_format_of(const std::string& path) {
    const std::string extension = extension_of(path);
    if (extension == ".csv") return TableFormat::csv;
    if (extension == ".json") return TableFormat::json;
    return std::nullopt;
}

// The file a measurement refusal is about.
std::string blamed_file(MeasureErrorCode code, const AnalyzeOptions& o) {
    switch (code) {
        case MeasureErrorCode::no_tones:
        case MeasureErrorCode::tone_off_bin:
        case MeasureErrorCode::tone_out_of_band:
            return o.listing;
        case MeasureErrorCode::tone_missing_from_stimulus:
        case MeasureErrorCode::tone_not_listed:
            return o.stimulus.empty() ? o.listing : o.stimulus;
        default:
            return o.recording;
    }
}

SettledStimulus settle_stimulus(const AnalyzeOptions& o, const Listing& listing, double recording_rate_hz) {
    std::vector<double> frequencies, amplitudes, phases;
    const double unit = std::pow(10.0, o.absolute_level_dbfs / 20.0);
    for (const ListedTone& t : listed_tones_of(listing, o.listing)) {
        frequencies.push_back(t.frequency_hz);
        amplitudes.push_back(t.amplitude * unit);
        phases.push_back(t.phase_deg);
    }
    std::optional<double> requested;
    if (o.rate_given) requested = o.rate_hz;

    SettledStimulus s;
    try {
        if (o.stimulus.empty()) {
            s.stimulus = stimulus_from_listing(o.length, o.rate_hz, frequencies, amplitudes, phases);
            return s;
        }
        PlayedPeriod& played =
            s.played.emplace(read_stimulus(o.stimulus, requested, o.force, &listing, o.listing, o.notes_shown));
        double rate = 0.0;
        if (played.rate_hz) {
            rate = *played.rate_hz;
        } else if (rate_in_class(recording_rate_hz, *played.rate_code)) {
            // A binary file keeps only its rate class; a recording at a
            // rate within it is taken to be at the stimulus's rate.
            rate = recording_rate_hz;
            played.rate_how = shortest_text(rate) + " Hz, the recording's, which the stimulus's rate code " +
                              std::to_string(*played.rate_code) + " holds (" + rates_held_text(*played.rate_code) + ")";
        } else {
            throw Failure(o.stimulus, "the recording's rate (" + shortest_text(recording_rate_hz) +
                                          " Hz) is not one of the stimulus's: its rate code " +
                                          std::to_string(*played.rate_code) + " holds " +
                                          rates_held_text(*played.rate_code) +
                                          "; give the stimulus's rate with --rate");
        }
        s.stimulus = stimulus_from_period(played.period, rate, frequencies);
        if (played.exact_counts) check_against_listing(played, s.stimulus, listing, o);
    } catch (const MeasureError& e) {
        // A value the stimulus's construction cannot use (a period too
        // short, say) is the stimulus's, or the listing's without one; no
        // recording is read here.
        const std::string stimulus = o.stimulus.empty() ? o.listing : o.stimulus;
        throw Failure(e.code() == MeasureErrorCode::invalid_input ? stimulus : blamed_file(e.code(), o), e.what());
    }
    return s;
}

}  // namespace multitone::mtkit
