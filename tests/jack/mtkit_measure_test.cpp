// mtkit measure and devices through a real JACK server (jackd's dummy
// backend, private to each test), with devices under test that are JACK
// clients of known response: every recording is held against the device's
// closed form, and every refusal names what failed.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/browser.h"
#include "support/files.h"
#include "support/jack_device.h"
#include "support/jack_server.h"
#include "support/processes.h"
#include "support/simulated_devices.h"
#include "wavefile/waveform_reader.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr std::int64_t L = 2048;
constexpr double rate = 48000.0;

// Twelve tones on bins of L = 2048 at 48 kHz, each 1 or 4 modulo 5, so that
// no product of the square falls on a tone; their spacings have no common
// divisor, so the latency is not ambiguous.
const std::vector<std::int64_t> tone_bins = {4, 9, 14, 21, 31, 46, 66, 96, 141, 204, 296, 431};

std::string list_of(const std::vector<std::int64_t>& bins, double amplitude) {
    std::ostringstream list;
    list.precision(12);
    list << bins.size() << " tones\r\n";
    for (std::size_t i = 0; i < bins.size(); ++i) {
        list << static_cast<double>(bins[i]) * rate / static_cast<double>(L) << ", " << amplitude << ", "
             << 37 * i * i % 360 << "\r\n";
    }
    return list.str();
}

// A stimulus (stim.wav, one period, 1 V at -20 dBFS) and its listing
// (stim.daf) from the built generator, and the period as it plays.
struct Stimulus {
    TempDir dir;
    std::vector<float> period;
    explicit Stimulus(const std::string& list, const std::string& rate_option = "48000") {
        write_file(dir.file("tones.dat"), list);
        const RunOutput r = run_binary({"/L", "2048", "/A", "-20", "/R", rate_option, "tones", "stim"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        for (std::int32_t c : parse_waveform_file(read_file(dir.file("stim.wav"))).samples) {
            period.push_back(static_cast<float>(c / 8388608.0));
        }
    }
    std::vector<std::string> measure(std::int64_t periods) const {
        return {"measure", "--listing", "stim.daf", "--stimulus", "stim.wav", "--periods", std::to_string(periods)};
    }
};

struct Wav {
    std::vector<std::vector<float>> channels;
    std::string comment;
    int rate_hz = 0;
};

Wav read_wav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Wav w;
    if (f == nullptr) return w;
    w.rate_hz = info.samplerate;
    if (const char* c = sf_get_string(f, SF_STR_COMMENT)) w.comment = c;
    std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    w.channels.assign(static_cast<std::size_t>(info.channels), {});
    for (std::size_t i = 0; i < all.size(); ++i) w.channels[i % w.channels.size()].push_back(all[i]);
    return w;
}

// The frame the recording's comment names as the stimulus's first.
std::int64_t stimulus_start_of(const Wav& w) {
    const std::string key = "starts at frame ";
    const auto at = w.comment.find(key);
    return at == std::string::npos ? -1 : std::stoll(w.comment.substr(at + key.size()));
}

nlohmann::json read_json(const std::string& path) { return nlohmann::json::parse(read_file(path)); }

double db(double ratio) { return 20.0 * std::log10(ratio); }

// The server runs without real-time priority on a machine shared with
// others' builds, so now and then it runs a cycle late and tells every
// client of a dropout, and measure rightly refuses a measurement with a
// dropout in its periods. Such a run is made again, five runs at most, and
// only when the server's own log shows a late cycle during it: a dropout
// that the server did not report is the program's, and fails the test.
RunOutput measure_without_dropouts(const JackServer& server, const std::vector<std::string>& args,
                                   const std::string& cwd) {
    RunOutput r;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::size_t late_before = server.late_cycles();
        r = run_mtkit(args, cwd);
        const bool refused = r.status == 1 && r.err.find("nothing was measured; measure again") != std::string::npos;
        if (!refused || server.late_cycles() == late_before) break;
        std::fprintf(stderr, "measuring again: the server ran a cycle late during a run refused for it\n");
    }
    return r;
}

class MeasureThroughJack : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << "jackd did not start: " << server.problem() << "\n" << server.log();
    }
    JackServer server;
};

// Checks that `recorded` is silent up to start + latency, holds the period
// scaled by `gain` for `periods` whole periods from there, and is silent
// after: bit for bit, since every gain here is a power of two.
void expect_delayed_copy(const std::vector<float>& recorded, const std::vector<float>& period, std::int64_t start,
                         std::int64_t latency, std::int64_t periods, float gain) {
    const std::int64_t begin = start + latency;
    const std::int64_t end = begin + periods * L;
    ASSERT_GE(static_cast<std::int64_t>(recorded.size()), end);
    std::int64_t wrong = 0, first_wrong = -1;
    for (std::int64_t n = 0; n < static_cast<std::int64_t>(recorded.size()); ++n) {
        const float expected = n >= begin && n < end ? gain * period[static_cast<std::size_t>((n - begin) % L)] : 0.0f;
        if (recorded[static_cast<std::size_t>(n)] != expected) {
            if (first_wrong < 0) first_wrong = n;
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0) << "first at recording frame " << first_wrong << " (the copy should start at " << begin << ")";
}

}  // namespace

// A gain and a delay of D samples, and a direct loopback of the stream's
// own output. The loop mtkit -> device -> mtkit is a cycle in JACK's graph,
// which the server breaks with one period: the response arrives D plus one
// server period after the first sample played.
TEST_F(MeasureThroughJack, RecordingIsTheDevicesClosedFormDelayedByDPlusOnePeriod) {
    Stimulus stim(list_of(tone_bins, 0.1));
    const struct {
        const char* name;
        bool loopback;
        float gain;
        std::int64_t delay;
    } cases[] = {
        {"direct loopback", true, 1.0f, 0},
        {"half, no delay", false, 0.5f, 0},
        {"quarter, 37 samples", false, 0.25f, 37},
        {"whole, 300 samples", false, 1.0f, 300},
    };
    const std::int64_t periods = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<JackDevice> dut;
        std::vector<std::string> args = stim.measure(periods);
        if (c.loopback) {
            args.insert(args.end(), {"--connect-input", "mtkit:out_0"});
        } else {
            dut = std::make_unique<JackDevice>("dut", DeviceResponse{.gain = c.gain, .delay_samples = c.delay});
            ASSERT_TRUE(dut->ok()) << dut->problem();
            args.insert(args.end(), {"--connect-output", dut->input_port(), "--connect-input", dut->output_port()});
        }
        args.insert(args.end(), {"--record", "rec.wav", "-o", "out.json"});
        const RunOutput r = measure_without_dropouts(server, args, stim.dir.path());
        ASSERT_EQ(r.status, 0) << r.err << r.out;

        const Wav w = read_wav(stim.dir.file("rec.wav"));
        ASSERT_EQ(w.channels.size(), 1u);
        EXPECT_EQ(w.rate_hz, 48000);
        const std::int64_t start = stimulus_start_of(w);
        ASSERT_GT(start, 0) << w.comment;
        const std::int64_t latency = c.delay + server.period_frames();
        expect_delayed_copy(w.channels[0], stim.period, start, latency, periods, c.gain);

        const nlohmann::json j = read_json(stim.dir.file("out.json"));
        EXPECT_NEAR(j["latency_samples"].get<double>(), static_cast<double>(latency), 1e-3);
        EXPECT_FALSE(j["latency_ambiguous"].get<bool>());
        EXPECT_EQ(j["clipped_samples"].get<std::int64_t>(), 0);
        EXPECT_EQ(j["periods_used"].get<std::int64_t>(), periods - 1);
        ASSERT_EQ(j["tones"].size(), tone_bins.size());
        for (const auto& t : j["tones"]) {
            EXPECT_NEAR(t["gain_db"].get<double>(), db(c.gain), 1e-6) << t.dump();
            EXPECT_NEAR(t["phase_deg"].get<double>(), 0.0, 1e-4) << t.dump();
        }
    }
}

// The recording written by --record, analysed later by analyze over the
// same periods (from the stimulus's start plus one period, as measure
// settles), gives the same gains and phases.
TEST_F(MeasureThroughJack, RecordingAnalysedLaterGivesTheSameResults) {
    Stimulus stim(list_of(tone_bins, 0.1));
    JackDevice dut("dut", DeviceResponse{.gain = 1.0, .delay_samples = 11});
    ASSERT_TRUE(dut.ok()) << dut.problem();
    std::vector<std::string> args = stim.measure(6);
    args.insert(args.end(), {"--connect-output", dut.input_port(), "--connect-input", dut.output_port(), "--record",
                             "rec.wav", "--record-format", "pcm24", "-o", "now.json"});
    const RunOutput r = measure_without_dropouts(server, args, stim.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::int64_t start = stimulus_start_of(read_wav(stim.dir.file("rec.wav")));
    const RunOutput later =
        run_mtkit({"analyze", "rec.wav", "--listing", "stim.daf", "--stimulus", "stim.wav", "--settle",
                   std::to_string(static_cast<double>(start + L) / rate), "--periods", "5", "-o", "later.json"},
                  stim.dir.path());
    ASSERT_EQ(later.status, 0) << later.err;
    const nlohmann::json now = read_json(stim.dir.file("now.json"));
    const nlohmann::json then = read_json(stim.dir.file("later.json"));
    ASSERT_EQ(now["tones"].size(), then["tones"].size());
    for (std::size_t i = 0; i < now["tones"].size(); ++i) {
        // The same samples: a 24-bit file holds the stimulus's counts through
        // a gain of 1 exactly. The phases differ only by the rounding of
        // the latency taken out, found from another start.
        EXPECT_NEAR(now["tones"][i]["gain_db"].get<double>(), then["tones"][i]["gain_db"].get<double>(), 1e-9);
        EXPECT_NEAR(now["tones"][i]["phase_deg"].get<double>(), then["tones"][i]["phase_deg"].get<double>(), 1e-4);
    }
}

// A stimulus with a reader's note (a fill byte that is not zero) is refused
// before anything plays; with --force it is measured and the note is
// printed once, as a warning.
TEST_F(MeasureThroughJack, AStimulusWithNotesIsRefusedUnlessForcedAndItsNotesShownOnce) {
    Stimulus stim(list_of(tone_bins, 0.1));
    std::string bytes = read_file(stim.dir.file("stim.wav"));
    ASSERT_GT(bytes.size(), 256u);
    bytes[200] = 'x';
    write_file(stim.dir.file("stim.wav"), bytes);
    const std::string note = "stim.wav: warning: the fill behind the title is not zero at byte 200";
    JackDevice dut("dut", DeviceResponse{});
    ASSERT_TRUE(dut.ok()) << dut.problem();
    std::vector<std::string> args = stim.measure(3);
    args.insert(args.end(), {"--connect-output", dut.input_port(), "--connect-input", dut.output_port()});
    const RunOutput refused = run_mtkit(args, stim.dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--force uses it anyway"), std::string::npos) << refused.err;
    EXPECT_FALSE(dut.has_seen_signal());
    args.push_back("--force");
    const RunOutput forced = measure_without_dropouts(server, args, stim.dir.path());
    ASSERT_EQ(forced.status, 0) << forced.err;
    const auto first = forced.err.find(note);
    ASSERT_NE(first, std::string::npos) << forced.err;
    EXPECT_EQ(forced.err.find(note, first + 1), std::string::npos) << forced.err;
}

// A device whose gain takes the stimulus past full scale: as in analyze,
// the results are written and the run ends with status 1, naming how many
// samples clip. JACK's float samples are not clipped on the way, so every
// sample of the periods played that the gain (a power of two) takes to 1.0
// or beyond counts, and nothing else does. --attenuate, 1 dB more than the
// peak's excess, plays it below full scale: nothing clips, and every
// tone's gain is the device's less the attenuation.
TEST_F(MeasureThroughJack, ARecordingThatReachesFullScaleIsClippedUnlessAttenuated) {
    Stimulus stim(list_of(tone_bins, 0.1));
    float peak = 0.0f;
    for (float v : stim.period) peak = std::max(peak, std::abs(v));
    const float gain = std::exp2(std::ceil(std::log2(1.0f / peak)));
    std::int64_t per_period = 0;
    for (float v : stim.period) per_period += std::abs(gain * v) >= 1.0f ? 1 : 0;
    ASSERT_GT(per_period, 0);
    JackDevice dut("dut", DeviceResponse{.gain = gain});
    ASSERT_TRUE(dut.ok()) << dut.problem();
    const std::int64_t periods = 4;
    const double attenuate_db = db(gain * peak) + 1.0;
    for (const bool attenuated : {false, true}) {
        SCOPED_TRACE(attenuated ? "attenuated" : "as made");
        std::vector<std::string> args = stim.measure(periods);
        args.insert(args.end(),
                    {"--connect-output", dut.input_port(), "--connect-input", dut.output_port(), "-o", "out.json"});
        if (attenuated) args.insert(args.end(), {"--attenuate", std::to_string(attenuate_db)});
        const RunOutput r = measure_without_dropouts(server, args, stim.dir.path());
        const std::int64_t clipped = attenuated ? 0 : periods * per_period;
        EXPECT_EQ(r.status, attenuated ? 0 : 1) << r.err;
        if (!attenuated) {
            EXPECT_NE(r.err.find("warning: " + std::to_string(clipped) +
                                 " sample(s) at full scale: the recording is clipped"),
                      std::string::npos)
                << r.err;
        }
        ASSERT_TRUE(file_exists(stim.dir.file("out.json")));
        const nlohmann::json j = read_json(stim.dir.file("out.json"));
        EXPECT_EQ(j["clipped_samples"].get<std::int64_t>(), clipped);
        if (attenuated) {
            for (const auto& t : j["tones"]) {
                EXPECT_NEAR(t["gain_db"].get<double>(), db(gain) - std::stod(std::to_string(attenuate_db)), 1e-5)
                    << t.dump();
            }
        }
    }
}

// Two channels recorded: one through a device, one straight from the
// stream's output; each with its own latency.
TEST_F(MeasureThroughJack, EachInputChannelIsMeasuredOnItsOwn) {
    Stimulus stim(list_of(tone_bins, 0.1));
    JackDevice dut("dut", DeviceResponse{.gain = 0.25, .delay_samples = 100});
    ASSERT_TRUE(dut.ok()) << dut.problem();
    std::vector<std::string> args = stim.measure(4);
    args.insert(args.end(), {"--connect-output", dut.input_port(), "--input-channels", "1,2", "--connect-input",
                             dut.output_port() + ",mtkit:out_0", "-o", "out.json"});
    const RunOutput r = measure_without_dropouts(server, args, stim.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = read_json(stim.dir.file("out.json"));
    ASSERT_EQ(j["channels"].size(), 2u);
    const double gain[] = {db(0.25), 0.0};
    const double latency[] = {100.0 + server.period_frames(), static_cast<double>(server.period_frames())};
    for (std::size_t c = 0; c < 2; ++c) {
        const nlohmann::json& ch = j["channels"][c];
        EXPECT_NEAR(ch["latency_samples"].get<double>(), latency[c], 1e-3);
        for (const auto& t : ch["tones"]) EXPECT_NEAR(t["gain_db"].get<double>(), gain[c], 1e-6);
    }
}

// A stimulus per channel, on disjoint bins: output 1 plays a's, output 2
// b's. Input 1 records output 1 directly; input 2 records a mixer fed by
// output 2 and, through a device of gain 0.01, output 1 (JACK sums what
// reaches one port). Each channel is measured against its own stimulus,
// and the crosstalk from 1 to 2 is that leak: -40 dB.
TEST_F(MeasureThroughJack, AStimulusPerChannelGivesTheCrosstalk) {
    std::vector<std::int64_t> a_bins, b_bins;
    for (std::size_t i = 0; i < tone_bins.size(); ++i) (i % 2 == 0 ? a_bins : b_bins).push_back(tone_bins[i]);
    Stimulus a(list_of(a_bins, 0.2));
    Stimulus b(list_of(b_bins, 0.2));
    for (const char* ext : {".wav", ".daf"}) {
        write_file(a.dir.file(std::string("b") + ext), read_file(b.dir.file(std::string("stim") + ext)));
    }
    JackDevice leak("leak", DeviceResponse{.gain = 0.01});
    JackDevice mix("mix", DeviceResponse{});
    ASSERT_TRUE(leak.ok()) << leak.problem();
    ASSERT_TRUE(mix.ok()) << mix.problem();
    ASSERT_TRUE(leak.connect_output_to(mix.input_port()));
    const std::vector<std::string> args = {"measure",
                                           "--listing",
                                           "stim.daf",
                                           "--listing",
                                           "b.daf",
                                           "--stimulus",
                                           "stim.wav",
                                           "--stimulus",
                                           "b.wav",
                                           "--periods",
                                           "4",
                                           "--connect-output",
                                           leak.input_port() + "," + mix.input_port(),
                                           "--connect-input",
                                           "mtkit:out_0," + mix.output_port(),
                                           "-o",
                                           "out.json"};
    // Output 1 goes to the leak alone; the direct copy of it is read back
    // from mtkit's own port.
    const RunOutput r = measure_without_dropouts(server, args, a.dir.path());
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("  from channel 1 to channel 2: -40.00 dB\n"), std::string::npos) << r.out;
    const nlohmann::json j = read_json(a.dir.file("out.json"));
    ASSERT_EQ(j["channels"].size(), 2u);
    for (std::size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(j["channels"][c]["tones"].size(), 6u);
        for (const auto& t : j["channels"][c]["tones"]) EXPECT_NEAR(t["gain_db"].get<double>(), 0.0, 1e-5);
    }
    ASSERT_EQ(j["crosstalk"].size(), 2u);
    EXPECT_NEAR(j["crosstalk"][0]["db"].get<double>(), -40.0, 1e-3);
    EXPECT_LT(j["crosstalk"][1]["db"].get<double>(), -100.0);

    // One stimulus per channel needs as many output and input channels.
    const RunOutput refused = run_mtkit({"measure", "--listing", "stim.daf", "--listing", "b.daf", "--stimulus",
                                         "stim.wav", "--stimulus", "b.wav", "--connect-output", leak.input_port()},
                                        a.dir.path());
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("2 given, one per channel, for 1 output and 1 input channel(s)"), std::string::npos)
        << refused.err;
}

// A peaking filter: every tone's gain is |H| at its frequency, and its
// phase arg H plus what the latency stated takes out beyond the true one
// (one server period). The latency measured is that period within what
// the minimum-phase part's estimate from twelve tones leaves (0.05
// samples); given by hand (--latency), 10 samples beyond it, it is stated
// as given. With --normalize-at the gains are re the tone at 2250 Hz (bin
// 96).
TEST_F(MeasureThroughJack, ResponseOfABiquadIsItsClosedForm) {
    Stimulus stim(list_of(tone_bins, 0.1));
    const Biquad eq = rbj_peaking(rate, 2000.0, 1.5, 9.0);
    JackDevice dut("dut", DeviceResponse{.biquad = {eq.b[0], eq.b[1], eq.b[2], eq.a[1], eq.a[2]}});
    ASSERT_TRUE(dut.ok()) << dut.problem();
    const auto H = [&](std::int64_t bin) {
        return response_at(eq.b, eq.a, 2.0 * pi * static_cast<double>(bin) / static_cast<double>(L));
    };
    const struct {
        const char* name;
        std::vector<std::string> options;
        double gain_re_db;
        double latency_beyond;
        double latency_within;
    } cases[] = {
        {"as measured", {}, 0.0, 0.0, 0.05},
        {"normalised, latency by hand",
         {"--normalize-at", "2250", "--latency", std::to_string(server.period_frames() + 10)},
         db(std::abs(H(96))),
         10.0,
         0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = stim.measure(5);
        args.insert(args.end(),
                    {"--connect-output", dut.input_port(), "--connect-input", dut.output_port(), "-o", "out.json"});
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunOutput r = measure_without_dropouts(server, args, stim.dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const nlohmann::json j = read_json(stim.dir.file("out.json"));
        const double latency = j["latency_samples"].get<double>();
        EXPECT_NEAR(latency, server.period_frames() + c.latency_beyond, c.latency_within);
        const double beyond = latency - server.period_frames();
        ASSERT_EQ(j["tones"].size(), tone_bins.size());
        for (std::size_t i = 0; i < tone_bins.size(); ++i) {
            const std::int64_t k = tone_bins[i];
            EXPECT_NEAR(j["tones"][i]["gain_db"].get<double>(), db(std::abs(H(k))) - c.gain_re_db, 1e-4) << "bin " << k;
            const double lead = 360.0 * static_cast<double>(k) * beyond / static_cast<double>(L);
            const double error = j["tones"][i]["phase_deg"].get<double>() - (std::arg(H(k)) * 180.0 / pi + lead);
            EXPECT_NEAR(std::remainder(error, 360.0), 0.0, 1e-3) << "bin " << k;
        }
    }
}

// y = x + c2 x^2 + c3 x^3 on one tone of amplitude A: the second harmonic
// has c2 A^2 / 2, the third c3 A^3 / 4, and the fundamental gains
// 1 + 3 c3 A^2 / 4.
TEST_F(MeasureThroughJack, HarmonicsOfAPolynomialAreItsClosedForm) {
    const std::int64_t bin = 21;
    Stimulus stim(list_of({bin}, 1.0));  // 1 V at -20 dBFS: A = 0.1
    const double A = 0.1, c2 = 0.5, c3 = 2.0;
    JackDevice dut("dut", DeviceResponse{.polynomial = {1.0, c2, c3}});
    ASSERT_TRUE(dut.ok()) << dut.problem();
    std::vector<std::string> args = stim.measure(4);
    args.insert(args.end(), {"--connect-output", dut.input_port(), "--connect-input", dut.output_port(), "--order", "3",
                             "--products", "-o", "out.json"});
    const RunOutput r = measure_without_dropouts(server, args, stim.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = read_json(stim.dir.file("out.json"));
    EXPECT_NEAR(j["tones"][0]["gain_db"].get<double>(), db(1.0 + 0.75 * c3 * A * A), 1e-3);
    double second = 0.0, third = 0.0;
    for (const auto& p : j["products"]) {
        if (p["bin"] == 2 * bin) second = p["level_dbfs"].get<double>();
        if (p["bin"] == 3 * bin) third = p["level_dbfs"].get<double>();
    }
    EXPECT_NEAR(second, db(c2 * A * A / 2.0), 1e-3);
    EXPECT_NEAR(third, db(c3 * A * A * A / 4.0), 1e-3);
}

// Playback on one device and capture on another, each on a clock of its
// own: the recorder's runs 50 ppm fast. measure says it records on two
// devices, and the analysis finds the offset and compensates it as analyze
// does (within analyze's own test's 1 ppm): every tone's gain is the
// player's, as the recorder's reading between samples leaves it (within
// 1e-3 dB below 0.4 of the rate).
TEST_F(MeasureThroughJack, OnTwoDevicesTheClockOffsetIsFoundAndCompensated) {
    Stimulus stim(list_of(tone_bins, 0.1));
    const double ppm = 50.0;
    JackDevice player("player", DeviceResponse{.gain = 0.5});
    JackDevice recorder("recorder", DeviceResponse{.clock_offset_ppm = ppm});
    ASSERT_TRUE(player.ok()) << player.problem();
    ASSERT_TRUE(recorder.ok()) << recorder.problem();
    ASSERT_TRUE(player.connect_output_to(recorder.input_port()));
    std::vector<std::string> args = stim.measure(12);
    args.insert(args.end(),
                {"--host-api", "jack", "--device", "player", "--input-device", "recorder", "-o", "out.json"});
    const RunOutput r = measure_without_dropouts(server, args, stim.dir.path());
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("output device \"player\", input device \"recorder\" (two devices: two clocks)"),
              std::string::npos)
        << r.out;
    const nlohmann::json j = read_json(stim.dir.file("out.json"));
    EXPECT_NEAR(j["clock_offset_ppm"].get<double>(), ppm, 1.0);
    EXPECT_TRUE(j["clock_compensated"].get<bool>());
    ASSERT_EQ(j["tones"].size(), tone_bins.size());
    for (const auto& t : j["tones"]) EXPECT_NEAR(t["gain_db"].get<double>(), db(0.5), 1e-3) << t.dump();
}

// White noise of standard deviation sigma added by the device: the noise
// per bin is that of one period's DFT, 4 sigma^2 / L as the power of a
// sine's amplitude, and each tone's SNR in one period its power over that.
// Over 32 periods measured, a tone's SNR (one bin's spread between
// periods, 62 degrees of freedom) scatters by 0.8 dB and the mean of the
// twelve by 0.2 dB; the noise per bin is a mean over a thousand bins.
TEST_F(MeasureThroughJack, NoiseOfTheDeviceIsItsClosedForm) {
    Stimulus stim(list_of(tone_bins, 0.1));
    const double sigma = 1e-4;
    JackDevice dut("dut", DeviceResponse{.noise_rms = sigma});
    ASSERT_TRUE(dut.ok()) << dut.problem();
    std::vector<std::string> args = stim.measure(33);
    args.insert(args.end(),
                {"--connect-output", dut.input_port(), "--connect-input", dut.output_port(), "-o", "out.json"});
    const RunOutput r = measure_without_dropouts(server, args, stim.dir.path());
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const nlohmann::json j = read_json(stim.dir.file("out.json"));
    const double noise_dbfs = 10.0 * std::log10(4.0 * sigma * sigma / static_cast<double>(L));
    EXPECT_NEAR(j["noise_dbfs_per_bin"].get<double>(), noise_dbfs, 0.3);
    ASSERT_EQ(j["tones"].size(), tone_bins.size());
    double snr_error = 0.0;
    for (const auto& t : j["tones"]) {
        const double expected = t["level_dbfs"].get<double>() - noise_dbfs;
        EXPECT_NEAR(t["snr_period_db"].get<double>(), expected, 3.5) << t.dump();
        snr_error += (t["snr_period_db"].get<double>() - expected) / static_cast<double>(tone_bins.size());
    }
    EXPECT_NEAR(snr_error, 0.0, 1.0);
}

// The frames where measure's report locates its dropouts, and where it
// says the stimulus starts.
std::vector<std::int64_t> dropout_frames(const std::string& out) {
    std::vector<std::int64_t> frames;
    const std::string key = "flow at frame ";
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        frames.push_back(std::stoll(out.substr(at + key.size())));
    }
    return frames;
}

std::int64_t stimulus_start_in(const std::string& out) {
    const std::string key = "the stimulus starts at frame ";
    const auto at = out.find(key);
    return at == std::string::npos ? -1 : std::stoll(out.substr(at + key.size()));
}

// The index in the looped stimulus of its n-th sample that is not 0 (n
// from 1), as a device that counts them sees it.
std::int64_t nth_sample_not_zero(const std::vector<float>& period, std::int64_t n) {
    for (std::int64_t i = 0;; ++i) {
        if (period[static_cast<std::size_t>(i % L)] != 0.0f && --n == 0) return i;
    }
}

// A device that stalls once makes the server miss its cycles, and measure
// locates the dropout. The bounds of where: mtkit's buffers are the
// server's cycles, and the device sees each sample no earlier than the
// cycle that plays it, so nothing of the stall can be located before the
// first frame of the cycle that holds the sample it stalled at. After it:
// the server finds the device unfinished at its next cycle and tells mtkit
// through a socket that another of its threads reads, while mtkit's own
// cycles wait for the device; the report comes in the first buffers after
// the stall, allowed the length of the stall itself beyond three cycles.
// Inside the periods measured the measurement is refused and nothing is
// written; so it is in the settling before them, where the device's answer
// begins and the onset that fixes the latency's whole periods is found (a
// dropout there moved the latency by a period).
TEST_F(MeasureThroughJack, DropoutsAreLocatedAndRefusedWhereTheyMatter) {
    Stimulus stim(list_of(tone_bins, 0.1));
    const int stall_ms = 60;
    const struct {
        const char* name;
        std::int64_t stall_after;
        std::int64_t periods;
        std::int64_t settle_periods;
        bool in_settling;
        const char* said;
    } cases[] = {
        {"in the periods measured", 3 * L, 6, 1, false, "lies in the periods measured"},
        {"while settling", 100, 7, 4, true, "lies in the settling, where the device's answer begins"},
    };
    const std::int64_t period = server.period_frames();
    const std::int64_t stall_frames = std::llround(stall_ms * rate / 1000.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole window on one side of the end of the settling.
        const std::int64_t settle = c.settle_periods * L;
        ASSERT_TRUE(c.in_settling ? c.stall_after + stall_frames + 3 * period < settle
                                  : c.stall_after - period >= settle);
        RunOutput r;
        std::vector<std::int64_t> frames;
        std::int64_t stalled_at = -1;
        const auto in_window = [&](std::int64_t f) {
            return f > stalled_at - period && f <= stalled_at + stall_frames + 3 * period;
        };
        // A cycle the busy machine made the server miss elsewhere in the
        // recording adds a dropout outside the window (the window, as the
        // bounds above, holds whatever the load): such a run is made
        // again, five runs at most. A stall's dropout located outside it
        // fails every run.
        for (int attempt = 0; attempt < 5; ++attempt) {
            JackDevice dut("dut", DeviceResponse{.stall_after_signal = c.stall_after, .stall_ms = stall_ms});
            ASSERT_TRUE(dut.ok()) << dut.problem();
            std::vector<std::string> args = stim.measure(c.periods);
            args.insert(args.end(), {"--settle", std::to_string(static_cast<double>(settle) / rate), "--connect-output",
                                     dut.input_port(), "--connect-input", dut.output_port(), "--record", "rec.wav",
                                     "-o", "out.json"});
            r = run_mtkit(args, stim.dir.path());
            ASSERT_TRUE(dut.has_stalled());
            stalled_at = stimulus_start_in(r.out) + nth_sample_not_zero(stim.period, c.stall_after);
            frames = dropout_frames(r.out);
            if (!frames.empty() && std::all_of(frames.begin(), frames.end(), in_window)) break;
            std::fprintf(stderr, "measuring again: a dropout outside the stall's window\n");
        }
        EXPECT_EQ(r.status, 1) << r.err << r.out;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
        ASSERT_FALSE(frames.empty()) << r.out;
        for (std::int64_t f : frames) {
            EXPECT_TRUE(in_window(f)) << f << " against the stall at " << stalled_at << "\n" << r.out;
        }
        EXPECT_FALSE(file_exists(stim.dir.file("out.json")));
        EXPECT_FALSE(file_exists(stim.dir.file("rec.wav")));
    }
}

// Every refusal names what failed, with status 1, before anything plays.
TEST_F(MeasureThroughJack, RefusalsNameWhatFailed) {
    Stimulus stim(list_of(tone_bins, 0.1));
    Stimulus at_44100(list_of(tone_bins, 0.1), "44100");
    const struct {
        const char* name;
        const Stimulus* stimulus;
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {"no such device", &stim, {"--device", "nosuch"}, "the output device: no device \"nosuch\"; PortAudio has"},
        {"no such device index", &stim, {"--device", "57"}, "the output device: no device 57"},
        {"no such host API", &stim, {"--host-api", "nosuch"}, "no host API \"nosuch\"; PortAudio has"},
        {"no such port",
         &stim,
         {"--connect-output", "nosuch:in"},
         "--connect-output: the JACK server \"%s\" has no port \"nosuch:in\"; its audio input ports (they take a "
         "signal): system:playback_1, system:playback_2"},
        {"a port the wrong way",
         &stim,
         {"--connect-input", "system:playback_1"},
         "--connect-input: the JACK port \"system:playback_1\" is an input port"},
        {"a channel the device lacks",
         &stim,
         {"--host-api", "jack", "--output-channels", "3"},
         "has 2 output channel(s): there is no output channel 3"},
        {"a rate the server does not run at",
         &at_44100,
         {"--host-api", "jack"},
         "the JACK server \"%s\" runs at 48000 Hz, not at the stimulus's 44100 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.stimulus->measure(4);
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--record", "rec.wav"});
        const auto started = std::chrono::steady_clock::now();
        const RunOutput r = run_mtkit(args, c.stimulus->dir.path());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(r.status, 1) << r.out;
        std::string said = c.said;
        if (const auto at = said.find("%s"); at != std::string::npos) said.replace(at, 2, server.name());
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(c.stimulus->dir.file("rec.wav")));
    }
}

// Options that cannot go together are usage errors, found before anything
// plays.
TEST(MtkitMeasure, UsageErrors) {
    Stimulus stim(list_of(tone_bins, 0.1));
    const struct {
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {{"--periods", "2"}, "2 period(s) of 2048 samples leave 1 whole period(s) after settling"},
        {{"--periods", "4", "--seconds", "1"}, "excludes"},
        {{"--periods", "4", "--output-channels", "1", "--connect-output", "a:in,b:in"}, "names 2 port(s) for 1"},
        {{"--periods", "4", "-o", "out.txt"}, "must end in .csv or .json"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"measure", "--listing", "stim.daf", "--stimulus", "stim.wav"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunOutput r = run_mtkit(args, stim.dir.path());
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

// With no server, measure on JACK says so, and devices lists what there is.
TEST(MtkitMeasure, NoServerRunning) {
    Stimulus stim(list_of(tone_bins, 0.1));
    const std::string name = unused_jack_server_name();
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    std::vector<std::string> args = stim.measure(4);
    args.insert(args.end(), {"--host-api", "jack"});
    const RunOutput r = run_mtkit(args, stim.dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no JACK server is running (server \"" + name + "\")"), std::string::npos) << r.err;
    const RunOutput d = run_mtkit({"devices", "--json"}, stim.dir.path());
    unsetenv("JACK_DEFAULT_SERVER");
    ASSERT_EQ(d.status, 0) << d.err;
    const nlohmann::json j = nlohmann::json::parse(d.out);
    EXPECT_FALSE(j["jack"]["running"].get<bool>());
    EXPECT_EQ(j["jack"]["server"], name);
}

// Ctrl-C while it plays: the stream stops, status 1, and no output appears
// (not even a temporary file).
TEST_F(MeasureThroughJack, InterruptedWritesNothing) {
    Stimulus stim(list_of(tone_bins, 0.1));
    std::vector<std::string> args = stim.measure(500);  // about 21 s
    args.insert(args.end(), {"--connect-input", "mtkit:out_0", "--record", "rec.wav", "-o", "out.json"});
    ChildStreams streams;
    streams.interrupt_after_ms = 600;
    const auto started = std::chrono::steady_clock::now();
    const RunOutput r = run_mtkit_with(args, stim.dir.path(), streams);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("interrupted: the stream was stopped and the device closed; nothing was written"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(files_in(stim.dir.path()), (std::set<std::string>{"stim.daf", "stim.wav", "tones.dat"}));
}

// A server that hangs (stopped, as a hung one is) before measure starts or
// while it records, or that goes away while it records: status 1 within a
// few seconds, never a hang, and nothing written. A hung server is found
// by the 3 s watchdog: no call into PortAudio or libjack returned, or the
// stream delivered nothing, for that long. devices, too, gives up on a
// server that does not answer.
TEST_F(MeasureThroughJack, AServerThatHangsOrGoesAwayEndsTheMeasurement) {
    Stimulus stim(list_of(tone_bins, 0.1));
    enum class When { before_the_start, while_recording };
    const struct {
        const char* name;
        When when;
        bool freeze;
        const char* said;
    } cases[] = {
        {"hung before the start", When::before_the_start, true,
         "PortAudio did not open its host APIs within 3 s (does the JACK server \"%s\" run without answering?)"},
        {"hung while recording", When::while_recording, true,
         "the stream on device 0 (\"system\" on JACK Audio Connection Kit) stopped delivering audio for 3 s"},
        {"gone while recording", When::while_recording, false,
         "the host API ended the stream (as it does when the JACK server goes away)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JackServer own;
        ASSERT_TRUE(own.running()) << own.problem() << own.log();
        std::string said = c.said;
        if (const auto at = said.find("%s"); at != std::string::npos) said.replace(at, 2, own.name());
        // Signal reaching the device tells that the recording runs.
        JackDevice dut("dut", DeviceResponse{});
        ASSERT_TRUE(dut.ok()) << dut.problem();
        std::vector<std::string> args = stim.measure(500);  // about 21 s
        args.insert(args.end(), {"--connect-output", dut.input_port(), "--connect-input", dut.output_port(), "--record",
                                 "rec.wav"});
        if (c.when == When::before_the_start) own.freeze();
        std::atomic<bool> measured{false};
        std::thread trouble([&] {
            if (c.when != When::while_recording) return;
            while (!dut.has_seen_signal() && !measured.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            c.freeze ? own.freeze() : own.end_now();
        });
        const auto started = std::chrono::steady_clock::now();
        const RunOutput r = run_mtkit(args, stim.dir.path());
        const auto took = std::chrono::steady_clock::now() - started;
        measured.store(true);
        trouble.join();
        EXPECT_LT(took, std::chrono::seconds(12));
        if (c.freeze) {
            EXPECT_GE(took, std::chrono::seconds(3));
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(stim.dir.file("rec.wav")));
        if (c.when == When::before_the_start) {
            const RunOutput d = run_mtkit({"devices"}, stim.dir.path());
            EXPECT_EQ(d.status, 1);
            EXPECT_NE(d.err.find(said), std::string::npos) << d.err;
        }
        // Before the device closes, which waits for a server that answers
        // (one that was stopped takes seconds to end on SIGTERM).
        own.kill_now();
    }
}

// devices: the JACK host API and its device, and every port with its
// direction, the device under test's among them.
TEST_F(MeasureThroughJack, DevicesListsHostApisAndPorts) {
    JackDevice dut("dut", DeviceResponse{});
    ASSERT_TRUE(dut.ok()) << dut.problem();
    TempDir dir;
    const RunOutput r = run_mtkit({"devices", "--json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    bool jack_api = false;
    for (const auto& h : j["host_apis"]) jack_api = jack_api || h["is_jack"].get<bool>();
    EXPECT_TRUE(jack_api);
    bool system_device = false;
    for (const auto& d : j["devices"]) {
        if (d["name"] == "system") {
            system_device = true;
            EXPECT_EQ(d["input_channels"], 2);
            EXPECT_EQ(d["output_channels"], 2);
            EXPECT_EQ(d["default_rate_hz"], 48000.0);
        }
    }
    EXPECT_TRUE(system_device);
    EXPECT_TRUE(j["jack"]["running"].get<bool>());
    EXPECT_EQ(j["jack"]["server"], server.name());
    EXPECT_EQ(j["jack"]["rate_hz"], 48000.0);
    EXPECT_EQ(j["jack"]["period_frames"], server.period_frames());
    std::map<std::string, std::pair<std::string, bool>> ports;
    for (const auto& p : j["jack"]["ports"]) ports[p["name"]] = {p["direction"], p["physical"].get<bool>()};
    const std::map<std::string, std::pair<std::string, bool>> expected = {
        {"system:capture_1", {"output", true}}, {"system:capture_2", {"output", true}},
        {"system:playback_1", {"input", true}}, {"system:playback_2", {"input", true}},
        {"dut:in", {"input", false}},           {"dut:out", {"output", false}},
    };
    EXPECT_EQ(ports, expected);
    const RunOutput text = run_mtkit({"devices"}, dir.path());
    EXPECT_NE(text.out.find("    dut:in, latency"), std::string::npos) << text.out;
}

// measure's production test is analyze's: a device of gain 1/2 (-6.0206
// dB) passes a mask of [-6.5, -5.5] dB with 0.4794 dB to spare and fails
// one of [-1, 1] dB by 5.0206 dB, status 3, with the JUnit report and the
// page naming the device by its ports; taken as its own reference, it is
// flat. Limits that cannot be used are refused before anything plays.
TEST_F(MeasureThroughJack, AProductionTestJudgesTheDevice) {
    Stimulus stim(list_of(tone_bins, 0.1));
    write_file(stim.dir.file("bad.toml"), "[gain]\nmask = [[20, -1, 1],\n  [10, -1, 1]]\n");
    {
        JackDevice dut("dut", DeviceResponse{.gain = 0.5});
        ASSERT_TRUE(dut.ok()) << dut.problem();
        std::vector<std::string> args = stim.measure(4);
        args.insert(args.end(), {"--connect-output", dut.input_port(), "--connect-input", dut.output_port(), "--limits",
                                 "bad.toml", "--report", "page.html"});
        const RunOutput r = run_mtkit(args, stim.dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "mtkit: bad.toml: line 3: the gain mask's rows must be in increasing frequency: 10 Hz follows 20 "
                  "Hz\n");
        EXPECT_FALSE(dut.has_seen_signal());
        EXPECT_FALSE(file_exists(stim.dir.file("page.html")));
    }

    JackDevice dut("dut", DeviceResponse{.gain = 0.5, .delay_samples = 40});
    ASSERT_TRUE(dut.ok()) << dut.problem();
    const std::string device = "JACK Audio Connection Kit: system, playing to dut:in, recording dut:out";
    const struct {
        const char* name;
        double lower, upper;
        std::vector<std::string> more;
        int status;
        double margin;
        double gain_db;
    } cases[] = {
        {"passes", -6.5, -5.5, {}, 0, db(0.5) + 6.5, db(0.5)},
        {"fails", -1.0, 1.0, {}, 3, db(0.5) + 1.0, db(0.5)},
        {"re itself", -0.01, 0.01, {"--reference", "passes.json"}, 0, 0.01, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(stim.dir.file("limits.toml"), "[gain]\nmask = [[50, " + std::to_string(c.lower) + ", " +
                                                     std::to_string(c.upper) + "], [20000, " + std::to_string(c.lower) +
                                                     ", " + std::to_string(c.upper) + "]]\n");
        const std::string results = std::string(c.name[0] == 'p' ? "passes" : "other") + ".json";
        std::vector<std::string> args = stim.measure(5);
        args.insert(args.end(), {"--connect-output", dut.input_port(), "--connect-input", dut.output_port(), "--limits",
                                 "limits.toml", "--junit", "junit.xml", "--report", "page.html", "-o", results});
        args.insert(args.end(), c.more.begin(), c.more.end());
        const RunOutput r = measure_without_dropouts(server, args, stim.dir.path());
        ASSERT_EQ(r.status, c.status) << r.err << r.out;
        EXPECT_NE(r.out.find(c.status == 0 ? "\nVerdict: pass" : "\nVerdict: fail"), std::string::npos) << r.out;
        const nlohmann::json j = read_json(stim.dir.file(results));
        EXPECT_EQ(j["device"], device);
        EXPECT_EQ(j["recording"], nullptr);
        EXPECT_EQ(j["verdict"], c.status == 0 ? "pass" : "fail");
        ASSERT_EQ(j["checks"].size(), 1u);
        EXPECT_EQ(j["checks"][0]["name"], "gain_mask");
        EXPECT_NEAR(j["checks"][0]["margin"].get<double>(), c.margin, 1e-5);
        for (const auto& t : j["tones"]) EXPECT_NEAR(t["gain_db"].get<double>(), c.gain_db, 1e-6) << t.dump();

        pugi::xml_document junit;
        ASSERT_TRUE(junit.load_file(stim.dir.file("junit.xml").c_str()));
        const pugi::xml_node suite = junit.child("testsuites").child("testsuite");
        EXPECT_EQ(std::string(suite.attribute("name").value()), device);
        EXPECT_EQ(suite.attribute("failures").as_int(), c.status == 0 ? 0 : 1);

        const std::string page = stim.dir.file("page.html");
        EXPECT_EQ(html_xpath(page, "string(//*[@id='verdict'])"), c.status == 0 ? "pass" : "fail");
        EXPECT_EQ(html_xpath(page, "string(//table[@class='summary']//tr[th='Recording or device']/td)"), device);
        EXPECT_EQ(html_xpath(page, "count(//table[@id='tones-1-1']/tbody/tr)"), std::to_string(tone_bins.size()));
        if (!c.more.empty()) {
            EXPECT_EQ(j["reference"], (nlohmann::json{{"file", "passes.json"}, {"recording", device}}));
        }
    }
}
