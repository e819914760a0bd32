// mtkit analyze end to end: a stimulus from the built multitone, devices
// simulated from their closed forms, recordings written by libsndfile, and
// the program's JSON and CSV held against the devices' known answers; then
// every refusal with its message and status.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/analyze_fixture.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/simulated_devices.h"
#include "support/svg.h"
#include "wavefile/waveform_reader.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr std::int64_t L = fixture_period;
constexpr double rate = fixture_rate_hz;
const std::vector<std::int64_t>& tone_bins = fixture_tone_bins;

nlohmann::json read_json(const std::string& path) { return nlohmann::json::parse(read_file(path)); }

double db(double ratio) { return 20.0 * std::log10(ratio); }

double wrap_deg(double d) {
    double r = std::fmod(d, 360.0);
    if (r > 180.0) r -= 360.0;
    if (r <= -180.0) r += 360.0;
    return r;
}

}  // namespace

// Two devices on one recorder clock 50 ppm fast, recorded from stimulus
// sample 777 on, with noise: channel 1 a gain and a fractional delay,
// channel 2 y = x + 0.2 x^2 through 0.9 times a peaking filter. Each in
// 16-bit, 24-bit and float WAV.
TEST(MtkitAnalyze, TwoDevicesOnADriftingClockThroughEachFileFormat) {
    GeneratedStimulus stim;
    const double g1 = 0.5, d1 = 12.37, a2 = 0.2, ppm = 50.0;
    const long double start = 777.0L;
    const Biquad eq = rbj_peaking(rate, 3000.0, 1.2, 6.0);
    auto h1 = [&](double w) { return g1 * std::polar(1.0, -w * d1); };
    auto h2 = [&](double w) { return 0.9 * response_at(eq.b, eq.a, w); };
    const long double ratio = 1.0L + static_cast<long double>(ppm) * 1e-6L;
    const std::int64_t length = 26 * L;
    std::vector<double> left = stim.tones.through(h1).sample(length, ratio, start);
    const SineSum bent = stim.tones.plus(stim.tones.squared(), a2).through(h2);
    std::vector<double> right = bent.sample(length, ratio, start);
    add_white_noise(left, 3e-6, 1);
    add_white_noise(right, 3e-6, 2);

    const struct {
        const char* name;
        int subformat;
    } formats[] = {{"rec16.wav", SF_FORMAT_PCM_16}, {"rec24.wav", SF_FORMAT_PCM_24}, {"recf.wav", SF_FORMAT_FLOAT}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        write_recording(stim.dir.file(f.name), {left, right}, f.subformat);
        const RunOutput r = run_mtkit({"analyze", f.name, "--listing", "stim.daf", "--stimulus", "stim.wav",
                                       "--all-channels", "--products", "-o", "out.json"},
                                      stim.dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const nlohmann::json j = read_json(stim.dir.file("out.json"));
        EXPECT_EQ(j["rate_hz"], 48000.0);
        EXPECT_EQ(j["period_samples"], L);
        ASSERT_EQ(j["channels"].size(), 2u);
        for (const nlohmann::json& ch : j["channels"]) {
            const int c = ch["channel"];
            SCOPED_TRACE("channel " + std::to_string(c));
            EXPECT_NEAR(ch["clock_offset_ppm"].get<double>(), ppm, 1.0);
            EXPECT_TRUE(ch["clock_compensated"].get<bool>());
            const double latency = ch["latency_samples"];
            // Recorded from the middle of the loop: no onset, so the latency
            // is known modulo the period, in (-L/2, L/2].
            EXPECT_TRUE(ch["latency_ambiguous"].get<bool>());
            EXPECT_EQ(ch["latency_ambiguity_samples"], static_cast<double>(L));
            if (c == 1) {
                // Recording sample n holds stimulus sample n + 777 - d1.
                EXPECT_NEAR(latency, d1 - static_cast<double>(start), 0.01);
            }
            ASSERT_EQ(ch["tones"].size(), tone_bins.size());
            for (std::size_t i = 0; i < tone_bins.size(); ++i) {
                const nlohmann::json& t = ch["tones"][i];
                const double w = 2.0 * pi * static_cast<double>(tone_bins[i]) / static_cast<double>(L);
                const std::complex<double> h = c == 1 ? h1(w) : h2(w);
                EXPECT_EQ(t["frequency_hz"].get<double>(), static_cast<double>(tone_bins[i]) * 23.4375);
                EXPECT_NEAR(t["gain_db"].get<double>(), db(std::abs(h)), 0.05) << "bin " << tone_bins[i];
                // With the measured latency taken out, as the program reports it.
                const double expected = wrap_deg(std::arg(h) * 180.0 / pi + 360.0 * static_cast<double>(tone_bins[i]) *
                                                                                (static_cast<double>(start) + latency) /
                                                                                static_cast<double>(L));
                EXPECT_NEAR(wrap_deg(t["phase_deg"].get<double>() - expected), 0.0, 0.1) << "bin " << tone_bins[i];
                EXPECT_GT(t["snr_db"].get<double>(), 40.0);
            }
            if (c == 2) {
                // The square's products, at their levels through the filter.
                std::size_t checked = 0;
                for (const nlohmann::json& p : ch["products"]) {
                    const std::int64_t b = p["bin"];
                    const std::complex<double> expected = bent.at_bin(b);
                    // Nothing there (a bin of three tones or more, or two
                    // products that cancel), or too little to be held to
                    // 0.1 dB: the 16-bit file's rounding and the resampler
                    // leave errors near -120 dBFS.
                    if (std::abs(expected) < 1e-5) continue;
                    EXPECT_NEAR(p["level_dbfs"].get<double>(), db(std::abs(expected)), 0.1) << "bin " << b;
                    EXPECT_EQ(p["order"], 2) << "bin " << b;
                    ++checked;
                }
                EXPECT_GE(checked, 30u);
                EXPECT_LT(ch["distortion_db"].get<double>(), -20.0);
                EXPECT_GT(ch["distortion_db"].get<double>(), ch["noise_db"].get<double>() + 20.0);
            }
        }
    }
}

// A locked recording analysed against the waveform file, its export, and
// the listing alone (--length, --rate, and the generator's /A -20); CSV;
// the periods chosen by --settle and --periods.
TEST(MtkitAnalyze, TheStimulusFromItsFileItsExportOrTheListingAlone) {
    GeneratedStimulus stim;
    const double g = 0.7, d = 100.25;
    auto h = [&](double w) { return g * std::polar(1.0, -w * d); };
    write_recording(stim.dir.file("rec.wav"), {stim.tones.through(h).sample(12 * L, 1.0L, 0.0L)}, SF_FORMAT_PCM_24);
    ASSERT_EQ(run_mtkit({"export", "stim.wav", "export.flac"}, stim.dir.path()).status, 0);

    const std::vector<std::vector<std::string>> stimuli = {
        {"--stimulus", "stim.wav"},
        {"--stimulus", "export.flac"},
        {"--length", "2048", "--rate", "48000", "--absolute-level", "-20"},
    };
    for (const auto& how : stimuli) {
        SCOPED_TRACE(how[1]);
        std::vector<std::string> args = {"analyze", "rec.wav",   "--listing", "stim.daf", "--settle",
                                         "0.128",   "--periods", "5",         "-o",       "out.csv"};
        args.insert(args.end(), how.begin(), how.end());
        const RunOutput r = run_mtkit(args, stim.dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Periods used:                5, from recording sample 6144\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Latency:                     100.2500 samples (2.08854 ms), modulo 2048.0000 samples"),
                  std::string::npos)
            << r.out;
        std::istringstream csv(read_file(stim.dir.file("out.csv")));
        std::string line;
        while (std::getline(csv, line) && line.starts_with("# ")) {
        }
        EXPECT_EQ(line,
                  "channel,kind,bin,frequency_hz,order,level_dbfs,gain_db,phase_deg,phase_unwrapped_deg,"
                  "group_delay_samples,snr_db,snr_period_db");
        std::size_t rows = 0;
        while (std::getline(csv, line)) {
            std::vector<std::string> cells;
            std::stringstream fields(line);
            for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
            ASSERT_EQ(cells.size(), 12u) << line;
            EXPECT_EQ(cells[0], "1");
            EXPECT_EQ(cells[1], "tone");
            EXPECT_EQ(std::stoll(cells[2]), tone_bins[rows]);
            // 0.15 V at -20 dBFS per volt is -36.48 dBFS, through the gain.
            EXPECT_NEAR(std::stod(cells[5]), db(0.015 * g), 0.001);
            EXPECT_NEAR(std::stod(cells[6]), db(g), 0.01);
            EXPECT_NEAR(std::stod(cells[7]), 0.0, 0.1);
            ++rows;
        }
        EXPECT_EQ(rows, tone_bins.size());
    }
}

TEST(MtkitAnalyze, AClippedRecordingIsMeasuredWithAWarningAndStatusOne) {
    GeneratedStimulus stim;
    std::vector<double> x = stim.tones.sample(6 * L, 1.0L, 0.0L);
    for (std::size_t n : {100u, 2000u, 2001u, 5000u, 9000u, 9001u, 12000u}) x[n] = n % 2 == 0 ? 1.0 : -1.0;
    write_recording(stim.dir.file("rec.wav"), {x}, SF_FORMAT_FLOAT);
    const RunOutput r = run_mtkit(
        {"analyze", "rec.wav", "--listing", "stim.daf", "--stimulus", "stim.wav", "-o", "out.json"}, stim.dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "mtkit: rec.wav: warning: 7 sample(s) at full scale: the recording is clipped, and the results show the "
              "clipping as much as the device\n");
    EXPECT_EQ(read_json(stim.dir.file("out.json"))["clipped_samples"], 7);
}

TEST(MtkitAnalyze, RefusesWhatCannotBeMeasured) {
    GeneratedStimulus stim;
    const SineSum& t = stim.tones;
    write_recording(stim.dir.file("stereo.wav"), {t.sample(6 * L), t.sample(6 * L)}, SF_FORMAT_PCM_24);
    write_recording(stim.dir.file("at44k.wav"), {t.sample(6 * L)}, SF_FORMAT_PCM_24, 44100);
    write_recording(stim.dir.file("short.wav"), {t.sample(5 * L / 2)}, SF_FORMAT_PCM_24);
    write_recording(stim.dir.file("silent.wav"), {std::vector<double>(6 * L, 0.0)}, SF_FORMAT_PCM_24);
    // A listing with a tone moved by 1 Hz, off the bins; one with a tone
    // moved to the next bin; one whose first amplitude is 0.1 dB off.
    const std::string listing = read_file(stim.dir.file("stim.daf"));
    std::string moved = listing, other = listing;
    moved.replace(moved.find("492.1875"), 8, "493.1875");
    write_file(stim.dir.file("moved.daf"), moved);
    other.replace(other.find("492.1875"), 8, " 515.625");
    write_file(stim.dir.file("other.daf"), other);
    std::string louder = listing;
    const auto at = louder.find(",", louder.find("93.75"));
    louder.replace(louder.find("0.15", at), 4, "0.151741");  // 0.15 * 10^(0.1 / 20)
    write_file(stim.dir.file("louder.daf"), louder);

    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;  // the start of standard error
    } cases[] = {
        {{"stereo.wav", "--channel", "3"}, 1, "mtkit: stereo.wav: has 2 channel(s): there is no channel 3\n"},
        {{"at44k.wav"}, 1, "mtkit: at44k.wav: the recording's rate (44100 Hz) is not the stimulus's (48000 Hz)\n"},
        {{"short.wav"},
         1,
         "mtkit: short.wav: the recording holds 5120 samples, the stimulus from its start to its end: after settling "
         "for 2048 it has 1 whole period(s) of 2048 samples, and at least 2 are needed\n"},
        {{"stereo.wav", "--settle", "0.2"},
         1,
         "mtkit: stereo.wav: the recording holds 12288 samples, the stimulus from its start to its end: after settling "
         "for 9600 it has 1 whole period(s)"},
        {{"silent.wav"}, 1, "mtkit: silent.wav: the recording is silent (every sample is 0)\n"},
        {{"stereo.wav", "--listing", "moved.daf"}, 1, "mtkit: moved.daf: the listed tone 493.1875 Hz is not on a bin"},
        {{"stereo.wav", "--listing", "other.daf"},
         1,
         "mtkit: stim.wav: the stimulus has no tone at the listed 515.625 Hz (bin 22"},
        {{"stereo.wav", "--listing", "louder.daf"}, 1, "mtkit: stim.wav: its tone at 93.75 Hz (bin 4) is -0."},
        {{"stereo.wav", "--length", "2048"}, 2, "mtkit: --stimulus excludes --length"},
        {{"stereo.wav", "-o", "out.txt"}, 2, "mtkit: --output: the results file \"out.txt\" must end in .csv or .json"},
        {{"stereo.wav", "--plot", "out.jpg"}, 2, "mtkit: --plot: the picture \"out.jpg\" must end in .png or .svg"},
        {{"stereo.wav", "-o", "stereo.json", "--plot", "stim.wav"}, 2, "mtkit: --plot: the picture \"stim.wav\""},
        {{"stereo.wav", "-o", "x.csv", "--spectrum", "x.csv"},
         1,
         "mtkit: x.csv: is also the file of another output (x.csv)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"analyze", "--stimulus", "stim.wav"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (std::find(args.begin(), args.end(), "--listing") == args.end()) {
            args.insert(args.end(), {"--listing", "stim.daf"});
        }
        SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const RunOutput r = run_mtkit(args, stim.dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_FALSE(file_exists(stim.dir.file("stereo.json")));
    }

    // Without the stimulus: the period and rate, or nothing to measure against.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } usage[] = {
        {{"analyze", "stereo.wav", "--listing", "stim.daf"},
         "mtkit: analyze: give the stimulus (--stimulus WAVEFILE), or its period and rate (--length L --rate HZ)\n"},
        {{"analyze", "stereo.wav", "--listing", "stim.daf", "--length", "2048"},
         "mtkit: --length: needs --rate: the stimulus's period in samples means nothing without its rate\n"},
    };
    for (const auto& u : usage) {
        const RunOutput r = run_mtkit(u.args, stim.dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, u.err.size()), u.err);
    }
}

// One tone cannot tell a delay from a whole number of its cycles: the
// latency is given modulo L / k, and the summary says so.
TEST(MtkitAnalyze, AnAmbiguousLatencyIsSaidSo) {
    TempDir dir;
    write_file(dir.file("one.dat"), "One tone\r\n1007.8125, 0.5, 90\r\n");  // bin 43 of 2048
    ASSERT_EQ(run_binary({"/L", "2048", "one", "one"}, dir.path()).status, 0);
    std::vector<double> period;
    for (std::int32_t c : parse_waveform_file(read_file(dir.file("one.wav"))).samples) period.push_back(c / 8388608.0);
    // Recording sample n holds stimulus sample n - 5.
    write_recording(dir.file("rec.wav"), {tile(period, 4 * L, L - 5)}, SF_FORMAT_PCM_24);
    const RunOutput r = run_mtkit(
        {"analyze", "rec.wav", "--listing", "one.daf", "--stimulus", "one.wav", "-o", "out.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(
                  "  Latency:                     5.0000 samples (0.10417 ms), modulo 47.6279 samples (no onset in the "
                  "recording); every bin is odd, so an inversion looks like a delay of half a period more\n"),
              std::string::npos)
        << r.out;
    const nlohmann::json j = read_json(dir.file("out.json"));
    EXPECT_TRUE(j["latency_ambiguous"].get<bool>());
    EXPECT_NEAR(j["latency_ambiguity_samples"].get<double>(), 2048.0 / 43.0, 1e-9);
    EXPECT_NEAR(j["latency_samples"].get<double>(), 5.0, 0.01);
}

// A binary stimulus keeps only its rate class: --rate, or its one standard
// rate, or else the recording's rate when the class holds it.
TEST(MtkitAnalyze, TheRateOfABinaryStimulusFromItsClass) {
    TempDir dir;
    write_file(dir.file("tones.dat"), fixture_tone_list());
    ASSERT_EQ(run_binary({"/L", "2048", "/R", "96000", "tones", "hi"}, dir.path()).status, 0);
    ASSERT_EQ(run_binary({"/L", "2048", "tones", "std"}, dir.path()).status, 0);
    for (const char* name : {"hi", "std"}) {
        std::vector<double> period;
        for (std::int32_t c : parse_waveform_file(read_file(dir.file(std::string(name) + ".wav"))).samples) {
            period.push_back(c / 8388608.0);
        }
        // A straight wire, at the rates the cases need.
        for (int hz : {48000, 96000, 44100}) {
            write_recording(dir.file(std::string(name) + "_" + std::to_string(hz) + ".wav"), {tile(period, 4 * L)},
                            SF_FORMAT_PCM_24, hz);
        }
    }
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out_or_err;  // a line of the summary, or the start of standard error
    } cases[] = {
        // The listing settles the stimulus's rate (f x L / bin) within its class.
        {{"hi_96000.wav", "--stimulus", "hi.wav", "--listing", "hi.daf"},
         0,
         "Stimulus rate: 96000 Hz, as the listing places its tones (f x L / bin) within the rate code 34 (rates from "
         "48001 to 176400 Hz)\n"},
        {{"hi_96000.wav", "--stimulus", "hi.wav", "--listing", "hi.daf", "--rate", "96000"},
         0,
         "Stimulus rate: 96000 Hz, as --rate gives\n"},
        {{"hi_44100.wav", "--stimulus", "hi.wav", "--listing", "hi.daf"},
         1,
         "mtkit: hi_44100.wav: the recording's rate (44100 Hz) is not the stimulus's (96000 Hz)\n"},
        {{"hi_48000.wav", "--stimulus", "hi.wav", "--listing", "hi.daf", "--rate", "96000"},
         1,
         "mtkit: hi_48000.wav: the recording's rate (48000 Hz) is not the stimulus's (96000 Hz)\n"},
        {{"hi_96000.wav", "--stimulus", "hi.wav", "--listing", "hi.daf", "--rate", "44100"},
         1,
         "mtkit: hi.wav: --rate 44100 contradicts the file's rate code 34, which holds rates from 48001 to 176400 "
         "Hz\n"},
        {{"std_96000.wav", "--stimulus", "std.wav", "--listing", "std.daf"},
         1,
         "mtkit: std_96000.wav: the recording's rate (96000 Hz) is not the stimulus's (48000 Hz)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> args = {"analyze"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunOutput r = run_mtkit(args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.out.find(c.out_or_err), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("  Latency:                     0.0000 samples"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.err, c.out_or_err);
        }
    }
}

TEST(MtkitAnalyze, PlotsAPngAndAnSvg) {
    {
        // --wrapped-phase draws the phase as the tones' wrapped phases.
        GeneratedStimulus stim;
        write_recording(stim.dir.file("rec.wav"), {stim.tones.sample(6 * L)}, SF_FORMAT_PCM_24);
        const RunOutput r = run_mtkit({"analyze", "rec.wav", "--listing", "stim.daf", "--stimulus", "stim.wav",
                                       "--wrapped-phase", "--plot", "wrapped.svg"},
                                      stim.dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = read_file(stim.dir.file("wrapped.svg"));
        EXPECT_EQ(svg_texts_like(bytes, "Phase re the stimulus, the latency removed"), 1u);
        EXPECT_EQ(svg_texts_like(bytes, "Phase, unwrapped, re the stimulus, the latency removed"), 0u);
    }
    GeneratedStimulus stim;
    write_recording(stim.dir.file("rec.wav"), {stim.tones.sample(6 * L), stim.tones.sample(6 * L)}, SF_FORMAT_PCM_24);
    for (const char* picture : {"out.png", "out.svg"}) {
        const RunOutput r = run_mtkit({"analyze", "rec.wav", "--listing", "stim.daf", "--stimulus", "stim.wav",
                                       "--all-channels", "--plot", picture},
                                      stim.dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = read_file(stim.dir.file(picture));
        if (std::string(picture).ends_with(".png")) {
            ASSERT_GT(bytes.size(), 24u);
            EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
            // IHDR: width and height, big-endian, after the 8-byte signature and the chunk's length and type.
            auto be32 = [&](std::size_t at) {
                std::uint32_t v = 0;
                for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
                return v;
            };
            EXPECT_EQ(bytes.substr(12, 4), "IHDR");
            EXPECT_EQ(be32(16), 1200u);
            EXPECT_EQ(be32(20), 830u + 2u * 450u);  // gain, phase and a spectrum per channel
        } else {
            // Gain and phase for both channels, then a spectrum each.
            EXPECT_EQ(svg_texts_like(bytes, "Gain re the stimulus"), 1u);
            EXPECT_EQ(svg_texts_like(bytes, "Phase, unwrapped, re the stimulus, the latency removed"), 1u);
            EXPECT_EQ(svg_texts_like(bytes, "gain (dB)"), 1u);
            EXPECT_EQ(svg_texts_like(bytes, "phase (degrees)"), 1u);
            // The legends of channels 1 and 2: the stimulus plays from
            // before the recording, through a wire.
            for (const char* legend :
                 {"channel 1: latency 0.000 samples (modulo 2048.0), clock +0.00 ppm, 5 periods used",
                  "channel 2: latency 0.000 samples (modulo 2048.0), clock +0.00 ppm, 5 periods used"}) {
                EXPECT_EQ(svg_texts_like(bytes, legend), 1u) << legend;
            }
            EXPECT_EQ(svg_texts_like(bytes, "frequency (Hz)"), 4u);
            EXPECT_EQ(svg_texts_like(bytes, "level (dBFS)"), 2u);
        }
    }
}

namespace {

// The rows of a CSV file as a reader that skips comment lines reads them
// (Python's csv module, lines starting with '#' left out, which is what
// pandas.read_csv(path, comment="#") does with a file whose data lines hold
// no '#'): one line per row, the header's names and the row's cells as
// name=value, tab-separated.
std::vector<std::map<std::string, std::string>> read_csv_rows(const std::string& dir, const std::string& name) {
    const RunOutput r = run_tool("/usr/bin/python3",
                                 {"-c",
                                  "import csv, sys\n"
                                  "lines = open(sys.argv[1]).read().splitlines()\n"
                                  "data = [l for l in lines if not l.startswith('#')]\n"
                                  "assert all('#' not in l for l in data)\n"
                                  "for row in csv.DictReader(data):\n"
                                  "    print('\\t'.join(k + '=' + v for k, v in row.items()))\n",
                                  name},
                                 dir);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::map<std::string, std::string>> rows;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> row;
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) {
            const auto eq = cell.find('=');
            row[cell.substr(0, eq)] = cell.substr(eq + 1);
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

// A recording as it is made, through the program: silence before (the
// recorder started 3000 samples before the player) and after, a low shelf
// and a delay of 250 samples, noise. JSON (one channel: its keys at the top
// level and under "channels"), CSV and the spectrum read back by a CSV
// reader, the gains re the tone nearest 1 kHz.
TEST(MtkitAnalyze, ARecordingAsItIsMadeIntoJsonCsvAndSpectrum) {
    GeneratedStimulus stim;
    std::vector<double> period;
    for (std::int32_t c : parse_waveform_file(read_file(stim.dir.file("stim.wav"))).samples)
        period.push_back(c / 8388608.0);
    const Biquad shelf = rbj_low_shelf(rate, 300.0, 0.7071, 6.0);
    const std::int64_t start = 3000 + 250, played = 8;
    std::vector<double> x = recording_of_playback(period, played, start + played * L + 2500, start, shelf.b, shelf.a);
    add_white_noise(x, 1e-5, 21);
    write_recording(stim.dir.file("rec.wav"), {x}, SF_FORMAT_FLOAT);
    const RunOutput r = run_mtkit({"analyze", "rec.wav", "--listing", "stim.daf", "--stimulus", "stim.wav", "-o",
                                   "out.json", "--spectrum", "spectrum.csv"},
                                  stim.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = read_json(stim.dir.file("out.json"));
    ASSERT_EQ(j["channels"].size(), 1u);
    for (const char* key : {"onset_sample", "end_sample", "periods_used", "latency_samples", "noise_dbfs_per_bin"})
        EXPECT_EQ(j[key], j["channels"][0][key]) << key;
    EXPECT_NEAR(j["onset_sample"].get<double>(), static_cast<double>(start), 2.0);
    EXPECT_NEAR(j["end_sample"].get<double>(), static_cast<double>(start + played * L), 2.0);
    EXPECT_EQ(j["latency_source"], "onset");
    EXPECT_NEAR(j["latency_samples"].get<double>(), static_cast<double>(start), 0.05);
    EXPECT_EQ(j["periods_dropped"].size(), 0u);
    const auto used = j["periods_used"].get<std::int64_t>();
    EXPECT_EQ(used, played - 1);
    EXPECT_NEAR(j["noise_average_dbfs_per_bin"].get<double>(),
                j["noise_dbfs_per_bin"].get<double>() - 10 * std::log10(static_cast<double>(used)), 1e-9);
    for (const nlohmann::json& t : j["tones"]) {
        const std::int64_t k = t["bin"];
        const std::complex<double> h = response_at(shelf.b, shelf.a, 2 * pi * static_cast<double>(k) / L);
        // The bin's exact frequency, not the listing's nine digits.
        EXPECT_EQ(t["frequency_hz"].get<double>(), static_cast<double>(k) * 48000.0 / static_cast<double>(L));
        EXPECT_NEAR(t["gain_db"].get<double>(), db(std::abs(h)), 0.01) << "bin " << k;
        EXPECT_NEAR(wrap_deg(t["phase_deg"].get<double>() - std::arg(h) * 180 / pi), 0.0, 0.2) << "bin " << k;
        EXPECT_NEAR(t["snr_db"].get<double>() - t["snr_period_db"].get<double>(),
                    10 * std::log10(static_cast<double>(used)), 1e-9);
    }

    // The spectrum: one row per bin, the tones where the listing has them,
    // at the levels the JSON gives.
    const auto spectrum = read_csv_rows(stim.dir.path(), "spectrum.csv");
    ASSERT_EQ(spectrum.size(), static_cast<std::size_t>(L / 2 + 1));
    std::size_t tone_rows = 0;
    for (const auto& row : spectrum) {
        const std::int64_t k = std::stoll(row.at("bin"));
        const bool is_tone = std::find(tone_bins.begin(), tone_bins.end(), k) != tone_bins.end();
        EXPECT_EQ(row.at("class") == "tone", is_tone) << "bin " << k;
        EXPECT_EQ(std::stod(row.at("frequency_hz")), static_cast<double>(k) * 23.4375);
        if (!is_tone) continue;
        const auto i = static_cast<std::size_t>(std::find(tone_bins.begin(), tone_bins.end(), k) - tone_bins.begin());
        EXPECT_NEAR(std::stod(row.at("level_dbfs")), j["tones"][i]["level_dbfs"].get<double>(), 1e-9);
        ++tone_rows;
    }
    EXPECT_EQ(tone_rows, tone_bins.size());

    // CSV with the gains re the tone nearest 1 kHz (bin 46, 1078.125 Hz,
    // the nearest of 914.0625 and 1078.125).
    const RunOutput c = run_mtkit({"analyze", "rec.wav", "--listing", "stim.daf", "--stimulus", "stim.wav", "-o",
                                   "out.csv", "--normalize-at", "1000"},
                                  stim.dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string text = read_file(stim.dir.file("out.csv"));
    EXPECT_TRUE(text.starts_with("# recording: rec.wav\n")) << text;
    EXPECT_NE(text.find("periods_used " + std::to_string(used) + ", periods_dropped 0"), std::string::npos) << text;
    const auto rows = read_csv_rows(stim.dir.path(), "out.csv");
    ASSERT_EQ(rows.size(), tone_bins.size());
    const double reference = db(std::abs(response_at(shelf.b, shelf.a, 2 * pi * 46.0 / L)));
    for (const auto& row : rows) {
        const std::int64_t k = std::stoll(row.at("bin"));
        const std::complex<double> h = response_at(shelf.b, shelf.a, 2 * pi * static_cast<double>(k) / L);
        EXPECT_NEAR(std::stod(row.at("gain_db")), db(std::abs(h)) - reference, 0.01) << "bin " << k;
    }
}

// Through SoX's own filters (its high-pass and bass shelf, the cookbook's
// biquads, whose closed form the test computes), the stimulus exported and
// padded with silence as a recorder started before the player would hold
// it: the latency is the padding, the phases the filter's.
TEST(MtkitAnalyze, ThroughSoxFiltersTheLatencyIsThePaddingAndThePhasesTheFilters) {
    TempDir dir;
    const std::string examples = std::string(MULTITONE_SOURCE_DIR) + "/examples/third_octave.dat";
    ASSERT_EQ(run_binary({examples, "third"}, dir.path()).status, 0);
    ASSERT_EQ(
        run_mtkit({"export", "third.wav", "played.wav", "--format", "float32", "--repeat", "6"}, dir.path()).status, 0);
    const std::int64_t period = 8192;
    // sox's bass: a shelf of slope S = 0.5, Q = 1 / sqrt((A + 1 / A) (1 / S - 1) + 2).
    const double A = std::pow(10.0, 6.0 / 40.0);
    const struct {
        std::vector<std::string> effect;
        Biquad filter;
    } cases[] = {
        {{"highpass", "40"}, rbj_high_pass(rate, 40.0, 0.707)},
        {{"bass", "6", "100"}, rbj_low_shelf(rate, 100.0, 1.0 / std::sqrt(A + 1.0 / A + 2.0), 6.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.effect.front());
        // 12 dB down first, since the stimulus peaks at -1 dBFS and the
        // filters overshoot; 0.0125 s is 600 samples of silence before,
        // 0.05 s after.
        std::vector<std::string> args = {"-q", "played.wav", "-e", "floating-point", "rec.wav", "gain", "-12"};
        args.insert(args.end(), c.effect.begin(), c.effect.end());
        args.insert(args.end(), {"pad", "0.0125", "0.05"});
        const RunOutput s = run_tool("/usr/bin/sox", args, dir.path());
        ASSERT_EQ(s.status, 0) << s.err;
        const RunOutput r = run_mtkit(
            {"analyze", "rec.wav", "--listing", "third.daf", "--stimulus", "third.wav", "-o", "out.json"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const nlohmann::json j = read_json(dir.file("out.json"));
        EXPECT_EQ(j["latency_source"], "onset");
        EXPECT_NEAR(j["latency_samples"].get<double>(), 600.0, 0.05);
        EXPECT_EQ(j["periods_dropped"].size(), 0u);
        for (const nlohmann::json& t : j["tones"]) {
            const std::int64_t k = t["bin"];
            const std::complex<double> h =
                response_at(c.filter.b, c.filter.a, 2 * pi * static_cast<double>(k) / static_cast<double>(period));
            EXPECT_NEAR(t["gain_db"].get<double>(), db(std::abs(h)) - 12.0, 0.01) << "bin " << k;
            EXPECT_NEAR(wrap_deg(t["phase_deg"].get<double>() - std::arg(h) * 180 / pi), 0.0, 0.2) << "bin " << k;
        }
    }

    // A zero-phase high-pass (sox's sinc) rings before the stimulus stops:
    // the last whole period is dropped for it, and the tones well above
    // the filter's transition band pass at 0 dB. (Its phase is linear, not
    // minimum: its magnitude's roll-off reads as a lead of about 0.01
    // sample, so the phases are not held to 0.2 degrees here.)
    const RunOutput s = run_tool(
        "/usr/bin/sox",
        {"-q", "played.wav", "-e", "floating-point", "rec.wav", "gain", "-12", "sinc", "30", "pad", "0.0125", "0.05"},
        dir.path());
    ASSERT_EQ(s.status, 0) << s.err;
    const RunOutput r = run_mtkit({"analyze", "rec.wav", "--listing", "third.daf", "--stimulus", "third.wav", "-o",
                                   "out.json", "--plot", "out.svg"},
                                  dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The picture says so too, in the spectrum's heading and the legend
    // (texts compared by the shape of their start: the figures after it
    // are the measurement's).
    std::size_t saying_so = 0;
    const std::string heading = text_shape("Channel 1 (4 periods used, 1 dropped as disturbed): distortion ");
    for (const std::string& shape : svg_text_shapes(read_file(dir.file("out.svg")))) {
        if (shape.starts_with(heading)) ++saying_so;
    }
    EXPECT_EQ(saying_so, 1u);
    const nlohmann::json j = read_json(dir.file("out.json"));
    // Six periods from sample 600: five whole ones after settling for one.
    ASSERT_EQ(j["periods_dropped"].size(), 1u);
    EXPECT_EQ(j["periods_dropped"][0]["index"], 4);
    EXPECT_EQ(j["periods_dropped"][0]["first_sample"], j["first_sample"].get<std::int64_t>() + 4 * period);
    EXPECT_TRUE(j["periods_dropped"][0]["reason"].get<std::string>().starts_with("ringing at the end"));
    EXPECT_EQ(j["periods_used"], 4);
    EXPECT_NEAR(j["latency_samples"].get<double>(), 600.0, 0.05);
    for (const nlohmann::json& t : j["tones"]) {
        if (t["frequency_hz"].get<double>() < 1000.0) continue;
        EXPECT_NEAR(t["gain_db"].get<double>(), -12.0, 0.01) << t["frequency_hz"];
    }
}

namespace {

// One period of a waveform file, in full-scale units.
std::vector<double> period_of(const std::string& path) {
    std::vector<double> p;
    for (std::int32_t c : parse_waveform_file(read_file(path)).samples) p.push_back(c / 8388608.0);
    return p;
}

}  // namespace

// A stimulus per channel, on disjoint bins: channel 1 plays its own,
// channel 2 its own and 0.01 of channel 1's (a leak of -40 dB). Each
// channel is measured against its own stimulus and listing, and the
// crosstalk from 1 to 2 is -40 dB; from 2 to 1 nothing leaks but the
// stimulus's own 24-bit rounding, far below.
TEST(MtkitAnalyze, AStimulusPerChannelGivesTheCrosstalkBetweenThem) {
    TempDir dir;
    std::ostringstream a, b;
    a.precision(12);
    b.precision(12);
    a << "Channel 1\r\n";
    b << "Channel 2\r\n";
    for (std::size_t i = 0; i < tone_bins.size(); ++i) {
        std::ostringstream& list = i % 2 == 0 ? a : b;
        list << static_cast<double>(tone_bins[i]) * rate / static_cast<double>(L) << ", 0.15, " << 37 * i * i % 360
             << "\r\n";
    }
    write_file(dir.file("a.dat"), a.str());
    write_file(dir.file("b.dat"), b.str());
    ASSERT_EQ(run_binary({"/L", "2048", "/A", "-20", "a", "a"}, dir.path()).status, 0);
    ASSERT_EQ(run_binary({"/L", "2048", "/A", "-20", "b", "b"}, dir.path()).status, 0);
    const std::vector<double> pa = period_of(dir.file("a.wav")), pb = period_of(dir.file("b.wav"));
    std::vector<double> left(8 * L), right(8 * L);
    for (std::size_t n = 0; n < left.size(); ++n) {
        left[n] = pa[n % L];
        right[n] = pb[n % L] + 0.01 * pa[n % L];
    }
    write_recording(dir.file("rec.wav"), {left, right}, SF_FORMAT_FLOAT);

    const RunOutput r = run_mtkit({"analyze", "rec.wav", "--listing", "a.daf", "--listing", "b.daf", "--stimulus",
                                   "a.wav", "--stimulus", "b.wav", "-o", "out.json", "--spectrum", "bins.csv"},
                                  dir.path());
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("  from channel 1 to channel 2: -40.00 dB\n"), std::string::npos) << r.out;
    const nlohmann::json j = read_json(dir.file("out.json"));
    ASSERT_EQ(j["channels"].size(), 2u);
    EXPECT_EQ(j["channels"][0]["listing"], "a.daf");
    EXPECT_EQ(j["channels"][1]["stimulus"], "b.wav");
    for (std::size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(j["channels"][c]["tones"].size(), 12u);
        // Each channel's own tones pass unchanged; the leak lies elsewhere.
        for (const auto& t : j["channels"][c]["tones"]) EXPECT_NEAR(t["gain_db"].get<double>(), 0.0, 1e-6);
    }
    ASSERT_EQ(j["crosstalk"].size(), 2u);
    EXPECT_EQ(j["crosstalk"][0]["from_channel"], 1);
    EXPECT_EQ(j["crosstalk"][0]["to_channel"], 2);
    EXPECT_NEAR(j["crosstalk"][0]["db"].get<double>(), -40.0, 1e-4);  // float32 rounding of the sum
    EXPECT_EQ(j["crosstalk"][0]["resolved"], true);
    EXPECT_EQ(j["crosstalk"][1]["from_channel"], 2);
    EXPECT_LT(j["crosstalk"][1]["db"].get<double>(), -100.0);
    // The leak is crosstalk, not channel 2's noise or distortion (which it
    // would be at -40 dB), and the spectrum names its bins so.
    for (const char* figure : {"noise_db", "distortion_plus_noise_db"}) {
        EXPECT_LT(j["channels"][1][figure].get<double>(), -90.0) << figure;
    }
    // Rows: channel,bin,frequency_hz,level_dbfs,class,order; bin 4 is a's.
    std::istringstream rows(read_file(dir.file("bins.csv")));
    std::map<std::string, std::string> class_of;
    for (std::string line; std::getline(rows, line);) {
        if (line.starts_with("#")) continue;
        std::vector<std::string> cells;
        std::stringstream fields(line);
        for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
        if (cells.size() == 6) class_of[cells[0] + ":" + cells[1]] = cells[4];
    }
    EXPECT_EQ(class_of["1:4"], "tone");
    EXPECT_EQ(class_of["2:4"], "crosstalk");
    EXPECT_EQ(class_of["1:6"], "crosstalk");
    EXPECT_EQ(class_of["2:6"], "tone");

    // The same with the stimuli built from the listings alone.
    const RunOutput built = run_mtkit({"analyze", "rec.wav", "--listing", "a.daf", "--listing", "b.daf", "--length",
                                       "2048", "--rate", "48000", "--absolute-level", "-20", "-o", "built.csv"},
                                      dir.path());
    ASSERT_EQ(built.status, 0) << built.err << built.out;
    EXPECT_NE(read_file(dir.file("built.csv")).find("# crosstalk from channel 1 to channel 2: -40.00 dB\n"),
              std::string::npos);

    // Refusals: a count that is not the recording's channels, --channel
    // beside per-channel listings, stimuli of different periods.
    ASSERT_EQ(run_binary({"/L", "1024", "/S", "2048", "/A", "-20", "b", "b1024"}, dir.path()).status, 0);
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--listing", "a.daf", "--listing", "b.daf", "--listing", "a.daf", "--stimulus", "a.wav"},
         1,
         "mtkit: rec.wav: has 2 channel(s), and 3 listings were given: one per channel, in channel order, or one for "
         "all\n"},
        {{"--listing", "a.daf", "--listing", "b.daf", "--stimulus", "a.wav", "--channel", "2"},
         2,
         "mtkit: --channel: with a --listing or --stimulus per channel every channel is measured\n"},
        {{"--listing", "a.daf", "--listing", "b1024.daf", "--stimulus", "a.wav", "--stimulus", "b1024.wav"},
         1,
         "mtkit: b1024.wav: channel 2's stimulus has a period of 1024 samples at 48000 Hz, channel 1's 2048 at "
         "48000 Hz: the stimuli of one recording's channels share their period and rate\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args = {"analyze", "rec.wav"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunOutput refused = run_mtkit(args, dir.path());
        EXPECT_EQ(refused.status, c.status);
        EXPECT_NE(refused.err.find(c.err), std::string::npos) << refused.err;
    }
}
