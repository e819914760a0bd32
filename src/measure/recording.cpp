// A recording measured against its stimulus, in the steps that
// measure_recording names: find the stimulus, estimate the clock, refine
// the onset and the end, take the clean periods, then the tones, the
// latency, and the distortion and noise.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/number_text.h"
#include "measure/measure.h"
#include "measure/measure_internal.h"

namespace multitone {

using measure_detail::amplitude_of_bin;
using measure_detail::check_period_and_rate;
using measure_detail::cplx;
using measure_detail::hz;
using measure_detail::pi;
using measure_detail::refuse;

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

double db_of_power(double ratio) { return ratio > 0.0 ? 10.0 * std::log10(ratio) : -infinity; }

// Weight of a bin's |X|^2 in the mean-square power of the signal.
double power_weight(std::int64_t k, std::int64_t L) {
    double l2 = static_cast<double>(L) * static_cast<double>(L);
    return (k == 0 || 2 * k == L) ? 1.0 / l2 : 2.0 / l2;
}

// k x / L modulo 1 for a bin k and a time x >= 0 in samples: the whole
// samples' part in integers, so that no precision is lost for long times.
double turns_of_positive(std::int64_t k, double x, std::int64_t L) {
    double whole = std::floor(x);
    auto n = static_cast<std::int64_t>(std::fmod(whole, static_cast<double>(L)));
    std::int64_t part = ((k % L) * n) % L;
    double t = (static_cast<double>(part) + static_cast<double>(k) * (x - whole)) / static_cast<double>(L);
    return t - std::floor(t);
}

// The same for a time of either sign.
double turns(std::int64_t k, double x, std::int64_t L) {
    if (x >= 0.0) return turns_of_positive(k, x, L);
    const double t = 1.0 - turns_of_positive(k, -x, L);
    return t >= 1.0 ? 0.0 : t;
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

// Over every period of the spectra.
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

bool drift_matters(const measure_detail::DriftEstimate& e, std::int64_t period_count) {
    // Below 1e-7 samples over the span the periods' spread from the drift
    // is 140 dB under the tones; within 3 sigma it is not told from noise.
    double over_span = std::abs(e.drift_samples) * static_cast<double>(period_count);
    return over_span > 1e-7 && std::abs(e.drift_samples) > 3.0 * e.sigma_samples;
}

void check_options(const MeasureOptions& o) {
    if (o.settle_samples < -1) refuse(MeasureErrorCode::invalid_input, "the settling time cannot be negative");
    if (o.max_periods < 0) refuse(MeasureErrorCode::invalid_input, "the number of periods cannot be negative");
    if (o.latency_samples && !std::isfinite(*o.latency_samples))
        refuse(MeasureErrorCode::invalid_input, "the latency given is not a number");
    if (o.max_order < 1 || o.max_order > 50) {
        refuse(MeasureErrorCode::invalid_input,
               "the highest product order must be 1 to 50, not " + std::to_string(o.max_order));
    }
    if (!(o.clip_level > 0.0)) refuse(MeasureErrorCode::invalid_input, "the clipping level must be positive");
    if (!(o.max_clock_offset_ppm > 0.0))
        refuse(MeasureErrorCode::invalid_input, "the clock offset limit must be positive");
}

namespace md = measure_detail;

// What every step of the measurement reads.
struct Recording {
    std::span<const double> x;
    const MeasureStimulus& stimulus;
    const MeasureOptions& options;
    md::RealDft& dft;
    std::int64_t L() const { return stimulus.period_samples; }
    std::int64_t N() const { return static_cast<std::int64_t>(x.size()); }
    std::int64_t settle() const { return options.settle_samples < 0 ? L() : options.settle_samples; }
    std::int64_t whole_periods(double available) const {
        std::int64_t p =
            available > 0.0 ? static_cast<std::int64_t>(std::floor(available / static_cast<double>(L()))) : 0;
        return options.max_periods > 0 ? std::min(p, options.max_periods) : p;
    }
};

void check_recording(std::span<const double> recording, double recording_rate_hz, const MeasureStimulus& stimulus,
                     const MeasureOptions& options) {
    check_period_and_rate(stimulus.period_samples, stimulus.rate_hz);
    check_options(options);
    if (stimulus.tone_bins.empty() || stimulus.tone_dft.size() != stimulus.tone_bins.size()) {
        refuse(MeasureErrorCode::no_tones, "the stimulus holds no tone");
    }
    if (recording_rate_hz != stimulus.rate_hz) {
        refuse(MeasureErrorCode::rate_mismatch, "the recording's rate (" + hz(recording_rate_hz) +
                                                    ") is not the stimulus's (" + hz(stimulus.rate_hz) + ")");
    }
    double peak = 0.0;
    for (double v : recording) {
        if (!std::isfinite(v))
            refuse(MeasureErrorCode::invalid_input, "the recording holds a sample that is not a number");
        peak = std::max(peak, std::abs(v));
    }
    if (peak < 0x1p-24) {
        refuse(MeasureErrorCode::silent_recording,
               "the recording is silent (" +
                   (peak == 0.0 ? std::string("every sample is 0")
                                : "peak " + significant_text(20.0 * std::log10(peak), 4) + " dBFS") +
                   ")");
    }
}

// Where the stimulus was found, for the message that refuses too few periods.
std::string where_found(const Recording& r, const Measurement& m) {
    return "the recording holds " + std::to_string(r.N()) + " samples, the stimulus " +
           (m.onset_found ? "from sample " + std::to_string(m.onset_sample) : std::string("from its start")) + " " +
           (m.end_found ? "to sample " + std::to_string(m.end_sample) : std::string("to its end"));
}

[[noreturn]] void refuse_too_few(const Recording& r, const Measurement& m, std::int64_t whole,
                                 const std::vector<DroppedPeriod>& dropped) {
    std::string text = where_found(r, m) + ": after settling for " + std::to_string(r.settle()) + " it has " +
                       std::to_string(std::max<std::int64_t>(whole, 0)) + " whole period(s) of " +
                       std::to_string(r.L()) + " samples";
    if (!dropped.empty()) {
        text += ", " + std::to_string(dropped.size()) + " of them disturbed (";
        for (std::size_t i = 0; i < dropped.size() && i < 3; ++i) {
            text += (i > 0 ? "; period " : "period ") + std::to_string(dropped[i].index) + ": " + dropped[i].reason;
        }
        text += dropped.size() > 3 ? "; ...)" : ")";
        text += ", and at least 2 clean ones are needed";
    } else {
        text += ", and at least 2 are needed";
    }
    refuse(MeasureErrorCode::too_few_periods, text);
}

// The stimulus found coarsely (blocks of L), and the whole periods taken
// for the first estimates of the clock and of the average period.
struct Span {
    md::CoarseSpan coarse;
    std::int64_t first = 0;  // recording sample
    std::int64_t count = 0;
};

Span locate_stimulus(const Recording& r, Measurement& result) {
    if (r.N() < 2 * r.L()) {
        refuse(MeasureErrorCode::too_few_periods, "the recording holds " + std::to_string(r.N()) +
                                                      " samples, fewer than the 2 whole periods of " +
                                                      std::to_string(r.L()) + " samples needed");
    }
    Span s;
    s.coarse = md::find_stimulus_blocks(r.x, r.stimulus.tone_bins, r.dft);
    if (!s.coarse.found) {
        refuse(MeasureErrorCode::no_tone_above_noise,
               "the stimulus's tones are not in the recording: no stretch of one period (" + std::to_string(r.L()) +
                   " samples) holds them 10 dB above its noise" +
                   (s.coarse.best_ratio > 0.0
                        ? " (at best " + fixed_text(10.0 * std::log10(s.coarse.best_ratio), 1, ZeroSign::drop) + " dB)"
                        : std::string()));
    }
    // A block turns active once the stimulus covers about a third of it
    // (a tenth of the power), and the one before it was not: an onset lies
    // between 0.18 and 0.68 L after the first active block's start, an end
    // as far before the last one's end. Where that block is the
    // recording's first or last, the stimulus may run on beyond it.
    const std::int64_t margin = 3 * r.L() / 4;
    result.onset_found = s.coarse.first > 0;
    result.end_found = s.coarse.end < r.N();
    result.onset_sample = s.coarse.first;
    result.end_sample = s.coarse.end;
    s.first = (result.onset_found ? s.coarse.first + margin : 0) + r.settle();
    const std::int64_t end = result.end_found ? s.coarse.end - margin : r.N();
    s.count = end > s.first ? (end - s.first) / r.L() : 0;
    // One period is enough to refine the onset and the end, which the
    // refusal of too few periods then names.
    if (s.count < 1) refuse_too_few(r, result, s.count, {});
    return s;
}

struct Clock {
    double ratio = 1.0;  // recording samples per stimulus sample
    bool compensated = false;
    std::int64_t reach = 0;       // the resampler's, in output samples
    std::vector<cplx> resampler;  // its response at bins 0 .. L/2, once final
};

// The resampled stream's first output that a period may use from recording
// sample `first`, and how many whole periods from there keep the
// resampler's reach inside the recording and end by recording sample `end`.
std::int64_t resampled_start(const Clock& c, std::int64_t first) {
    return std::max(c.reach, static_cast<std::int64_t>(std::ceil(static_cast<double>(first) / c.ratio)));
}
std::int64_t resampled_periods(const Recording& r, const Clock& c, std::int64_t start, std::int64_t end) {
    // 2 samples spare for the refinements of the ratio.
    const double room = std::min(static_cast<double>(end) / c.ratio,
                                 std::floor(static_cast<double>(r.N()) / c.ratio) - 2.0 - static_cast<double>(c.reach));
    return r.whole_periods(room - static_cast<double>(start));
}

Clock estimate_clock(const Recording& r, const Span& span, Measurement& result) {
    const std::int64_t L = r.L();
    const double length = static_cast<double>(L);
    md::PeriodSpectra spectra = md::period_spectra(r.x.data() + span.first, span.count, r.dft);
    const double search = std::max(1.0, 3e-6 * r.options.max_clock_offset_ppm * length);
    // With 64 periods or more a clear drift is refined after resampling
    // (clean_periods), so a hundredth of a sample over the span settles it.
    constexpr std::int64_t ends = 16;
    const double enough = span.count >= 4 * ends ? 0.01 : std::numeric_limits<double>::infinity();
    Clock c;
    if (span.count < 2) return c;
    const md::DriftEstimate drift = md::estimate_period_drift(spectra, search, enough);
    c.ratio = 1.0 + drift.drift_samples / length;
    result.clock_offset_ppm = (c.ratio - 1.0) * 1e6;
    if (std::abs(result.clock_offset_ppm) > r.options.max_clock_offset_ppm && span.coarse.on_bins_share < 0.5) {
        refuse(MeasureErrorCode::no_tone_above_noise,
               "the stimulus's tones are not in the recording: what stands at their bins is mostly beside them, as "
               "another signal's tones leak into them (read as the stimulus, the recorder's clock would be " +
                   significant_text(result.clock_offset_ppm, 5) + " ppm off)");
    }
    if (std::abs(result.clock_offset_ppm) > r.options.max_clock_offset_ppm) {
        throw MeasureError(MeasureErrorCode::clock_offset_too_large,
                           "the recorder's clock is " + significant_text(result.clock_offset_ppm, 5) +
                               " ppm off the player's (estimated), beyond the " +
                               significant_text(r.options.max_clock_offset_ppm, 5) + " ppm that can be compensated",
                           result.clock_offset_ppm);
    }
    if (!r.options.compensate_clock || !drift_matters(drift, span.count)) return c;
    c.compensated = true;
    c.reach = md::probe_resampler(c.ratio, r.dft).reach_samples;
    const std::int64_t start = resampled_start(c, span.first);
    const std::int64_t count =
        resampled_periods(r, c, start, span.first + span.count * L + static_cast<std::int64_t>(c.ratio));
    if (count < 2) {
        refuse(MeasureErrorCode::too_few_periods,
               where_found(r, result) + ": once resampled onto the stimulus clock (" +
                   significant_text(result.clock_offset_ppm, 5) + " ppm), which costs " + std::to_string(c.reach) +
                   " samples at each end, it has " + std::to_string(std::max<std::int64_t>(count, 0)) +
                   " whole period(s) after settling, and at least 2 are needed");
    }
    // Within each period the drift moves the tones off their bins, so
    // the estimate from the recording's own periods leans slightly
    // (parts per billion). Resampled, the periods show what is left; a
    // few at either end of the span are all it takes to measure a slope,
    // and cost little to resample.
    if (count >= 4 * ends) {
        md::PeriodSpectra both, last;
        md::resampled_period_spectra(r.x, c.ratio, c.reach, start, ends, r.dft, both);
        md::resampled_period_spectra(r.x, c.ratio, c.reach, start + (count - ends) * L, ends, r.dft, last);
        both.bins.insert(both.bins.end(), last.bins.begin(), last.bins.end());
        both.period_count = 2 * ends;
        std::vector<double> index;
        for (std::int64_t m = 0; m < ends; ++m) index.push_back(static_cast<double>(m));
        for (std::int64_t m = count - ends; m < count; ++m) index.push_back(static_cast<double>(m));
        c.ratio *= 1.0 + md::refine_period_drift(both, index, 0.0).drift_samples / length;
    }
    result.clock_offset_ppm = (c.ratio - 1.0) * 1e6;
    return c;
}

// The average of `count` periods from recording sample `first` as a model
// of the recording at samples [lo, hi), and the noise variance of one
// sample from the spread between those periods. Resampled, the model is
// the tones' sum at the recording's times, one rotating phasor per tone.
struct SteadyModel {
    std::vector<double> samples;
    double noise_variance = 0.0;
};

SteadyModel steady_model(const Recording& r, const Clock& c, std::int64_t first, std::int64_t count, std::int64_t lo,
                         std::int64_t hi) {
    const std::int64_t L = r.L();
    SteadyModel model;
    model.samples.assign(static_cast<std::size_t>(std::max<std::int64_t>(hi - lo, 0)), 0.0);
    md::PeriodSpectra spectra;
    std::int64_t origin = first;
    if (c.compensated) {
        origin = resampled_start(c, first);
        count = std::min(count, resampled_periods(r, c, origin, r.N()));
        if (count < 1) return model;
        md::resampled_period_spectra(r.x, c.ratio, c.reach, origin, count, r.dft, spectra);
    } else {
        spectra = md::period_spectra(r.x.data() + first, count, r.dft);
    }
    BinStatistics stats = bin_statistics(spectra);
    for (std::int64_t k = 1; k < spectra.bin_count; ++k) {
        const double v = stats.variance[static_cast<std::size_t>(k)];
        if (std::isfinite(v)) model.noise_variance += power_weight(k, L) * v;
    }
    const double scale = 1.0 / static_cast<double>(L);
    if (!c.compensated) {
        std::vector<double> period(static_cast<std::size_t>(L));
        r.dft.inverse(stats.mean.data(), period.data());
        for (std::size_t i = 0; i < model.samples.size(); ++i) {
            const std::int64_t t = ((lo + static_cast<std::int64_t>(i) - origin) % L + L) % L;
            model.samples[i] = scale * period[static_cast<std::size_t>(t)];
        }
        return model;
    }
    const md::ResamplerProbe probe = md::probe_resampler(c.ratio, r.dft);
    const double at_lo = static_cast<double>(lo) / c.ratio - static_cast<double>(origin);
    for (std::int64_t k : r.stimulus.tone_bins) {
        const cplx g = probe.response[static_cast<std::size_t>(k)];
        const cplx m = std::abs(g) >= 0.5 ? stats.mean[static_cast<std::size_t>(k)] / g : cplx(0.0, 0.0);
        const double w = 2.0 * pi * static_cast<double>(k) / static_cast<double>(L);
        cplx z = 2.0 * scale * m * std::polar(1.0, w * at_lo);
        const cplx step = std::polar(1.0, w / c.ratio);
        for (double& v : model.samples) {
            v += z.real();
            z *= step;
        }
    }
    return model;
}

// The onset and the end refined to where the recording starts and stops
// fitting the average of the periods nearest them: within L / 2 before to
// 1.5 L after the first active block's start (and as far around the last
// one's end). Where the search starts at the recording's first sample, an
// onset counts only on the evidence of 25 nats (and a billionth of the
// model's power), so that a recording that fits from its first sample has
// none; likewise at the end.
void refine_onset_and_end(const Recording& r, const Span& span, const Clock& c, Measurement& result) {
    const std::int64_t L = r.L();
    const std::int64_t N = r.N();
    const std::int64_t few = std::min<std::int64_t>(span.count, 4);
    auto significant = [](const SteadyModel& m, double evidence) {
        double power = 0.0;
        for (double v : m.samples) power += v * v;
        return evidence > 50.0 * m.noise_variance + 1e-9 * power;
    };
    {
        const std::int64_t lo = std::max<std::int64_t>(0, span.coarse.first - L / 2);
        const std::int64_t hi = std::min(N, span.coarse.first + 3 * L / 2);
        const SteadyModel model = steady_model(r, c, span.first, few, lo, hi);
        const md::ChangePoint onset = md::change_point(r.x, model.samples, lo, true);
        result.onset_found = onset.sample > 0 && (lo > 0 || significant(model, onset.evidence));
        result.onset_sample = result.onset_found ? onset.sample : 0;
    }
    {
        const std::int64_t lo = std::max<std::int64_t>(0, span.coarse.end - 3 * L / 2);
        const std::int64_t hi = std::min(N, span.coarse.end + L / 2);
        const SteadyModel model = steady_model(r, c, span.first + (span.count - few) * L, few, lo, hi);
        const md::ChangePoint end = md::change_point(r.x, model.samples, lo, false);
        result.end_found = end.sample < N && (hi < N || significant(model, end.evidence));
        result.end_sample = result.end_found ? end.sample : N;
    }
}

// The periods averaged: whole periods from settle_samples after the onset
// to the end, without those that disagree with the others.
struct Periods {
    md::PeriodSpectra spectra;  // the kept periods, in order
    std::vector<double> index;  // each one's place among all, in periods
    std::int64_t start = 0;     // the first period's: recording sample, or resampled output
};

// Rows `kept` of `all`.
md::PeriodSpectra rows_of(const md::PeriodSpectra& all, const std::vector<std::int64_t>& kept) {
    md::PeriodSpectra s;
    s.period_samples = all.period_samples;
    s.bin_count = all.bin_count;
    s.period_count = static_cast<std::int64_t>(kept.size());
    s.bins.reserve(kept.size() * static_cast<std::size_t>(all.bin_count));
    for (std::int64_t m : kept) s.bins.insert(s.bins.end(), all.row(m), all.row(m) + all.bin_count);
    return s;
}

Periods clean_periods(const Recording& r, Clock& c, Measurement& result) {
    const std::int64_t L = r.L();
    const double length = static_cast<double>(L);
    const std::int64_t first = result.onset_sample + r.settle();
    Periods p;
    md::PeriodSpectra all;
    std::int64_t count = 0;
    if (c.compensated) {
        p.start = resampled_start(c, first);
        count = resampled_periods(r, c, p.start, result.end_sample);
        if (count < 2) refuse_too_few(r, result, count, {});
        md::resampled_period_spectra(r.x, c.ratio, c.reach, p.start, count, r.dft, all);
    } else {
        p.start = first;
        count = r.whole_periods(static_cast<double>(result.end_sample - first));
        if (count < 2) refuse_too_few(r, result, count, {});
        all = md::period_spectra(r.x.data() + first, count, r.dft);
    }
    md::PeriodCheck check = md::check_periods(all, r.stimulus.tone_bins, r.dft);
    for (DroppedPeriod& d : check.dropped) {
        d.first_sample = static_cast<std::int64_t>(
            std::llround(static_cast<double>(p.start + d.index * L) * (c.compensated ? c.ratio : 1.0)));
    }
    result.periods_dropped = check.dropped;
    if (check.kept.size() < 2) refuse_too_few(r, result, count, check.dropped);
    for (std::int64_t m : check.kept) p.index.push_back(static_cast<double>(m));
    const bool all_kept = check.dropped.empty();
    p.spectra = all_kept ? std::move(all) : rows_of(all, check.kept);
    if (c.compensated) {
        for (int pass = 1;; ++pass) {
            const md::DriftEstimate residual = md::refine_period_drift(p.spectra, p.index, 0.0);
            result.resampling_passes = pass;
            const bool again = drift_matters(residual, count) && pass < 3;
            const double corrected = c.ratio * (1.0 + residual.drift_samples / length);
            result.clock_offset_ppm = (corrected - 1.0) * 1e6;
            if (!again) break;
            c.ratio = corrected;
            if (all_kept) {
                md::resampled_period_spectra(r.x, c.ratio, c.reach, p.start, count, r.dft, p.spectra);
            } else {
                md::resampled_period_spectra(r.x, c.ratio, c.reach, p.start, count, r.dft, all);
                p.spectra = rows_of(all, check.kept);
            }
        }
        result.clock_compensated = true;
        c.resampler = md::probe_resampler(c.ratio, r.dft).response;
    }
    result.first_sample =
        static_cast<std::int64_t>(std::llround(static_cast<double>(p.start) * (c.compensated ? c.ratio : 1.0)));
    result.period_count = p.spectra.period_count;
    return p;
}

BinStatistics statistics_of(const Recording& r, const Clock& c, const Periods& p) {
    BinStatistics stats = bin_statistics(p.spectra);
    if (c.resampler.empty()) return stats;
    for (std::size_t k = 0; k < stats.mean.size(); ++k) {
        const double g = std::abs(c.resampler[k]);
        if (g >= 0.5) {
            stats.mean[k] /= c.resampler[k];
            stats.variance[k] /= g * g;
        }
    }
    for (std::size_t i = 0; i < r.stimulus.tone_bins.size(); ++i) {
        const double g = std::abs(c.resampler[static_cast<std::size_t>(r.stimulus.tone_bins[i])]);
        if (g < 0.9) {
            refuse(MeasureErrorCode::tone_beyond_compensation,
                   "the tone " + hz(r.stimulus.tone_frequency_hz[i]) +
                       " is too close to half the rate for the clock compensation, which passes it at " +
                       significant_text(20.0 * std::log10(g), 3) + " dB");
        }
    }
    return stats;
}

// The tones' response re the stimulus, with the time origin moved from the
// first period to the stream's first sample.
struct ToneResponse {
    std::vector<cplx> response;
    std::vector<double> weights;   // the tones' power re the strongest's
    std::vector<double> coherent;  // |mean|^2 less what the noise adds to it
};

ToneResponse tone_response(const Recording& r, const BinStatistics& stats, const Periods& p, Measurement& result) {
    const std::int64_t L = r.L();
    const double periods = static_cast<double>(p.spectra.period_count);
    const std::size_t T = r.stimulus.tone_bins.size();
    ToneResponse t{std::vector<cplx>(T), std::vector<double>(T), std::vector<double>(T)};
    double strongest = 0.0;
    result.tones.resize(T);
    for (std::size_t i = 0; i < T; ++i) {
        const std::int64_t k = r.stimulus.tone_bins[i];
        const auto kk = static_cast<std::size_t>(k);
        const cplx origin = stats.mean[kk] * std::polar(1.0, -2.0 * pi * turns(k, static_cast<double>(p.start), L));
        t.response[i] = origin / r.stimulus.tone_dft[i];
        t.coherent[i] = std::max(0.0, std::norm(stats.mean[kk]) - stats.variance[kk] / periods);
        t.weights[i] = std::norm(origin);
        strongest = std::max(strongest, t.weights[i]);
        ToneMeasurement& m = result.tones[i];
        m.bin = k;
        m.frequency_hz = static_cast<double>(k) * r.stimulus.rate_hz / static_cast<double>(L);
        m.level_dbfs = 20.0 * std::log10(amplitude_of_bin(std::abs(origin), k, L));
        m.gain_db = 20.0 * std::log10(std::abs(t.response[i]));
        m.snr_period_db = stats.variance[kk] > 0.0 ? db_of_power(t.coherent[i] / stats.variance[kk]) : infinity;
        m.snr_db = m.snr_period_db + 10.0 * std::log10(periods);
    }
    for (double& w : t.weights) w = strongest > 0.0 ? w / strongest : 0.0;
    return t;
}

// The exact period of the phases' fit: L over the common divisor of the
// bins' spacings, L / k for one tone.
double exact_modulus(const MeasureStimulus& s) {
    const double length = static_cast<double>(s.period_samples);
    if (s.tone_bins.size() == 1) return length / static_cast<double>(s.tone_bins[0]);
    std::int64_t g = 0;
    for (std::int64_t k : s.tone_bins) g = std::gcd(g, k - s.tone_bins[0]);
    return length / static_cast<double>(g);
}

// x moved by whole multiples of m into (-m / 2, m / 2].
double centred(double x, double m) {
    double r = x - m * std::round(x / m);
    if (r <= -0.5 * m) r += m;
    if (r > 0.5 * m) r -= m;
    return r;
}

void set_latency_and_phases(const Recording& r, const ToneResponse& t, Measurement& result) {
    const std::int64_t L = r.L();
    const MeasureStimulus& s = r.stimulus;
    const double ratio = 1.0 + result.clock_offset_ppm * 1e-6;
    // Stimulus-clock samples from the recording's first sample to the
    // stimulus's start: the known start, or the recording's first sample.
    const double start = static_cast<double>(r.options.stimulus_start_sample.value_or(0)) / ratio;
    if (r.options.latency_samples) {
        result.latency_samples = *r.options.latency_samples;
        result.latency_source = LatencySource::given;
    } else {
        const md::LatencyFit fit = md::fit_latency(L, s.tone_bins, t.response, t.weights);
        const double from_recording = md::refine_latency(L, s.tone_bins, t.response, t.weights, fit.latency_samples);
        const double m = exact_modulus(s);
        // With the start known and not before the recording's, the onset
        // is in the recording even where it is too close to its first
        // sample to be seen (a latency of a few samples).
        const bool started_inside = r.options.stimulus_start_sample && *r.options.stimulus_start_sample >= 0;
        if (result.onset_found || started_inside) {
            // The phases tell the latency modulo m; the onset tells which.
            const double onset = static_cast<double>(result.onset_sample) / ratio - start;
            const double latency = from_recording - start;
            result.latency_samples = latency + m * std::round((onset - latency) / m);
            result.latency_source = LatencySource::onset;
        } else {
            result.latency_samples = centred(from_recording - start, m);
            result.latency_source = LatencySource::periodic;
            result.latency_ambiguous = true;
            result.latency_ambiguity_samples = fit.ambiguous ? std::min(fit.ambiguity_samples, m) : m;
            result.polarity_ambiguous =
                std::all_of(s.tone_bins.begin(), s.tone_bins.end(), [](std::int64_t k) { return k % 2 == 1; });
        }
    }
    result.latency_ms = result.latency_samples / s.rate_hz * 1000.0;
    const double delay = result.latency_samples + start;
    const std::size_t T = s.tone_bins.size();
    for (std::size_t i = 0; i < T; ++i) {
        result.tones[i].phase_deg = degrees_in_pm180(
            (std::arg(t.response[i]) + 2.0 * pi * turns(s.tone_bins[i], delay, L)) * degrees_per_radian);
    }
    // Unwrapped along the tones in order of frequency, and the group delay
    // from the unwrapped phase's slope.
    std::vector<std::size_t> order(T);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return s.tone_bins[a] < s.tone_bins[b]; });
    double previous = 0.0;
    for (std::size_t j = 0; j < T; ++j) {
        ToneMeasurement& tone = result.tones[order[j]];
        double unwrapped = tone.phase_deg;
        if (j > 0) unwrapped -= 360.0 * std::round((unwrapped - previous) / 360.0);
        tone.phase_unwrapped_deg = unwrapped;
        previous = unwrapped;
    }
    const double degrees_per_bin_sample = 360.0 / static_cast<double>(L);
    for (std::size_t j = 0; j < T; ++j) {
        ToneMeasurement& tone = result.tones[order[j]];
        if (T < 2) {
            tone.group_delay_samples = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        const ToneMeasurement& below = result.tones[order[j == 0 ? 0 : j - 1]];
        const ToneMeasurement& above = result.tones[order[j + 1 == T ? T - 1 : j + 1]];
        const double slope = (above.phase_unwrapped_deg - below.phase_unwrapped_deg) /
                             (static_cast<double>(above.bin - below.bin) * degrees_per_bin_sample);
        tone.group_delay_samples = result.latency_samples - slope;
    }
}

// Powers re the tones': the product bins (all of them, and by order) less
// their expected noise, with a bound where that is not resolved; the noise
// from the spread between periods and what survives averaging elsewhere.
void set_distortion_and_noise(const Recording& r, const BinStatistics& stats, const ToneResponse& t, const Periods& p,
                              Measurement& result) {
    const std::int64_t L = r.L();
    const double length = static_cast<double>(L);
    const double periods = static_cast<double>(p.spectra.period_count);
    std::vector<int> order = md::product_orders(r.stimulus.tone_bins, r.options.max_order, r.dft);
    // Another channel's tone: marked -1, so that it is neither a product
    // (>= 2) nor a noise bin (0); the stimulus's own tones stay 1.
    for (std::int64_t k : r.options.crosstalk_bins) {
        if (k > 0 && static_cast<std::size_t>(k) < order.size() && order[static_cast<std::size_t>(k)] != 1)
            order[static_cast<std::size_t>(k)] = -1;
    }
    double tone_power = 0.0;
    for (std::size_t i = 0; i < r.stimulus.tone_bins.size(); ++i)
        tone_power += power_weight(r.stimulus.tone_bins[i], L) * t.coherent[i];
    struct Sum {
        double power = 0.0, variance = 0.0;
        bool any = false;
    };
    std::vector<Sum> by_order(static_cast<std::size_t>(r.options.max_order + 1));
    Sum all;
    double random_noise = 0.0, spurious = 0.0, noise_per_bin = 0.0;
    const auto bins = static_cast<std::int64_t>(stats.mean.size());
    for (std::int64_t k = 1; k < bins; ++k) {
        const auto kk = static_cast<std::size_t>(k);
        const double q = power_weight(k, L);
        const double residue = stats.variance[kk] / periods;  // the noise left in the average
        const double excess = std::norm(stats.mean[kk]) - residue;
        random_noise += q * stats.variance[kk];
        noise_per_bin += stats.variance[kk];
        if (order[kk] >= 2) {
            const double variance = q * q * (residue * residue + 2.0 * std::max(excess, 0.0) * residue);
            for (Sum* s : {&all, &by_order[static_cast<std::size_t>(order[kk])]}) {
                s->any = true;
                s->power += q * excess;
                s->variance += variance;
            }
        } else if (order[kk] == 0) {
            spurious += q * excess;
        }
    }
    // A power not above twice its uncertainty is given as that bound.
    auto resolved = [](Sum s, bool& is_resolved) {
        const double bound = 2.0 * std::sqrt(s.variance);
        is_resolved = !s.any || s.power > bound;
        return !s.any ? 0.0 : is_resolved ? s.power : bound;
    };
    const double distortion = resolved(all, result.distortion_resolved);
    for (int n = 2; n <= r.options.max_order; ++n) {
        OrderDistortion d;
        d.order = n;
        d.db = db_of_power(resolved(by_order[static_cast<std::size_t>(n)], d.resolved) / tone_power);
        result.distortion_by_order.push_back(d);
    }
    const double noise = random_noise + std::max(spurious, 0.0);
    result.distortion_db = db_of_power(distortion / tone_power);
    result.noise_db = db_of_power(noise / tone_power);
    result.random_noise_db = db_of_power(random_noise / tone_power);
    result.distortion_plus_noise_db = db_of_power((distortion + noise) / tone_power);
    const double mean_bin_power = noise_per_bin / static_cast<double>(bins - 1);
    result.noise_dbfs_per_bin = db_of_power(4.0 * mean_bin_power / (length * length));
    result.noise_average_dbfs_per_bin = result.noise_dbfs_per_bin - 10.0 * std::log10(periods);

    if (r.options.want_products) {
        for (std::int64_t k = 1; k < bins; ++k) {
            const auto kk = static_cast<std::size_t>(k);
            if (order[kk] < 2) continue;
            ProductMeasurement pm;
            pm.bin = k;
            pm.frequency_hz = static_cast<double>(k) * r.stimulus.rate_hz / length;
            pm.order = order[kk];
            pm.level_dbfs = 20.0 * std::log10(amplitude_of_bin(std::abs(stats.mean[kk]), k, L));
            result.products.push_back(pm);
        }
    }
    if (r.options.want_spectrum) {
        result.spectrum.resize(static_cast<std::size_t>(bins));
        for (std::int64_t k = 0; k < bins; ++k) {
            const auto kk = static_cast<std::size_t>(k);
            BinMeasurement& b = result.spectrum[kk];
            b.kind = k == 0            ? BinKind::dc
                     : order[kk] == 1  ? BinKind::tone
                     : order[kk] >= 2  ? BinKind::product
                     : order[kk] == -1 ? BinKind::crosstalk
                                       : BinKind::noise;
            b.order = k == 0 ? 0 : std::max(order[kk], 0);
            b.level_dbfs = 20.0 * std::log10(amplitude_of_bin(std::abs(stats.mean[kk]), k, L));
        }
    }
}

}  // namespace

Measurement measure_recording(std::span<const double> recording, double recording_rate_hz,
                              const MeasureStimulus& stimulus, const MeasureOptions& options) {
    check_recording(recording, recording_rate_hz, stimulus, options);
    Measurement result;
    result.clipped_samples = count_clipped(recording, options.clip_level);
    measure_detail::RealDft dft(stimulus.period_samples);
    Recording r{recording, stimulus, options, dft};
    const Span span = locate_stimulus(r, result);
    Clock clock = estimate_clock(r, span, result);
    refine_onset_and_end(r, span, clock, result);
    Periods periods = clean_periods(r, clock, result);
    BinStatistics stats = statistics_of(r, clock, periods);
    const ToneResponse response = tone_response(r, stats, periods, result);
    set_latency_and_phases(r, response, result);
    set_distortion_and_noise(r, stats, response, periods, result);
    return result;
}

}  // namespace multitone
