// Refusals, warnings and the stimulus made from a listing alone.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "measure/measure.h"
#include "support/simulated_devices.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// Builds synthetic recordings from sums of sines, hands them to the measurement code and checks
// either the MeasureError it throws or the figures it returns. Tests of refusals wrap the call in
// a lambda for refusal_of, which turns the exception into a plain record whose code, message and
// clock offset can be compared. Several tests share the period length, rate and tone bins declared
// here, so changing one of these also changes literal numbers quoted in the expected messages. In
// the tables of cases, an expected message that ends in "..." is compared by its start.
constexpr std::int64_t L = 4096;
constexpr double rate = 48000.0;
const std::vector<std::int64_t> fibonacci_bins = {2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597};

// Holds copies of what the exception carried, so the values stay valid after the catch block has
// ended and the exception is gone.
struct Refusal {
    MeasureErrorCode code;
    std::string message;
    double clock_offset_ppm;
};

// Calls f once and converts a MeasureError into a Refusal; an exception of another type passes
// through and fails the test in GoogleTest itself. ADD_FAILURE is used because FAIL() returns from
// its function without a value, which a function with a result cannot do.
template <class F>
Refusal refusal_of(F&& f) {
    try {
        f();
    } catch (const MeasureError& e) {
        return {e.code(), e.what(), e.clock_offset_ppm()};
    }
    ADD_FAILURE() << "not refused";
    // A placeholder so that the caller can go on. Its code equals the one the "order" case
    // expects, so there it is the failure recorded above, and the empty message, that show the
    // missing refusal.
    return {MeasureErrorCode::invalid_input, "", 0.0};
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(MeasureRefusals, ListingsThatDoNotFitTheStimulusAreRefusedNamingTheFirstTone) {
    // Bins 10 and 20 of 4096 at 48000 Hz are 117.1875 Hz and 234.375 Hz, the frequencies the
    // listings below use for tones that fit. An amplitude of 0.3 is the -10.46 dBFS quoted in the
    // last case.
    const TestSignal sig = signal_on_bins(L, rate, {10, 20}, 0.3);
    const std::vector<double> period = sig.period();
    struct Case {
        std::vector<double> listing_hz;
        MeasureErrorCode code;
        std::string message;  // the whole message, or its start when it ends in "..."
    };
    // The first listing has two tones off their bins, and the message must name the earlier one:
    // 1000 * 4096 / 48000 = 85.33. Both ends of the band are excluded, so 0 Hz and exactly 24000
    // Hz are refused.
    const Case cases[] = {
        {{117.1875, 1000.0, 1001.0},
         MeasureErrorCode::tone_off_bin,
         "the listed tone 1000 Hz is not on a bin of L = 4096 at 48000 Hz: it falls at bin 85.3333333333"},
        {{117.1875, 24000.0},
         MeasureErrorCode::tone_out_of_band,
         "the listed tone 24000 Hz is not between 0 Hz and half the rate (24000 Hz)"},
        {{0.0},
         MeasureErrorCode::tone_out_of_band,
         "the listed tone 0 Hz is not between 0 Hz and half the rate (24000 Hz)"},
        {{}, MeasureErrorCode::no_tones, "the listing holds no tone"},
        {{117.1875, 234.375, 351.5625},
         MeasureErrorCode::tone_missing_from_stimulus,
         "the stimulus has no tone at the listed 351.5625 Hz (bin 30, ..."},
        {{117.1875},
         MeasureErrorCode::tone_not_listed,
         "the stimulus has a tone at 234.375 Hz (bin 20, -10.46 dBFS) that the listing does not list: stimulus and "
         "listing do not belong together"},
    };
    for (const Case& c : cases) {
        Refusal r = refusal_of([&] { stimulus_from_period(period, rate, c.listing_hz); });
        EXPECT_EQ(r.code, c.code) << c.message;
        // Dropping the three dots leaves the start to compare. The end is checked separately, so
        // the level printed between them is the part left open.
        if (c.message.ends_with("...")) {
            EXPECT_TRUE(r.message.starts_with(c.message.substr(0, c.message.size() - 3))) << r.message;
            EXPECT_TRUE(r.message.ends_with("dBFS): stimulus and listing do not belong together")) << r.message;
        } else {
            EXPECT_EQ(r.message, c.message);
        }
    }
    // Nine significant digits, as the listing prints them, are on the bin.
    EXPECT_NO_THROW(stimulus_from_period(period, rate, std::vector<double>{117.187500, 234.375000}));
}

TEST(MeasureRefusals, RecordingsThatCannotBeMeasuredAreRefused) {
    const TestSignal sig = signal_on_bins(L, rate, fibonacci_bins, 0.06);
    const MeasureStimulus stim = sig.stimulus();
    const std::vector<double> good = tile(sig.period(), 4 * L);
    std::vector<double> noise(4 * L, 0.0);
    add_white_noise(noise, 1e-3, 7);
    MeasureOptions bad_order;
    bad_order.max_order = 0;
    // The call is stored in run and not made while the table is built, where its exception would
    // escape before refusal_of could catch it. The lambdas capture the recordings by reference, so
    // these must outlive the table.
    struct Case {
        const char* name;
        std::function<void()> run;
        MeasureErrorCode code;
        std::string message;
    };
    // The two short recordings reach different messages. 3 * 4096 - 1 = 12287 samples less 4096
    // for settling leave 8191, one sample short of two periods; 2 * 4096 - 1 = 8191 samples are
    // too few even before settling is taken off.
    const Case cases[] = {
        {"rate", [&] { measure_recording(good, 44100.0, stim); }, MeasureErrorCode::rate_mismatch,
         "the recording's rate (44100 Hz) is not the stimulus's (48000 Hz)"},
        {"short", [&] { measure_recording(std::span(good).first(3 * L - 1), rate, stim); },
         MeasureErrorCode::too_few_periods,
         "the recording holds 12287 samples, the stimulus from its start to its end: after settling for 4096 it has 1 "
         "whole period(s) of 4096 samples, "
         "and at least 2 are needed"},
        {"shorter than two periods", [&] { measure_recording(std::span(good).first(2 * L - 1), rate, stim); },
         MeasureErrorCode::too_few_periods,
         "the recording holds 8191 samples, fewer than the 2 whole periods of 4096 samples needed"},
        {"silent", [&] { measure_recording(std::vector<double>(4 * L, 0.0), rate, stim); },
         MeasureErrorCode::silent_recording, "the recording is silent (every sample is 0)"},
        {"noise only", [&] { measure_recording(noise, rate, stim); }, MeasureErrorCode::no_tone_above_noise,
         "the stimulus's tones are not in the recording: no stretch of one period (4096 samples) holds them 10 dB "
         "above "
         "its noise (at best ..."},
        {"order", [&] { measure_recording(good, rate, stim, bad_order); }, MeasureErrorCode::invalid_input,
         "the highest product order must be 1 to 50, not 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Refusal r = refusal_of(c.run);
        EXPECT_EQ(r.code, c.code);
        if (c.message.ends_with("...")) {
            EXPECT_TRUE(r.message.starts_with(c.message.substr(0, c.message.size() - 3))) << r.message;
        } else {
            EXPECT_EQ(r.message, c.message);
        }
    }
}

// Beyond the limit the offset is refused with its estimate; a tone the
// resampler cannot pass is refused by name.
TEST(MeasureRefusals, ClockOffsetsBeyondReachAreRefusedWithTheEstimate) {
    const TestSignal sig = signal_on_bins(L, rate, fibonacci_bins, 0.06);
    const SineSum sines = SineSum::of(sig);
    for (double ppm : {1500.0, -2500.0}) {
        SCOPED_TRACE(ppm);
        // The factor is the clock ratio: 1500 ppm gives 1.0015 and -2500 ppm gives 0.9975. Having
        // both signs checks that the limit applies to the size of the offset and that the estimate
        // keeps its sign.
        std::vector<double> x = sines.sample(6 * L, 1.0L + static_cast<long double>(ppm) * 1e-6L);
        Refusal r = refusal_of([&] { measure_recording(x, rate, sig.stimulus()); });
        EXPECT_EQ(r.code, MeasureErrorCode::clock_offset_too_large);
        EXPECT_NEAR(r.clock_offset_ppm, ppm, 1.0);
        EXPECT_TRUE(
            contains(r.message, " ppm off the player's (estimated), beyond the 1000 ppm that can be compensated"))
            << r.message;
    }
    // Two periods after settling, but not once the resampler's reach is
    // taken off both ends.
    Refusal short_once_resampled =
        refusal_of([&] { measure_recording(sines.sample(3 * L + 100, 1.00005L), rate, sig.stimulus()); });
    // 3 * 4096 + 100 = 12388 samples leave 8292 after settling, two periods and 100 spare. The
    // spare samples do not cover what resampling costs, so one whole period remains.
    EXPECT_EQ(short_once_resampled.code, MeasureErrorCode::too_few_periods);
    EXPECT_TRUE(short_once_resampled.message.starts_with(
        "the recording holds 12388 samples, the stimulus from its start to its end: once resampled onto the "
        "stimulus clock (50.0"))
        << short_once_resampled.message;
    // The message is checked in three pieces, which leaves open the further digits of the estimate
    // and the number of samples lost at each end.
    EXPECT_TRUE(contains(short_once_resampled.message, " ppm), which costs ")) << short_once_resampled.message;
    EXPECT_TRUE(short_once_resampled.message.ends_with(
        " samples at each end, it has 1 whole period(s) after settling, and at least 2 are needed"))
        << short_once_resampled.message;
    // A wider limit lets 1500 ppm through.
    MeasureOptions wide;
    wide.max_clock_offset_ppm = 2000.0;
    Measurement m = measure_recording(sines.sample(8 * L, 1.0015L), rate, sig.stimulus(), wide);
    EXPECT_NEAR(m.clock_offset_ppm, 1500.0, 1.0);
    for (const ToneMeasurement& t : m.tones) EXPECT_NEAR(t.gain_db, 0.0, 0.05) << "bin " << t.bin;

    // Bin 2047 is the last one below half the rate, which is bin 2048. The 50 ppm offset used with
    // it is far inside the limit, so the refusal comes from the tone's place and not from the size
    // of the offset.
    std::vector<std::int64_t> with_top = fibonacci_bins;
    with_top.push_back(2047);
    const TestSignal top = signal_on_bins(L, rate, with_top, 0.06);
    Refusal r = refusal_of([&] { measure_recording(SineSum::of(top).sample(8 * L, 1.00005L), rate, top.stimulus()); });
    EXPECT_EQ(r.code, MeasureErrorCode::tone_beyond_compensation);
    EXPECT_TRUE(
        r.message.starts_with("the tone 23988.28125 Hz is too close to half the rate for the clock compensation, "
                              "which passes it at "))
        << r.message;
}

// Samples at or beyond full scale are counted, not refused.
TEST(MeasureWarnings, ClippedSamplesAreCounted) {
    const TestSignal sig = signal_on_bins(L, rate, fibonacci_bins, 0.06);
    std::vector<double> x = tile(sig.period(), 4 * L);
    // Fifteen tones of 0.06 add up to at most 0.9, so the samples planted here and below are the
    // ones that can count as clipped. Their indices are distinct and fall within the 16384
    // samples.
    for (std::size_t n : {5u, 900u, 4100u, 9000u}) x[n] = 1.0;
    for (std::size_t n : {77u, 12000u, 16000u}) x[n] = -1.0;
    for (std::size_t n : {300u, 301u}) x[n] = 32767.0 / 32768.0;
    // All 4 + 3 + 2 planted samples count at the default clip level, which must therefore not lie
    // above 32767 / 32768. With the level at 1.0 the two samples just under full scale drop out,
    // leaving 7.
    EXPECT_EQ(measure_recording(x, rate, sig.stimulus()).clipped_samples, 9);
    MeasureOptions float_file;
    float_file.clip_level = 1.0;
    EXPECT_EQ(measure_recording(x, rate, sig.stimulus(), float_file).clipped_samples, 7);
}

// Without the waveform, the listing's amplitudes and phases are the
// reference; a bin listed twice sums, as the generator sums it.
TEST(MeasureStimulusFromListing, ListedAmplitudesAndPhasesAreTheReference) {
    TestSignal sig = signal_on_bins(L, rate, {10, 20, 35}, 0.2);
    // Equal phases make the amplitudes add directly, 0.2 + 0.1; with different phases the two
    // entries would add as vectors. The frequencies are read after this line, so the three lists
    // have the same length.
    sig.tones.push_back({20, 0.1, sig.tones[1].phase_deg});  // same phase: 0.3 at bin 20
    std::vector<double> f = sig.frequencies_hz(), amplitudes, phases;
    for (const TestTone& t : sig.tones) {
        amplitudes.push_back(t.amplitude);
        phases.push_back(t.phase_deg);
    }
    MeasureStimulus listed = stimulus_from_listing(L, rate, f, amplitudes, phases);
    ASSERT_EQ(listed.tone_bins, (std::vector<std::int64_t>{10, 20, 35}));
    const double gain = 0.5;
    std::vector<double> x =
        SineSum::of(sig).through([&](double) { return std::complex<double>(gain, 0.0); }).sample(4 * L);
    Measurement m = measure_recording(x, rate, listed);
    ASSERT_EQ(m.tones.size(), 3u);
    // The recording's tones are 8388607 / 8388608 of the listing's.
    for (const ToneMeasurement& t : m.tones) {
        EXPECT_NEAR(t.gain_db, 20 * std::log10(gain * 8388607.0 / 8388608.0), 1e-6) << "bin " << t.bin;
        EXPECT_NEAR(t.phase_deg, 0.0, 0.01) << "bin " << t.bin;
    }
    // Index 1 is bin 20, the one listed twice: 0.3 * 0.5 = 0.15, about -16.5 dBFS. Using just one
    // of its two entries would miss this level.
    EXPECT_NEAR(m.tones[1].level_dbfs, 20 * std::log10(0.3 * gain * 8388607.0 / 8388608.0), 1e-6);
}

// Crosstalk is the power sum of the source channel's tone bins, as levels
// in dB, in the other channel re in its own; bins both stimuli use tell
// nothing apart and are left out, and stimuli of other periods or a
// channel without its spectrum are refused.
TEST(MeasureCrosstalk, PowersOfTheSourcesBinsInTheOtherChannel) {
    // The checks share these objects and change them step by step, so each result depends on the
    // assignments before it and the order matters.
    MeasureStimulus a, b;
    a.period_samples = b.period_samples = 16;
    a.rate_hz = b.rate_hz = 48000;
    a.tone_bins = {1, 3};
    b.tone_bins = {2, 3};
    Measurement from, to;
    from.tones = {{1, 0, -20.0}, {3, 0, -20.0}};
    // A period of 16 samples has bins 0 to 8, hence 9 entries.
    to.spectrum.resize(9);
    to.noise_average_dbfs_per_bin = -75.0;  // 15 dB below the leak at bin 1
    to.spectrum[1].level_dbfs = -60.0;      // bin 1 of a: 40 dB down
    to.spectrum[3].level_dbfs = -20.0;      // bin 3 is b's own tone too: left out
    // Leaving out bin 3 gives -60 - (-20) = -40 dB. Were it counted, its -20 dBFS would dominate
    // and the result would be about -3 dB.
    EXPECT_NEAR(crosstalk_between(from, a, to, b).db, -40.0, 1e-12);
    EXPECT_TRUE(crosstalk_between(from, a, to, b).resolved);
    to.noise_average_dbfs_per_bin = -62.0;  // within 3 dB of it: a bound
    EXPECT_FALSE(crosstalk_between(from, a, to, b).resolved);
    // Two bins, 30 and 40 dB down: 10 log10((1e-3 + 1e-4) / 2).
    b.tone_bins = {2};
    to.spectrum[3].level_dbfs = -50.0;
    EXPECT_NEAR(crosstalk_between(from, a, to, b).db, 10.0 * std::log10((1e-3 + 1e-4) / 2.0), 1e-12);
    // Both of a's bins are now b's as well, which leaves nothing to sum: the result is NaN and
    // unresolved, not an exception.
    b.tone_bins = {1, 3};
    EXPECT_TRUE(std::isnan(crosstalk_between(from, a, to, b).db));
    EXPECT_FALSE(crosstalk_between(from, a, to, b).resolved);
    b.period_samples = 32;
    EXPECT_THROW(crosstalk_between(from, a, to, b).db, MeasureError);
    // The matching period is restored first, so that the next exception can be put down to the
    // empty spectrum alone.
    b.period_samples = 16;
    to.spectrum.clear();
    EXPECT_THROW(crosstalk_between(from, a, to, b).db, MeasureError);
}
