// Pieces of the measurement shared between the files of src/measure; not
// for use outside it.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "measure/measure.h"
#include "numeric/angles.h"
#include "numeric/fft.h"

namespace multitone::measure_detail {

using cplx = std::complex<double>;

using multitone::pi;

// Throws MeasureError with the code and the message.
[[noreturn]] void refuse(MeasureErrorCode code, const std::string& message);

// A frequency as the messages give it: shortest digits and " Hz".
std::string hz(double f);

// A bin's complex value as the amplitude of the sine it stands for (DC and
// the Nyquist bin of an even L stand for twice as much).
double amplitude_of_bin(double magnitude, std::int64_t k, std::int64_t L);

// Refuses (invalid_input) a period below 4 samples or a rate that is not
// positive and finite.
void check_period_and_rate(std::int64_t period_samples, double rate_hz);

// The median of `values` (the upper one of an even count), 0 for none; the
// values are reordered.
double median_of(std::vector<double>& values);

// Points of the oversampled grids that the peak searches evaluate: a
// quarter sample apart, half a sample for L beyond 2^20 (to bound their
// memory).
inline std::int64_t grid_oversampling(std::int64_t L) { return L <= (std::int64_t{1} << 20) ? 4 : 2; }

// The grid points n in [first, last] that are local maxima of value(n)
// (value must take n - 1 and n + 1 too) and reach at least `floor`,
// highest first (of equal ones the lower n first), at most `count` of them.
template <class Value>
std::vector<std::int64_t> highest_local_maxima(std::int64_t first, std::int64_t last, Value value, double floor,
                                               std::size_t count) {
    std::vector<std::pair<double, std::int64_t>> peaks;
    for (std::int64_t n = first; n <= last; ++n) {
        const double v = value(n);
        if (v >= floor && v >= value(n - 1) && v >= value(n + 1)) peaks.emplace_back(v, n);
    }
    const std::size_t kept = std::min(peaks.size(), count);
    std::partial_sort(
        peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(kept), peaks.end(),
        [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
    std::vector<std::int64_t> at(kept);
    for (std::size_t i = 0; i < kept; ++i) at[i] = peaks[i].second;
    return at;
}

// Newton steps from x towards a maximum of a smooth function whose slope
// and curvature at x `derivatives(x)` returns (as a pair): each step is
// -slope / curvature, clamped to +-max_step, until the curvature is not
// negative (no maximum nearby to aim at), a step is below 1e-12, or after
// `iterations` steps.
template <class Derivatives>
double newton_maximum(double x, double max_step, int iterations, Derivatives derivatives) {
    for (int i = 0; i < iterations; ++i) {
        const auto [slope, curvature] = derivatives(x);
        if (!(curvature < 0.0)) break;
        const double step = std::clamp(-slope / curvature, -max_step, max_step);
        x += step;
        if (std::abs(step) < 1e-12) break;
    }
    return x;
}

// Transforms of one size through the project's FFT (numeric/fft.h), in the
// shape the measurement uses them: from and to buffers of the caller's.
// Each thread uses its own object.
class RealDft {
public:
    // Throws MeasureError for a size out of range.
    explicit RealDft(std::int64_t size);
    std::int64_t size() const { return size_; }
    std::int64_t bin_count() const { return size_ / 2 + 1; }
    // out[k] = sum_t in[t] e^(-2 pi i k t / n), k = 0 .. n/2.
    void forward(const double* in, cplx* out);
    // out[t] = sum over all n bins of X[k] e^(2 pi i k t / n), X Hermitian
    // with X[k] = in[k] for k <= n/2 (unnormalised).
    void inverse(const cplx* in, double* out);

private:
    std::int64_t size_;
    RealFft fft_;
};

// out[t] = sum_k in[k] e^(2 pi i k t / n), complex, unnormalised.
class ComplexInverseDft {
public:
    // Throws MeasureError for a size out of range.
    explicit ComplexInverseDft(std::int64_t size);
    std::int64_t size() const { return size_; }
    // The input buffer (zeroed by clear()), transformed in place by run().
    cplx* data() { return fft_.data(); }
    void clear();
    void run() { fft_.inverse(); }

private:
    std::int64_t size_;
    ComplexInverseFft fft_;
};

// The DFT of each of `period_count` consecutive periods of L samples from
// `first`: row m holds bins 0 .. L/2 of samples first[m L .. m L + L - 1].
struct PeriodSpectra {
    std::int64_t period_samples = 0;
    std::int64_t period_count = 0;
    std::int64_t bin_count = 0;  // L / 2 + 1
    std::vector<cplx> bins;      // period_count rows of bin_count
    const cplx* row(std::int64_t m) const { return bins.data() + m * bin_count; }
};
PeriodSpectra period_spectra(const double* first, std::int64_t period_count, RealDft& dft);

// How much each period is delayed against the one before, in samples (a
// recording with L (1 + e) samples per stimulus period gives L e), and its
// standard error from the spread between periods. search_samples bounds the
// first, coarse search. Once 64 periods or more show a drift of more than
// enough_samples over all the periods, the fit stops there (for a caller
// that refines it anyway); infinity fits all periods.
struct DriftEstimate {
    double drift_samples = 0.0;
    double sigma_samples = 0.0;
};
DriftEstimate estimate_period_drift(const PeriodSpectra& spectra, double search_samples, double enough_samples);

// The same refined from `start` (which must be well inside the main lobe,
// a small fraction of a sample over the span) by the coherence of the
// periods alone; row m of the spectra is the period at period_index[m] of
// the recording, ascending, not necessarily consecutive.
DriftEstimate refine_period_drift(const PeriodSpectra& spectra, std::span<const double> period_index, double start);

// Resampling a recording with `ratio` samples per stimulus sample onto the
// stimulus clock: output n is the recording at time n * ratio.
//
// The resampler's complex gain at bins 0 .. L/2 of L (what a tone on the
// output's bin k comes out with), and how far its filter reaches to either
// side, in output samples.
struct ResamplerProbe {
    std::vector<cplx> response;
    std::int64_t reach_samples = 0;
};
ResamplerProbe probe_resampler(double ratio, RealDft& dft);

// The DFTs of `count` periods of the resampled recording starting at its
// sample `first`, resampling only the part they need, into `into` (whose
// storage is reused). Every output used must be at least `reach` samples
// from the recording's ends: first >= reach and (first + count L + reach)
// ratio <= the recording's length.
void resampled_period_spectra(std::span<const double> recording, double ratio, std::int64_t reach, std::int64_t first,
                              std::int64_t count, RealDft& dft, PeriodSpectra& into);

// For bins 0 .. L/2: 1 for a tone, n in 2 .. max_order for the lowest order
// of a harmonic or intermodulation product of the tones landing there (sums
// of +-bins modulo L, folded), 0 for none.
std::vector<int> product_orders(std::span<const std::int64_t> tone_bins, int max_order, RealDft& dft);

// The latency from the tones' responses (response[i] at tone_bins[i],
// weights[i] > 0): the delay whose linear phase best fits them, allowing a
// common phase offset. See Measurement for the fields.
struct LatencyFit {
    double latency_samples = 0.0;
    bool ambiguous = false;
    double ambiguity_samples = 0.0;
};
LatencyFit fit_latency(std::int64_t period_samples, std::span<const std::int64_t> tone_bins,
                       std::span<const cplx> response, std::span<const double> weights);

// The latency near `coarse` (a fit above, within a few tenths of a sample)
// as the peak of the band-limited impulse response of the device's excess
// phase: the response divided by the minimum-phase response its magnitude
// implies, interpolated over every bin between the lowest and the highest
// tone. Tones of zero weight are left out; with fewer than two left,
// `coarse` is returned.
double refine_latency(std::int64_t period_samples, std::span<const std::int64_t> tone_bins,
                      std::span<const cplx> response, std::span<const double> weights, double coarse);

// Where the stimulus's tones stand out of the recording: blocks of L
// samples, L / 2 apart, whose tone bins hold at least 10 times their share
// of the block's noise (the median of its other bins). The blocks holding
// at least a tenth of the strongest block's tone power above the noise are
// active; the stimulus spans the first active block's start to the last
// one's end. found is false when no block's tones stand out.
struct CoarseSpan {
    bool found = false;
    std::int64_t first = 0;
    std::int64_t end = 0;
    double best_ratio = 0.0;  // the strongest block's tone power over its share of the noise
    // In the strongest block: the tone bins' power over theirs and that of
    // the other bins within 2 of them. A stimulus's tones stay on their
    // bins (a clock offset within the limit moves most by less than a
    // bin); an unrelated signal's leak into them from beside.
    double on_bins_share = 0.0;
};
CoarseSpan find_stimulus_blocks(std::span<const double> recording, std::span<const std::int64_t> tone_bins,
                                RealDft& dft);

// The recording's best change between the model not fitting and fitting
// (onset) or fitting and not fitting (end) within samples [lo, hi): the
// sample n maximising the sum over the part that does not fit of p^2 -
// 2 y p (the log-likelihood of "no signal" against "the model p", in units
// of twice the noise variance). model[i] is p at sample lo + i. The sum at
// the best n is returned with it (0 when n is lo for an onset, hi for an
// end).
struct ChangePoint {
    std::int64_t sample = 0;
    double evidence = 0.0;
};
ChangePoint change_point(std::span<const double> recording, std::span<const double> model, std::int64_t lo, bool onset);

// Which of the periods disagree with the others beyond what the noise
// explains: each period's distance from their componentwise median (over
// at most 63 of them, spread evenly), the power of the difference in all
// bins but DC, against the median distance,
// allowing eight standard deviations of a sum of that many noisy bins and
// at least 1 dB; the floor is the tone power 200 dB down, below which
// periods are equal. With fewer than three periods none can be told apart.
// The reasons: "click" (most of the difference within 9 samples),
// "dropout" (the tones more than 0.2 dB weaker, about 2 % of the period
// missing; not in the last period), "ringing at the end" (the last
// period), "settling" (the first), else "disturbed", each with a figure;
// first_sample is left to the caller.
struct PeriodCheck {
    std::vector<std::int64_t> kept;
    std::vector<DroppedPeriod> dropped;
};
PeriodCheck check_periods(const PeriodSpectra& spectra, std::span<const std::int64_t> tone_bins, RealDft& dft);

}  // namespace multitone::measure_detail
