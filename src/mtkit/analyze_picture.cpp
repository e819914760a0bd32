// mtkit analyze --plot: gain and phase of every measured channel above a
// spectrum per channel, distortion and noise told apart.
#include <algorithm>
#include <cmath>

#include "base/number_text.h"
#include "mtkit/analyze.h"

namespace multitone::mtkit {

namespace {

constexpr Colour channel_colours[] = {Colour::blue,   Colour::red,    Colour::green,
                                      Colour::orange, Colour::purple, Colour::black};

// Tones in order of frequency, for lines through them.
std::vector<std::size_t> by_frequency(const std::vector<ToneMeasurement>& tones) {
    std::vector<std::size_t> order(tones.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return tones[a].bin < tones[b].bin; });
    return order;
}

// Above this many product bins a panel shows them as dots, not stems.
constexpr std::size_t product_stem_limit = 200;

}  // namespace

void draw_analysis_picture(const std::string& file, PictureFormat format, const std::string& name,
                           const std::string& title, const MeasureStimulus& stimulus,
                           const std::vector<ChannelResult>& results) {
    std::vector<const ChannelResult*> measured;
    for (const ChannelResult& r : results) {
        if (r.measurement) measured.push_back(&r);
    }
    // Fixed places in pixels from the top: the title, gain, phase, then
    // one spectrum per channel.
    constexpr double spectrum_pixels = 450.0;
    const int height = static_cast<int>(830.0 + spectrum_pixels * static_cast<double>(measured.size()));
    Page page(file, format, 1200, height, title, name);
    auto from_top = [&](double pixels) { return 1.0 - pixels / static_cast<double>(height); };
    auto legend_gap = [](double box_pixels) { return 70.0 / box_pixels; };
    FrequencyAxis axis;
    axis.hz_per_bin = stimulus.rate_hz / static_cast<double>(stimulus.period_samples);
    const std::int64_t top_bin = std::max<std::int64_t>(stimulus.period_samples / 2, 2);
    const Panel frame = spectrum_panel(axis, 1, top_bin, std::span<const double>());
    const bool several = measured.size() > 1;

    Panel gain = frame;
    gain.left = 0.09;
    gain.right = 0.97;
    gain.top = from_top(120);
    gain.bottom = from_top(345);
    gain.legend_offset = legend_gap(225);
    gain.y_label = "gain (dB)";
    gain.heading = "Gain re the stimulus";
    Panel phase = gain;
    phase.top = from_top(490);
    phase.bottom = from_top(700);
    phase.legend_offset = legend_gap(210);
    phase.y_label = "phase (degrees)";
    phase.heading = "Phase re the stimulus, the latency removed";
    if (!several) {
        phase.heading +=
            " (" + fixed_text(measured.front()->measurement->latency_samples, 4, ZeroSign::drop) + " samples)";
    }
    phase.y_min = -180.0;
    phase.y_max = 180.0;
    phase.y_tick = 90.0;
    std::vector<double> gains;
    for (std::size_t c = 0; c < measured.size(); ++c) {
        const Measurement& m = *measured[c]->measurement;
        const Colour colour = channel_colours[c % std::size(channel_colours)];
        Series g_line{Mark::line, colour, {}, {}, several ? "channel " + std::to_string(measured[c]->channel) : ""};
        Series g_points{Mark::points, colour, {}, {}, ""};
        Series p_line{Mark::line, colour, {}, {}, ""};
        Series p_points{Mark::points, colour, {}, {}, ""};
        double previous = std::nan("");
        for (std::size_t i : by_frequency(m.tones)) {
            const ToneMeasurement& t = m.tones[i];
            const double x = axis.x_of_bin(t.bin);
            g_line.x.push_back(x);
            g_line.y.push_back(t.gain_db);
            gains.push_back(t.gain_db);
            // A wrap through +-180 degrees breaks the line.
            if (std::abs(t.phase_deg - previous) > 180.0) {
                p_line.x.push_back(std::nan(""));
                p_line.y.push_back(std::nan(""));
            }
            p_line.x.push_back(x);
            p_line.y.push_back(t.phase_deg);
            previous = t.phase_deg;
        }
        g_points.x = g_line.x;
        g_points.y = g_line.y;
        for (std::size_t i = 0; i < p_line.x.size(); ++i) {
            if (std::isnan(p_line.x[i])) continue;
            p_points.x.push_back(p_line.x[i]);
            p_points.y.push_back(p_line.y[i]);
        }
        gain.series.push_back(g_line);
        gain.series.push_back(g_points);
        phase.series.push_back(p_line);
        phase.series.push_back(p_points);
    }
    Range g = padded_range(gains, 0.5, 0.5);
    gain.y_tick = nice_step(g.high - g.low, 6.0);
    g = padded_range(gains, 0.5, gain.y_tick);
    gain.y_min = g.low;
    gain.y_max = g.high;
    page.draw(gain);
    page.draw(phase);

    for (std::size_t c = 0; c < measured.size(); ++c) {
        const Measurement& m = *measured[c]->measurement;
        std::vector<double> levels;
        for (std::size_t k = 1; k < m.spectrum.size(); ++k) levels.push_back(m.spectrum[k].level_dbfs);
        const double averaged = m.noise_dbfs_per_bin - 10.0 * std::log10(static_cast<double>(m.period_count));
        levels.push_back(averaged);
        Panel s = spectrum_panel(axis, 1, top_bin, levels);
        s.left = gain.left;
        s.right = gain.right;
        const double box_top = 860.0 + spectrum_pixels * static_cast<double>(c);
        s.top = from_top(box_top);
        s.bottom = from_top(box_top + 280.0);
        s.legend_offset = legend_gap(280);
        s.heading = "Channel " + std::to_string(measured[c]->channel) + " (" + std::to_string(m.period_count) +
                    " periods): distortion " + fixed_text(m.distortion_db, 1, ZeroSign::drop) + " dB" +
                    (m.distortion_resolved ? ", " : " (a bound), ") + "noise " +
                    fixed_text(m.noise_db, 1, ZeroSign::drop) + " dB re the tones";
        Series noise{Mark::dots, Colour::grey, {}, {}, "noise bins"};
        Series products{Mark::stems, Colour::orange, {}, {}, ""};
        Series tones{Mark::stems, Colour::light_grey, {}, {}, "tones"};
        int highest_order = 0;
        for (std::size_t k = 1; k < m.spectrum.size(); ++k) {
            const BinMeasurement& b = m.spectrum[k];
            const double x = axis.x_of_bin(static_cast<std::int64_t>(k));
            Series& into = b.kind == BinKind::tone ? tones : b.kind == BinKind::product ? products : noise;
            into.x.push_back(x);
            into.y.push_back(b.level_dbfs);
            if (b.kind == BinKind::product) highest_order = std::max(highest_order, b.order);
        }
        if (products.x.size() > product_stem_limit) products.mark = Mark::dots;
        if (!products.x.empty()) {
            products.legend = "product bins, order" +
                              (highest_order > 2 ? "s 2 to " + std::to_string(highest_order) : std::string(" 2")) +
                              " (distortion)";
        }
        // What is left of the noise in the average, from the spread between periods.
        Series level{Mark::dashed_line,
                     Colour::green,
                     {s.x_min, s.x_max},
                     {averaged, averaged},
                     "noise left in the average: " + fixed_text(averaged, 1, ZeroSign::drop) + " dBFS per bin"};
        s.series = {tones, noise, products, level};
        page.draw(s);
    }
    page.finish();
}

}  // namespace multitone::mtkit
