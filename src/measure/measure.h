// The measurement of a device from a recording of the multitone it played:
// per-tone level, gain, phase and signal-to-noise ratio, the latency, the
// clock offset between player and recorder, distortion and noise.
//
// Units: samples are in full-scale units, 1.0 = 0 dBFS (a 24-bit count over
// 8388608, as audio files normalise); a level in dBFS is that of a sine's
// amplitude (a full-scale sine is 0 dBFS); bins are of the L-point DFT of
// one period, bin k being k * rate_hz / L Hz; phases are sine phases in
// degrees, as the listing gives them. Nothing here keeps state between
// calls; every call may run on its own thread (the first call makes FFTW's
// planner thread-safe for the whole process). Every refusal throws
// MeasureError with a message that names the offending value; nothing else
// is thrown except std::bad_alloc.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/library_error.h"

namespace multitone {

enum class MeasureErrorCode {
    invalid_input,               // a size, rate, option or sample that cannot be used
    no_tones,                    // the listing holds no tone
    tone_off_bin,                // a listed frequency is not on a bin of L and the rate
    tone_out_of_band,            // a listed tone at 0 Hz, or at or above half the rate
    tone_missing_from_stimulus,  // the stimulus has (almost) nothing at a listed bin
    tone_not_listed,             // the stimulus has a tone the listing lacks
    rate_mismatch,               // recording and stimulus rates differ
    too_few_periods,             // fewer than two clean whole periods inside the stimulus
    silent_recording,            // the recording holds nothing above 2^-24
    no_tone_above_noise,         // the stimulus's tones are not in the recording
    clock_offset_too_large,      // the rate ratio is beyond the limit (estimate attached)
    tone_beyond_compensation,    // a tone too close to half the rate to resample
    resampler_failed,            // libsoxr refused or failed
};

// Refusals carry a code finer than their kind: invalid_input is an
// invalid_argument, resampler_failed a system error, the rest invalid_data.
class MeasureError : public Error {
public:
    MeasureError(MeasureErrorCode code, const std::string& message, double clock_offset_ppm = 0.0);
    MeasureErrorCode code() const noexcept { return code_; }
    // The estimate, for clock_offset_too_large; 0 otherwise.
    double clock_offset_ppm() const noexcept { return clock_offset_ppm_; }

private:
    MeasureErrorCode code_;
    double clock_offset_ppm_;
};

// What was sent: the period, the rate and, for every distinct listed tone
// (listing order; a bin listed twice counts once), its bin and the L-point
// DFT of one period at that bin, X[k] = sum x[t] e^(-2 pi i k t / L), in
// full-scale units (a tone a * sin(2 pi k t / L + p) gives (a L / 2) e^(i(p -
// 90 deg))).
struct MeasureStimulus {
    std::int64_t period_samples = 0;  // L
    double rate_hz = 0.0;
    std::vector<std::int64_t> tone_bins;
    std::vector<double> tone_frequency_hz;  // as listed
    std::vector<std::complex<double>> tone_dft;
};

// From one period of the stimulus as played (period.size() = L >= 4) and the
// listed frequencies. Refuses a frequency not within 2e-8 relative (the
// listing's 9 significant digits) of a bin (tone_off_bin, naming the first),
// a bin at 0 or at or above L / 2 (tone_out_of_band), and, as a stimulus
// and a listing that do not belong together, a listed bin whose amplitude
// in the period is neither 40 dB above the median of the unlisted bins nor
// within 100 dB of the strongest listed bin, or an unlisted bin within
// 60 dB of the strongest listed one (tone_missing_from_stimulus,
// tone_not_listed).
MeasureStimulus stimulus_from_period(std::span<const double> period, double rate_hz,
                                     std::span<const double> tone_frequencies_hz);

// From the listing alone, for a stimulus known by L and the rate: amplitudes
// in full-scale units (1.0 = a full-scale sine), phases in degrees. The same
// refusals as above except tone_missing_from_stimulus.
MeasureStimulus stimulus_from_listing(std::int64_t period_samples, double rate_hz,
                                      std::span<const double> tone_frequencies_hz, std::span<const double> amplitudes,
                                      std::span<const double> phases_deg);

struct MeasureOptions {
    // Samples skipped after the stimulus's onset in the recording (or after
    // the recording's first sample when the stimulus plays from before it)
    // while the device settles; -1 for one period.
    std::int64_t settle_samples = -1;
    // At most this many whole periods after settling; 0 for all there are.
    std::int64_t max_periods = 0;
    // Products of order 2 .. max_order (1 .. 50) are distortion.
    int max_order = 5;
    // A sample with |x| at or above this counts as clipped. The default is
    // 16-bit full scale (32767 / 32768); a b-bit file's is (2^(b-1) - 1) /
    // 2^(b-1), a float file's 1.0.
    double clip_level = 32767.0 / 32768.0;
    // A larger estimated offset is refused (clock_offset_too_large).
    double max_clock_offset_ppm = 1000.0;
    // Resample a drifting recording onto the stimulus clock (else the offset
    // is only estimated and reported).
    bool compensate_clock = true;
    // The recording sample at which the stimulus's first sample was played,
    // when the caller knows it (a recorder that starts with the player);
    // unknown, a recording that holds the stimulus's onset is taken to have
    // started with the playback (0). It may be negative (the recorder
    // started late) or beyond the recording's end.
    std::optional<std::int64_t> stimulus_start_sample;
    // The latency by hand, in samples of the stimulus clock (finite): the
    // phases are given re it, and it is reported as given.
    std::optional<double> latency_samples;
    bool want_products = false;  // fill Measurement::products
    bool want_spectrum = false;  // fill Measurement::spectrum
    // With a stimulus per channel: the bins of the other channels' tones.
    // What a recording holds there is crosstalk, neither distortion nor
    // noise: those bins (but the stimulus's own tones) are left out of the
    // product and spurious sums (their spread between periods still counts
    // as noise), out of the products listed, and are BinKind::crosstalk in
    // the spectrum.
    std::vector<std::int64_t> crosstalk_bins;
};

struct ToneMeasurement {
    std::int64_t bin = 0;
    double frequency_hz = 0.0;  // the bin's exact frequency, bin * rate / L
    double level_dbfs = 0.0;    // the tone's amplitude in the averaged period
    double gain_db = 0.0;       // level re the same tone in the stimulus
    // Phase re the stimulus's tone with the latency removed, in (-180, 180].
    double phase_deg = 0.0;
    // The same unwrapped along the tones in order of frequency: the lowest
    // tone's in (-180, 180], each next within 180 degrees of the one below.
    // Tones further apart than the phase can follow unwrap wrongly.
    double phase_unwrapped_deg = 0.0;
    // -d(phase)/d(omega) of the device, the latency included, in samples:
    // central differences of the unwrapped phase between the neighbouring
    // tones (one-sided at the ends); NaN with one tone.
    double group_delay_samples = 0.0;
    // Tone power over the noise power in its bin: snr_period_db for one
    // period (the spread of the bin between periods), snr_db for the
    // average of the periods used (10 log10 of their count higher). +inf
    // when the periods are equal.
    double snr_db = 0.0;
    double snr_period_db = 0.0;
};

// A bin where a harmonic or intermodulation product of the tones falls
// (order = the lowest order that reaches it; folded about half the rate),
// excluding tone bins and DC.
struct ProductMeasurement {
    std::int64_t bin = 0;
    double frequency_hz = 0.0;
    int order = 0;
    double level_dbfs = 0.0;  // in the averaged period
};

enum class BinKind { dc, tone, product, noise, crosstalk };

// One bin of the averaged period, for plots.
struct BinMeasurement {
    BinKind kind = BinKind::noise;  // crosstalk: another channel's tone (MeasureOptions::crosstalk_bins)
    int order = 0;                  // for products; 1 for tones, 0 otherwise
    double level_dbfs = 0.0;        // the averaged period's bin, as a sine amplitude
};

// A whole period inside the stimulus that disagrees with the others beyond
// what the noise explains, and is left out of the average.
struct DroppedPeriod {
    std::int64_t index = 0;         // among the periods after settling, from 0
    std::int64_t first_sample = 0;  // in the recording
    std::string reason;             // "dropout", "click", "ringing at the end", "settling" or "disturbed", and a figure
};

// The distortion of one order: the power of its product bins re the total
// tone power, as distortion_db is the power of all of them.
struct OrderDistortion {
    int order = 0;
    double db = 0.0;
    bool resolved = true;
};

enum class LatencySource {
    given,    // MeasureOptions::latency_samples
    onset,    // absolute: the stimulus's onset or known start in the recording
    periodic  // known modulo the period only, in (-L/2, L/2]
};

struct Measurement {
    // Where the stimulus's response lies in the recording: its first sample
    // and the sample after its last (recording samples). onset_found is
    // false when the stimulus plays from before the recording's first
    // sample (onset_sample is then 0), end_found when it plays past its
    // last (end_sample is then the recording's length). Found by where the
    // recording starts and stops to fit the average period; to within a few
    // samples, a filter's transient moving them a little.
    std::int64_t onset_sample = 0;
    std::int64_t end_sample = 0;
    bool onset_found = false;
    bool end_found = false;

    std::int64_t first_sample = 0;  // recording sample where the periods start
    std::int64_t period_count = 0;  // periods averaged (periods_used)
    std::vector<DroppedPeriod> periods_dropped;

    // Recorder clock re player clock: the recording holds L * (1 + ppm 1e-6)
    // samples per period of the stimulus; positive when the recorder's
    // clock is fast.
    double clock_offset_ppm = 0.0;
    bool clock_compensated = false;  // resampled onto the stimulus clock
    int resampling_passes = 0;

    // The latency, in samples of the stimulus clock (ms at its rate): the
    // time from the stimulus's first sample as played to the peak of the
    // device's band-limited impulse response once its minimum-phase part is
    // divided out (latency.cpp derives it). A minimum-phase high-pass,
    // low-pass or shelf within the tones' band therefore leaves it at the
    // device's delay, and the phases show the filter's own phase.
    // With source onset it is absolute, from the stimulus's start (known,
    // or the recording's first sample): when the onset was found, or the
    // start is known and not before the recording's first sample.
    // Periodic, it is known modulo the exact period of the fit below (L
    // when the bins' spacings share no divisor) and given in (-m/2, m/2] of
    // that period m.
    double latency_samples = 0.0;
    double latency_ms = 0.0;
    LatencySource latency_source = LatencySource::periodic;
    bool latency_ambiguous = false;
    // When ambiguous: the smallest shift of the latency that fits the
    // phases as well or nearly as well. Exactly: L / g, g the common
    // divisor of the tones' bin spacings (one tone: L / k, its phase taken
    // as the device's delay alone); the latency is then reported in
    // (-L / 2g, L / 2g]. Nearly: a sparse tone set's alias, at least 0.9 as
    // good a fit; the latency is the best fit.
    double latency_ambiguity_samples = 0.0;
    // Every bin odd and the latency not absolute: a delay of L / 2 more and
    // an inversion give the same response, and cannot be told apart.
    bool polarity_ambiguous = false;

    // Powers over one period re the total tone power, in dB. Distortion is
    // the product bins' power in the averaged period less its expected
    // noise; noise is the spread between periods in every bin (DC excluded)
    // plus what survives averaging in the bins that are neither tones nor
    // products. A distortion not above twice its own uncertainty is
    // reported as that bound, with distortion_resolved false; -inf when
    // there is no product bin. noise_dbfs_per_bin: the mean noise power of
    // one bin of one period's DFT, as a sine amplitude;
    // noise_average_dbfs_per_bin: what is left of it in the average of the
    // periods used (10 log10 of their count lower).
    double distortion_db = 0.0;
    bool distortion_resolved = true;
    std::vector<OrderDistortion> distortion_by_order;  // orders 2 .. max_order
    double noise_db = 0.0;
    double random_noise_db = 0.0;  // the spread between periods alone
    double distortion_plus_noise_db = 0.0;
    double noise_dbfs_per_bin = 0.0;
    double noise_average_dbfs_per_bin = 0.0;

    std::int64_t clipped_samples = 0;  // in the whole recording

    std::vector<ToneMeasurement> tones;        // stimulus order
    std::vector<ProductMeasurement> products;  // bin order, if asked
    std::vector<BinMeasurement> spectrum;      // bins 0 .. L/2, if asked
};

// Measures one channel of a recording (full-scale units) made at
// recording_rate_hz against the stimulus, as recordings are made: silence
// or noise before and after the stimulus, which may also play from before
// the recording's start or past its end. The stimulus is found where the
// tones stand out (blocks of L whose tone bins hold 10 dB more than their
// share of the noise), its onset and end refined to where the recording
// starts and stops fitting the average period; settle_samples after the
// onset, whole periods up to the end are compared with each other, and a
// period that disagrees beyond the noise is dropped, with its reason.
// A recording of a drifting clock is resampled onto the stimulus's clock
// (libsoxr), which leaves the resampler's reach (about 1200 samples) at
// either end out of the periods, and whose own response (a droop within
// 0.005 dB up to 0.4956 of the rate, 0.5 dB at 0.4966) is divided out;
// bins it passes below -6 dB (above about 0.4975 of the rate) are left as
// they are, and a tone it passes below -0.9 dB (above about 0.4968) is
// refused (tone_beyond_compensation). Fewer than two clean periods are
// refused (too_few_periods) naming the onset, the end and what was dropped.
Measurement measure_recording(std::span<const double> recording, double recording_rate_hz,
                              const MeasureStimulus& stimulus, const MeasureOptions& options = {});

// Crosstalk from one channel of a recording into another, each measured
// against a stimulus of its own (the same period L and rate): the power of
// `from`'s tone bins in `to`'s averaged period re their power in `from`'s,
// in dB, over the bins of `from`'s tones that are not `to`'s. `to` must
// have been measured with want_spectrum. A channel B that holds its own
// tones and 0.01 of channel A's gives -40 dB from A to B. db is NaN when
// every tone of `from` is also one of `to`'s (nothing to tell apart), -inf
// when `to` holds exactly nothing there. resolved is false when the power
// found is not above twice what `to`'s noise leaves in those bins
// (noise_average_dbfs_per_bin each): db is then the noise's, a bound.
// Refuses (invalid_input) stimuli of different periods or rates, and a
// `to` without its spectrum.
struct Crosstalk {
    double db = 0.0;
    bool resolved = true;
};
Crosstalk crosstalk_between(const Measurement& from, const MeasureStimulus& from_stimulus, const Measurement& to,
                            const MeasureStimulus& to_stimulus);

}  // namespace multitone
