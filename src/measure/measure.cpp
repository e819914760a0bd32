#include "measure/measure.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/listed_bin.h"
#include "base/number_text.h"
#include "measure/measure_internal.h"

namespace multitone {

using measure_detail::cplx;
using measure_detail::pi;

MeasureError::MeasureError(MeasureErrorCode code, const std::string& message, double clock_offset_ppm)
    : Error(code == MeasureErrorCode::invalid_input      ? ErrorKind::invalid_argument
            : code == MeasureErrorCode::resampler_failed ? ErrorKind::system
                                                         : ErrorKind::invalid_data,
            message),
      code_(code),
      clock_offset_ppm_(clock_offset_ppm) {}

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

[[noreturn]] void refuse(MeasureErrorCode code, const std::string& message) { throw MeasureError(code, message); }

std::string hz(double f) { return shortest_text(f) + " Hz"; }

double db_of_power(double ratio) { return ratio > 0.0 ? 10.0 * std::log10(ratio) : -infinity; }

// A bin's complex value as the amplitude of the sine it stands for (DC and
// the Nyquist bin of an even L stand for twice as much).
double amplitude_of_bin(double magnitude, std::int64_t k, std::int64_t L) {
    bool edge = k == 0 || 2 * k == L;
    return (edge ? 1.0 : 2.0) * magnitude / static_cast<double>(L);
}

// Weight of a bin's |X|^2 in the mean-square power of the signal.
double power_weight(std::int64_t k, std::int64_t L) {
    double l2 = static_cast<double>(L) * static_cast<double>(L);
    return (k == 0 || 2 * k == L) ? 1.0 / l2 : 2.0 / l2;
}

// k x / L modulo 1 for a bin k and a time x >= 0 in samples: the whole
// samples' part in integers, so that no precision is lost for long times.
double turns(std::int64_t k, double x, std::int64_t L) {
    double whole = std::floor(x);
    auto n = static_cast<std::int64_t>(std::fmod(whole, static_cast<double>(L)));
    std::int64_t part = ((k % L) * n) % L;
    double t = (static_cast<double>(part) + static_cast<double>(k) * (x - whole)) / static_cast<double>(L);
    return t - std::floor(t);
}

void check_period_and_rate(std::int64_t period_samples, double rate_hz) {
    if (period_samples < 4) {
        refuse(MeasureErrorCode::invalid_input,
               "the period must be at least 4 samples, not " + std::to_string(period_samples));
    }
    if (!(rate_hz > 0.0) || !std::isfinite(rate_hz)) {
        refuse(MeasureErrorCode::invalid_input, "the sample rate must be positive, not " + shortest_text(rate_hz));
    }
}

// The distinct bins of the listed frequencies, in listing order.
void place_tones(MeasureStimulus& s, std::span<const double> frequencies_hz) {
    if (frequencies_hz.empty()) refuse(MeasureErrorCode::no_tones, "the listing holds no tone");
    const std::string where = " of L = " + std::to_string(s.period_samples) + " at " + hz(s.rate_hz);
    std::vector<bool> placed(static_cast<std::size_t>(s.period_samples / 2 + 1), false);
    for (double f : frequencies_hz) {
        if (!std::isfinite(f)) refuse(MeasureErrorCode::invalid_input, "a listed frequency is not a number");
        const std::optional<std::int64_t> k = listed_bin(f, s.period_samples, s.rate_hz);
        if (!k) {
            refuse(MeasureErrorCode::tone_off_bin,
                   "the listed tone " + hz(f) + " is not on a bin" + where + ": it falls at bin " +
                       significant_text(bin_position(f, s.period_samples, s.rate_hz), 12));
        }
        if (*k <= 0 || *k >= (s.period_samples + 1) / 2) {
            refuse(MeasureErrorCode::tone_out_of_band,
                   "the listed tone " + hz(f) + " is not between 0 Hz and half the rate (" + hz(0.5 * s.rate_hz) + ")");
        }
        const std::int64_t bin = *k;
        if (!placed[static_cast<std::size_t>(bin)]) {
            placed[static_cast<std::size_t>(bin)] = true;
            s.tone_bins.push_back(bin);
            s.tone_frequency_hz.push_back(f);
        }
    }
}

std::int64_t count_clipped(std::span<const double> x, double level) {
    std::int64_t n = 0;
    for (double v : x) n += std::abs(v) >= level ? 1 : 0;
    return n;
}

// Mean and spread of each bin over the periods.
struct BinStatistics {
    std::vector<cplx> mean;
    std::vector<double> variance;  // E|Y_m - mean|^2 for one period, unbiased
};

BinStatistics bin_statistics(const measure_detail::PeriodSpectra& s) {
    BinStatistics b;
    const auto bins = static_cast<std::size_t>(s.bin_count);
    b.mean.assign(bins, cplx(0.0, 0.0));
    b.variance.assign(bins, 0.0);
    for (std::int64_t m = 0; m < s.period_count; ++m) {
        const cplx* y = s.row(m);
        for (std::size_t k = 0; k < bins; ++k) b.mean[k] += y[k];
    }
    const double p = static_cast<double>(s.period_count);
    for (cplx& v : b.mean) v /= p;
    for (std::int64_t m = 0; m < s.period_count; ++m) {
        const cplx* y = s.row(m);
        for (std::size_t k = 0; k < bins; ++k) b.variance[k] += std::norm(y[k] - b.mean[k]);
    }
    for (double& v : b.variance) v /= p - 1.0;
    return b;
}

// A tone stands out when its mean power over the periods (which a drift
// does not change) is 10 times the median of the other bins'.
bool any_tone_above_noise(const measure_detail::PeriodSpectra& s, const std::vector<std::int64_t>& tone_bins) {
    std::vector<double> power(static_cast<std::size_t>(s.bin_count), 0.0);
    for (std::int64_t m = 0; m < s.period_count; ++m) {
        const cplx* y = s.row(m);
        for (std::int64_t k = 1; k < s.bin_count; ++k) power[static_cast<std::size_t>(k)] += std::norm(y[k]);
    }
    std::vector<bool> is_tone(power.size(), false);
    for (std::int64_t k : tone_bins) is_tone[static_cast<std::size_t>(k)] = true;
    std::vector<double> others;
    for (std::size_t k = 1; k < power.size(); ++k) {
        if (!is_tone[k]) others.push_back(power[k]);
    }
    const double floor = measure_detail::median_of(others);
    for (std::int64_t k : tone_bins) {
        double p = power[static_cast<std::size_t>(k)];
        if (p > 0.0 && p >= 10.0 * floor) return true;
    }
    return false;
}

bool drift_matters(const measure_detail::DriftEstimate& e, std::int64_t period_count) {
    // Below 1e-7 samples over the span the periods' spread from the drift
    // is 140 dB under the tones; within 3 sigma it is not told from noise.
    double over_span = std::abs(e.drift_samples) * static_cast<double>(period_count);
    return over_span > 1e-7 && std::abs(e.drift_samples) > 3.0 * e.sigma_samples;
}

void check_options(const MeasureOptions& o) {
    if (o.settle_samples < -1) refuse(MeasureErrorCode::invalid_input, "the settling time cannot be negative");
    if (o.max_periods < 0) refuse(MeasureErrorCode::invalid_input, "the number of periods cannot be negative");
    if (o.max_order < 1 || o.max_order > 50) {
        refuse(MeasureErrorCode::invalid_input,
               "the highest product order must be 1 to 50, not " + std::to_string(o.max_order));
    }
    if (!(o.clip_level > 0.0)) refuse(MeasureErrorCode::invalid_input, "the clipping level must be positive");
    if (!(o.max_clock_offset_ppm > 0.0))
        refuse(MeasureErrorCode::invalid_input, "the clock offset limit must be positive");
}

}  // namespace

MeasureStimulus stimulus_from_period(std::span<const double> period, double rate_hz,
                                     std::span<const double> tone_frequencies_hz) {
    MeasureStimulus s;
    s.period_samples = static_cast<std::int64_t>(period.size());
    s.rate_hz = rate_hz;
    check_period_and_rate(s.period_samples, rate_hz);
    for (double v : period) {
        if (!std::isfinite(v))
            refuse(MeasureErrorCode::invalid_input, "the stimulus holds a sample that is not a number");
    }
    place_tones(s, tone_frequencies_hz);
    measure_detail::RealDft dft(s.period_samples);
    std::vector<cplx> x(static_cast<std::size_t>(dft.bin_count()));
    dft.forward(period.data(), x.data());
    std::vector<bool> listed(x.size(), false);
    for (std::int64_t k : s.tone_bins) listed[static_cast<std::size_t>(k)] = true;
    // A listed tone is missing when it stands neither 40 dB above the
    // median of the unlisted bins (which a stray tone or two does not move)
    // nor within 100 dB of the strongest listed tone: rounding to 24 or 16
    // bits leaves less than that in an empty bin, and with some tone sets
    // nothing at all in every other bin.
    std::vector<double> unlisted;
    for (std::size_t k = 1; k < x.size(); ++k) {
        if (!listed[k]) unlisted.push_back(std::abs(x[k]));
    }
    const double floor = measure_detail::median_of(unlisted);
    double strongest = 0.0;
    for (std::int64_t k : s.tone_bins) strongest = std::max(strongest, std::abs(x[static_cast<std::size_t>(k)]));
    const double missing = std::max(100.0 * floor, 1e-5 * strongest);
    for (std::size_t i = 0; i < s.tone_bins.size(); ++i) {
        cplx v = x[static_cast<std::size_t>(s.tone_bins[i])];
        if (!(std::abs(v) > missing)) {
            double level = amplitude_of_bin(std::abs(v), s.tone_bins[i], s.period_samples);
            refuse(MeasureErrorCode::tone_missing_from_stimulus,
                   "the stimulus has no tone at the listed " + hz(s.tone_frequency_hz[i]) + " (bin " +
                       std::to_string(s.tone_bins[i]) + ", " + significant_text(20.0 * std::log10(level), 4) +
                       " dBFS): stimulus and listing do not belong together");
        }
        s.tone_dft.push_back(v);
    }
    for (std::size_t k = 1; k < x.size(); ++k) {
        if (!listed[k] && std::abs(x[k]) > 1e-3 * strongest) {
            double level = amplitude_of_bin(std::abs(x[k]), static_cast<std::int64_t>(k), s.period_samples);
            refuse(MeasureErrorCode::tone_not_listed,
                   "the stimulus has a tone at " +
                       hz(static_cast<double>(k) * rate_hz / static_cast<double>(s.period_samples)) + " (bin " +
                       std::to_string(k) + ", " + significant_text(20.0 * std::log10(level), 4) +
                       " dBFS) that the listing does not list: stimulus and listing do not belong together");
        }
    }
    return s;
}

MeasureStimulus stimulus_from_listing(std::int64_t period_samples, double rate_hz,
                                      std::span<const double> tone_frequencies_hz, std::span<const double> amplitudes,
                                      std::span<const double> phases_deg) {
    if (amplitudes.size() != tone_frequencies_hz.size() || phases_deg.size() != tone_frequencies_hz.size()) {
        refuse(MeasureErrorCode::invalid_input, "the listing needs one amplitude and one phase per tone");
    }
    MeasureStimulus s;
    s.period_samples = period_samples;
    s.rate_hz = rate_hz;
    check_period_and_rate(period_samples, rate_hz);
    place_tones(s, tone_frequencies_hz);
    // A bin listed twice sums its tones, as the generator does.
    s.tone_dft.assign(s.tone_bins.size(), cplx(0.0, 0.0));
    std::vector<std::size_t> slot(static_cast<std::size_t>(period_samples / 2 + 1), 0);
    for (std::size_t i = 0; i < s.tone_bins.size(); ++i) slot[static_cast<std::size_t>(s.tone_bins[i])] = i;
    for (std::size_t i = 0; i < tone_frequencies_hz.size(); ++i) {
        double a = amplitudes[i];
        double p = phases_deg[i];
        if (!std::isfinite(a) || !std::isfinite(p)) {
            refuse(MeasureErrorCode::invalid_input,
                   "the listed tone " + hz(tone_frequencies_hz[i]) + " has an amplitude or phase that is not a number");
        }
        auto bin = static_cast<std::size_t>(
            std::nearbyint(tone_frequencies_hz[i] * static_cast<double>(period_samples) / rate_hz));
        s.tone_dft[slot[bin]] +=
            std::polar(a * 0.5 * static_cast<double>(period_samples), (p - 90.0) / degrees_per_radian);
    }
    for (std::size_t i = 0; i < s.tone_bins.size(); ++i) {
        if (std::abs(s.tone_dft[i]) == 0.0) {
            refuse(MeasureErrorCode::tone_missing_from_stimulus,
                   "the listed tone " + hz(s.tone_frequency_hz[i]) + " has no amplitude");
        }
    }
    return s;
}

Measurement measure_recording(std::span<const double> recording, double recording_rate_hz,
                              const MeasureStimulus& stimulus, const MeasureOptions& options) {
    namespace md = measure_detail;
    const std::int64_t L = stimulus.period_samples;
    check_period_and_rate(L, stimulus.rate_hz);
    check_options(options);
    if (stimulus.tone_bins.empty() || stimulus.tone_dft.size() != stimulus.tone_bins.size()) {
        refuse(MeasureErrorCode::no_tones, "the stimulus holds no tone");
    }
    if (recording_rate_hz != stimulus.rate_hz) {
        refuse(MeasureErrorCode::rate_mismatch, "the recording's rate (" + hz(recording_rate_hz) +
                                                    ") is not the stimulus's (" + hz(stimulus.rate_hz) + ")");
    }
    for (double v : recording) {
        if (!std::isfinite(v))
            refuse(MeasureErrorCode::invalid_input, "the recording holds a sample that is not a number");
    }

    Measurement result;
    result.clipped_samples = count_clipped(recording, options.clip_level);
    const auto N = static_cast<std::int64_t>(recording.size());
    const std::int64_t settle = options.settle_samples < 0 ? L : options.settle_samples;
    auto whole_periods = [&](std::int64_t available) {
        std::int64_t p = available > 0 ? available / L : 0;
        return options.max_periods > 0 ? std::min(p, options.max_periods) : p;
    };
    std::int64_t P = whole_periods(N - settle);
    if (P < 2) {
        refuse(MeasureErrorCode::too_few_periods,
               "the recording holds " + std::to_string(N) + " samples: after settling for " + std::to_string(settle) +
                   " it has " + std::to_string(std::max<std::int64_t>(P, 0)) + " whole period(s) of " +
                   std::to_string(L) + " samples, and at least 2 are needed");
    }
    double peak = 0.0;
    for (std::int64_t n = settle; n < settle + P * L; ++n)
        peak = std::max(peak, std::abs(recording[static_cast<std::size_t>(n)]));
    if (peak < 0x1p-24) {
        refuse(MeasureErrorCode::silent_recording,
               "the recording is silent after settling (" +
                   (peak == 0.0 ? std::string("every sample is 0")
                                : "peak " + significant_text(20.0 * std::log10(peak), 4) + " dBFS") +
                   ")");
    }

    md::RealDft dft(L);
    md::PeriodSpectra spectra = md::period_spectra(recording.data() + settle, P, dft);
    if (!any_tone_above_noise(spectra, stimulus.tone_bins)) {
        refuse(MeasureErrorCode::no_tone_above_noise, "no listed tone stands 10 dB above the noise of the recording");
    }

    // The clock: how far each period drifts against the one before.
    const double length = static_cast<double>(L);
    const double search = std::max(1.0, 3e-6 * options.max_clock_offset_ppm * length);
    // With 64 periods or more a clear drift is refined after resampling
    // (below), so a hundredth of a sample over the span settles it here.
    constexpr std::int64_t ends = 16;
    const double enough = P >= 4 * ends ? 0.01 : std::numeric_limits<double>::infinity();
    md::DriftEstimate drift = md::estimate_period_drift(spectra, search, enough);
    double ratio = 1.0 + drift.drift_samples / length;
    result.clock_offset_ppm = (ratio - 1.0) * 1e6;
    if (std::abs(result.clock_offset_ppm) > options.max_clock_offset_ppm) {
        throw MeasureError(MeasureErrorCode::clock_offset_too_large,
                           "the recorder's clock is " + significant_text(result.clock_offset_ppm, 5) +
                               " ppm off the player's (estimated), beyond the " +
                               significant_text(options.max_clock_offset_ppm, 5) + " ppm that can be compensated",
                           result.clock_offset_ppm);
    }
    std::int64_t start = settle;
    result.first_sample = settle;
    std::vector<cplx> resampler;  // empty: the periods are the recording's own
    if (options.compensate_clock && drift_matters(drift, P)) {
        md::ResamplerProbe probe = md::probe_resampler(ratio, dft);
        const std::int64_t reach = probe.reach_samples;
        start = std::max(settle, reach);
        // Whole periods whose resampled samples keep the filter inside the
        // recording (2 samples spare for the refinements of the ratio).
        P = whole_periods(static_cast<std::int64_t>(std::floor(static_cast<double>(N) / ratio)) - 2 - reach - start);
        if (P < 2) {
            refuse(MeasureErrorCode::too_few_periods,
                   "the recording holds " + std::to_string(N) + " samples: once resampled onto the stimulus clock (" +
                       significant_text(result.clock_offset_ppm, 5) + " ppm), which costs " + std::to_string(reach) +
                       " samples at each end, it has " + std::to_string(std::max<std::int64_t>(P, 0)) +
                       " whole period(s) after settling, and at least 2 are needed");
        }
        // Within each period the drift moves the tones off their bins, so
        // the estimate from the recording's own periods leans slightly
        // (parts per billion). Resampled, the periods show what is left;
        // a few at either end of the span are all it takes to measure a
        // slope, and cost little to resample.
        if (P >= 4 * ends) {
            md::PeriodSpectra both, last;
            md::resampled_period_spectra(recording, ratio, reach, start, ends, dft, both);
            md::resampled_period_spectra(recording, ratio, reach, start + (P - ends) * L, ends, dft, last);
            both.bins.insert(both.bins.end(), last.bins.begin(), last.bins.end());
            both.period_count = 2 * ends;
            std::vector<double> index;
            for (std::int64_t m = 0; m < ends; ++m) index.push_back(static_cast<double>(m));
            for (std::int64_t m = P - ends; m < P; ++m) index.push_back(static_cast<double>(m));
            ratio *= 1.0 + md::refine_period_drift(both, index, 0.0).drift_samples / length;
        }
        std::vector<double> index(static_cast<std::size_t>(P));
        for (std::size_t m = 0; m < index.size(); ++m) index[m] = static_cast<double>(m);
        for (int pass = 1;; ++pass) {
            md::resampled_period_spectra(recording, ratio, reach, start, P, dft, spectra);
            md::DriftEstimate residual = md::refine_period_drift(spectra, index, 0.0);
            result.resampling_passes = pass;
            const bool again = drift_matters(residual, P) && pass < 3;
            double corrected = ratio * (1.0 + residual.drift_samples / length);
            result.clock_offset_ppm = (corrected - 1.0) * 1e6;
            if (!again) break;
            ratio = corrected;
        }
        result.clock_compensated = true;
        result.first_sample = static_cast<std::int64_t>(std::llround(static_cast<double>(start) * ratio));
        resampler = md::probe_resampler(ratio, dft).response;
    }
    result.period_count = P;

    BinStatistics stats = bin_statistics(spectra);
    if (!resampler.empty()) {
        for (std::size_t k = 0; k < stats.mean.size(); ++k) {
            double g = std::abs(resampler[k]);
            if (g >= 0.5) {
                stats.mean[k] /= resampler[k];
                stats.variance[k] /= g * g;
            }
        }
        for (std::size_t i = 0; i < stimulus.tone_bins.size(); ++i) {
            double g = std::abs(resampler[static_cast<std::size_t>(stimulus.tone_bins[i])]);
            if (g < 0.9) {
                refuse(MeasureErrorCode::tone_beyond_compensation,
                       "the tone " + hz(stimulus.tone_frequency_hz[i]) +
                           " is too close to half the rate for the clock compensation, which passes it at " +
                           significant_text(20.0 * std::log10(g), 3) + " dB");
            }
        }
    }

    // Tones, with the time origin moved from the first period to the
    // recording's first sample.
    const double p = static_cast<double>(P);
    const std::size_t T = stimulus.tone_bins.size();
    std::vector<cplx> response(T);
    std::vector<double> weights(T);
    std::vector<double> coherent(T);
    double strongest = 0.0;
    result.tones.resize(T);
    for (std::size_t i = 0; i < T; ++i) {
        const std::int64_t k = stimulus.tone_bins[i];
        const auto kk = static_cast<std::size_t>(k);
        cplx origin = stats.mean[kk] * std::polar(1.0, -2.0 * pi * turns(k, static_cast<double>(start), L));
        response[i] = origin / stimulus.tone_dft[i];
        coherent[i] = std::max(0.0, std::norm(stats.mean[kk]) - stats.variance[kk] / p);
        weights[i] = std::norm(origin);
        strongest = std::max(strongest, weights[i]);
        ToneMeasurement& t = result.tones[i];
        t.bin = k;
        t.frequency_hz = stimulus.tone_frequency_hz[i];
        t.level_dbfs = 20.0 * std::log10(amplitude_of_bin(std::abs(origin), k, L));
        t.gain_db = 20.0 * std::log10(std::abs(response[i]));
        t.snr_db = stats.variance[kk] > 0.0 ? db_of_power(coherent[i] / stats.variance[kk]) : infinity;
    }
    for (double& w : weights) w = strongest > 0.0 ? w / strongest : 0.0;
    md::LatencyFit latency = md::fit_latency(L, stimulus.tone_bins, response, weights);
    result.latency_samples = latency.latency_samples;
    result.latency_ms = latency.latency_samples / stimulus.rate_hz * 1000.0;
    result.latency_ambiguous = latency.ambiguous;
    result.latency_ambiguity_samples = latency.ambiguity_samples;
    for (std::size_t i = 0; i < T; ++i) {
        const double delay_turns = turns(stimulus.tone_bins[i], latency.latency_samples, L);
        result.tones[i].phase_deg =
            degrees_in_pm180((std::arg(response[i]) + 2.0 * pi * delay_turns) * degrees_per_radian);
    }

    // Distortion and noise.
    std::vector<int> order = md::product_orders(stimulus.tone_bins, options.max_order, dft);
    double tone_power = 0.0;
    for (std::size_t i = 0; i < T; ++i) tone_power += power_weight(stimulus.tone_bins[i], L) * coherent[i];
    double random_noise = 0.0, spurious = 0.0, distortion = 0.0, distortion_variance = 0.0, noise_per_bin = 0.0;
    bool any_product = false;
    const auto bins = static_cast<std::int64_t>(stats.mean.size());
    for (std::int64_t k = 1; k < bins; ++k) {
        const auto kk = static_cast<std::size_t>(k);
        const double q = power_weight(k, L);
        const double residue = stats.variance[kk] / p;  // the noise left in the average
        const double excess = std::norm(stats.mean[kk]) - residue;
        random_noise += q * stats.variance[kk];
        noise_per_bin += stats.variance[kk];
        if (order[kk] >= 2) {
            any_product = true;
            distortion += q * excess;
            distortion_variance += q * q * (residue * residue + 2.0 * std::max(excess, 0.0) * residue);
        } else if (order[kk] == 0) {
            spurious += q * excess;
        }
    }
    const double noise = random_noise + std::max(spurious, 0.0);
    const double bound = 2.0 * std::sqrt(distortion_variance);
    if (any_product && !(distortion > bound)) {
        result.distortion_resolved = false;
        distortion = bound;
    }
    if (!any_product) distortion = 0.0;
    result.distortion_db = db_of_power(distortion / tone_power);
    result.noise_db = db_of_power(noise / tone_power);
    result.random_noise_db = db_of_power(random_noise / tone_power);
    result.distortion_plus_noise_db = db_of_power((distortion + noise) / tone_power);
    const double mean_bin_power = noise_per_bin / static_cast<double>(bins - 1);
    result.noise_dbfs_per_bin = db_of_power(4.0 * mean_bin_power / (length * length));

    if (options.want_products) {
        for (std::int64_t k = 1; k < bins; ++k) {
            const auto kk = static_cast<std::size_t>(k);
            if (order[kk] < 2) continue;
            ProductMeasurement pm;
            pm.bin = k;
            pm.frequency_hz = static_cast<double>(k) * stimulus.rate_hz / length;
            pm.order = order[kk];
            pm.level_dbfs = 20.0 * std::log10(amplitude_of_bin(std::abs(stats.mean[kk]), k, L));
            result.products.push_back(pm);
        }
    }
    if (options.want_spectrum) {
        result.spectrum.resize(static_cast<std::size_t>(bins));
        for (std::int64_t k = 0; k < bins; ++k) {
            const auto kk = static_cast<std::size_t>(k);
            BinMeasurement& b = result.spectrum[kk];
            b.kind = k == 0           ? BinKind::dc
                     : order[kk] == 1 ? BinKind::tone
                     : order[kk] >= 2 ? BinKind::product
                                      : BinKind::noise;
            b.order = k == 0 ? 0 : order[kk];
            b.level_dbfs = 20.0 * std::log10(amplitude_of_bin(std::abs(stats.mean[kk]), k, L));
        }
    }
    return result;
}

}  // namespace multitone
