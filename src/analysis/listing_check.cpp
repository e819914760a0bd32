/*
 * Listed tones are summed into one phasor per bin, turned into one period of a model waveform, and
 * fitted to the samples by a single scale. That scale is then used twice: to judge each sample
 * against the model, and to turn the phasors into expected counts for the first period's spectrum.
 * The tone search on the same spectrum supplies the floor that decides which tones are missing or
 * extra. All listed tones must be placed before the model is built, because tones sharing a bin
 * can reinforce or cancel.
 */
#include "analysis/listing_check.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <numbers>

#include "analysis/listed_bin.h"
#include "base/number_text.h"
#include "numeric/angles.h"
#include "numeric/fft.h"

namespace multitone {

namespace {}  // namespace

ListingComparison compare_with_listing(std::span<const std::int32_t> samples, std::int64_t period_samples,
                                       double rate_hz, std::span<const ListedTone> listing,
                                       const ListingTolerance& tolerance) {
    if (listing.empty()) throw AnalysisError("the listing holds no tones");
    // Past this check P is at least 2 and no longer than the waveform, so the n % P indexing and
    // the copy of the first period stay in bounds.
    if (samples.empty() || period_samples < 2 || static_cast<std::size_t>(period_samples) > samples.size()) {
        throw AnalysisError("the waveform holds no whole period to compare");
    }
    const auto P = static_cast<std::size_t>(period_samples);

    // The listing as phasors by bin: a sin(w t + p) is the phasor a e^(i p).
    std::map<std::int64_t, std::complex<double>> expected;
    for (const ListedTone& t : listing) {
        const std::optional<std::int64_t> bin = listed_bin(t.frequency_hz, period_samples, rate_hz);
        if (!bin || *bin < 1) {
            const double position = bin_position(t.frequency_hz, period_samples, rate_hz);
            throw AnalysisError("the listed tone at " + significant_text(t.frequency_hz, 9) +
                                " Hz is not on a bin of the " + std::to_string(period_samples) + "-sample period at " +
                                significant_text(rate_hz, 9) + " Hz (it falls at bin " + significant_text(position, 9) +
                                ")");
        }
        // The Nyquist bin is refused too: P = 8 gives the limit 4 and P = 7 also gives 4, so bin 3
        // is the highest accepted in both. This keeps bin - 1 inside measured.bins below.
        if (*bin >= (period_samples + 1) / 2) {
            throw AnalysisError("the listed tone at " + significant_text(t.frequency_hz, 9) +
                                " Hz lies at or above half the rate");
        }
        expected[*bin] += std::polar(t.amplitude, t.phase_deg / degrees_per_radian);
    }

    // The listing's waveform at scale 1 over one period, by an inverse FFT:
    // bin k with phasor z contributes 2 Re(z / (2i) e^(2 pi i k n / P)).
    RealFft fft(P);
    std::complex<double>* spectrum = fft.spectrum();
    std::fill(spectrum, spectrum + P / 2 + 1, std::complex<double>{});
    for (const auto& [bin, z] : expected) spectrum[bin] = z / std::complex<double>(0, 2);
    fft.inverse();
    const std::vector<double> model(fft.real(), fft.real() + P);

    // The scale fitted over the whole waveform, every sample at once.
    double xm = 0, mm = 0;
    // Least squares: the scale minimising the sum of (sample - scale * m)^2 is xm / mm. A partial
    // period at the end counts too, through the wrapped index.
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double m = model[n % P];
        xm += static_cast<double>(samples[n]) * m;
        mm += m * m;
    }
    ListingComparison c;
    // Tones that cancel exactly leave mm at 0; the scale is then 0 and the samples are compared
    // with silence.
    c.scale_counts_per_unit = mm > 0 ? xm / mm : 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double d = std::fabs(static_cast<double>(samples[n]) - c.scale_counts_per_unit * model[n % P]);
        if (d > c.worst_sample_counts) {
            c.worst_sample_counts = d;
            c.worst_sample = n;
        }
    }

    std::vector<double> period(P);
    for (std::size_t n = 0; n < P; ++n) period[n] = samples[n];
    const PeriodSpectrum measured = spectrum_of_period(period);
    const ToneAnalysis found = find_tones(measured, default_tone_threshold_db, rounding_floor_counts(period_samples));
    const double rounding_sigma = 1.0 / std::sqrt(6.0 * static_cast<double>(P));
    bool all_within = true;
    for (const auto& entry : expected) {
        const std::int64_t bin = entry.first;
        const std::complex<double> z = entry.second;
        const Tone& m = measured.bins[static_cast<std::size_t>(bin - 1)];
        ListingDeviation d;
        d.bin = bin;
        d.frequency_hz = static_cast<double>(bin) * rate_hz / static_cast<double>(period_samples);
        d.expected_counts = std::abs(z) * c.scale_counts_per_unit;
        d.measured_counts = m.amplitude;
        // An inverted waveform fits a negative scale, which makes this NaN; the comparisons for
        // within are then false, so the bin fails.
        d.level_db = 20.0 * std::log10(d.measured_counts / d.expected_counts);
        d.phase_deg = degrees_in_pm180(m.phase_deg - std::arg(z) * degrees_per_radian);
        // With P = 600 the deviation is 1/60 count, so a tone of 10 counts gets 6 / 60 / 10 =
        // 0.01, about 0.086 dB and 0.57 degrees on top of the tolerances.
        const double allowance = 6.0 * rounding_sigma / std::max(d.expected_counts, 1e-300);
        d.allowed_level_db = tolerance.level_db + 20.0 * std::log10(1.0 + allowance);
        d.allowed_phase_deg = tolerance.phase_deg + std::min(allowance, pi) * degrees_per_radian;
        d.within = std::fabs(d.level_db) <= d.allowed_level_db && std::fabs(d.phase_deg) <= d.allowed_phase_deg;
        all_within = all_within && d.within;
        c.deviations.push_back(d);
        // Missing: a tone the listing makes loud enough to stand above the
        // floor that does not; a tone the rounding buries is not missed.
        const bool stands =
            std::any_of(found.tones.begin(), found.tones.end(), [&](const Tone& t) { return t.bin == bin; });
        const double audible = found.floor * std::pow(10.0, default_tone_threshold_db / 20.0);
        if (!stands && d.expected_counts > std::max(audible, 6.0 * rounding_sigma)) c.missing_bins.push_back(bin);
    }
    for (const Tone& t : found.tones) {
        if (expected.count(t.bin) == 0) c.extra_tones.push_back(t);
    }
    // Extra tones are reported but do not fail the match by themselves; they count only through
    // the sample errors they cause.
    c.match = all_within && c.missing_bins.empty() && c.worst_sample_counts <= tolerance.sample_counts;
    return c;
}

}  // namespace multitone
