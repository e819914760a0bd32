// mtkit analyze --plot: gain and phase of every measured channel above a
// spectrum per channel, distortion and noise told apart.
#include <algorithm>
#include <cmath>

#include "base/number_text.h"
#include "mtkit/analyze.h"

namespace multitone::mtkit {

namespace {

// Lays out one page: a gain panel and a phase panel that all measured channels share, then a
// spectrum panel per measured channel. draw_analysis_picture first picks out the channels that
// have a measurement, because the page height follows from their number. The upper panels gather
// every channel's curves before their ranges are set, so they are drawn after the first loop; each
// spectrum is built and drawn in its own turn of the second loop. The horizontal axis in bins is
// common to all panels, and Page::finish comes after the last draw.
constexpr Colour channel_colours[] = {Colour::blue,   Colour::red,    Colour::green,
                                      Colour::orange, Colour::purple, Colour::black};

// Tones in order of frequency, for lines through them.
std::vector<std::size_t> by_frequency(const std::vector<ToneMeasurement>& tones) {
    // The result holds indices into tones, so the measurement stays in its own order: bins 40, 10,
    // 25 give 1, 2, 0. Tones on the same bin keep their given order.
    std::vector<std::size_t> order(tones.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return tones[a].bin < tones[b].bin; });
    return order;
}

// Above this many product bins a panel shows them as dots, not stems.
constexpr std::size_t product_stem_limit = 200;

// What a channel's measurement rests on, for its legend and its spectrum's heading.
std::string channel_facts(const ChannelResult& r) {
    // Dereferenced without a check, so r must have a measurement; draw_analysis_picture passes
    // only channels from its filtered list.
    const Measurement& m = *r.measurement;
    std::string text = "channel " + std::to_string(r.channel) + ": latency " +
                       fixed_text(m.latency_samples, 3, ZeroSign::drop) + " samples" +
                       (m.latency_source == LatencySource::periodic
                            ? " (modulo " + fixed_text(m.latency_ambiguity_samples, 1, ZeroSign::drop) + ")"
                            : "") +
                       ", clock " + signed_fixed_text(m.clock_offset_ppm, 2) + " ppm, " +
                       std::to_string(m.period_count) + " periods used";
    if (!m.periods_dropped.empty()) text += ", " + std::to_string(m.periods_dropped.size()) + " dropped";
    return text;
}

// Products by order, each in its own colour; the last one for every order above.
constexpr Colour order_colours[] = {Colour::orange, Colour::red, Colour::purple, Colour::green};

}  // namespace

void draw_analysis_picture(const std::string& file, PictureFormat format, const std::string& name,
                           const std::string& title, const MeasureStimulus& stimulus,
                           const std::vector<ChannelResult>& results, bool wrapped_phase) {
    // The pointers refer into results, which must stay unchanged while the page is drawn. Channels
    // without a measurement get neither a curve nor a panel.
    std::vector<const ChannelResult*> measured;
    for (const ChannelResult& r : results) {
        if (r.measurement) measured.push_back(&r);
    }
    // Fixed places in pixels from the top: the title, gain, phase, then
    // one spectrum per channel.
    constexpr double spectrum_pixels = 450.0;
    // Two measured channels give 830 + 2 * 450 = 1730 pixels; with none, only the 830 for the
    // upper part remain.
    const int height = static_cast<int>(830.0 + spectrum_pixels * static_cast<double>(measured.size()));
    Page page(file, format, 1200, height, title, name);
    // Panel places are fractions of the page height counted from the bottom, so 120 pixels down a
    // page of 1280 is 1 - 120 / 1280 = 0.906.
    auto from_top = [&](double pixels) { return 1.0 - pixels / static_cast<double>(height); };
    // The offset is a fraction of the panel's own height; dividing by it keeps the gap at 70
    // pixels whether the box is 210, 225 or 280 high.
    auto legend_gap = [](double box_pixels) { return 70.0 / box_pixels; };
    FrequencyAxis axis;
    axis.hz_per_bin = stimulus.rate_hz / static_cast<double>(stimulus.period_samples);
    // Half the period is the bin at half the sample rate. The floor of 2 keeps the axis, which
    // starts at bin 1, from shrinking to nothing for very short periods.
    const std::int64_t top_bin = std::max<std::int64_t>(stimulus.period_samples / 2, 2);
    // No levels are passed, since only the frequency axis is wanted here; the gain and phase
    // panels set their own vertical range and tick below.
    const Panel frame = spectrum_panel(axis, 1, top_bin, std::span<const double>());

    Panel gain = frame;
    gain.left = 0.09;
    gain.right = 0.97;
    gain.top = from_top(120);
    gain.bottom = from_top(345);
    gain.legend_offset = legend_gap(225);
    gain.y_label = "gain (dB)";
    gain.heading = "Gain re the stimulus";
    // Copied while gain has no series yet, so phase takes over the frequency axis and margins but
    // none of the gain curves.
    Panel phase = gain;
    phase.top = from_top(490);
    phase.bottom = from_top(700);
    phase.legend_offset = legend_gap(210);
    phase.y_label = "phase (degrees)";
    phase.heading =
        std::string(wrapped_phase ? "Phase" : "Phase, unwrapped,") + " re the stimulus, the latency removed";
    std::vector<double> gains, phases;
    for (std::size_t c = 0; c < measured.size(); ++c) {
        const Measurement& m = *measured[c]->measurement;
        // Colours go by place among the measured channels, not by channel number, and start again
        // with the seventh.
        const Colour colour = channel_colours[c % std::size(channel_colours)];
        // Only the gain line carries a label; the points and both phase series leave theirs empty,
        // so a channel is named once.
        Series g_line{Mark::line, colour, {}, {}, channel_facts(*measured[c])};
        Series g_points{Mark::points, colour, {}, {}, ""};
        Series p_line{Mark::line, colour, {}, {}, ""};
        Series p_points{Mark::points, colour, {}, {}, ""};
        // A comparison with NaN is false, so the first tone can never start a break.
        double previous = std::nan("");
        for (std::size_t i : by_frequency(m.tones)) {
            const ToneMeasurement& t = m.tones[i];
            const double x = axis.x_of_bin(t.bin);
            g_line.x.push_back(x);
            g_line.y.push_back(t.gain_db);
            gains.push_back(t.gain_db);
            const double shown = wrapped_phase ? t.phase_deg : t.phase_unwrapped_deg;
            // A wrap through +-180 degrees breaks the line.
            if (wrapped_phase && std::abs(shown - previous) > 180.0) {
                // From 170 to -175 degrees the step is 345, over 180, so a NaN pair goes in
                // between and the line does not cross the whole panel.
                p_line.x.push_back(std::nan(""));
                p_line.y.push_back(std::nan(""));
            }
            p_line.x.push_back(x);
            p_line.y.push_back(shown);
            phases.push_back(shown);
            previous = shown;
        }
        g_points.x = g_line.x;
        g_points.y = g_line.y;
        // The points skip the NaN pairs, which only serve to break the line.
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
    // Done in two passes: a provisional step of 0.5 dB gives a span from which the tick is chosen,
    // then the range is taken again with that tick. The unwrapped phase does the same, starting
    // from 90 degrees.
    Range g = padded_range(gains, 0.5, 0.5);
    gain.y_tick = nice_step(g.high - g.low, 6.0);
    g = padded_range(gains, 0.5, gain.y_tick);
    gain.y_min = g.low;
    gain.y_max = g.high;
    if (wrapped_phase) {
        phase.y_min = -180.0;
        phase.y_max = 180.0;
        phase.y_tick = 90.0;
    } else {
        Range p = padded_range(phases, 10.0, 90.0);
        phase.y_tick = nice_step(p.high - p.low, 6.0);
        p = padded_range(phases, 10.0, phase.y_tick);
        phase.y_min = p.low;
        phase.y_max = p.high;
    }
    page.draw(gain);
    page.draw(phase);

    for (std::size_t c = 0; c < measured.size(); ++c) {
        const Measurement& m = *measured[c]->measurement;
        std::vector<double> levels;
        for (std::size_t k = 1; k < m.spectrum.size(); ++k) levels.push_back(m.spectrum[k].level_dbfs);
        const double averaged = m.noise_average_dbfs_per_bin;
        // The average noise level joins the bin levels so that the panel's range takes account of
        // the dashed line too. Bin 0 is left out here and in the sorting below.
        levels.push_back(averaged);
        Panel s = spectrum_panel(axis, 1, top_bin, levels);
        s.left = gain.left;
        s.right = gain.right;
        // Each box is 280 pixels high in a step of 450, leaving 170 for the heading, axis labels
        // and legend between one spectrum and the next.
        const double box_top = 860.0 + spectrum_pixels * static_cast<double>(c);
        s.top = from_top(box_top);
        s.bottom = from_top(box_top + 280.0);
        s.legend_offset = legend_gap(280);
        s.heading =
            "Channel " + std::to_string(measured[c]->channel) + " (" + std::to_string(m.period_count) +
            " periods used" +
            (m.periods_dropped.empty() ? std::string()
                                       : ", " + std::to_string(m.periods_dropped.size()) + " dropped as disturbed") +
            "): distortion " + fixed_text(m.distortion_db, 1, ZeroSign::drop) + " dB" +
            (m.distortion_resolved ? ", " : " (a bound), ") + "noise " + fixed_text(m.noise_db, 1, ZeroSign::drop) +
            " dB re the tones; noise_dbfs_per_bin " + fixed_text(m.noise_dbfs_per_bin, 1, ZeroSign::drop) + " dBFS";
        Series noise{Mark::dots, Colour::grey, {}, {}, "noise bins"};
        Series tones{Mark::stems, Colour::blue, {}, {}, "tones"};
        Series crosstalk{Mark::stems, Colour::light_grey, {}, {}, "other channels' tones"};
        std::vector<Series> products;
        int highest_order = 0;
        for (const BinMeasurement& b : m.spectrum) {
            if (b.kind == BinKind::product) highest_order = std::max(highest_order, b.order);
        }
        // Orders start at 2, so a highest order of 3 needs two series and one of 7 is held to the
        // four colours. Without products this is 0 and the list stays empty.
        const std::size_t kinds =
            std::min<std::size_t>(std::size(order_colours), static_cast<std::size_t>(std::max(highest_order - 1, 0)));
        for (std::size_t i = 0; i < kinds; ++i) {
            const int order = static_cast<int>(i) + 2;
            // True only when the fourth series gathers several orders: a highest order of 7 gives
            // "orders 5 to 7", while 5 gives plain "order 5".
            const bool last = i + 1 == std::size(order_colours) && highest_order > order;
            products.push_back(
                {Mark::stems,
                 order_colours[i],
                 {},
                 {},
                 last ? "products, orders " + std::to_string(order) + " to " + std::to_string(highest_order)
                      : "products, order " + std::to_string(order)});
        }
        for (std::size_t k = 1; k < m.spectrum.size(); ++k) {
            const BinMeasurement& b = m.spectrum[k];
            const double x = axis.x_of_bin(static_cast<std::int64_t>(k));
            // Order 7 goes to min(5, 3) = 3, the shared last series. Product bins must have an
            // order of at least 2, as the index is unsigned. The list is complete by now, so the
            // reference stays valid.
            Series& into = b.kind == BinKind::tone        ? tones
                           : b.kind == BinKind::crosstalk ? crosstalk
                           : b.kind == BinKind::product
                               ? products[std::min<std::size_t>(static_cast<std::size_t>(b.order - 2), kinds - 1)]
                               : noise;
            into.x.push_back(x);
            into.y.push_back(b.level_dbfs);
        }
        // What is left of the noise in the average, from the spread between periods.
        Series level{Mark::dashed_line,
                     Colour::black,
                     {s.x_min, s.x_max},
                     {averaged, averaged},
                     "noise_average_dbfs_per_bin " + fixed_text(averaged, 1, ZeroSign::drop) + " dBFS"};
        s.series = {noise};
        for (Series& p : products) {
            // The limit counts each order's series by itself: one with 201 bins turns to dots
            // while another with 200 keeps its stems.
            if (p.x.size() > product_stem_limit) p.mark = Mark::dots;
            if (!p.x.empty()) s.series.push_back(p);
        }
        if (!crosstalk.x.empty()) s.series.push_back(crosstalk);
        s.series.push_back(tones);
        s.series.push_back(level);
        page.draw(s);
    }
    page.finish();
}

}  // namespace multitone::mtkit
