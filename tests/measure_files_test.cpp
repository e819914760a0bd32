// Everything at once, through audio files: a nonlinear, filtering, delaying
// device recorded on a drifting clock with noise, written by libsndfile as
// 16-bit, 24-bit and float WAV and read back.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>

#include "measure/measure.h"
#include "support/files.h"
#include "support/simulated_devices.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

constexpr double pi = 3.14159265358979323846;

// The samples rounded to the format's counts (16- and 24-bit) or stored as
// floats, and read back normalised.
std::vector<double> through_file(const std::string& path, const std::vector<double>& x, int subformat) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | subformat;
    SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(out, nullptr) << sf_strerror(nullptr);
    if (out == nullptr) return {};
    const auto frames = static_cast<sf_count_t>(x.size());
    if (subformat == SF_FORMAT_FLOAT) {
        EXPECT_EQ(sf_writef_double(out, x.data(), frames), frames);
    } else {
        // libsndfile takes ints left-justified in 32 bits.
        const int bits = subformat == SF_FORMAT_PCM_16 ? 16 : 24;
        const double scale = std::ldexp(1.0, bits - 1);
        std::vector<int> counts(x.size());
        for (std::size_t n = 0; n < x.size(); ++n) {
            double c = std::clamp(std::nearbyint(x[n] * scale), -scale, scale - 1);
            counts[n] = static_cast<int>(c) * (1 << (32 - bits));
        }
        EXPECT_EQ(sf_writef_int(out, counts.data(), frames), frames);
    }
    EXPECT_EQ(sf_close(out), 0);
    SF_INFO read_info{};
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, &read_info);
    EXPECT_NE(in, nullptr);
    if (in == nullptr) return {};
    EXPECT_EQ(read_info.samplerate, 48000);
    EXPECT_EQ(read_info.frames, frames);
    std::vector<double> back(x.size());
    EXPECT_EQ(sf_readf_double(in, back.data(), frames), frames);
    sf_close(in);
    return back;
}

}  // namespace

// Tones on odd bins through y = x + 0.1 x^2 (so every product is on an
// even bin, none on a tone), then 0.8 times an RBJ peaking filter and a
// delay of 57.3 samples, recorded from stimulus sample 1234 on a clock
// 37 ppm slow, with noise at -94 dBFS.
TEST(MeasureFiles, EverythingAtOnceThrough16And24BitAndFloatFiles) {
    const std::int64_t L = 4096;
    const double rate = 48000.0;
    const std::vector<std::int64_t> bins = {3, 7, 15, 31, 63, 101, 201, 333, 501, 777, 1111, 1501};
    const TestSignal sig = signal_on_bins(L, rate, bins, 0.05);
    const Biquad eq = rbj_peaking(rate, 2000.0, 1.5, 4.0);
    const double delay = 57.3, a2 = 0.1, sigma = 2e-5, ppm = -37.0;
    const long double start = 1234.0L;
    auto device = [&](double w) { return 0.8 * response_at(eq.b, eq.a, w) * std::polar(1.0, -w * delay); };
    const SineSum tones = SineSum::of(sig);
    const SineSum out = tones.plus(tones.squared(), a2).through(device);
    std::vector<double> x = out.sample(22 * L, 1.0L + static_cast<long double>(ppm) * 1e-6L, start);
    add_white_noise(x, sigma, 12);

    // What the device puts out, from its closed form.
    double tone_power = 0.0, product_power = 0.0;
    for (const SineComponent& c : out.components) {
        bool is_tone = std::find(bins.begin(), bins.end(), c.bin) != bins.end();
        if (is_tone) tone_power += std::norm(c.c) / 2;
        if (!is_tone && c.bin != 0) product_power += std::norm(c.c) / 2;
    }

    TempDir dir;
    struct Format {
        const char* name;
        int subformat;
        double step;  // quantisation step, full-scale units
        double clip_level;
    };
    const Format formats[] = {
        {"16-bit", SF_FORMAT_PCM_16, std::ldexp(1.0, -15), 32767.0 / 32768.0},
        {"24-bit", SF_FORMAT_PCM_24, std::ldexp(1.0, -23), 8388607.0 / 8388608.0},
        {"float", SF_FORMAT_FLOAT, 0.0, 1.0},
    };
    for (const Format& f : formats) {
        SCOPED_TRACE(f.name);
        std::vector<double> back = through_file(dir.file(std::string(f.name) + ".wav"), x, f.subformat);
        ASSERT_EQ(back.size(), x.size());
        MeasureOptions options;
        options.want_products = true;
        options.clip_level = f.clip_level;
        Measurement m = measure_recording(back, rate, sig.stimulus(), options);

        EXPECT_EQ(m.clipped_samples, 0);
        EXPECT_TRUE(m.clock_compensated);
        EXPECT_NEAR(m.clock_offset_ppm, ppm, 1.0);
        ASSERT_EQ(m.tones.size(), bins.size());
        for (const ToneMeasurement& t : m.tones) {
            const double w = 2 * pi * static_cast<double>(t.bin) / static_cast<double>(L);
            // The recording starts `start` samples into the cycle.
            std::complex<double> h = device(w) * std::polar(1.0, w * static_cast<double>(start));
            EXPECT_NEAR(t.gain_db, 20 * std::log10(std::abs(h)), 0.01) << "bin " << t.bin;
            EXPECT_NEAR(angle_difference_deg(raw_phase_deg(t, m, L), std::arg(h) * 180 / pi), 0.0, 0.1)
                << "bin " << t.bin;
        }
        int checked = 0;
        for (const SineComponent& c : out.components) {
            if (c.bin == 0 || std::find(bins.begin(), bins.end(), c.bin) != bins.end() || std::abs(c.c) < 3e-5)
                continue;
            auto p = std::find_if(m.products.begin(), m.products.end(),
                                  [&](const ProductMeasurement& q) { return q.bin == c.bin; });
            ASSERT_NE(p, m.products.end()) << "bin " << c.bin;
            EXPECT_EQ(p->order, 2) << "bin " << c.bin;
            EXPECT_NEAR(p->level_dbfs, 20 * std::log10(std::abs(c.c)), 0.1) << "bin " << c.bin;
            ++checked;
        }
        EXPECT_GT(checked, 50);
        EXPECT_NEAR(m.distortion_db, 10 * std::log10(product_power / tone_power), 0.1);
        // The noise added and the file's rounding (step^2 / 12 for a busy
        // signal).
        const double noise = sigma * sigma + f.step * f.step / 12;
        EXPECT_NEAR(m.noise_db, 10 * std::log10(noise / tone_power), 1.0);
        EXPECT_NEAR(m.noise_dbfs_per_bin, 10 * std::log10(4 * noise / static_cast<double>(L)), 1.0);
        double snr_error = 0.0;
        for (const ToneMeasurement& t : m.tones) {
            const double a = std::abs(out.at_bin(t.bin));
            snr_error += t.snr_period_db - 10 * std::log10(a * a * static_cast<double>(L) / (4 * noise));
        }
        EXPECT_NEAR(snr_error / static_cast<double>(m.tones.size()), 0.0, 1.0);
    }
}
