// Analysis of one period of a periodic sampled signal: its period, its
// band-limited interpolation and the exact true peak, and its tones.
//
// Times are in samples, frequencies in bins (cycles per period), phases in
// degrees in the sine convention of the component listing: a tone of bin k,
// amplitude a and phase p is a * sin(2 pi k t / P + p pi / 180). Levels are
// in the unit of the samples (counts for a waveform file); conversion to
// dBFS is the caller's. Nothing here keeps state between calls; every call
// may run on any thread.
//
// Calls fail by throwing AnalysisError for arguments outside their stated
// range, std::bad_alloc when memory runs out.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "base/library_error.h"

namespace multitone {

class AnalysisError : public Error {
public:
    explicit AnalysisError(const std::string& message) : Error(ErrorKind::invalid_argument, message) {}
};

// ---------------------------------------------------------------------------
// The period of a sample sequence.
//
// The period is the smallest P such that every sample lies within one
// count of its counterpart in the first period, |x[i] - x[i mod P]| <= 1
// for every i < n, and such that the repetition is confirmed over at least
// min(P, period_confirmation_samples) samples (n - P >= that), so that a
// shift near n, which compares only a few samples, is not taken for a
// period by chance. Comparing with the first period, not with the period
// before, keeps a slow signal whose neighbouring samples differ by less
// than a count from repeating at a short shift. When no P < n qualifies
// the file is taken to hold one whole period, P = n: a file made with the
// generator's default S = L holds exactly one period, which the samples
// alone cannot show, and playing it in a loop is then seamless.
// repetition_found tells the two cases apart. A signal that stays within
// one count of its first sample (silence) has P = 1.
//
// The work is bounded: the search makes at most
// period_search_budget_per_sample comparisons per sample (and 2^20 more),
// which a periodic file or one that never repeats never comes near; a file
// made to defeat it is taken as one period with search_complete false.
inline constexpr std::size_t period_confirmation_samples = 32;
inline constexpr std::uint64_t period_search_budget_per_sample = 64;

struct PeriodResult {
    std::size_t period_samples = 0;  // P, 1 .. n
    bool whole_periods = false;      // n is a whole number of periods
    bool repetition_found = false;   // a P < n was confirmed
    bool search_complete = true;     // false: the budget ran out, P = n
};

// Throws AnalysisError when samples is empty.
PeriodResult find_period(std::span<const std::int32_t> samples);

// ---------------------------------------------------------------------------
// The band-limited periodic signal through one period.
//
// x(t) = dc + sum over terms of Re(c * exp(2 pi i k t / P)), for real t. A
// period of P samples has bins 0 .. floor(P / 2); for an even P the bin
// P / 2 (the Nyquist bin) is the term c * cos(pi t) with c real: its samples
// alternate as +-c, and of all interpolants through them it is the one
// whose energy is split evenly between +P / 2 and -P / 2, so it is real for
// every t and carries no sin(pi t) part, which the samples cannot see.
struct TrigTerm {
    std::int64_t bin = 0;  // 1 .. P / 2
    std::complex<double> coefficient;
};

struct TrigPolynomial {
    std::int64_t period_samples = 1;  // P >= 1
    double dc = 0;
    std::vector<TrigTerm> terms;  // increasing bins, each at most once
};

// One tone of the listing.
struct Tone {
    std::int64_t bin = 0;  // 1 .. P / 2 - 1 for a tone the generator makes
    double amplitude = 0;  // peak amplitude of the sine
    double phase_deg = 0;  // a * sin(2 pi k t / P + phase)
};

// The interpolant of one period of samples x[0] .. x[P - 1] (P >= 1): its
// samples are x[i] at t = i. Throws AnalysisError when period is empty.
TrigPolynomial trig_polynomial_of_samples(std::span<const double> period);

// The signal of the tones over a period of period_samples (>= 2), each
// phase turned into radians in extended precision as the generator does.
// Tones in one bin are added. Throws AnalysisError for a bin outside
// 1 .. period_samples / 2, or a non-finite amplitude or phase.
TrigPolynomial trig_polynomial_of_tones(std::span<const Tone> tones, std::int64_t period_samples);

// x(t) by direct summation in extended precision (each term's angle
// reduced exactly modulo the period).
long double evaluate(const TrigPolynomial& signal, long double t_samples);

// The RMS over the samples t = 0 .. P - 1 of one period, by Parseval. For
// a signal without a Nyquist term it equals the RMS over continuous t.
double rms_of(const TrigPolynomial& signal);

// ---------------------------------------------------------------------------
// The exact true peak: the maximum of |x(t)| over continuous t.
//
// The grid: `oversampling` (at least 16) points per sample at the highest
// bin's Nyquist rate, computed with FFTs. By Bernstein's inequality every
// grid point within eps = (w h / 2)^2 / 2 of the grid maximum (w the top
// bin's frequency, h the spacing) may neighbour the highest continuous
// peak, and every such grid maximum is a candidate. A Taylor model of
// degree 5 about each (its derivatives from the same FFTs) is within
// (w h)^6 / 720 of the signal, about 8e-8 of the peak, so the models rank
// the candidates without evaluating the polynomial at each; the best four
// are refined by safeguarded Newton steps on x'(t) = 0, evaluating the
// polynomial directly. The result is within 2e-7 of the true peak,
// relative (2e-6 dB), and exact to the rounding of double arithmetic where
// one maximum stands out by more than that.
struct TruePeak {
    double peak = 0;          // max |x(t)|, >= 0
    double time_samples = 0;  // where, in [0, P)
    double value = 0;         // x there: +peak or -peak
};

inline constexpr int default_peak_oversampling = 16;

// Throws AnalysisError when oversampling < 16.
TruePeak find_true_peak(const TrigPolynomial& signal, int oversampling = default_peak_oversampling);

// Conveniences: the interpolant of the samples, or the tones, then its peak.
// Of samples the peak is never below the largest of them.
TruePeak true_peak_of_samples(std::span<const double> period);
TruePeak true_peak_of_tones(std::span<const Tone> tones, std::int64_t period_samples);

// Peak over RMS; 0 for a signal whose RMS is 0.
double crest_factor(double peak, double rms);

// ---------------------------------------------------------------------------
// The tones of one period.
//
// The bins that can hold a sine tone are 1 .. ceil(P / 2) - 1; bin 0 (the
// mean) and, for an even P, the Nyquist bin are kept apart. A bin's
// amplitude is 2 |X_k| / P, X being the DFT of the period: for a tone on
// the bin exactly its peak amplitude, and for white noise of variance s^2
// an RMS of 2 s / sqrt(P) in every bin.
struct PeriodSpectrum {
    std::int64_t period_samples = 0;
    double dc = 0;           // the mean
    double nyquist = 0;      // coefficient of cos(pi t); 0 for an odd P
    std::vector<Tone> bins;  // bins[k - 1] is bin k, k = 1 .. ceil(P / 2) - 1
};

// Throws AnalysisError when period is empty.
PeriodSpectrum spectrum_of_period(std::span<const double> period);

// Which bins stand above the floor.
//
// The floor is the RMS amplitude of the bins holding no tone (same unit as
// the amplitudes); a bin holds a tone when its amplitude exceeds the floor
// by more than threshold_db (default 20 dB). The split is searched from the
// quietest bins up: with the amplitudes sorted, the first split below which
// the floor rests on s >= 2 bins and the next bin stands more than the
// threshold above it. A floor that rests on fewer than 5 bins needs a
// higher threshold (at least 46.5, 32 and 25 dB for 2 to 4 bins), so that
// noise alone (Rayleigh-distributed bins) is taken for a tone set with a
// probability below about 1e-8. When no split qualifies among the tone
// bins, the mean and the Nyquist bin (amplitudes 2 |dc| and 2 |nyquist|)
// join the floor as two more references, so that a period with every
// tone bin occupied is still analysed. No split at all: no tones, and the
// floor is the RMS of all the tone bins.
struct ToneAnalysis {
    std::vector<Tone> tones;     // the bins above the floor, increasing bin
    double floor = 0;            // 0 when the floor rests on no bin
    std::size_t floor_bins = 0;  // how many bins the floor rests on
};

inline constexpr double default_tone_threshold_db = 20.0;

// A bin must also exceed minimum_floor by the threshold: a waveform whose
// rounding error is itself periodic (a single tone) leaves many bins exactly
// 0 and the others at the rounding level, and without a lower bound the
// floor would rest on the zeros. For 24-bit counts the rounding leaves an
// RMS amplitude of 1 / sqrt(3 P) counts in a bin (rounding_floor_counts).
// Throws AnalysisError when threshold_db is not positive.
ToneAnalysis find_tones(const PeriodSpectrum& spectrum, double threshold_db = default_tone_threshold_db,
                        double minimum_floor = 0);

// The RMS amplitude that rounding to whole counts leaves in one bin of a
// period of P samples: 1 / sqrt(3 P).
double rounding_floor_counts(std::int64_t period_samples);

// The floor for a known set of tone bins (e.g. from a listing): the RMS
// amplitude of every other tone bin 1 .. ceil(P / 2) - 1; 0 when none is
// left. Bins outside that range are ignored.
double floor_excluding(const PeriodSpectrum& spectrum, std::span<const std::int64_t> tone_bins);

}  // namespace multitone
