// mtkit plot: a picture of a waveform file. One period on top (its samples,
// the band-limited curve through them, the true peak), a closer look at
// the true peak beside it, and the spectrum of the period below.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "analysis/dense_peak.h"
#include "analysis/oversample.h"
#include "analysis/periodic.h"
#include "base/number_text.h"
#include "measure/measure.h"
#include "mtkit/common.h"
#include "mtkit/option_checks.h"
#include "mtkit/picture.h"

namespace multitone::mtkit {

namespace {

// Reads one waveform or audio file, finds the period it repeats with, and draws three panels on
// one page. The options are bound to a PlotOptions that run_plot receives after parsing;
// analyse_for_plot then fills a PlotData, which the panel functions only read. The period is found
// first, since the rate, the spectrum, the tones and the curve rest on it. The whole-period panel
// is built before the close view, which takes its height and legend gap from it.
struct PlotOptions {
    std::string input;
    std::string output;
    std::string listing;
    double rate_hz = 0.0;
    int channel = 1;
    bool force = false;
    // Kept because rate_hz alone can't tell an absent --rate from its default: plot_rate asks this
    // option's count. The option belongs to the CLI app, not to this struct.
    CLI::Option* rate_option = nullptr;
};

constexpr int page_width = 1200;
// The panels stand at fixed pixel places, the lowest ending at 865, so a smaller page needs those
// places changed too.
constexpr int page_height = 1000;
// The curve: 16 points per sample, fewer for a very long period.
constexpr std::size_t curve_points_limit = std::size_t{1} << 22;
// A power of two, halved for long periods, so that a sample's place on the curve, j / factor,
// comes out exact.
constexpr std::size_t curve_factor = 16;
// Samples either side of the true peak in the close view.
constexpr double close_view_samples = 10.0;
// Up to this many samples in a period are drawn as dots in the whole view.
constexpr std::int64_t dotted_period_limit = 300;

// Amplitude 1 gives 0 dB and 0.5 gives about -6.02. Zero gives minus infinity, which the spectrum
// panel has to expect from empty bins and an empty floor.
double dbfs(double amplitude) { return 20.0 * std::log10(amplitude); }

// The listed frequencies on the period's bins, by the measurement's rule
// (within the listing's 9 digits of a bin); a frequency off the bins, or
// outside (0, rate / 2), is refused naming the listing.
std::vector<std::int64_t> listed_bins(const Listing& listing, std::int64_t period, double rate_hz,
                                      const std::string& path) {
    // Only the bins are wanted from the stimulus, so each tone gets amplitude 1 and phase 0 as
    // fillers.
    std::vector<double> f, a, p;
    for (const ListedComponent& c : listing.components) {
        f.push_back(static_cast<double>(c.frequency_hz));
        a.push_back(1.0);
        p.push_back(0.0);
    }
    return blaming(path, [&] { return stimulus_from_listing(period, rate_hz, f, a, p).tone_bins; });
}

// What the picture shows, computed before anything is drawn.
struct PlotData {
    std::string title;
    // Empty when no single rate can be settled; the panels then leave out milliseconds and Hz.
    std::optional<double> rate;
    std::optional<Listing> listing;
    PeriodResult found;
    // The period's length again, signed, because the panels index with times that may be negative.
    std::int64_t P = 0;
    std::size_t file_samples = 0;
    std::vector<double> period;  // full-scale units
    std::vector<double> file;    // the whole channel, full-scale units, when the peak is dense
    // Its peak gives the levels and the axis range, its value the height at which the mark is
    // drawn, and its time counts samples from the start of the period, or of the file when dense.
    TruePeak peak;
    bool dense = false;  // the peak by dense interpolation of the file played once
    double sample_peak = 0.0;
    // The first entry is bin 1, not bin 0, so bin k stands at index k - 1.
    PeriodSpectrum spectrum;
    ToneAnalysis found_tones;
    std::vector<std::int64_t> tone_bins;  // the listed ones, or those found
    // An amplitude in full-scale units, not dB; it may be 0 when the other bins are empty.
    double floor = 0.0;
    std::size_t factor = curve_factor;  // curve points per sample
    std::vector<double> curve;
};

// The file's rate, said on standard error when it is taken from the class
// or unknown.
// With a listing, a binary file's rate is the one its tones settle (f x L /
// bin), said only when it is not the class's standard rate.
std::optional<double> plot_rate(const PlotOptions& o, const InputSignal& in, const std::optional<Listing>& listing,
                                std::span<const double> period_counts) {
    std::optional<double> requested;
    // An unset value, not 0, tells the rate functions that the user asked for nothing.
    if (o.rate_option->count() > 0) requested = o.rate_hz;
    if (in.audio) return static_cast<double>(*signal_rate(in, requested, true, o.input, nullptr));
    // Audio has returned above, so from here on the signal is a waveform file and its data can be
    // dereferenced.
    const WaveformData& w = *in.waveform;
    // The listing settles the rate only when neither the file nor --rate gives one; in the other
    // cases, or when it settles nothing, rate_of decides below.
    if (listing && !w.rate_hz && !requested) {
        if (const std::optional<std::int32_t> r = rate_from_listing(*listing, period_counts, w.rate_code, o.listing)) {
            if (r != standard_rate_of(w.rate_code)) {
                say_rate_note(o.input, "its rate is " + std::to_string(*r) +
                                           " Hz, as the listing places its tones (f x L / bin, the same for every "
                                           "tone), within its rate code " +
                                           std::to_string(w.rate_code) + " (" + rates_held_text(w.rate_code) + ")");
            }
            // Returning here skips rate_of, whose note and fallback to bins would contradict the
            // rate just found.
            return static_cast<double>(*r);
        }
    }
    std::string rate_note;
    const std::optional<std::int32_t> rate_hz = rate_of(w, requested, false, o.input, &rate_note);
    say_rate_note(o.input, rate_note);
    // Two ways to end without a rate: the file states one that rate_of did not give back, or a
    // binary file's class leaves it open, where --rate can help.
    if (!rate_hz && w.rate_hz) {
        std::fprintf(stderr, "mtkit: %s: the file states a rate of %d Hz: frequencies in bins\n", o.input.c_str(),
                     static_cast<int>(*w.rate_hz));
    } else if (!rate_hz) {
        std::fprintf(stderr, "mtkit: %s: its rate code %d holds %s, %s: frequencies in bins (give --rate for Hz)\n",
                     o.input.c_str(), static_cast<int>(w.rate_code), rates_held_text(w.rate_code).c_str(),
                     standard_rates_clause(w.rate_code).c_str());
    }
    if (!rate_hz) return std::nullopt;
    return static_cast<double>(*rate_hz);
}

// The order matters: the period comes before the rate, and the rate before the listed bins.
// Refusals are thrown from here, before a page is opened.
PlotData analyse_for_plot(const PlotOptions& o) {
    const InputSignal in = read_signal(o.input);
    if (in.waveform) check_reader_notes(*in.waveform, o.input, o.force);
    const ChannelSamples c = channel_samples(in, o.channel, o.input);
    PlotData d;
    if (!o.listing.empty()) d.listing = read_listing(o.listing);
    // Must come before the period search; the code below takes at least one sample for granted.
    if (c.counts.empty()) throw Failure(o.input, "holds no samples: there is nothing to plot");
    d.found = find_period(c.rounded);
    // A listing settles the rate from the counts of one period. The length is capped because a
    // period too long to analyse is refused only further down.
    d.rate =
        plot_rate(o, in, d.listing,
                  std::span<const double>(c.counts.data(), std::min(d.found.period_samples, longest_analysed_period)));
    if (in.waveform) d.title = in.waveform->title;
    while (!d.title.empty() && (d.title.back() == '\n' || d.title.back() == '\r')) d.title.pop_back();
    // A waveform file without a title, or with one of line breaks only, and every audio file are
    // headed by the input's path.
    if (d.title.empty()) d.title = o.input;

    // A generator's file that shows no shorter repetition is one period (S
    // = L); an audio file must show it.
    if (in.audio && !d.found.repetition_found) d.found.whole_periods = false;
    d.P = static_cast<std::int64_t>(d.found.period_samples);
    d.file_samples = c.counts.size();
    // Refused before the period is copied and transformed, so that a very long file costs no more
    // than the search.
    if (d.found.period_samples > longest_analysed_period) {
        throw Failure(o.input, "there is no period to plot: " + long_period_text(d.found.period_samples));
    }
    // Silence repeats at every sample, which makes P 1. From here on P is at least 4.
    if (d.P < 4) {
        throw Failure(o.input,
                      "its samples repeat within one count every " + std::to_string(d.P) +
                          " sample(s) (silence, or a signal too quiet to change): there is no spectrum to plot");
    }
    d.period.resize(static_cast<std::size_t>(d.P));
    // Counts become full-scale units here, so later levels are dBFS directly: 4194304 counts
    // become 0.5.
    for (std::size_t i = 0; i < d.period.size(); ++i) d.period[i] = c.counts[i] / dbfs_reference_counts;

    // With whole periods the signal can be taken to repeat for ever, and the period alone holds
    // its peak. Otherwise the file is taken as played once, and its peak may lie anywhere, so the
    // whole channel is kept for the dense interpolation.
    if (d.found.whole_periods) {
        d.peak = true_peak_of_samples(d.period);
    } else {
        d.dense = true;
        d.file.resize(c.counts.size());
        for (std::size_t i = 0; i < d.file.size(); ++i) d.file[i] = c.counts[i] / dbfs_reference_counts;
        const DensePeak p = dense_true_peak(d.file);
        d.peak = {p.peak, p.time_samples, p.value};
    }
    // Taken over the same samples as the true peak, so that the two levels in the close view's
    // heading can be compared.
    for (double v : d.dense ? d.file : d.period) d.sample_peak = std::max(d.sample_peak, std::abs(v));
    d.spectrum = spectrum_of_period(d.period);
    // The rounding floor comes in counts and is scaled like the samples. The tones are searched
    // for even with a listing, because the spectrum panel marks those the listing lacks.
    d.found_tones =
        find_tones(d.spectrum, default_tone_threshold_db, rounding_floor_counts(d.P) / dbfs_reference_counts);
    if (d.listing) {
        // A listed frequency becomes a bin only through the rate: 1000 Hz at 48000 Hz with P =
        // 4800 falls on bin 1000 x 4800 / 48000 = 100.
        if (!d.rate)
            throw Failure(o.input,
                          "its rate is unknown, so the listed tones cannot be placed on its bins: give --rate");
        d.tone_bins = listed_bins(*d.listing, d.P, *d.rate, o.listing);
    } else {
        for (const Tone& t : d.found_tones.tones) d.tone_bins.push_back(t.bin);
    }
    // With a listing the floor leaves out the listed bins, not the found ones, so a tone the
    // listing lacks raises it.
    d.floor = d.listing ? floor_excluding(d.spectrum, d.tone_bins) : d.found_tones.floor;

    while (d.factor > 1 && d.period.size() * d.factor > curve_points_limit) d.factor /= 2;
    // The factor has been halved until the curve fits the limit: a period of 1000000 samples goes
    // from 16 to 8 to 4, giving 4000000 points. The panels must use this factor, not curve_factor.
    d.curve = oversample_period(d.period, d.factor);
    return d;
}

// Fixed places in pixels from the top of the page.
double from_top(double pixels) { return 1.0 - pixels / static_cast<double>(page_height); }
// The legend's 70 pixels as a fraction of the box's height: 0.25 for a box of 280 pixels.
double legend_gap(double box_pixels) { return 70.0 / box_pixels; }

// The period, whole: the band-limited curve, the samples when few, the true peak.
Panel whole_period_panel(const PlotData& d) {
    const double step = nice_step(2.0 * d.peak.peak, 8.0);
    Panel whole;
    // Places are fractions of the page from its left and bottom edges; 120 pixels from the top is
    // 0.88.
    whole.left = 0.09;
    whole.right = 0.62;
    whole.top = from_top(120);
    whole.bottom = from_top(400);
    whole.legend_offset = legend_gap(280);
    whole.x_min = 0.0;
    whole.x_max = static_cast<double>(d.P);
    // At least 6% of room above the peak, rounded up to a whole step so that the axis ends on a
    // tick: a peak of 0.5 with a step of 0.1 gives 0.53, hence 0.6. The range is symmetric, as the
    // peak may be negative.
    const double reach = std::ceil(1.06 * d.peak.peak / step) * step;
    whole.y_min = -reach;
    whole.y_max = reach;
    whole.x_label = "time (samples)";
    whole.y_label = "sample value (full scale 1)";
    std::string span = std::to_string(d.P) + " samples";
    if (d.rate) span += ", " + fixed_text(static_cast<double>(d.P) / *d.rate * 1000.0, 3) + " ms";
    const std::size_t n = d.file_samples;
    // The missing repetition is tested first, because a generator's file without one can still
    // count as whole periods. With P = 4096, 10000 samples read as 2.441 periods.
    const std::string held =
        !d.found.repetition_found ? "the whole file, which shows no shorter repetition"
        : d.found.whole_periods   ? "the file holds " + std::to_string(n / d.found.period_samples) + " whole period(s)"
                                : "the file holds " + fixed_text(static_cast<double>(n) / static_cast<double>(d.P), 3) +
                                      " periods, not a whole number";
    whole.heading = "One period: " + span + "\n" + held;
    Series line{Mark::line, Colour::blue, {}, {}, "band-limited curve through the samples"};
    for (std::size_t j = 0; j < d.curve.size(); ++j) {
        line.x.push_back(static_cast<double>(j) / static_cast<double>(d.factor));
        line.y.push_back(d.curve[j]);
    }
    // The curve stops one step short of P. Its first value is repeated there, as the period closes
    // on itself, so that the line reaches the right edge.
    line.x.push_back(static_cast<double>(d.P));
    line.y.push_back(d.curve.front());
    whole.series.push_back(line);
    // Samples apart from each other only when few; the close view shows
    // them in any case.
    if (d.P <= dotted_period_limit) {
        Series points{Mark::dots, Colour::black, {}, d.period, "samples"};
        for (std::int64_t i = 0; i < d.P; ++i) points.x.push_back(static_cast<double>(i));
        whole.series.push_back(points);
    }
    // A dense peak lies anywhere in the file: shown where it falls in the period.
    const double at = std::fmod(d.peak.time_samples, static_cast<double>(d.P));
    // fmod keeps the sign, so a time just before the start is moved up by one period: -0.25 with P
    // = 300 is drawn at 299.75. A dense peak at 10000.5 with P = 4096 is drawn at 1808.5.
    whole.series.push_back(
        Series{Mark::points, Colour::red, {at < 0 ? at + static_cast<double>(d.P) : at}, {d.peak.value}, "true peak"});
    return whole;
}

// Close to the true peak: the samples either side and the curve between
// them, which rises above them.
Panel true_peak_panel(const PlotData& d, const Panel& whole) {
    Panel close;
    close.left = 0.70;
    close.right = 0.97;
    close.top = whole.top;
    close.bottom = whole.bottom;
    close.legend_offset = whole.legend_offset;
    // Never more than one period in all: with P = 8 the view reaches 4 samples either side, not
    // 10.
    const double half = std::min(close_view_samples, 0.5 * static_cast<double>(d.P));
    // The range is left unwrapped and may start below 0 or end beyond P, so the axis runs on
    // through the peak; the look-ups below do the wrapping.
    close.x_min = d.peak.time_samples - half;
    close.x_max = d.peak.time_samples + half;
    close.x_label = "time (samples)";
    close.heading = "True peak " + fixed_text(dbfs(d.peak.peak), 3) + " dBFS" + (d.dense ? ", dense" : ", exact") +
                    "\nat t = " + fixed_text(d.peak.time_samples, 2) + " samples\nsample peak " +
                    fixed_text(dbfs(d.sample_peak), 3) + " dBFS";
    auto wrapped = [&](double t) {
        double r = std::fmod(t, static_cast<double>(d.P));
        return r < 0 ? r + static_cast<double>(d.P) : r;
    };
    Series near_line{Mark::line, Colour::blue, {}, {}, ""};
    Series near_points{Mark::points, Colour::black, {}, {}, "samples"};
    const auto factor = static_cast<double>(d.factor);
    // Works in curve steps, rounded outwards so that the line reaches both edges: with factor 16,
    // x_min = -3.3 gives -52.8 and starts at step -53.
    const auto first = static_cast<std::int64_t>(std::floor(close.x_min * factor));
    const auto last = static_cast<std::int64_t>(std::ceil(close.x_max * factor));
    // The curve's length in steps, by which an index is wrapped. As % keeps the sign, the length
    // is added and % taken again: with 128 steps, -3 becomes 125.
    const auto grid = static_cast<std::int64_t>(d.curve.size());
    // Starting from the peak's own value keeps its mark inside the axis even when no curve step
    // falls exactly on it.
    double low = d.peak.value, high = d.peak.value;
    for (std::int64_t j = first; j <= last; ++j) {
        const double t = static_cast<double>(j) / factor;
        // Played once, the curve near the peak is the dense one, silence
        // lying beyond the file's ends.
        const double v =
            d.dense ? dense_curve_at(d.file, t) : d.curve[static_cast<std::size_t>(((j % grid) + grid) % grid)];
        near_line.x.push_back(t);
        near_line.y.push_back(v);
        low = std::min(low, v);
        high = std::max(high, v);
        // Every factor-th step is a sample, also at negative times, since -32 % 16 is 0. There t
        // is a whole number, so it can be used as an index.
        if (j % static_cast<std::int64_t>(d.factor) == 0) {
            const auto i = static_cast<std::int64_t>(std::llround(t));
            near_points.x.push_back(t);
            if (!d.dense) {
                near_points.y.push_back(d.period[static_cast<std::size_t>(wrapped(t))]);
            } else {
                // Samples outside the file are drawn as 0, to agree with the silence the dense
                // curve takes there.
                near_points.y.push_back(
                    i >= 0 && i < static_cast<std::int64_t>(d.file.size()) ? d.file[static_cast<std::size_t>(i)] : 0.0);
            }
        }
    }
    // The axis gets 8% of room and is rounded outwards to whole steps. For values from 0.40 to
    // 0.50 and a step of 0.02, 0.392 goes down to 0.38 and 0.508 up to 0.52.
    const double close_step = nice_step(high - low, 5.0);
    close.y_min = std::floor((low - 0.08 * (high - low)) / close_step) * close_step;
    close.y_max = std::ceil((high + 0.08 * (high - low)) / close_step) * close_step;
    close.y_tick = close_step;
    Series level{Mark::dashed_line,
                 Colour::red,
                 {close.x_min, close.x_max},
                 {d.peak.value, d.peak.value},
                 d.dense ? "true peak (dense)" : "true peak"};
    Series marker{Mark::points, Colour::red, {d.peak.time_samples}, {d.peak.value}, ""};
    close.series = {level, near_line, near_points, marker};
    return close;
}

// The spectrum of the period: the tones as stems above the other bins and
// the floor; with a listing, tones it lacks in red.
Panel spectrum_of_period_panel(const PlotData& d) {
    // As the bins start at 1 without gaps, their count is also the highest bin's number.
    const std::int64_t highest = static_cast<std::int64_t>(d.spectrum.bins.size());
    FrequencyAxis axis;
    // For 48000 Hz and P = 8192 this is 5.859375 Hz. Without a rate it stays unset and the axis
    // counts bins.
    if (d.rate) axis.hz_per_bin = *d.rate / static_cast<double>(d.P);
    std::vector<double> levels;
    for (const Tone& b : d.spectrum.bins) levels.push_back(dbfs(b.amplitude));
    // The floor joins the levels only while the axis is chosen, so that its line has room, and is
    // taken off again to leave one level per bin.
    levels.push_back(dbfs(d.floor));
    // The upper end is held at 2 or more, because an axis from bin 1 to bin 1 would have no width.
    Panel s = spectrum_panel(axis, 1, std::max<std::int64_t>(highest, 2), levels);
    levels.pop_back();
    s.left = 0.09;
    s.right = 0.97;
    s.top = from_top(555);
    s.bottom = from_top(865);
    s.legend_offset = legend_gap(310);
    // Indexed by the bin's own number, unlike levels, hence the extra place for bin 0.
    std::vector<bool> is_tone(static_cast<std::size_t>(highest + 1), false);
    for (std::int64_t k : d.tone_bins) {
        if (k <= highest) is_tone[static_cast<std::size_t>(k)] = true;
    }
    Series others{Mark::dots, Colour::grey, {}, {}, "other bins"};
    Series tones{Mark::stems,
                 Colour::blue,
                 {},
                 {},
                 std::to_string(d.tone_bins.size()) + (d.listing ? " listed tone(s)" : " tone(s) above the floor")};
    Series unlisted{Mark::stems, Colour::red, {}, {}, ""};
    std::size_t below = 0;
    for (std::int64_t k = 1; k <= highest; ++k) {
        const double x = axis.x_of_bin(k);
        const double y = levels[static_cast<std::size_t>(k - 1)];
        // Tones are tested first, so one that lies below the axis stays a stem and isn't counted
        // among the hidden bins.
        if (is_tone[static_cast<std::size_t>(k)]) {
            tones.x.push_back(x);
            tones.y.push_back(y);
        } else if (!(y >= s.y_min)) {
            // An empty bin's minus infinity lands here, and so would NaN, because the condition is
            // a negated comparison.
            ++below;  // empty to the transform's rounding, or nearly
        } else {
            others.x.push_back(x);
            others.y.push_back(y);
        }
    }
    if (below > 0) others.legend += " (" + std::to_string(below) + " more below " + fixed_text(s.y_min, 0) + " dBFS)";
    if (d.listing) {
        for (const Tone& t : d.found_tones.tones) {
            // Such a bin isn't marked in is_tone, so the loop above has already given it a grey
            // dot when it lies on the axis; the red stem is added to it.
            if (!is_tone[static_cast<std::size_t>(t.bin)]) {
                unlisted.x.push_back(axis.x_of_bin(t.bin));
                unlisted.y.push_back(dbfs(t.amplitude));
            }
        }
        if (!unlisted.x.empty()) unlisted.legend = std::to_string(unlisted.x.size()) + " tone(s) not in the listing";
    }
    // A floor of 0 has no finite level, so the legend says in words that the other bins are empty.
    Series floor_line{Mark::dashed_line,
                      Colour::green,
                      {s.x_min, s.x_max},
                      {dbfs(d.floor), dbfs(d.floor)},
                      d.floor > 0 ? "floor " + fixed_text(dbfs(d.floor), 1) + " dBFS (RMS of the other bins)"
                                  : "floor: the other bins are empty"};
    s.series = {others, floor_line, tones, unlisted};
    s.heading = "Spectrum of the period: each bin's level as a sine amplitude, " +
                (d.rate ? fixed_text(*d.rate / static_cast<double>(d.P), 6) + " Hz per bin"
                        : std::string("in bins (the rate is unknown)"));
    return s;
}

// The output is checked against the inputs before anything is read, and the analysis ends before
// writing starts, so a file that can't be plotted leaves an existing picture alone.
void run_plot(const PlotOptions& o) {
    // Dereferenced without a test because the option's extension check has let through only .png
    // and .svg.
    const PictureFormat format = *picture_format_of(o.output);
    std::vector<std::string> inputs{o.input};
    if (!o.listing.empty()) inputs.push_back(o.listing);
    refuse_output_on_inputs(o.output, inputs);
    const PlotData d = within_memory(o.input, "the picture's analysis", [&] { return analyse_for_plot(o); });
    within_memory(o.output, "the picture", [&] {
        // The page draws into the temporary path it is handed, and finish has to be called inside
        // this function, before write_atomically carries on with that file.
        write_atomically(o.output, [&](const std::string& temporary) {
            Page page(temporary, format, page_width, page_height, d.title, o.output);
            const Panel whole = whole_period_panel(d);
            page.draw(whole);
            page.draw(true_peak_panel(d, whole));
            page.draw(spectrum_of_period_panel(d));
            page.finish();
        });
    });
}

}  // namespace

// The options are bound to fields of a shared PlotOptions. The callback holds a copy of the
// pointer, which keeps them alive after this function returns and until parsing is over.
void add_plot(CLI::App& app) {
    auto o = std::make_shared<PlotOptions>();
    CLI::App* sub = app.add_subcommand("plot", "Draw a waveform file: one period above its spectrum, as PNG or SVG");
    sub->footer(
        "The picture's format comes from OUT's extension: .png or .svg. On top, one period: its samples,\n"
        "the band-limited curve through them (the trigonometric interpolation of the period) and the\n"
        "true peak, marked with its level; beside it, the samples around the true peak, close up. Below,\n"
        "the spectrum of the period: each bin's level (as a sine amplitude) on a log-frequency axis, the\n"
        "tones as stems, the floor (the RMS of the other bins) as a line. Levels are dBFS, 0 dBFS being\n"
        "8388608 counts. Without --listing the tones are the bins 20 dB above the floor (taken at least\n"
        "as the level 24-bit rounding leaves in a bin); with it they are the listed ones, and tones the\n"
        "listing lacks stand out in red.\n"
        "The rate: a text waveform file states it. A binary file keeps only a rate class: --rate when\n"
        "given (refused when it contradicts the class), else the one standard rate (8000, 44100 or\n"
        "48000 Hz) the class holds, said on standard error, else the frequency axis is in bins.");
    sub->add_option("FILE", o->input,
                    "Waveform file (binary or text) or audio file (an export, a recording), told apart by content")
        ->required();
    sub->add_option("OUT", o->output, "Picture to write: .png or .svg")
        ->type_name("PICTURE")
        ->required()
        ->check(extension_check("the picture", {".png", ".svg"}, ".png or .svg"));
    sub->add_option("--listing", o->listing, "Component listing (.daf) of the file: its tones are the stems")
        ->type_name("LIST");
    // type_name and check return the option itself, so the chain's result is the pointer plot_rate
    // needs.
    o->rate_option =
        sub->add_option("--rate", o->rate_hz, "Sample rate in Hz (for a binary file, whose header holds a class only)")
            ->type_name("HZ")
            ->check(positive_real_to(max_rate_hz, "Hz"));
    sub->add_option("--channel", o->channel, "The channel of an audio file to draw, from 1 (default 1)")
        ->type_name("N")
        ->check(whole_from(1, 1024));
    sub->add_flag("--force", o->force,
                  "Draw a waveform file the reader noted something about (damaged, or not as the generator writes it)");
    sub->callback([o]() { run_plot(*o); });
}

}  // namespace multitone::mtkit
