// Recordings as they are made: the recorder started before the player and
// stopped after it (or in the middle), with dropouts, clicks, filters that
// ring, devices that lead, and signals that are not the stimulus. Every
// expected value comes from the device's closed form or from where the
// simulation put things.

#include <gtest/gtest.h>

#include <cmath>

#include "measure/measure.h"
#include "support/simulated_devices.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double rate = 48000.0;
constexpr std::int64_t L = 4096;
const std::vector<std::int64_t> fibonacci_bins = {2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597};

double omega(std::int64_t bin, std::int64_t period) {
    return 2 * pi * static_cast<double>(bin) / static_cast<double>(period);
}

// A gain of g and a whole-sample delay, as the filter (b, a) of the helper.
std::vector<double> gain(double g) { return {g}; }

}  // namespace

// Silence of several lengths before and after, and a stop that cuts the
// stimulus: the onset and the end are where the simulation put them, the
// latency is absolute (the recorder started with the player) and nothing
// is averaged but the stimulus.
TEST(MeasureRecordings, SilenceBeforeAndAfterIsLeftOut) {
    const TestSignal sig = signal_on_bins(L, rate, fibonacci_bins, 0.06);
    const std::vector<double> period = sig.period();
    struct Case {
        std::int64_t start;   // the response's first sample: the recorder's lead plus the device's delay
        std::int64_t after;   // silence after the stimulus; -1: the recording stops while it plays
        std::int64_t played;  // periods played
        double sigma;         // noise throughout
    };
    const Case cases[] = {{590, 100, 6, 1e-5},
                          {3000, 2 * L + 5, 5, 1e-5},
                          {3 * L + 17, L / 2, 4, 1e-5},
                          {37, -1, 5, 1e-5},
                          {2500, L, 6, 3e-3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + ", after " + std::to_string(c.after));
        const std::int64_t end = c.start + c.played * L;
        const std::int64_t length = c.after < 0 ? end - L / 3 : end + c.after;
        std::vector<double> x = recording_of_playback(period, c.played, length, c.start, gain(0.5), {1.0});
        add_white_noise(x, c.sigma, 5);
        const Measurement m = measure_recording(x, rate, sig.stimulus());
        EXPECT_TRUE(m.onset_found);
        EXPECT_NEAR(static_cast<double>(m.onset_sample), static_cast<double>(c.start), 2.0);
        EXPECT_EQ(m.end_found, c.after > 0);
        EXPECT_NEAR(static_cast<double>(m.end_sample), static_cast<double>(c.after < 0 ? length : end), 2.0);
        EXPECT_EQ(m.latency_source, LatencySource::onset);
        EXPECT_FALSE(m.latency_ambiguous);
        EXPECT_NEAR(m.latency_samples, static_cast<double>(c.start), 0.01 + c.sigma * 10);
        EXPECT_TRUE(m.periods_dropped.empty()) << m.periods_dropped.front().reason;
        // Every whole period after settling for one, and none beyond the end.
        const std::int64_t last = c.after < 0 ? length : end;
        EXPECT_EQ(m.period_count, (last - m.onset_sample - L) / L);
        for (const ToneMeasurement& t : m.tones) {
            // The noisy case's tones stand 50 dB above the noise of their
            // bin in one period, 57 dB in the average of five: spreads of
            // about 0.01 dB and 0.06 degrees.
            EXPECT_NEAR(t.gain_db, 20 * std::log10(0.5), c.sigma > 1e-4 ? 0.05 : 0.01) << "bin " << t.bin;
            EXPECT_NEAR(t.phase_deg, 0.0, c.sigma > 1e-4 ? 0.3 : 0.1) << "bin " << t.bin;
        }
    }
}

// A dropout (400 samples of silence) and a click in two periods: both are
// named, with their first samples, and the rest measure as the recording
// without them does.
TEST(MeasureRecordings, ADropoutAndAClickAreDroppedAndTheResultIsAsWithout) {
    const TestSignal sig = signal_on_bins(L, rate, fibonacci_bins, 0.06);
    const std::int64_t start = 1000, played = 10;
    std::vector<double> clean =
        recording_of_playback(sig.period(), played, start + played * L + 300, start, gain(0.8), {1.0});
    add_white_noise(clean, 1e-5, 9);
    std::vector<double> disturbed = clean;
    // Periods counted from one period after the onset: the dropout in the
    // fourth (index 3), the click in the seventh (index 6).
    const std::int64_t first = start + L;
    for (std::int64_t n = first + 3 * L + 1000; n < first + 3 * L + 1400; ++n)
        disturbed[static_cast<std::size_t>(n)] = 0;
    disturbed[static_cast<std::size_t>(first + 6 * L + 2222)] += 0.3;

    const Measurement reference = measure_recording(clean, rate, sig.stimulus());
    const Measurement m = measure_recording(disturbed, rate, sig.stimulus());
    ASSERT_TRUE(reference.periods_dropped.empty());
    ASSERT_EQ(m.periods_dropped.size(), 2u);
    EXPECT_EQ(m.periods_dropped[0].index, 3);
    EXPECT_EQ(m.periods_dropped[0].first_sample, m.first_sample + 3 * L);
    EXPECT_TRUE(m.periods_dropped[0].reason.starts_with("dropout")) << m.periods_dropped[0].reason;
    EXPECT_EQ(m.periods_dropped[1].index, 6);
    EXPECT_EQ(m.periods_dropped[1].first_sample, m.first_sample + 6 * L);
    EXPECT_TRUE(m.periods_dropped[1].reason.starts_with("click")) << m.periods_dropped[1].reason;
    EXPECT_EQ(m.period_count, reference.period_count - 2);
    EXPECT_NEAR(m.latency_samples, reference.latency_samples, 1e-3);
    for (std::size_t i = 0; i < m.tones.size(); ++i) {
        EXPECT_NEAR(m.tones[i].gain_db, reference.tones[i].gain_db, 1e-3) << "bin " << m.tones[i].bin;
        EXPECT_NEAR(m.tones[i].phase_deg, reference.tones[i].phase_deg, 0.01) << "bin " << m.tones[i].bin;
    }
    // The noise is the recording's, not the click's.
    EXPECT_NEAR(m.noise_db, reference.noise_db, 1.0);

    // A gap of a period and a half: the three periods it touches are dropped.
    std::vector<double> gap = clean;
    for (std::int64_t n = first + 2 * L + 3000; n < first + 3 * L + 3000 + L / 2; ++n)
        gap[static_cast<std::size_t>(n)] = 0;
    const Measurement g = measure_recording(gap, rate, sig.stimulus());
    ASSERT_EQ(g.periods_dropped.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g.periods_dropped[i].index, static_cast<std::int64_t>(2 + i));
        EXPECT_TRUE(g.periods_dropped[i].reason.starts_with("dropout")) << g.periods_dropped[i].reason;
    }
    for (std::size_t i = 0; i < g.tones.size(); ++i)
        EXPECT_NEAR(g.tones[i].gain_db, reference.tones[i].gain_db, 1e-3) << "bin " << g.tones[i].bin;

    // A stimulus of two and a half periods: after settling it holds one,
    // and the refusal says where it was found.
    std::vector<double> short_one = recording_of_playback(sig.period(), 3, 4 * L, start, gain(0.8), {1.0});
    for (std::int64_t n = start + 5 * L / 2; n < 4 * L; ++n) short_one[static_cast<std::size_t>(n)] = 0.0;
    add_white_noise(short_one, 1e-5, 10);
    try {
        measure_recording(short_one, rate, sig.stimulus());
        ADD_FAILURE() << "not refused";
    } catch (const MeasureError& e) {
        EXPECT_EQ(e.code(), MeasureErrorCode::too_few_periods);
        EXPECT_EQ(std::string(e.what()),
                  "the recording holds 16384 samples, the stimulus from sample 1000 to sample 11240: after settling "
                  "for 4096 it has 1 whole period(s) of 4096 samples, and at least 2 are needed");
    }
}

// A high-pass and shelves before a delay of 590 samples, from silence:
// the latency is the delay, not what the filters' low-frequency phase
// would pull a phase-slope fit to, and every tone's phase is the
// filter's own. The tones are the third-octave set the generator places
// for 20 Hz .. 20 kHz at L = 8192.
TEST(MeasureRecordings, MinimumPhaseFiltersBeforeADelayDoNotPullTheLatency) {
    const std::int64_t period = 8192;
    std::vector<std::int64_t> bins;
    for (int i = 0; i < 31; ++i) {
        const auto k =
            static_cast<std::int64_t>(std::llround(20.0 * std::pow(2.0, i / 3.0) * static_cast<double>(period) / rate));
        if (bins.empty() || k != bins.back()) bins.push_back(k);
    }
    const TestSignal sig = signal_on_bins(period, rate, bins, 0.02);
    const std::vector<double> p = sig.period();
    const struct {
        const char* name;
        Biquad filter;
    } cases[] = {
        {"high-pass 40 Hz, Q 0.707", rbj_high_pass(rate, 40.0, 0.7071)},
        {"low shelf 100 Hz, Q 0.707, +6 dB", rbj_low_shelf(rate, 100.0, 0.7071, 6.0)},
        {"low shelf 200 Hz, Q 0.707, -9 dB", rbj_low_shelf(rate, 200.0, 0.7071, -9.0)},
        {"high shelf 8 kHz, Q 0.707, +6 dB", rbj_high_shelf(rate, 8000.0, 0.7071, 6.0)},
    };
    const double delay = 590.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x =
            recording_of_playback(p, 6, 6 * period + 2000, static_cast<std::int64_t>(delay), c.filter.b, c.filter.a);
        add_white_noise(x, 1e-6, 4);
        const Measurement m = measure_recording(x, rate, sig.stimulus());
        EXPECT_EQ(m.latency_source, LatencySource::onset);
        EXPECT_NEAR(m.latency_samples, delay, 0.05);
        for (const ToneMeasurement& t : m.tones) {
            const std::complex<double> h = response_at(c.filter.b, c.filter.a, omega(t.bin, period));
            EXPECT_NEAR(t.gain_db, 20 * std::log10(std::abs(h)), 0.01) << "bin " << t.bin;
            EXPECT_NEAR(angle_difference_deg(t.phase_deg, std::arg(h) * 180 / pi), 0.0, 0.2) << "bin " << t.bin;
        }
    }
}

// On odd bins a delay of half a period more and an inversion give the same
// response. With the onset in the recording the delay is told exactly and
// the tones are not inverted; recorded from the middle of the loop, the
// latency is given modulo L / 2 with the polarity ambiguous.
TEST(MeasureRecordings, AnOddBinSetWithADelayOverHalfAPeriod) {
    const std::vector<std::int64_t> odd = {3, 5, 9, 15, 25, 41, 67, 109, 177, 287, 465, 753, 1219, 1973};
    const TestSignal sig = signal_on_bins(L, rate, odd, 0.06);
    const std::int64_t delay = L / 2 + 590;
    std::vector<double> x = recording_of_playback(sig.period(), 6, delay + 6 * L + 500, delay, gain(1.0), {1.0});
    const Measurement absolute = measure_recording(x, rate, sig.stimulus());
    EXPECT_EQ(absolute.latency_source, LatencySource::onset);
    EXPECT_NEAR(absolute.latency_samples, static_cast<double>(delay), 0.01);
    EXPECT_FALSE(absolute.polarity_ambiguous);
    for (const ToneMeasurement& t : absolute.tones) EXPECT_NEAR(t.phase_deg, 0.0, 0.1) << "bin " << t.bin;

    // The same device from the middle of the loop: 590 samples, or 2638
    // inverted.
    const SineSum device = SineSum::of(sig).through([&](double w) { return std::polar(1.0, -w * delay); });
    const Measurement periodic = measure_recording(device.sample(5 * L, 1.0L, 1234.0L), rate, sig.stimulus());
    EXPECT_EQ(periodic.latency_source, LatencySource::periodic);
    EXPECT_TRUE(periodic.polarity_ambiguous);
    EXPECT_EQ(periodic.latency_ambiguity_samples, static_cast<double>(L / 2));
    // Recording sample n holds stimulus sample n + 1234 - delay.
    const double seen = static_cast<double>(delay) - 1234.0;
    const double within = seen - static_cast<double>(L / 2) * std::round(seen / static_cast<double>(L / 2));
    EXPECT_NEAR(periodic.latency_samples, within, 0.01);
}

// A device that leads (a recorder whose time stamps run early): negative,
// not L less a fraction; with the stimulus's start known, absolute.
TEST(MeasureRecordings, ADeviceThatLeadsReadsNegative) {
    const TestSignal sig = signal_on_bins(L, rate, fibonacci_bins, 0.06);
    const SineSum device = SineSum::of(sig).through([](double w) { return std::polar(0.9, w * 0.25); });
    const Measurement m = measure_recording(device.sample(5 * L), rate, sig.stimulus());
    EXPECT_EQ(m.latency_source, LatencySource::periodic);
    EXPECT_NEAR(m.latency_samples, -0.25, 0.01);

    // Played from recording sample 5000, heard 3 samples early.
    MeasureOptions known;
    known.stimulus_start_sample = 5000;
    const std::vector<double> x = recording_of_playback(sig.period(), 5, 5000 + 6 * L, 4997, gain(1.0), {1.0});
    const Measurement early = measure_recording(x, rate, sig.stimulus(), known);
    EXPECT_EQ(early.latency_source, LatencySource::onset);
    EXPECT_NEAR(early.latency_samples, -3.0, 0.01);
    for (const ToneMeasurement& t : early.tones) EXPECT_NEAR(t.phase_deg, 0.0, 0.1) << "bin " << t.bin;
    // Given by hand, the phases are re it: a latency a sample later than
    // the device's leaves each tone a sample's worth of phase, 360 k / L
    // degrees.
    known.latency_samples = -2.0;
    const Measurement by_hand = measure_recording(x, rate, sig.stimulus(), known);
    EXPECT_EQ(by_hand.latency_source, LatencySource::given);
    EXPECT_EQ(by_hand.latency_samples, -2.0);
    for (const ToneMeasurement& t : by_hand.tones) {
        EXPECT_NEAR(angle_difference_deg(t.phase_deg, 360.0 * static_cast<double>(t.bin) / L), 0.0, 0.1)
            << "bin " << t.bin;
    }
}

// A known start makes the latency absolute where no onset can be seen: a
// device without delay recorded from the player's first sample (a digital
// loopback). A recorder that started after the player has no onset: the
// latency stays periodic.
TEST(MeasureRecordings, AKnownStartMakesTheLatencyAbsolute) {
    const TestSignal sig = signal_on_bins(L, rate, fibonacci_bins, 0.06);
    MeasureOptions known;
    known.stimulus_start_sample = 0;
    const std::vector<double> loopback = recording_of_playback(sig.period(), 5, 5 * L, 0, gain(1.0), {1.0});
    const Measurement m = measure_recording(loopback, rate, sig.stimulus(), known);
    EXPECT_FALSE(m.onset_found);
    EXPECT_EQ(m.latency_source, LatencySource::onset);
    EXPECT_NEAR(m.latency_samples, 0.0, 0.01);

    // Played from 3000 samples before the recorder started, 100 more of
    // delay: recording sample n holds stimulus sample n + 2900.
    known.stimulus_start_sample = -3000;
    const SineSum wire = SineSum::of(sig);
    const Measurement late = measure_recording(wire.sample(5 * L, 1.0L, 2900.0L), rate, sig.stimulus(), known);
    EXPECT_EQ(late.latency_source, LatencySource::periodic);
    // The latency from the stimulus's start, 100, known modulo L.
    EXPECT_NEAR(late.latency_samples, 100.0, 0.01);
}

// Per tone, beside the wrapped phase: the phase unwrapped along the tones
// and the group delay. A pure delay of 3.5 samples with the latency given
// as 0 leaves the phase -360 k 3.5 / L: unwrapped it is exactly that, and
// the group delay is 3.5 at every tone.
TEST(MeasureRecordings, UnwrappedPhaseAndGroupDelay) {
    const std::vector<std::int64_t> dense = {10, 20, 30, 40, 55, 70, 90, 110, 130, 160, 190, 220, 251};
    const TestSignal sig = signal_on_bins(L, rate, dense, 0.05);
    const SineSum device = SineSum::of(sig).through([](double w) { return std::polar(1.0, -w * 3.5); });
    MeasureOptions zero;
    zero.latency_samples = 0.0;
    const Measurement m = measure_recording(device.sample(4 * L), rate, sig.stimulus(), zero);
    for (const ToneMeasurement& t : m.tones) {
        EXPECT_NEAR(t.phase_unwrapped_deg, -360.0 * static_cast<double>(t.bin) * 3.5 / L, 0.01) << "bin " << t.bin;
        EXPECT_NEAR(t.group_delay_samples, 3.5, 1e-6) << "bin " << t.bin;
    }
}

// A recording of something else: the stimulus's tones are not in it, which
// is what the refusal says (not a clock offset).
TEST(MeasureRecordings, ARecordingWithoutTheStimulusSaysSo) {
    const TestSignal sig = signal_on_bins(L, rate, fibonacci_bins, 0.06);
    std::vector<std::int64_t> others;
    for (std::int64_t k : fibonacci_bins) others.push_back(k + 1);
    const TestSignal unrelated = signal_on_bins(L, rate, others, 0.06);
    std::vector<double> x = SineSum::of(unrelated).sample(8 * L, 1.0013L);
    add_white_noise(x, 1e-3, 3);
    try {
        measure_recording(x, rate, sig.stimulus());
        ADD_FAILURE() << "not refused";
    } catch (const MeasureError& e) {
        EXPECT_EQ(e.code(), MeasureErrorCode::no_tone_above_noise);
        EXPECT_TRUE(std::string(e.what()).starts_with("the stimulus's tones are not in the recording")) << e.what();
    }
}
