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
    too_few_periods,             // fewer than two whole periods after settling
    silent_recording,            // the analysed part holds nothing above 2^-24
    no_tone_above_noise,         // no listed tone stands 10 dB above the noise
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
    // Samples skipped at the start of the recording; -1 for one period.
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
    bool want_products = false;  // fill Measurement::products
    bool want_spectrum = false;  // fill Measurement::spectrum
};

struct ToneMeasurement {
    std::int64_t bin = 0;
    double frequency_hz = 0.0;  // as listed
    double level_dbfs = 0.0;    // the tone's amplitude in the averaged period
    double gain_db = 0.0;       // level re the same tone in the stimulus
    // Phase re the stimulus's tone with the latency removed, in (-180, 180].
    double phase_deg = 0.0;
    // Tone power over the noise power in its bin, for one period: the
    // spread of the bin between periods. +inf when the periods are equal.
    double snr_db = 0.0;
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

enum class BinKind { dc, tone, product, noise };

// One bin of the averaged period, for plots.
struct BinMeasurement {
    BinKind kind = BinKind::noise;
    int order = 0;            // for products; 1 for tones, 0 otherwise
    double level_dbfs = 0.0;  // the averaged period's bin, as a sine amplitude
};

struct Measurement {
    std::int64_t first_sample = 0;  // recording sample where the periods start
    std::int64_t period_count = 0;  // periods averaged

    // Recorder clock re player clock: the recording holds L * (1 + ppm 1e-6)
    // samples per period of the stimulus; positive when the recorder's
    // clock is fast.
    double clock_offset_ppm = 0.0;
    bool clock_compensated = false;  // resampled onto the stimulus clock
    int resampling_passes = 0;

    // Recording sample n holds stimulus sample n - latency (modulo the
    // period, and modulo latency_ambiguity_samples when ambiguous), in
    // samples of the stimulus clock, in [0, L); ms at the stimulus rate.
    double latency_samples = 0.0;
    double latency_ms = 0.0;
    bool latency_ambiguous = false;
    // When ambiguous: the smallest shift of the latency that fits the
    // phases as well or nearly as well. Exactly: L / g, g the common
    // divisor of the tones' bin spacings (one tone: L / k, its phase taken
    // as the device's delay alone); the latency is then reported below
    // L / g. Nearly: a sparse tone set's alias, at least 0.9 as good a fit;
    // the latency is the best fit.
    double latency_ambiguity_samples = 0.0;

    // Powers over one period re the total tone power, in dB. Distortion is
    // the product bins' power in the averaged period less its expected
    // noise; noise is the spread between periods in every bin (DC excluded)
    // plus what survives averaging in the bins that are neither tones nor
    // products. A distortion not above twice its own uncertainty is
    // reported as that bound, with distortion_resolved false; -inf when
    // there is no product bin. noise_dbfs_per_bin: the mean noise power of
    // one bin of one period's DFT, as a sine amplitude.
    double distortion_db = 0.0;
    bool distortion_resolved = true;
    double noise_db = 0.0;
    double random_noise_db = 0.0;  // the spread between periods alone
    double distortion_plus_noise_db = 0.0;
    double noise_dbfs_per_bin = 0.0;

    std::int64_t clipped_samples = 0;  // in the whole recording

    std::vector<ToneMeasurement> tones;        // stimulus order
    std::vector<ProductMeasurement> products;  // bin order, if asked
    std::vector<BinMeasurement> spectrum;      // bins 0 .. L/2, if asked
};

// Measures one channel of a recording (full-scale units) made at
// recording_rate_hz against the stimulus. The recording may start anywhere
// in the cycle; the first settle_samples are skipped, then whole periods
// are used. A recording of a drifting clock is resampled onto the
// stimulus's clock (libsoxr), which leaves the resampler's reach (about
// 1200 samples) at either end out of the periods, and whose own response
// (a droop within 0.005 dB up to 0.4956 of the rate, 0.5 dB at 0.4966) is
// divided out; bins it passes below -6 dB (above about 0.4975 of the
// rate) are left as they are, and a tone it passes below -0.9 dB (above
// about 0.4968) is refused (tone_beyond_compensation).
Measurement measure_recording(std::span<const double> recording, double recording_rate_hz,
                              const MeasureStimulus& stimulus, const MeasureOptions& options = {});

}  // namespace multitone
