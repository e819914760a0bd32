// mtkit analyze: the results as the summary, JSON and CSV give them.
#include <cstdio>

#include "base/number_text.h"
#include "mtkit/analyze.h"

namespace multitone::mtkit {

namespace {

Json channel_json(const ChannelResult& r, bool products) {
    Json j;
    j["channel"] = r.channel;
    if (!r.measurement) {
        j["error"] = r.error;
        return j;
    }
    const Measurement& m = *r.measurement;
    j["first_sample"] = m.first_sample;
    j["periods"] = m.period_count;
    j["clock_offset_ppm"] = json_number(m.clock_offset_ppm);
    j["clock_compensated"] = m.clock_compensated;
    j["latency_samples"] = json_number(m.latency_samples);
    j["latency_ms"] = json_number(m.latency_ms);
    j["latency_ambiguous"] = m.latency_ambiguous;
    j["latency_ambiguity_samples"] = m.latency_ambiguous ? json_number(m.latency_ambiguity_samples) : Json(nullptr);
    j["distortion_db"] = json_number(m.distortion_db);
    j["distortion_resolved"] = m.distortion_resolved;
    j["noise_db"] = json_number(m.noise_db);
    j["random_noise_db"] = json_number(m.random_noise_db);
    j["distortion_plus_noise_db"] = json_number(m.distortion_plus_noise_db);
    j["noise_dbfs_per_bin"] = json_number(m.noise_dbfs_per_bin);
    j["clipped_samples"] = m.clipped_samples;
    Json tones = Json::array();
    for (const ToneMeasurement& t : m.tones) {
        tones.push_back({{"bin", t.bin},
                         {"frequency_hz", json_number(t.frequency_hz)},
                         {"level_dbfs", json_number(t.level_dbfs)},
                         {"gain_db", json_number(t.gain_db)},
                         {"phase_deg", json_number(t.phase_deg)},
                         {"snr_db", json_number(t.snr_db)}});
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
    return j;
}

}  // namespace

Json results_json(const AnalyzeOptions& o, const AudioFile& audio, const MeasureStimulus& stimulus,
                  const std::vector<ChannelResult>& results) {
    Json j;
    j["recording"] = o.recording;
    j["stimulus"] = o.stimulus.empty() ? Json(nullptr) : Json(o.stimulus);
    j["listing"] = o.listing;
    j["rate_hz"] = json_number(stimulus.rate_hz);
    j["period_samples"] = stimulus.period_samples;
    j["recording_channels"] = audio.channels;
    if (o.all_channels) {
        Json list = Json::array();
        for (const ChannelResult& r : results) list.push_back(channel_json(r, o.products));
        j["channels"] = list;
    } else {
        j.update(channel_json(results.front(), o.products));
    }
    return j;
}

std::string results_csv(const std::vector<ChannelResult>& results, bool products) {
    std::string out = "channel,kind,bin,frequency_hz,order,level_dbfs,gain_db,phase_deg,snr_db\n";
    for (const ChannelResult& r : results) {
        if (!r.measurement) continue;
        const std::string ch = std::to_string(r.channel);
        for (const ToneMeasurement& t : r.measurement->tones) {
            out += ch + ",tone," + std::to_string(t.bin) + "," + shortest_text(t.frequency_hz) + ",1," +
                   shortest_text(t.level_dbfs) + "," + shortest_text(t.gain_db) + "," + shortest_text(t.phase_deg) +
                   "," + shortest_text(t.snr_db) + "\n";
        }
        if (!products) continue;
        for (const ProductMeasurement& p : r.measurement->products) {
            out += ch + ",product," + std::to_string(p.bin) + "," + shortest_text(p.frequency_hz) + "," +
                   std::to_string(p.order) + "," + shortest_text(p.level_dbfs) + ",,,\n";
        }
    }
    return out;
}

void print_summary(const AnalyzeOptions& o, const AudioFile& audio, const PlayedPeriod* played,
                   const MeasureStimulus& stimulus, const std::vector<ChannelResult>& results) {
    std::printf("Recording: %s (%s, %d channel(s), %s Hz, %lld frames)\n", o.recording.c_str(),
                audio.format_name.c_str(), audio.channels, shortest_text(audio.rate_hz).c_str(),
                static_cast<long long>(audio.frames));
    if (played) {
        std::printf("Stimulus: %s (%s)\nStimulus rate: %s\n", o.stimulus.c_str(), played->description.c_str(),
                    played->rate_how.c_str());
    } else {
        std::printf("Stimulus: from the listing, period %lld samples at %s Hz, 1 V (0 dB) at %s dBFS\n",
                    static_cast<long long>(stimulus.period_samples), shortest_text(stimulus.rate_hz).c_str(),
                    shortest_text(o.absolute_level_dbfs).c_str());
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
        std::printf("  Clock offset:                %s ppm%s\n", signed_fixed_text(m.clock_offset_ppm, 3).c_str(),
                    m.clock_compensated ? " (compensated: resampled onto the stimulus clock)" : "");
        std::printf("  Latency:                     %s samples (%s ms)",
                    fixed_text(m.latency_samples, 4, ZeroSign::drop).c_str(),
                    fixed_text(m.latency_ms, 5, ZeroSign::drop).c_str());
        if (m.latency_ambiguous) {
            std::printf(", ambiguous: modulo %s samples (the tones' spacing cannot tell more)",
                        fixed_text(m.latency_ambiguity_samples, 4, ZeroSign::drop).c_str());
        }
        std::printf("\n");
        std::printf("  Distortion:                  %s dB%s\n", fixed_text(m.distortion_db, 2, ZeroSign::drop).c_str(),
                    m.distortion_resolved ? "" : " (an upper bound: not resolved above the noise)");
        std::printf("  Noise:                       %s dB\n", fixed_text(m.noise_db, 2, ZeroSign::drop).c_str());
        std::printf("  Distortion plus noise:       %s dB (each re the total tone power)\n",
                    fixed_text(m.distortion_plus_noise_db, 2, ZeroSign::drop).c_str());
        std::printf("  Noise per bin:               %s dBFS\n",
                    fixed_text(m.noise_dbfs_per_bin, 2, ZeroSign::drop).c_str());
        std::printf("  Clipped samples:             %lld\n", static_cast<long long>(m.clipped_samples));
        std::printf("  %14s %12s %10s %10s %9s\n", "frequency_hz", "level_dbfs", "gain_db", "phase_deg", "snr_db");
        for (const ToneMeasurement& t : m.tones) {
            std::printf(
                "  %14s %12s %10s %10s %9s\n", fixed_text(t.frequency_hz, 3, ZeroSign::drop).c_str(),
                fixed_text(t.level_dbfs, 3, ZeroSign::drop).c_str(), fixed_text(t.gain_db, 4, ZeroSign::drop).c_str(),
                fixed_text(t.phase_deg, 3, ZeroSign::drop).c_str(), fixed_text(t.snr_db, 1, ZeroSign::drop).c_str());
        }
        if (o.products) {
            std::printf("  %14s %12s %6s   (distortion products)\n", "frequency_hz", "level_dbfs", "order");
            for (const ProductMeasurement& p : m.products) {
                std::printf("  %14s %12s %6d\n", fixed_text(p.frequency_hz, 3, ZeroSign::drop).c_str(),
                            fixed_text(p.level_dbfs, 3, ZeroSign::drop).c_str(), p.order);
            }
        }
    }
}

}  // namespace multitone::mtkit
