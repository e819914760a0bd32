// Rendering a list to one period: the generator's samples where the two
// level rules agree, the level from the exact true peak, long periods, and
// the refusals.
#include "design/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/processes.h"
#include "wavefile/waveform_reader.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

ComponentListText list_of(const std::string& text) { return parse_component_list_text(text); }

constexpr double full_scale = 8388607.0;

}  // namespace

// With /A both level the same way (one input unit at the given dBFS),
// and the synthesis is the generator's: every count equal.
TEST(Render, TheGeneratorsCountsAtAnAbsoluteLevel) {
    const std::string text =
        "Three tones\n1000, 0.5, 90\n3000.7, 0.2, 10\n7000, 0.1, 45\n12345, 0.05, 200\n1000, 0.1, 0\n";
    for (const auto& [rate, length] : {std::pair{"48000", 8192}, {"44100", 2000}}) {
        SCOPED_TRACE(length);
        TempDir dir;
        write_file(dir.file("t.dat"), text);
        const RunOutput g =
            run_binary({"/A", "-12", "/R", rate, "/L", std::to_string(length), "t", "t.wav"}, dir.path());
        ASSERT_EQ(g.status, 0) << g.err;
        const WaveformData w = parse_waveform_file(read_file(dir.file("t.wav")));

        RenderSettings s;
        s.sample_rate_hz = std::stold(rate);
        s.cycle_length = length;
        s.absolute_level_dbfs = -12;
        s.thread_count = 3;
        const RenderedPeriod p = render_period(list_of(text), s);
        EXPECT_EQ(counts_of(p), w.samples);
        EXPECT_EQ(p.occupied_bin_components, 1);
        ASSERT_EQ(p.components.size(), 5u);
        EXPECT_EQ(p.components[0].cycle_count, std::lround(1000.0 * length / std::stod(rate)));
    }
}

// One cosine of amplitude a on bin k: its true peak is a, at sample 0; the
// margin puts it at 10^(-M/20) of full scale; its RMS is a / sqrt 2.
TEST(Render, TheTruePeakSetsTheLevel) {
    for (std::int32_t length : {64, 8192, 1 << 20}) {
        SCOPED_TRACE(length);
        RenderSettings s;
        s.cycle_length = length;
        s.margin_db = 1.0;
        // Bin 3: 3 * 48000 / L Hz, written with every digit a double needs.
        const double hz = 3.0 * 48000.0 / length;
        char line[128];
        std::snprintf(line, sizeof line, "T\n%.17g, 0.25, 90\n", hz);
        const RenderedPeriod p = render_period(list_of(line), s);
        ASSERT_EQ(p.waveform.size(), static_cast<std::size_t>(length));
        EXPECT_EQ(p.components[0].cycle_count, 3);
        EXPECT_NEAR(p.true_peak, 0.25, 1e-12);
        EXPECT_NEAR(p.rms, 0.25 / std::sqrt(2.0), 1e-12);
        EXPECT_NEAR(static_cast<double>(p.scale), std::pow(10.0, -0.05) * full_scale / 0.25, 1e-6);
        const std::vector<std::int32_t> counts = counts_of(p);
        EXPECT_EQ(counts[0], std::lround(std::pow(10.0, -0.05) * full_scale));
        const std::vector<float> f = float_samples_of(p);
        EXPECT_NEAR(f[0], std::pow(10.0, -0.05) * full_scale / 8388608.0, 1e-7);
    }
}

// Two tones whose samples miss the peak: the level comes from the peak
// between the samples, so no interpolated value passes the margin.
TEST(Render, APeakBetweenSamplesIsTheOneThatCounts) {
    RenderSettings s;
    s.cycle_length = 16;
    s.margin_db = 0;
    // Bins 1 and 3 of 16, in sine phase: x(t) = sin(wt) + sin(3wt) peaks at
    // wt = acos(-1/3 ... ) between samples; its maximum is found by search.
    const RenderedPeriod p = render_period(list_of("T\n3000, 1, 0\n9000, 1, 0\n"), s);
    double dense = 0;
    for (int i = 0; i < 1600000; ++i) {
        const double t = 2 * 3.14159265358979323846 * i / 1600000.0;
        dense = std::max(dense, std::abs(std::sin(t) + std::sin(3 * t)));
    }
    EXPECT_NEAR(p.true_peak, dense, 1e-9);
    double sample_peak = 0;
    for (long double x : p.waveform) sample_peak = std::max(sample_peak, std::abs(static_cast<double>(x)));
    EXPECT_LT(sample_peak, dense - 1e-3);
    EXPECT_NEAR(static_cast<double>(p.scale) * dense, full_scale, 1e-3);
}

TEST(Render, Refusals) {
    RenderSettings s;
    const struct {
        std::string list;
        RenderSettings settings;
        std::string what;
    } cases[] = {
        {"T\n1000, 1, 0\n24000, 1, 0\n", s, "line 3: 24000 Hz lands on bin 4096 (24000 Hz), at or above half"},
        {"T\n; nothing\n", s, "the list has no component line"},
        {"T\n1000, 2, 90\n",
         [] {
             RenderSettings a;
             a.absolute_level_dbfs = 0;
             return a;
         }(),
         "at 0.00 dBFS the true peak would clip by 6.021 dB"},
        {"T\n1000, 1, 0\n",
         [] {
             RenderSettings a;
             a.cycle_length = max_render_length + 1;
             return a;
         }(),
         "the period must be 1 to 1048576 samples"},
        {"T\n1000, 1e308, 0\n1000, 1e308, 0\n", s, "the waveform overflows"},
        {"T dB\n1000, 10000, 0\n", s, "the waveform overflows"},
        {"T\n1000, 1, 0\n",
         [] {
             RenderSettings a;
             a.margin_db = std::nan("");
             return a;
         }(),
         "the margin must be a number of dB at or above 0"},
    };
    for (const auto& c : cases) {
        try {
            render_period(list_of(c.list), c.settings);
            ADD_FAILURE() << "no refusal: " << c.what;
        } catch (const RenderError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.what.size()), c.what);
        }
    }
}

// The synthesis spreads the samples over threads; every sample gets its
// tones in list order whatever their number, so the period is the same to
// the bit on one thread or many.
TEST(Render, TheSamplesDoNotDependOnTheThreadCount) {
    std::string text = "Many tones\n";
    for (int k = 1; k <= 64; ++k) {
        char line[96];
        std::snprintf(line, sizeof line, "%.17g, %g, %d\n", 48000.0 * (37 * k) / 65536, 1.0 / k, (k * 53) % 360);
        text += line;
    }
    const ComponentListText list = list_of(text);
    RenderSettings s;
    s.cycle_length = 65536;
    s.thread_count = 1;
    const RenderedPeriod one = render_period(list, s);
    for (unsigned threads : {2u, 7u, 0u}) {
        SCOPED_TRACE(threads);
        s.thread_count = threads;
        const RenderedPeriod many = render_period(list, s);
        ASSERT_EQ(many.waveform.size(), one.waveform.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < one.waveform.size(); ++i)
            differing += many.waveform[i] != one.waveform[i] ? 1u : 0u;
        EXPECT_EQ(differing, 0u);
        EXPECT_EQ(many.scale, one.scale);
        EXPECT_EQ(counts_of(many), counts_of(one));
    }
}
