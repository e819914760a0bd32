// mtkit analyze: the results as the summary, JSON and CSV give them, with
// the same names and numbers in each.
#include <cmath>
#include <cstdio>

#include "base/number_text.h"
#include "mtkit/analyze.h"

namespace multitone::mtkit {

namespace {

// Turns finished channel results into text: a JSON object, two CSV files and a summary on standard
// output. The JSON is put together from one object per channel, while both CSV files begin with
// the same commented summary lines and then give their rows. Small helpers word the latency, the
// recording's span, dropped periods and distortion by order, so the CSV summary and the printed
// one agree. A channel without a measurement is still reported with its error, but has no data
// rows. No state is kept between calls, and the measured values are only formatted here.
const char* source_name(LatencySource s) {
    switch (s) {
        case LatencySource::given:
            return "given";
        case LatencySource::onset:
            return "onset";
        case LatencySource::periodic:
            break;
    }
    return "periodic";
}

// These words are the "class" values in both the JSON spectrum and the spectrum CSV, so changing
// one changes both outputs. The switch has no default, which lets a compiler warn about an
// enumerator without a case; such a value would come out as "noise".
const char* kind_name(BinKind kind) {
    switch (kind) {
        case BinKind::dc:
            return "dc";
        case BinKind::tone:
            return "tone";
        case BinKind::product:
            return "product";
        case BinKind::crosstalk:
            return "crosstalk";
        case BinKind::noise:
            break;
    }
    return "noise";
}

// Every bin of the average, column by column, for a report to draw; the
// levels to a thousandth of a dB, which no picture shows finer (the
// --spectrum file has every digit).
Json spectrum_json(const std::vector<BinMeasurement>& bins) {
    // The three arrays run in parallel and the position is the bin number, starting with bin 0.
    // Each bin must therefore add exactly one entry to each array.
    Json levels = Json::array(), classes = Json::array(), orders = Json::array();
    for (const BinMeasurement& b : bins) {
        // For example -93.45678 becomes -93456.78, rounds to -93457 and is stored as -93.457.
        // Infinity and NaN pass through std::round unchanged, so json_number decides how they
        // appear.
        levels.push_back(json_number(std::round(b.level_dbfs * 1000.0) / 1000.0));
        classes.push_back(kind_name(b.kind));
        orders.push_back(b.order);
    }
    return {{"level_dbfs", levels}, {"class", classes}, {"order", orders}};
}

// Builds the object for one channel. The flags come from the options: products adds the list of
// product bins, and per_channel_inputs adds the listing and stimulus that belong to this channel
// alone.
Json channel_json(const ChannelResult& r, bool products, bool per_channel_inputs) {
    Json j;
    j["channel"] = r.channel;
    if (per_channel_inputs) {
        j["listing"] = r.listing;
        // An empty name means the stimulus was made from the listing, not read from a file, and is
        // given as null.
        j["stimulus"] = r.stimulus.empty() ? Json(nullptr) : Json(r.stimulus);
    }
    // A channel that was not measured ends here, with its number, its inputs if asked for, and the
    // error. A reader must look for "error" before expecting any of the keys below.
    if (!r.measurement) {
        j["error"] = r.error;
        return j;
    }
    const Measurement& m = *r.measurement;
    // An onset or end that was not found is null, so it cannot be mistaken for sample 0. The keys
    // are there in either case.
    j["onset_sample"] = m.onset_found ? Json(m.onset_sample) : Json(nullptr);
    j["end_sample"] = m.end_found ? Json(m.end_sample) : Json(nullptr);
    j["first_sample"] = m.first_sample;
    j["periods_used"] = m.period_count;
    Json dropped = Json::array();
    for (const DroppedPeriod& d : m.periods_dropped) {
        dropped.push_back({{"index", d.index}, {"first_sample", d.first_sample}, {"reason", d.reason}});
    }
    j["periods_dropped"] = dropped;
    j["clock_offset_ppm"] = json_number(m.clock_offset_ppm);
    j["clock_compensated"] = m.clock_compensated;
    j["latency_samples"] = json_number(m.latency_samples);
    j["latency_ms"] = json_number(m.latency_ms);
    j["latency_source"] = source_name(m.latency_source);
    j["latency_ambiguous"] = m.latency_ambiguous;
    // The ambiguity is a number only when the latency is ambiguous; otherwise null tells the
    // reader that no multiple of it needs to be considered.
    j["latency_ambiguity_samples"] = m.latency_ambiguous ? json_number(m.latency_ambiguity_samples) : Json(nullptr);
    j["polarity_ambiguous"] = m.polarity_ambiguous;
    j["distortion_db"] = json_number(m.distortion_db);
    j["distortion_resolved"] = m.distortion_resolved;
    Json orders = Json::array();
    for (const OrderDistortion& d : m.distortion_by_order) {
        // An order that is not resolved still gives its level, which is then an upper bound;
        // "resolved" has to be read together with "db".
        orders.push_back({{"order", d.order}, {"db", json_number(d.db)}, {"resolved", d.resolved}});
    }
    j["distortion_by_order"] = orders;
    j["noise_db"] = json_number(m.noise_db);
    j["random_noise_db"] = json_number(m.random_noise_db);
    j["distortion_plus_noise_db"] = json_number(m.distortion_plus_noise_db);
    j["noise_dbfs_per_bin"] = json_number(m.noise_dbfs_per_bin);
    j["noise_average_dbfs_per_bin"] = json_number(m.noise_average_dbfs_per_bin);
    j["clipped_samples"] = m.clipped_samples;
    // reference_tone is an index into m.tones, not a bin number, so the tones must keep the order
    // they had when it was chosen. Null means the gains were not taken relative to one of the
    // tones.
    j["gains_normalized_at_hz"] =
        r.reference_tone ? json_number(m.tones[*r.reference_tone].frequency_hz) : Json(nullptr);
    Json tones = Json::array();
    for (const ToneMeasurement& t : m.tones) {
        tones.push_back({{"bin", t.bin},
                         {"frequency_hz", json_number(t.frequency_hz)},
                         {"level_dbfs", json_number(t.level_dbfs)},
                         {"gain_db", json_number(t.gain_db)},
                         {"phase_deg", json_number(t.phase_deg)},
                         {"phase_unwrapped_deg", json_number(t.phase_unwrapped_deg)},
                         {"group_delay_samples", json_number(t.group_delay_samples)},
                         {"snr_db", json_number(t.snr_db)},
                         {"snr_period_db", json_number(t.snr_period_db)}});
    }
    j["tones"] = tones;
    if (products) {
        Json list = Json::array();
        for (const ProductMeasurement& p : m.products) {
            list.push_back({{"bin", p.bin},
                            {"frequency_hz", json_number(p.frequency_hz)},
                            {"order", p.order},
                            {"level_dbfs", json_number(p.level_dbfs)}});
        }
        j["products"] = list;
    }
    // The key is left out altogether when no spectrum was kept, unlike the values above that
    // become null.
    if (!m.spectrum.empty()) j["spectrum"] = spectrum_json(m.spectrum);
    return j;
}

// Joins the dropped periods as "period 3 (sample 14400): reason; period 7 (sample 33600): reason".
// With none dropped the text is empty, and the callers leave out their brackets or colon to match.
std::string dropped_text(const Measurement& m) {
    std::string text;
    for (const DroppedPeriod& d : m.periods_dropped) {
        text += (text.empty() ? "" : "; ") + std::string("period ") + std::to_string(d.index) + " (sample " +
                std::to_string(d.first_sample) + "): " + d.reason;
    }
    return text;
}

// Gives, for instance, "2: -80.12, 3: -95.40 (bound)". The unit is missing on purpose of the
// format: the caller supplies it or the name of the quantity.
std::string distortion_orders_text(const Measurement& m) {
    std::string text;
    for (const OrderDistortion& d : m.distortion_by_order) {
        text += (text.empty() ? "" : ", ") + std::to_string(d.order) + ": " + fixed_text(d.db, 2, ZeroSign::drop) +
                (d.resolved ? "" : " (bound)");
    }
    return text;
}

// Both ends are always spoken of: a missing onset or end is worded as the stimulus playing beyond
// that edge of the recording, so the text is never empty.
std::string span_text(const Measurement& m) {
    return (m.onset_found ? "onset at sample " + std::to_string(m.onset_sample)
                          : std::string("no onset (playing from before the recording's start)")) +
           ", " +
           (m.end_found ? "end at sample " + std::to_string(m.end_sample)
                        : std::string("no end (playing past the recording's end)"));
}

// Falls back to the listing's name when there is no stimulus file, so a summary line never shows
// an empty name.
std::string stimulus_name(const std::string& stimulus, const std::string& listing) {
    return stimulus.empty() ? "from the listing " + listing : stimulus;
}

// The direction matters: the tones belong to from_channel and are measured in to_channel. A pair
// of channels can thus appear twice, once each way, with different levels.
std::string crosstalk_line(const CrosstalkResult& c) {
    return "crosstalk from channel " + std::to_string(c.from_channel) + " to channel " + std::to_string(c.to_channel) +
           ": " + fixed_text(c.db, 2, ZeroSign::drop) + " dB" + (c.resolved ? "" : " (bound)");
}

// The summary lines a CSV starts with, each after "# ".
std::vector<std::string> csv_summary(const AnalyzeOptions& o, const MeasureStimulus& stimulus,
                                     const std::vector<ChannelResult>& results,
                                     const std::vector<std::string>& verdict_lines,
                                     const std::vector<CrosstalkResult>& crosstalk = {}) {
    // The order here is the order in the file: the recording and stimulus first, then the
    // channels, crosstalk and verdicts. Each channel line repeats its channel number, so it can be
    // understood or searched for by itself.
    std::vector<std::string> lines = {
        "recording: " + o.recording,
        "stimulus: " + (per_channel(o) ? std::string("one per channel") : stimulus_name(o.stimulus, o.listing)) +
            ", period " + std::to_string(stimulus.period_samples) + " samples at " + shortest_text(stimulus.rate_hz) +
            " Hz",
    };
    if (!o.production.reference.empty()) {
        lines.push_back("reference: " + o.production.reference + " (gains and phases re it)");
    }
    for (const ChannelResult& r : results) {
        const std::string ch = "channel " + std::to_string(r.channel) + ": ";
        if (per_channel(o))
            lines.push_back(ch + "listing " + r.listing + ", stimulus " + stimulus_name(r.stimulus, r.listing));
        // The channel's inputs were added before this test, so one that failed still names its
        // listing and stimulus. After the reason there is nothing more to say about it.
        if (!r.measurement) {
            lines.push_back(ch + "not measured: " + r.error);
            continue;
        }
        const Measurement& m = *r.measurement;
        lines.push_back(ch + span_text(m));
        lines.push_back(ch + "periods_used " + std::to_string(m.period_count) + ", periods_dropped " +
                        std::to_string(m.periods_dropped.size()) +
                        (m.periods_dropped.empty() ? "" : " (" + dropped_text(m) + ")"));
        lines.push_back(ch + "latency " + latency_text(m));
        lines.push_back(ch + "clock_offset_ppm " + signed_fixed_text(m.clock_offset_ppm, 3) +
                        " (positive: the recorder's clock is fast)");
        lines.push_back(ch + "distortion_db " + fixed_text(m.distortion_db, 2, ZeroSign::drop) +
                        (m.distortion_resolved ? "" : " (bound)") + ", by order " + distortion_orders_text(m));
        lines.push_back(ch + "noise_db " + fixed_text(m.noise_db, 2, ZeroSign::drop) + ", noise_dbfs_per_bin " +
                        fixed_text(m.noise_dbfs_per_bin, 2, ZeroSign::drop) + ", noise_average_dbfs_per_bin " +
                        fixed_text(m.noise_average_dbfs_per_bin, 2, ZeroSign::drop));
    }
    // crosstalk is empty by default; spectrum_csv does not pass it, so only the results CSV has
    // these lines.
    for (const CrosstalkResult& c : crosstalk) lines.push_back(crosstalk_line(c));
    lines.insert(lines.end(), verdict_lines.begin(), verdict_lines.end());
    return lines;
}

// A summary line may hold anything but a line end.
std::string comment_lines(const std::vector<std::string>& lines) {
    std::string out;
    // Each line is taken by value, so the caller's text stays as it was. A line end inside an
    // error or a file name would otherwise put the rest on a line without "# ", to be read as
    // data; "\r\n" becomes two spaces.
    for (std::string line : lines) {
        for (char& c : line) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        out += "# " + line + "\n";
    }
    return out;
}

}  // namespace

// A given latency and one from the onset return from the switch with their source named. Only the
// periodic case goes on to the text below it, where the value is known up to whole multiples of
// the ambiguity.
std::string latency_text(const Measurement& m) {
    std::string text = fixed_text(m.latency_samples, 4, ZeroSign::drop) + " samples (" +
                       fixed_text(m.latency_ms, 5, ZeroSign::drop) + " ms)";
    switch (m.latency_source) {
        case LatencySource::given:
            return text + ", as given";
        case LatencySource::onset:
            return text + ", absolute: from the stimulus's start, its onset being in the recording";
        case LatencySource::periodic:
            break;
    }
    text += ", modulo " + fixed_text(m.latency_ambiguity_samples, 4, ZeroSign::drop) +
            " samples (no onset in the recording";
    text += ")";
    // Delaying bin k by half a period turns its phase by k * 180 degrees. For an odd k that equals
    // an inversion, so with odd bins alone the two cannot be told apart.
    if (m.polarity_ambiguous) {
        text += "; every bin is odd, so an inversion looks like a delay of half a period more";
    }
    return text;
}

// Puts what concerns the whole recording at the top level and one object per channel under
// "channels". "channels" is a list even for a single channel, so a reader can treat every
// recording alike.
Json results_json(const AnalyzeOptions& o, const AudioFile& audio, const MeasureStimulus& stimulus,
                  const std::vector<ChannelResult>& results, const std::vector<CrosstalkResult>& crosstalk) {
    Json j;
    // A recording held in memory has no file to name, hence null. The device, by contrast, is left
    // out when it is not known.
    j["recording"] = o.recording_in_memory ? Json(nullptr) : Json(o.recording);
    if (!o.device.empty()) j["device"] = o.device;
    j["stimulus"] = o.stimulus.empty() ? Json(nullptr) : Json(o.stimulus);
    j["listing"] = o.listing;
    j["rate_hz"] = json_number(stimulus.rate_hz);
    j["period_samples"] = stimulus.period_samples;
    j["recording_channels"] = audio.channels;
    Json list = Json::array();
    for (const ChannelResult& r : results) list.push_back(channel_json(r, o.products, per_channel(o)));
    // The spectrum, which is large, stays under "channels" alone.
    if (results.size() == 1) {
        // With one channel its keys are repeated at the top level, including "error" if it failed.
        // Keys of the same name are overwritten: with inputs per channel, the channel's listing
        // and stimulus replace the ones set above.
        j.update(list.front());
        j.erase("spectrum");
    }
    j["channels"] = list;
    // Depends on the number of listings, not on the pairs found: an empty array means crosstalk
    // was asked about but none measured, and a missing key means there was only one listing or
    // none.
    if (o.listings.size() > 1) {
        Json pairs = Json::array();
        for (const CrosstalkResult& c : crosstalk) {
            pairs.push_back({{"from_channel", c.from_channel},
                             {"to_channel", c.to_channel},
                             {"db", json_number(c.db)},
                             {"resolved", c.resolved}});
        }
        j["crosstalk"] = pairs;
    }
    return j;
}

// Writes the commented summary, the column names, then for each measured channel its tones
// followed, if asked for, by its products. Both kinds share one table and are told apart by the
// "kind" column.
std::string results_csv(const AnalyzeOptions& o, const MeasureStimulus& stimulus,
                        const std::vector<ChannelResult>& results, const std::vector<std::string>& verdict_lines,
                        const std::vector<CrosstalkResult>& crosstalk) {
    std::string out = comment_lines(csv_summary(o, stimulus, results, verdict_lines, crosstalk));
    out +=
        "channel,kind,bin,frequency_hz,order,level_dbfs,gain_db,phase_deg,phase_unwrapped_deg,group_delay_samples,"
        "snr_db,snr_period_db\n";
    for (const ChannelResult& r : results) {
        if (!r.measurement) continue;
        const std::string ch = std::to_string(r.channel);
        for (const ToneMeasurement& t : r.measurement->tones) {
            // The tone rows fill all twelve columns in the order of the heading, with a fixed
            // order of 1. A new column has to be added to the heading, here and to the product
            // rows.
            out += ch + ",tone," + std::to_string(t.bin) + "," + shortest_text(t.frequency_hz) + ",1," +
                   shortest_text(t.level_dbfs) + "," + shortest_text(t.gain_db) + "," + shortest_text(t.phase_deg) +
                   "," + shortest_text(t.phase_unwrapped_deg) + "," + shortest_text(t.group_delay_samples) + "," +
                   shortest_text(t.snr_db) + "," + shortest_text(t.snr_period_db) + "\n";
        }
        if (!o.products) continue;
        for (const ProductMeasurement& p : r.measurement->products) {
            // Products have no gain, phase, delay or SNR: the six commas after the level leave the
            // last six columns empty, so the row has twelve fields like a tone's.
            out += ch + ",product," + std::to_string(p.bin) + "," + shortest_text(p.frequency_hz) + "," +
                   std::to_string(p.order) + "," + shortest_text(p.level_dbfs) + ",,,,,,\n";
        }
    }
    return out;
}

// Writes one row for every bin of every measured channel, bin 0 included. A channel whose spectrum
// was not kept adds no rows, though the summary lines still describe it.
std::string spectrum_csv(const AnalyzeOptions& o, const MeasureStimulus& stimulus,
                         const std::vector<ChannelResult>& results, const std::vector<std::string>& verdict_lines) {
    std::string out = comment_lines(csv_summary(o, stimulus, results, verdict_lines));
    out += "channel,bin,frequency_hz,level_dbfs,class,order\n";
    // At 48000 Hz and a period of 4800 samples a bin is 10 Hz wide, so bin 100 is written as 1000
    // Hz.
    const double hz_per_bin = stimulus.rate_hz / static_cast<double>(stimulus.period_samples);
    for (const ChannelResult& r : results) {
        if (!r.measurement) continue;
        const std::string ch = std::to_string(r.channel);
        const std::vector<BinMeasurement>& bins = r.measurement->spectrum;
        for (std::size_t k = 0; k < bins.size(); ++k) {
            const BinMeasurement& b = bins[k];
            out += ch + "," + std::to_string(k) + "," + shortest_text(static_cast<double>(k) * hz_per_bin) + "," +
                   shortest_text(b.level_dbfs) + "," + kind_name(b.kind) + "," + std::to_string(b.order) + "\n";
        }
    }
    return out;
}

// Prints to standard output. played may be null, which stands for a stimulus made from the
// listing. File names and errors are passed as arguments and never as the format, so a percent
// sign in them prints as it is.
void print_summary(const AnalyzeOptions& o, const AudioFile& audio, const PlayedPeriod* played,
                   const MeasureStimulus& stimulus, const std::vector<ChannelResult>& results,
                   const std::vector<CrosstalkResult>& crosstalk) {
    std::printf("Recording: %s (%s, %d channel(s), %s Hz, %lld frames)\n", o.recording.c_str(),
                audio.format_name.c_str(), audio.channels, shortest_text(audio.rate_hz).c_str(),
                static_cast<long long>(audio.frames));
    // Inputs per channel are tested first, so played is not looked at in that case; each channel
    // then names its own listing and stimulus further down.
    if (per_channel(o)) {
        std::printf("Stimulus: one per channel, period %lld samples at %s Hz\n",
                    static_cast<long long>(stimulus.period_samples), shortest_text(stimulus.rate_hz).c_str());
    } else if (played) {
        std::printf("Stimulus: %s (%s)\nStimulus rate: %s\n", o.stimulus.c_str(), played->description.c_str(),
                    played->rate_how.c_str());
    } else {
        std::printf("Stimulus: from the listing, period %lld samples at %s Hz, 1 V (0 dB) at %s dBFS\n",
                    static_cast<long long>(stimulus.period_samples), shortest_text(stimulus.rate_hz).c_str(),
                    shortest_text(o.absolute_level_dbfs).c_str());
    }
    if (!per_channel(o)) {
        std::printf("Listing: %s, %zu tone(s) on bins of L = %lld\n", o.listing.c_str(), stimulus.tone_bins.size(),
                    static_cast<long long>(stimulus.period_samples));
    }
    if (!o.production.reference.empty()) {
        std::printf("Reference: %s: gains and phases re the golden unit it measured\n", o.production.reference.c_str());
    }
    for (const ChannelResult& r : results) {
        std::printf("\nChannel %d\n", r.channel);
        if (per_channel(o)) {
            std::printf("  Listing:                     %s\n", r.listing.c_str());
            // The four pieces are the name, an opening bracket, the description and a closing
            // bracket; without a description the last three are empty and no "()" is left behind.
            std::printf("  Stimulus file:               %s%s%s%s\n", stimulus_name(r.stimulus, r.listing).c_str(),
                        r.stimulus_description.empty() ? "" : " (", r.stimulus_description.c_str(),
                        r.stimulus_description.empty() ? "" : ")");
        }
        // As in the files, a failed channel gives its reason and the loop goes on, so the other
        // channels are still printed.
        if (!r.measurement) {
            std::printf("  not measured: %s\n", r.error.c_str());
            continue;
        }
        const Measurement& m = *r.measurement;
        std::printf("  Stimulus:                    %s\n", span_text(m).c_str());
        std::printf("  Periods used:                %lld, from recording sample %lld\n",
                    static_cast<long long>(m.period_count), static_cast<long long>(m.first_sample));
        // The count is printed even when it is 0; the colon and the list of reasons follow only if
        // something was dropped.
        std::printf("  Periods dropped:             %zu%s%s\n", m.periods_dropped.size(),
                    m.periods_dropped.empty() ? "" : ": ", dropped_text(m).c_str());
        std::printf("  Clock offset:                %s ppm (positive: the recorder's clock is fast)%s\n",
                    signed_fixed_text(m.clock_offset_ppm, 3).c_str(),
                    m.clock_compensated ? ", compensated: resampled onto the stimulus clock" : "");
        std::printf("  Latency:                     %s\n", latency_text(m).c_str());
        std::printf("  Distortion:                  %s dB%s\n", fixed_text(m.distortion_db, 2, ZeroSign::drop).c_str(),
                    m.distortion_resolved ? "" : " (an upper bound: not resolved above the noise)");
        std::printf("  Distortion by order:         %s dB\n", distortion_orders_text(m).c_str());
        std::printf("  Noise:                       %s dB\n", fixed_text(m.noise_db, 2, ZeroSign::drop).c_str());
        std::printf("  Distortion plus noise:       %s dB (each re the total tone power)\n",
                    fixed_text(m.distortion_plus_noise_db, 2, ZeroSign::drop).c_str());
        std::printf("  noise_dbfs_per_bin:          %s dBFS (one period)\n",
                    fixed_text(m.noise_dbfs_per_bin, 2, ZeroSign::drop).c_str());
        std::printf("  noise_average_dbfs_per_bin:  %s dBFS (what is left in the average)\n",
                    fixed_text(m.noise_average_dbfs_per_bin, 2, ZeroSign::drop).c_str());
        std::printf("  Clipped samples:             %lld\n", static_cast<long long>(m.clipped_samples));
        // With a reference tone the table's gains are relative to it, so its own gain is printed
        // here to let a reader get back to the absolute values. Nothing is subtracted at this
        // point.
        if (r.reference_tone) {
            std::printf("  Gains re the tone at %s Hz (its own gain %s dB)\n",
                        shortest_text(m.tones[*r.reference_tone].frequency_hz).c_str(),
                        fixed_text(r.reference_gain_db, 4, ZeroSign::drop).c_str());
        }
        // The widths here and in the rows below must match for the columns to line up. Group delay
        // is not in this table, only in the JSON and the results CSV.
        std::printf("  %14s %12s %10s %10s %12s %9s %13s\n", "frequency_hz", "level_dbfs", "gain_db", "phase_deg",
                    "unwrapped", "snr_db", "snr_period_db");
        for (const ToneMeasurement& t : m.tones) {
            std::printf("  %14s %12s %10s %10s %12s %9s %13s\n", fixed_text(t.frequency_hz, 3, ZeroSign::drop).c_str(),
                        fixed_text(t.level_dbfs, 3, ZeroSign::drop).c_str(),
                        fixed_text(t.gain_db, 4, ZeroSign::drop).c_str(),
                        fixed_text(t.phase_deg, 3, ZeroSign::drop).c_str(),
                        fixed_text(t.phase_unwrapped_deg, 3, ZeroSign::drop).c_str(),
                        fixed_text(t.snr_db, 1, ZeroSign::drop).c_str(),
                        fixed_text(t.snr_period_db, 1, ZeroSign::drop).c_str());
        }
        if (o.products) {
            std::printf("  %14s %12s %6s   (distortion products)\n", "frequency_hz", "level_dbfs", "order");
            for (const ProductMeasurement& p : m.products) {
                std::printf("  %14s %12s %6d\n", fixed_text(p.frequency_hz, 3, ZeroSign::drop).c_str(),
                            fixed_text(p.level_dbfs, 3, ZeroSign::drop).c_str(), p.order);
            }
        }
    }
    if (o.listings.size() > 1) {
        std::printf("\nCrosstalk (the level of a channel's tones in another re their level in their own)\n");
        // Crosstalk needs two measured channels, so with several listings and too many failures a
        // line says why there are no figures.
        if (crosstalk.empty()) std::printf("  none measured: fewer than two channels were measured\n");
        for (const CrosstalkResult& c : crosstalk) {
            std::printf("  from channel %d to channel %d: %s dB%s\n", c.from_channel, c.to_channel,
                        fixed_text(c.db, 2, ZeroSign::drop).c_str(),
                        c.resolved ? "" : " (an upper bound: not resolved above the noise)");
        }
    }
}

}  // namespace multitone::mtkit
