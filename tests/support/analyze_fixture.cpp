/*
 * Makes the inputs of end-to-end tests: a tone list as text, the stimulus that the generator makes
 * of it, and WAV recordings. The GeneratedStimulus constructor writes the list, runs the binary in
 * its folder, reads the waveform back and takes each tone from the spectrum of that period, so the
 * expected values are those of the samples, not those asked for. write_recording stands apart from
 * this and works on any channels given. Problems are reported through GoogleTest, so a test must
 * be running.
 */
#include "support/analyze_fixture.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <sstream>

#include "analysis/periodic.h"
#include "support/processes.h"
#include "wavefile/waveform_reader.h"

namespace multitone::testing {

namespace {
constexpr double pi = 3.14159265358979323846;
}  // namespace

const std::vector<std::int64_t> fixture_tone_bins = {4,  6,  9,  11,  14,  16,  21,  26,  31,  39,  46,  56,
                                                     66, 79, 96, 116, 141, 171, 204, 249, 296, 364, 431, 501};

std::string fixture_tone_list() {
    std::ostringstream list;
    // Bin 501 is 11742.1875 Hz; the default six digits would print 11742.2 and move the tone off
    // its bin.
    list.precision(12);
    list << "24 tones\r\n";
    for (std::size_t i = 0; i < fixture_tone_bins.size(); ++i) {
        // The product is taken before the remainder: i = 4 gives 592 % 360 = 232 degrees.
        list << static_cast<double>(fixture_tone_bins[i]) * fixture_rate_hz / static_cast<double>(fixture_period)
             << ", 0.15, " << 37 * i * i % 360 << "\r\n";
    }
    return list.str();
}

GeneratedStimulus::GeneratedStimulus() {
    write_file(dir.file("tones.dat"), fixture_tone_list());
    const RunOutput r = run_binary({"/L", "2048", "/A", "-20", "tones", "stim"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<double> samples = period();
    EXPECT_EQ(samples.size(), static_cast<std::size_t>(fixture_period));
    const PeriodSpectrum s = spectrum_of_period(samples);
    tones.period_samples = fixture_period;
    for (std::int64_t k : fixture_tone_bins) {
        // The bins start at 1, without an entry for DC, so bin k is at index k - 1.
        const Tone& t = s.bins[static_cast<std::size_t>(k - 1)];
        // a sin(w t + p) = Re(a e^(i (p - 90 deg)) e^(i w t)).
        tones.components.push_back({k, std::polar(t.amplitude, (t.phase_deg - 90.0) * pi / 180.0)});
    }
}

std::vector<double> GeneratedStimulus::period() const {
    std::vector<double> samples;
    for (std::int32_t c : parse_waveform_file(read_file(dir.file("stim.wav"))).samples) {
        // 2^23 counts are full scale at 24 bits: 4194304 becomes 0.5.
        samples.push_back(c / 8388608.0);
    }
    return samples;
}

void write_recording(const std::string& path, const std::vector<std::vector<double>>& channels, int subformat,
                     int rate_hz) {
    SF_INFO info{};
    info.samplerate = rate_hz;
    info.channels = static_cast<int>(channels.size());
    info.format = SF_FORMAT_WAV | subformat;
    SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
    // There must be at least one channel, and none shorter than the first, whose length is used
    // for all.
    const std::size_t frames = channels.front().size();
    std::vector<double> interleaved(frames * channels.size());
    for (std::size_t n = 0; n < frames; ++n) {
        for (std::size_t c = 0; c < channels.size(); ++c) interleaved[n * channels.size() + c] = channels[c][n];
    }
    if (subformat == SF_FORMAT_FLOAT) {
        EXPECT_EQ(sf_writef_double(out, interleaved.data(), static_cast<sf_count_t>(frames)),
                  static_cast<sf_count_t>(frames));
    } else {
        // libsndfile takes ints left-justified in 32 bits.
        const int bits = subformat == SF_FORMAT_PCM_16 ? 16 : 24;
        const double scale = std::ldexp(1.0, bits - 1);
        std::vector<int> counts(interleaved.size());
        for (std::size_t i = 0; i < counts.size(); ++i) {
            // Full scale has no positive count: at 16 bits 1.0 gives 32768 and is held at 32767,
            // while -1.0 gives -32768 and stays.
            const double c = std::clamp(std::nearbyint(interleaved[i] * scale), -scale, scale - 1);
            // At 16 bits this multiplies by 65536, and -32768 then lands exactly on the smallest
            // int.
            counts[i] = static_cast<int>(c) * (1 << (32 - bits));
        }
        EXPECT_EQ(sf_writef_int(out, counts.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
    }
    EXPECT_EQ(sf_close(out), 0);
}

}  // namespace multitone::testing
