// mtkit analyze: a device measured from a recording of the multitone it
// played, against the stimulus and its listing. The numerics are the
// measurement's (src/measure); this verb reads the files, settles the
// rate, runs the channels and writes what was found.
#include "mtkit/analyze.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "analysis/listing_check.h"
#include "analysis/periodic.h"
#include "measure/measure.h"
#include "mtkit/common.h"
#include "mtkit/plotting.h"
#include "platform/parallel.h"
#include "wavefile/audio_file.h"

namespace multitone::mtkit {

namespace {

struct AnalyzeOptions {
    std::string recording;
    std::string listing;
    std::string stimulus;
    std::string output;
    std::string plot;
    std::int64_t length = 0;
    double rate_hz = 0.0;
    double absolute_level_dbfs = 0.0;
    int channel = 1;
    bool all_channels = false;
    double settle_seconds = 0.0;
    std::int64_t periods = 0;
    int order = 5;
    bool products = false;
    bool rate_given = false;
    bool settle_given = false;
};

enum class TableFormat { csv, json };

std::optional<TableFormat> table_format_of(const std::string& path) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == "csv") return TableFormat::csv;
    if (ext == "json") return TableFormat::json;
    return std::nullopt;
}

std::string fixed(double v, int decimals) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    // A value that rounds to zero is shown as zero, without a sign.
    std::string t = text;
    if (t[0] == '-' && t.find_first_not_of("-0.") == std::string::npos) t.erase(0, 1);
    return t;
}

std::string signed_fixed(double v, int decimals) {
    std::string t = fixed(v, decimals);
    return std::isfinite(v) && t[0] != '-' ? "+" + t : t;
}

// The shortest text that reads back as the same double, "." as the decimal
// point whatever the locale.
std::string format_shortest(double value) {
    char text[64];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

bool rate_in_class(double rate_hz, std::int16_t code) {
    const std::optional<RateClass> c = rate_class_of(code);
    return c && rate_hz == std::floor(rate_hz) && rate_hz > static_cast<double>(c->lowest_hz) &&
           rate_hz <= static_cast<double>(c->highest_hz);
}

nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

PlayedPeriod read_stimulus(const std::string& path, std::optional<double> requested_hz) {
    const std::string bytes = read_whole_file(path);
    PlayedPeriod p;
    std::vector<double> samples;
    std::string kind;
    const bool binary = bytes.size() >= 2 && bytes[0] == '\x05' && bytes[1] == '\0';
    std::optional<AudioFile> audio;
    std::string audio_error;
    if (!binary) {
        try {
            audio = read_audio_file(path);
        } catch (const AudioFileError& e) {
            audio_error = e.what();
        }
    }
    if (audio) {
        if (audio->channels != 1) {
            throw Failure(path, "the stimulus has " + std::to_string(audio->channels) +
                                    " channels; a stimulus is the one channel that was played");
        }
        if (requested_hz && *requested_hz != audio->rate_hz) {
            throw Failure(path, "--rate " + format_shortest(*requested_hz) + " Hz contradicts the stimulus's rate, " +
                                    format_shortest(audio->rate_hz) + " Hz");
        }
        samples = std::move(audio->samples);
        p.rate_hz = audio->rate_hz;
        p.rate_how = format_shortest(audio->rate_hz) + " Hz, as the file states";
        kind = audio->format_name;
    } else {
        WaveformData w;
        try {
            w = parse_waveform_file(bytes);
        } catch (const WaveformFileError& e) {
            if (binary || audio_error.empty()) throw Failure(path, e.what());
            throw Failure(path,
                          "is neither an audio file (" + audio_error + ") nor a waveform file (" + e.what() + ")");
        }
        std::string note;
        const std::optional<std::int32_t> rate = rate_of(w, requested_hz, false, path, &note);
        if (rate) {
            p.rate_hz = static_cast<double>(*rate);
            p.rate_how = !note.empty()  ? note
                         : requested_hz ? format_shortest(*p.rate_hz) + " Hz, as --rate gives"
                                        : format_shortest(*p.rate_hz) + " Hz, as the file states";
        } else {
            p.rate_code = w.rate_code;
        }
        samples.reserve(w.samples.size());
        for (std::int32_t c : w.samples) samples.push_back(static_cast<double>(c) / dbfs_reference_counts);
        kind = w.format == WaveformFormat::binary ? "binary waveform file" : "text waveform file";
    }
    if (samples.empty()) throw Failure(path, "the stimulus holds no samples");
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
    const std::vector<ListedTone> listed = listed_tones_of(listing);
    const ListingComparison cmp = blaming(o.listing, [&] {
        return compare_with_listing(played.counts, stimulus.period_samples, stimulus.rate_hz, listed);
    });
    if (cmp.match) return;
    const std::string tail = ": stimulus and listing " + o.listing + " do not belong together";
    for (const ListingDeviation& d : cmp.deviations) {
        if (d.within) continue;
        throw Failure(o.stimulus, "its tone at " + format_shortest(d.frequency_hz) + " Hz (bin " +
                                      std::to_string(d.bin) + ") is " + fixed(d.level_db, 4) + " dB and " +
                                      fixed(d.phase_deg, 4) + " degrees off the listing (allowed " +
                                      fixed(d.allowed_level_db, 4) + " dB, " + fixed(d.allowed_phase_deg, 4) +
                                      " degrees)" + tail);
    }
    if (!cmp.missing_bins.empty()) {
        throw Failure(o.stimulus, "it lacks the listed tone of bin " + std::to_string(cmp.missing_bins.front()) + tail);
    }
    throw Failure(o.stimulus, "its sample " + std::to_string(cmp.worst_sample) + " lies " +
                                  fixed(cmp.worst_sample_counts, 2) + " counts from the listing's waveform" + tail);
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

double clip_level_of(const AudioFile& f) {
    if (f.is_float) return 1.0;
    if (f.bits > 0) {
        const double full = std::ldexp(1.0, f.bits - 1);
        return (full - 1.0) / full;
    }
    return 32767.0 / 32768.0;
}

struct ChannelResult {
    int channel = 0;  // 1-based
    std::optional<Measurement> measurement;
    std::string error;
};

nlohmann::json channel_json(const ChannelResult& r, bool products) {
    nlohmann::json j;
    j["channel"] = r.channel;
    if (!r.measurement) {
        j["error"] = r.error;
        return j;
    }
    const Measurement& m = *r.measurement;
    j["first_sample"] = m.first_sample;
    j["periods"] = m.period_count;
    j["clock_offset_ppm"] = number(m.clock_offset_ppm);
    j["clock_compensated"] = m.clock_compensated;
    j["latency_samples"] = number(m.latency_samples);
    j["latency_ms"] = number(m.latency_ms);
    j["latency_ambiguous"] = m.latency_ambiguous;
    j["latency_ambiguity_samples"] =
        m.latency_ambiguous ? number(m.latency_ambiguity_samples) : nlohmann::json(nullptr);
    j["distortion_db"] = number(m.distortion_db);
    j["distortion_resolved"] = m.distortion_resolved;
    j["noise_db"] = number(m.noise_db);
    j["random_noise_db"] = number(m.random_noise_db);
    j["distortion_plus_noise_db"] = number(m.distortion_plus_noise_db);
    j["noise_dbfs_per_bin"] = number(m.noise_dbfs_per_bin);
    j["clipped_samples"] = m.clipped_samples;
    nlohmann::json tones = nlohmann::json::array();
    for (const ToneMeasurement& t : m.tones) {
        tones.push_back({{"bin", t.bin},
                         {"frequency_hz", number(t.frequency_hz)},
                         {"level_dbfs", number(t.level_dbfs)},
                         {"gain_db", number(t.gain_db)},
                         {"phase_deg", number(t.phase_deg)},
                         {"snr_db", number(t.snr_db)}});
    }
    j["tones"] = tones;
    if (products) {
        nlohmann::json list = nlohmann::json::array();
        for (const ProductMeasurement& p : m.products) {
            list.push_back({{"bin", p.bin},
                            {"frequency_hz", number(p.frequency_hz)},
                            {"order", p.order},
                            {"level_dbfs", number(p.level_dbfs)}});
        }
        j["products"] = list;
    }
    return j;
}

std::string csv_number(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return format_shortest(v);
}

std::string csv_of(const std::vector<ChannelResult>& results, bool products) {
    std::string out = "channel,kind,bin,frequency_hz,order,level_dbfs,gain_db,phase_deg,snr_db\n";
    for (const ChannelResult& r : results) {
        if (!r.measurement) continue;
        const std::string ch = std::to_string(r.channel);
        for (const ToneMeasurement& t : r.measurement->tones) {
            out += ch + ",tone," + std::to_string(t.bin) + "," + csv_number(t.frequency_hz) + ",1," +
                   csv_number(t.level_dbfs) + "," + csv_number(t.gain_db) + "," + csv_number(t.phase_deg) + "," +
                   csv_number(t.snr_db) + "\n";
        }
        if (!products) continue;
        for (const ProductMeasurement& p : r.measurement->products) {
            out += ch + ",product," + std::to_string(p.bin) + "," + csv_number(p.frequency_hz) + "," +
                   std::to_string(p.order) + "," + csv_number(p.level_dbfs) + ",,,\n";
        }
    }
    return out;
}

void print_summary(const AnalyzeOptions& o, const AudioFile& audio, const PlayedPeriod* played,
                   const MeasureStimulus& stimulus, const std::vector<ChannelResult>& results) {
    std::printf("Recording: %s (%s, %d channel(s), %s Hz, %lld frames)\n", o.recording.c_str(),
                audio.format_name.c_str(), audio.channels, format_shortest(audio.rate_hz).c_str(),
                static_cast<long long>(audio.frames));
    if (played) {
        std::printf("Stimulus: %s (%s)\nStimulus rate: %s\n", o.stimulus.c_str(), played->description.c_str(),
                    played->rate_how.c_str());
    } else {
        std::printf("Stimulus: from the listing, period %lld samples at %s Hz, 1 V (0 dB) at %s dBFS\n",
                    static_cast<long long>(stimulus.period_samples), format_shortest(stimulus.rate_hz).c_str(),
                    format_shortest(o.absolute_level_dbfs).c_str());
    }
    std::printf("Listing: %s, %zu tone(s) on bins of L = %lld\n", o.listing.c_str(), stimulus.tone_bins.size(),
                static_cast<long long>(stimulus.period_samples));
    for (const ChannelResult& r : results) {
        std::printf("\nChannel %d\n", r.channel);
        if (!r.measurement) {
            std::printf("  not measured: %s\n", r.error.c_str());
            continue;
        }
        const Measurement& m = *r.measurement;
        std::printf("  Periods averaged:            %lld, from recording sample %lld\n",
                    static_cast<long long>(m.period_count), static_cast<long long>(m.first_sample));
        std::printf("  Clock offset:                %s ppm%s\n", signed_fixed(m.clock_offset_ppm, 3).c_str(),
                    m.clock_compensated ? " (compensated: resampled onto the stimulus clock)" : "");
        std::printf("  Latency:                     %s samples (%s ms)", fixed(m.latency_samples, 4).c_str(),
                    fixed(m.latency_ms, 5).c_str());
        if (m.latency_ambiguous) {
            std::printf(", ambiguous: modulo %s samples (the tones' spacing cannot tell more)",
                        fixed(m.latency_ambiguity_samples, 4).c_str());
        }
        std::printf("\n");
        std::printf("  Distortion:                  %s dB%s\n", fixed(m.distortion_db, 2).c_str(),
                    m.distortion_resolved ? "" : " (an upper bound: not resolved above the noise)");
        std::printf("  Noise:                       %s dB\n", fixed(m.noise_db, 2).c_str());
        std::printf("  Distortion plus noise:       %s dB (each re the total tone power)\n",
                    fixed(m.distortion_plus_noise_db, 2).c_str());
        std::printf("  Noise per bin:               %s dBFS\n", fixed(m.noise_dbfs_per_bin, 2).c_str());
        std::printf("  Clipped samples:             %lld\n", static_cast<long long>(m.clipped_samples));
        std::printf("  %14s %12s %10s %10s %9s\n", "frequency_hz", "level_dbfs", "gain_db", "phase_deg", "snr_db");
        for (const ToneMeasurement& t : m.tones) {
            std::printf("  %14s %12s %10s %10s %9s\n", fixed(t.frequency_hz, 3).c_str(), fixed(t.level_dbfs, 3).c_str(),
                        fixed(t.gain_db, 4).c_str(), fixed(t.phase_deg, 3).c_str(), fixed(t.snr_db, 1).c_str());
        }
        if (o.products) {
            std::printf("  %14s %12s %6s   (distortion products)\n", "frequency_hz", "level_dbfs", "order");
            for (const ProductMeasurement& p : m.products) {
                std::printf("  %14s %12s %6d\n", fixed(p.frequency_hz, 3).c_str(), fixed(p.level_dbfs, 3).c_str(),
                            p.order);
            }
        }
    }
}

constexpr Colour channel_colours[] = {Colour::blue,   Colour::red,    Colour::green,
                                      Colour::orange, Colour::purple, Colour::black};

// A tick interval of 1, 2 or 5 times a power of ten that cuts `span` into
// about `parts`.
double nice_step(double span, double parts) {
    if (!(span > 0.0)) return 1.0;
    const double raw = span / parts;
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * decade >= raw) return m * decade;
    }
    return 10.0 * decade;
}

// Tones in order of frequency, for lines through them.
std::vector<std::size_t> by_frequency(const std::vector<ToneMeasurement>& tones) {
    std::vector<std::size_t> order(tones.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return tones[a].bin < tones[b].bin; });
    return order;
}

// Above this many product bins a panel shows them as dots, not stems.
constexpr std::size_t product_stem_limit = 200;

void draw_plot(const std::string& file, PictureFormat format, const std::string& name, const std::string& title,
               const MeasureStimulus& stimulus, const std::vector<ChannelResult>& results) {
    std::vector<const ChannelResult*> measured;
    for (const ChannelResult& r : results) {
        if (r.measurement) measured.push_back(&r);
    }
    // Fixed places in pixels from the top: the title, gain, phase, then
    // one spectrum per channel.
    constexpr double spectrum_pixels = 450.0;
    const int height = static_cast<int>(830.0 + spectrum_pixels * static_cast<double>(measured.size()));
    Page page(file, format, 1200, height, title, name);
    auto from_top = [&](double pixels) { return 1.0 - pixels / static_cast<double>(height); };
    auto legend_gap = [](double box_pixels) { return 70.0 / box_pixels; };
    FrequencyAxis axis;
    axis.hz_per_bin = stimulus.rate_hz / static_cast<double>(stimulus.period_samples);
    const std::int64_t top_bin = std::max<std::int64_t>(stimulus.period_samples / 2, 2);
    const Panel frame = spectrum_panel(axis, 1, top_bin, std::span<const double>());
    const bool several = measured.size() > 1;

    Panel gain = frame;
    gain.left = 0.09;
    gain.right = 0.97;
    gain.top = from_top(120);
    gain.bottom = from_top(345);
    gain.legend_offset = legend_gap(225);
    gain.y_label = "gain (dB)";
    gain.heading = "Gain re the stimulus";
    Panel phase = gain;
    phase.top = from_top(490);
    phase.bottom = from_top(700);
    phase.legend_offset = legend_gap(210);
    phase.y_label = "phase (degrees)";
    phase.heading = "Phase re the stimulus, the latency removed";
    if (!several) {
        phase.heading += " (" + fixed(measured.front()->measurement->latency_samples, 4) + " samples)";
    }
    phase.y_min = -180.0;
    phase.y_max = 180.0;
    phase.y_tick = 90.0;
    std::vector<double> gains;
    for (std::size_t c = 0; c < measured.size(); ++c) {
        const Measurement& m = *measured[c]->measurement;
        const Colour colour = channel_colours[c % std::size(channel_colours)];
        Series g_line{Mark::line, colour, {}, {}, several ? "channel " + std::to_string(measured[c]->channel) : ""};
        Series g_points{Mark::points, colour, {}, {}, ""};
        Series p_line{Mark::line, colour, {}, {}, ""};
        Series p_points{Mark::points, colour, {}, {}, ""};
        double previous = std::nan("");
        for (std::size_t i : by_frequency(m.tones)) {
            const ToneMeasurement& t = m.tones[i];
            const double x = axis.x_of_bin(t.bin);
            g_line.x.push_back(x);
            g_line.y.push_back(t.gain_db);
            gains.push_back(t.gain_db);
            // A wrap through +-180 degrees breaks the line.
            if (std::abs(t.phase_deg - previous) > 180.0) {
                p_line.x.push_back(std::nan(""));
                p_line.y.push_back(std::nan(""));
            }
            p_line.x.push_back(x);
            p_line.y.push_back(t.phase_deg);
            previous = t.phase_deg;
        }
        g_points.x = g_line.x;
        g_points.y = g_line.y;
        for (std::size_t i = 0; i < p_line.x.size(); ++i) {
            if (std::isnan(p_line.x[i])) continue;
            p_points.x.push_back(p_line.x[i]);
            p_points.y.push_back(p_line.y[i]);
        }
        gain.series.push_back(g_line);
        gain.series.push_back(g_points);
        phase.series.push_back(p_line);
        phase.series.push_back(p_points);
    }
    Range g = padded_range(gains, 0.5, 0.5);
    gain.y_tick = nice_step(g.high - g.low, 6.0);
    g = padded_range(gains, 0.5, gain.y_tick);
    gain.y_min = g.low;
    gain.y_max = g.high;
    page.draw(gain);
    page.draw(phase);

    for (std::size_t c = 0; c < measured.size(); ++c) {
        const Measurement& m = *measured[c]->measurement;
        std::vector<double> levels;
        for (std::size_t k = 1; k < m.spectrum.size(); ++k) levels.push_back(m.spectrum[k].level_dbfs);
        const double averaged = m.noise_dbfs_per_bin - 10.0 * std::log10(static_cast<double>(m.period_count));
        levels.push_back(averaged);
        Panel s = spectrum_panel(axis, 1, top_bin, levels);
        s.left = gain.left;
        s.right = gain.right;
        const double box_top = 860.0 + spectrum_pixels * static_cast<double>(c);
        s.top = from_top(box_top);
        s.bottom = from_top(box_top + 280.0);
        s.legend_offset = legend_gap(280);
        s.heading = "Channel " + std::to_string(measured[c]->channel) + " (" + std::to_string(m.period_count) +
                    " periods): distortion " + fixed(m.distortion_db, 1) + " dB" +
                    (m.distortion_resolved ? ", " : " (a bound), ") + "noise " + fixed(m.noise_db, 1) +
                    " dB re the tones";
        Series noise{Mark::dots, Colour::grey, {}, {}, "noise bins"};
        Series products{Mark::stems, Colour::orange, {}, {}, ""};
        Series tones{Mark::stems, Colour::light_grey, {}, {}, "tones"};
        int highest_order = 0;
        for (std::size_t k = 1; k < m.spectrum.size(); ++k) {
            const BinMeasurement& b = m.spectrum[k];
            const double x = axis.x_of_bin(static_cast<std::int64_t>(k));
            Series& into = b.kind == BinKind::tone ? tones : b.kind == BinKind::product ? products : noise;
            into.x.push_back(x);
            into.y.push_back(b.level_dbfs);
            if (b.kind == BinKind::product) highest_order = std::max(highest_order, b.order);
        }
        if (products.x.size() > product_stem_limit) products.mark = Mark::dots;
        if (!products.x.empty()) {
            products.legend = "product bins, order" +
                              (highest_order > 2 ? "s 2 to " + std::to_string(highest_order) : std::string(" 2")) +
                              " (distortion)";
        }
        // What is left of the noise in the average, from the spread between periods.
        Series level{Mark::dashed_line,
                     Colour::green,
                     {s.x_min, s.x_max},
                     {averaged, averaged},
                     "noise left in the average: " + fixed(averaged, 1) + " dBFS per bin"};
        s.series = {tones, noise, products, level};
        page.draw(s);
    }
    page.finish();
}

// `recorded`: a recording already in memory (measure's), else o.recording is read.
void run_analyze(const AnalyzeOptions& o, const AudioFile* recorded = nullptr) {
    // The command line's combinations first, as usage errors.
    if (o.stimulus.empty() && o.length == 0) {
        throw CLI::ValidationError(
            "analyze", "give the stimulus (--stimulus WAVEFILE), or its period and rate (--length L --rate HZ)");
    }
    if (o.length != 0 && !o.rate_given) {
        throw CLI::ValidationError("--length",
                                   "needs --rate: the stimulus's period in samples means nothing without its rate");
    }
    std::vector<std::string> inputs{o.listing};
    if (recorded == nullptr) inputs.push_back(o.recording);
    if (!o.stimulus.empty()) inputs.push_back(o.stimulus);
    if (!o.output.empty()) refuse_output_on_inputs(o.output, inputs);
    if (!o.plot.empty()) refuse_output_on_inputs(o.plot, inputs);

    const Listing listing = read_listing(o.listing);
    std::optional<AudioFile> read;
    if (recorded == nullptr) read = blaming(o.recording, [&] { return read_audio_file(o.recording); });
    const AudioFile& audio = recorded != nullptr ? *recorded : *read;
    if (!o.all_channels && o.channel > audio.channels) {
        throw Failure(o.recording, "has " + std::to_string(audio.channels) + " channel(s): there is no channel " +
                                       std::to_string(o.channel));
    }

    std::vector<double> frequencies, amplitudes, phases;
    const double unit = std::pow(10.0, o.absolute_level_dbfs / 20.0);
    for (const ListedTone& t : listed_tones_of(listing)) {
        frequencies.push_back(t.frequency_hz);
        amplitudes.push_back(t.amplitude * unit);
        phases.push_back(t.phase_deg);
    }
    std::optional<double> requested;
    if (o.rate_given) requested = o.rate_hz;

    std::optional<PlayedPeriod> played;
    MeasureStimulus stimulus;
    try {
        if (!o.stimulus.empty()) {
            played = read_stimulus(o.stimulus, requested);
            double rate = 0.0;
            if (played->rate_hz) {
                rate = *played->rate_hz;
            } else if (rate_in_class(audio.rate_hz, *played->rate_code)) {
                // A binary file keeps only its rate class; a recording at a
                // rate within it is taken to be at the stimulus's rate.
                rate = audio.rate_hz;
                played->rate_how = format_shortest(rate) + " Hz, the recording's, which the stimulus's rate code " +
                                   std::to_string(*played->rate_code) + " holds (" + rates_held(*played->rate_code) +
                                   ")";
            } else {
                throw Failure(o.stimulus, "the recording's rate (" + format_shortest(audio.rate_hz) +
                                              " Hz) is not one of the stimulus's: its rate code " +
                                              std::to_string(*played->rate_code) + " holds " +
                                              rates_held(*played->rate_code) +
                                              "; give the stimulus's rate with --rate");
            }
            stimulus = stimulus_from_period(played->period, rate, frequencies);
            if (played->exact_counts) check_against_listing(*played, stimulus, listing, o);
        } else {
            stimulus = stimulus_from_listing(o.length, o.rate_hz, frequencies, amplitudes, phases);
        }
    } catch (const MeasureError& e) {
        throw Failure(blamed_file(e.code(), o), e.what());
    }

    MeasureOptions options;
    if (o.settle_given) {
        options.settle_samples = static_cast<std::int64_t>(std::llround(o.settle_seconds * stimulus.rate_hz));
    }
    options.max_periods = o.periods;
    options.max_order = o.order;
    options.clip_level = clip_level_of(audio);
    options.want_products = o.products;
    options.want_spectrum = !o.plot.empty();

    std::vector<ChannelResult> results;
    if (o.all_channels) {
        for (int c = 1; c <= audio.channels; ++c) results.push_back({c, std::nullopt, {}});
    } else {
        results.push_back({o.channel, std::nullopt, {}});
    }
    // Channels are independent: each on a thread of its own, a few at a time.
    const unsigned at_once = std::min(8u, usable_cpu_count());
    std::vector<std::exception_ptr> failures(results.size());
    for_each_index(at_once, results.size(), [&](std::size_t i, unsigned) {
        try {
            // A mono file's samples are its channel; others are taken apart.
            std::vector<double> own;
            if (audio.channels > 1) own = audio.channel(results[i].channel - 1);
            const std::span<const double> x = audio.channels > 1 ? std::span<const double>(own) : audio.samples;
            results[i].measurement = measure_recording(x, audio.rate_hz, stimulus, options);
        } catch (const MeasureError& e) {
            if (e.code() == MeasureErrorCode::rate_mismatch || !o.all_channels) {
                failures[i] = std::current_exception();
            } else {
                results[i].error = e.what();
            }
        } catch (...) {
            failures[i] = std::current_exception();
        }
    });
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!failures[i]) continue;
        try {
            std::rethrow_exception(failures[i]);
        } catch (const MeasureError& e) {
            throw Failure(blamed_file(e.code(), o), e.what());
        }
    }
    const bool any_measured =
        std::any_of(results.begin(), results.end(), [](const ChannelResult& r) { return r.measurement.has_value(); });

    print_summary(o, audio, played ? &*played : nullptr, stimulus, results);

    if (any_measured && !o.output.empty()) {
        write_atomically(o.output, [&](const std::string& temporary) {
            std::string text;
            if (*table_format_of(o.output) == TableFormat::json) {
                nlohmann::json j;
                j["recording"] = o.recording;
                j["stimulus"] = o.stimulus.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.stimulus);
                j["listing"] = o.listing;
                j["rate_hz"] = number(stimulus.rate_hz);
                j["period_samples"] = stimulus.period_samples;
                j["recording_channels"] = audio.channels;
                if (o.all_channels) {
                    nlohmann::json list = nlohmann::json::array();
                    for (const ChannelResult& r : results) list.push_back(channel_json(r, o.products));
                    j["channels"] = list;
                } else {
                    j.update(channel_json(results.front(), o.products));
                }
                text = j.dump(2) + "\n";
            } else {
                text = csv_of(results, o.products);
            }
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << text;
            out.close();
            if (!out) throw Failure(o.output, "cannot write the results");
        });
    }
    if (any_measured && !o.plot.empty()) {
        std::string title = listing.title.empty() ? o.recording : listing.title;
        title = o.recording + ": " + title;
        write_atomically(o.plot, [&](const std::string& temporary) {
            draw_plot(temporary, *picture_format_of(o.plot), o.plot, title, stimulus, results);
        });
    }

    // What makes the results meaningless, or the run incomplete: status 1,
    // one line each, the last one through the program's failure.
    std::vector<std::string> problems;
    for (const ChannelResult& r : results) {
        const std::string who =
            results.size() > 1 || audio.channels > 1 ? "channel " + std::to_string(r.channel) + ": " : "";
        if (!r.measurement) {
            problems.push_back(who + r.error);
        } else if (r.measurement->clipped_samples > 0) {
            problems.push_back(who + "warning: " + std::to_string(r.measurement->clipped_samples) +
                               " sample(s) at full scale: the recording is clipped, and the results show the clipping "
                               "as much as the device");
        }
    }
    if (!problems.empty()) {
        for (std::size_t i = 0; i + 1 < problems.size(); ++i)
            std::fprintf(stderr, "mtkit: %s: %s\n", o.recording.c_str(), problems[i].c_str());
        std::fflush(stdout);
        throw Failure(o.recording, problems.back());
    }
}

}  // namespace

bool is_results_file_name(const std::string& path) { return table_format_of(path).has_value(); }

void analyze_played_recording(const PlayedAnalysis& analysis, const LoopRecording& recording) {
    AnalyzeOptions o;
    o.recording = analysis.recording_name;
    o.listing = analysis.listing;
    o.stimulus = analysis.stimulus;
    o.output = analysis.output;
    o.plot = analysis.plot;
    o.order = analysis.order;
    o.products = analysis.products;
    o.rate_given = analysis.rate_hz.has_value();
    o.rate_hz = analysis.rate_hz.value_or(0.0);
    o.settle_given = analysis.settle_seconds.has_value();
    o.settle_seconds = analysis.settle_seconds.value_or(0.0);
    o.all_channels = recording.channels.size() > 1;
    // The periods that the device answered in full: those played after
    // settling, the tail holding the response to the last of them.
    const std::int64_t settle =
        o.settle_given ? std::llround(o.settle_seconds * recording.rate_hz) : recording.period_frames;
    o.periods = (recording.periods * recording.period_frames - settle) / recording.period_frames;

    AudioFile audio;
    audio.rate_hz = recording.rate_hz;
    audio.channels = static_cast<int>(recording.channels.size());
    audio.frames = recording.frames - recording.stimulus_start;
    audio.is_float = true;
    audio.format_name = "float, recorded through " + recording.host_api + " from the stimulus's first sample";
    const auto width = static_cast<std::size_t>(audio.channels);
    const auto first = static_cast<std::size_t>(recording.stimulus_start);
    audio.samples.resize(static_cast<std::size_t>(audio.frames) * width);
    for (std::size_t c = 0; c < width; ++c) {
        const std::vector<float>& channel = recording.channels[c];
        for (std::size_t f = 0; f < static_cast<std::size_t>(audio.frames); ++f) {
            audio.samples[f * width + c] = static_cast<double>(channel[first + f]);
        }
    }
    run_analyze(o, &audio);
}

void add_analyze(CLI::App& app) {
    auto o = std::make_shared<AnalyzeOptions>();
    CLI::App* sub = app.add_subcommand(
        "analyze",
        "Measure a device from a recording of the multitone it played: response, latency, distortion, noise");
    sub->footer(
        "The stimulus is the waveform file multitone wrote (or its export), whose period is found from its\n"
        "samples, or, with --length and --rate, the listing alone. Stimulus and listing must belong together,\n"
        "as mtkit info --listing checks them, and every listed tone must sit on a bin of the period.\n"
        "The recording (any file libsndfile reads, any channel count) must be at the stimulus's rate. It may\n"
        "start anywhere in the cycle: --settle is skipped (default one period), then whole periods are\n"
        "averaged coherently and transformed, one L-point DFT, no window.\n"
        "Per tone: the level (dBFS, a full-scale sine being 0 dBFS), the gain and the phase re the stimulus\n"
        "(the device's latency removed), and the signal-to-noise ratio from the spread between periods.\n"
        "The clock offset of the recorder (ppm) is estimated from the tones and compensated by resampling;\n"
        "beyond 1000 ppm it is refused. The latency comes from the tones' phase slope, in samples and ms;\n"
        "a tone set whose spacing cannot tell it says so and gives it modulo the ambiguity.\n"
        "Distortion is the power in the bins of harmonics and intermodulation products up to --order, noise\n"
        "the rest and the spread between periods, each re the total tone power (dB); the noise also per bin\n"
        "(dBFS). The summary goes to standard output; -o writes .csv (a row per tone, and per product with\n"
        "--products) or .json (latency_samples, clock_offset_ppm, distortion_db, noise_db,\n"
        "distortion_plus_noise_db, noise_dbfs_per_bin, tones: frequency_hz, level_dbfs, gain_db, phase_deg,\n"
        "snr_db; with --all-channels one such object per channel under \"channels\"). Non-finite numbers are\n"
        "null in JSON, inf or -inf in CSV.\n"
        "Status 1: fewer than two whole periods after settling, a silent recording, a channel it lacks, a\n"
        "stimulus and listing that do not belong together, a listed tone off the bins, a rate mismatch; and\n"
        "a clipped recording (samples at full scale), whose results are written with a warning naming how\n"
        "many samples are clipped.");
    sub->add_option("RECORDING", o->recording, "The recording: an audio file (WAV, FLAC, AIFF, W64, CAF...)")
        ->required();
    sub->add_option("--listing", o->listing, "Component listing (.daf) of the stimulus")->required()->type_name("LIST");
    CLI::Option* stimulus = sub->add_option("--stimulus", o->stimulus,
                                            "The stimulus as played: a waveform file multitone wrote, or its export")
                                ->type_name("WAVEFILE");
    CLI::Option* length = sub->add_option("--length", o->length,
                                          "Without --stimulus: its period L in samples (multitone's /L); needs --rate")
                              ->type_name("L")
                              ->check(CLI::Range(std::int64_t{4}, std::int64_t{1} << 30).description(""));
    CLI::Option* rate =
        sub->add_option("--rate", o->rate_hz,
                        "The stimulus's rate in Hz (for a binary file, whose header holds a class only)")
            ->type_name("HZ")
            ->check(CLI::Validator(CLI::PositiveNumber).description(""));
    CLI::Option* level = sub->add_option("--absolute-level", o->absolute_level_dbfs,
                                         "With --length: the level of 1 V (0 dB in a dB list) as multitone's /A or its "
                                         "report gives it (default 0 dBFS)")
                             ->type_name("DBFS");
    stimulus->excludes(length);
    level->needs(length);
    CLI::Option* channel = sub->add_option("--channel", o->channel, "The channel to measure, from 1 (default 1)")
                               ->type_name("N")
                               ->check(CLI::Validator(CLI::PositiveNumber).description(""));
    CLI::Option* all = sub->add_flag("--all-channels", o->all_channels, "Measure every channel");
    channel->excludes(all);
    CLI::Option* settle = sub->add_option("--settle", o->settle_seconds,
                                          "Seconds skipped at the start while the device settles (default: one period)")
                              ->type_name("SECONDS")
                              ->check(CLI::Validator(CLI::NonNegativeNumber).description(""));
    sub->add_option("--periods", o->periods, "Use at most N whole periods after settling, N >= 2 (default: all)")
        ->type_name("N")
        ->check(CLI::Range(std::int64_t{2}, std::int64_t{1} << 40).description(""));
    sub->add_option("--order", o->order, "Highest order of the products counted as distortion, 1 to 50 (default 5)")
        ->type_name("N")
        ->check(CLI::Range(1, 50).description(""));
    sub->add_flag("--products", o->products, "Also list every product bin (frequency, order, level)");
    sub->add_option("-o,--output", o->output, "Write the results to FILE.csv or FILE.json")
        ->type_name("FILE")
        ->check(CLI::Validator(
            [](std::string& name) {
                return table_format_of(name) ? std::string()
                                             : "the results file \"" + name + "\" must end in .csv or .json";
            },
            ""));
    sub->add_option("--plot", o->plot,
                    "Draw gain and phase above the spectrum of distortion and noise: FILE.png or .svg")
        ->type_name("FILE")
        ->check(CLI::Validator(
            [](std::string& name) {
                return picture_format_of(name) ? std::string()
                                               : "the picture \"" + name + "\" must end in .png or .svg";
            },
            ""));
    sub->callback([o, rate, settle]() {
        o->rate_given = rate->count() > 0;
        o->settle_given = settle->count() > 0;
        run_analyze(*o);
    });
}

}  // namespace multitone::mtkit
