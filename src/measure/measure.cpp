/*
 * Builds the reference a measurement is compared with, either from one period of samples or from a
 * listing of frequencies, amplitudes and phases. Both ways check the period and rate first, then
 * place the listed tones on bins, then fill tone_dft in the same order as tone_bins and
 * tone_frequency_hz. The tone values are unscaled DFT bins over one period, whichever way they
 * come about. Input that does not fit is refused by throwing a MeasureError, so no partly filled
 * stimulus is returned.
 */
#include "measure/measure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "analysis/listed_bin.h"
#include "base/number_text.h"
#include "measure/measure_internal.h"

namespace multitone {

using measure_detail::cplx;
using measure_detail::pi;

// The code picks the broader error kind: bad arguments and resampler failures have their own, and
// the remaining codes count as invalid data.
MeasureError::MeasureError(MeasureErrorCode code, const std::string& message, double clock_offset_ppm)
    : Error(code == MeasureErrorCode::invalid_input      ? ErrorKind::invalid_argument
            : code == MeasureErrorCode::resampler_failed ? ErrorKind::system
                                                         : ErrorKind::invalid_data,
            message),
      code_(code),
      clock_offset_ppm_(clock_offset_ppm) {}

namespace measure_detail {

// Does not return, so code after a refused condition may rely on the opposite, as place_tones does
// when it dereferences k.
void refuse(MeasureErrorCode code, const std::string& message) { throw MeasureError(code, message); }

std::string hz(double f) { return shortest_text(f) + " Hz"; }

// A real tone splits between bin k and its mirror L - k, hence the factor 2. DC and half the rate
// have no separate mirror. With L = 8, a full-scale sine has magnitude 4 at bin 1, and 2 * 4 / 8 =
// 1.
double amplitude_of_bin(double magnitude, std::int64_t k, std::int64_t L) {
    bool edge = k == 0 || 2 * k == L;
    return (edge ? 1.0 : 2.0) * magnitude / static_cast<double>(L);
}

void check_period_and_rate(std::int64_t period_samples, double rate_hz) {
    if (period_samples < 4) {
        refuse(MeasureErrorCode::invalid_input,
               "the period must be at least 4 samples, not " + std::to_string(period_samples));
    }
    // Written as a negated comparison so that NaN is refused too.
    if (!(rate_hz > 0.0) || !std::isfinite(rate_hz)) {
        refuse(MeasureErrorCode::invalid_input, "the sample rate must be positive, not " + shortest_text(rate_hz));
    }
}

}  // namespace measure_detail

namespace {

using measure_detail::amplitude_of_bin;
using measure_detail::check_period_and_rate;
using measure_detail::hz;
using measure_detail::refuse;

// The distinct bins of the listed frequencies, in listing order.
void place_tones(MeasureStimulus& s, std::span<const double> frequencies_hz) {
    if (frequencies_hz.empty()) refuse(MeasureErrorCode::no_tones, "the listing holds no tone");
    const std::string where = " of L = " + std::to_string(s.period_samples) + " at " + hz(s.rate_hz);
    // One flag per bin from 0 to half the rate, so that a repeated bin is found without searching
    // the list.
    std::vector<bool> placed(static_cast<std::size_t>(s.period_samples / 2 + 1), false);
    for (double f : frequencies_hz) {
        if (!std::isfinite(f)) refuse(MeasureErrorCode::invalid_input, "a listed frequency is not a number");
        const std::optional<std::int64_t> k = listed_bin(f, s.period_samples, s.rate_hz);
        if (!k) {
            refuse(MeasureErrorCode::tone_off_bin,
                   "the listed tone " + hz(f) + " is not on a bin" + where + ": it falls at bin " +
                       significant_text(bin_position(f, s.period_samples, s.rate_hz), 12));
        }
        // Keeps bins strictly between DC and half the rate for even and odd periods: L = 8 and L =
        // 7 both give the limit 4, so bins 1 to 3 pass. It also keeps the index into `placed` in
        // range.
        if (*k <= 0 || *k >= (s.period_samples + 1) / 2) {
            refuse(MeasureErrorCode::tone_out_of_band,
                   "the listed tone " + hz(f) + " is not between 0 Hz and half the rate (" + hz(0.5 * s.rate_hz) + ")");
        }
        const std::int64_t bin = *k;
        // A repeated bin keeps its first place and the frequency listed first.
        if (!placed[static_cast<std::size_t>(bin)]) {
            placed[static_cast<std::size_t>(bin)] = true;
            s.tone_bins.push_back(bin);
            s.tone_frequency_hz.push_back(f);
        }
    }
}

}  // namespace

// Takes the tones' values from the period's own spectrum and checks the listing both ways: a
// listed tone must be present, and a strong unlisted one must not be.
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
    // Starts at bin 1, so a constant offset counts neither as floor nor as an unlisted tone.
    for (std::size_t k = 1; k < x.size(); ++k) {
        if (!listed[k]) unlisted.push_back(std::abs(x[k]));
    }
    const double floor = measure_detail::median_of(unlisted);
    double strongest = 0.0;
    for (std::int64_t k : s.tone_bins) strongest = std::max(strongest, std::abs(x[static_cast<std::size_t>(k)]));
    // The larger limit decides: a floor of 0.001 and a strongest tone of 1000 give 0.1 and 0.01,
    // so a tone must exceed 0.1. With no unlisted bins the median is 0 and the second limit stands
    // alone.
    const double missing = std::max(100.0 * floor, 1e-5 * strongest);
    for (std::size_t i = 0; i < s.tone_bins.size(); ++i) {
        cplx v = x[static_cast<std::size_t>(s.tone_bins[i])];
        // The strict comparison refuses a silent period, where both the limit and the tone are 0.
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
        // An unlisted bin may reach 60 dB below the strongest listed tone; weaker ones pass as
        // rounding or distortion of the period.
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

// Computes the tones' bins directly from the listing, without a transform. Amplitudes and phases
// are matched to frequencies by index.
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
    // Maps a bin back to its index in tone_bins. Bins without a tone hold 0 as well, so an entry
    // means something only for a placed bin.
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
        // A sine of amplitude a and phase p has the bin value a * L / 2 at the angle p - 90
        // degrees. With a = 0.5, L = 8 and p = 90, a cosine, that is 2 at angle 0.
        s.tone_dft[slot[bin]] +=
            std::polar(a * 0.5 * static_cast<double>(period_samples), (p - 90.0) / degrees_per_radian);
    }
    for (std::size_t i = 0; i < s.tone_bins.size(); ++i) {
        // Tests the sum and not each entry, so a zero amplitude passes when another entry on the
        // same bin supplies the tone.
        if (std::abs(s.tone_dft[i]) == 0.0) {
            refuse(MeasureErrorCode::tone_missing_from_stimulus,
                   "the listed tone " + hz(s.tone_frequency_hz[i]) + " has no amplitude");
        }
    }
    return s;
}

}  // namespace multitone
