// Where the stimulus lies in a recording as it is made (silence or noise
// before and after, a stop that cuts it, a dropout or a click inside), and
// which of its periods can be averaged.

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/number_text.h"
#include "measure/measure_internal.h"

namespace multitone::measure_detail {

namespace {

// The median of an exponentially distributed power is ln 2 times its mean.
constexpr double ln2 = 0.69314718055994531;

std::vector<bool> tone_mask(std::span<const std::int64_t> tone_bins, std::int64_t bin_count) {
    std::vector<bool> is_tone(static_cast<std::size_t>(bin_count), false);
    for (std::int64_t k : tone_bins) is_tone[static_cast<std::size_t>(k)] = true;
    return is_tone;
}

// Tone power and its share of the noise in one block: no window, since a
// block inside the periodic stimulus holds every tone whole on its bin.
struct BlockPower {
    double tones = 0.0;
    double noise_share = 0.0;
    double beside = 0.0;  // the other bins within 2 of a tone
};

// Which bins lie within 2 of a tone without being one.
std::vector<bool> beside_mask(const std::vector<bool>& is_tone) {
    const auto bins = static_cast<std::ptrdiff_t>(is_tone.size());
    std::vector<bool> beside(is_tone.size(), false);
    for (std::ptrdiff_t k = 1; k < bins; ++k) {
        if (!is_tone[static_cast<std::size_t>(k)]) continue;
        for (std::ptrdiff_t j = std::max<std::ptrdiff_t>(1, k - 2); j <= std::min(bins - 1, k + 2); ++j)
            beside[static_cast<std::size_t>(j)] = !is_tone[static_cast<std::size_t>(j)];
    }
    return beside;
}

// The noise from the median of about a thousand of the bins that are not
// tones, evenly spread (its relative error about 1 / sqrt(1000), 0.15 dB),
// which is as good for a 10 dB test as that of all of them, and cheaper.
BlockPower block_power(const cplx* y, const std::vector<bool>& is_tone, const std::vector<bool>& beside,
                       std::size_t tone_count, std::vector<double>& others) {
    BlockPower b;
    others.clear();
    const std::size_t stride = std::max<std::size_t>(1, is_tone.size() / 1024);
    std::size_t seen = 0;
    for (std::size_t k = 1; k < is_tone.size(); ++k) {
        const double p = std::norm(y[k]);
        if (is_tone[k]) {
            b.tones += p;
        } else {
            if (seen++ % stride == 0) others.push_back(p);
            if (beside[k]) b.beside += p;
        }
    }
    b.noise_share = static_cast<double>(tone_count) * median_of(others) / ln2;
    return b;
}

}  // namespace

CoarseSpan find_stimulus_blocks(std::span<const double> recording, std::span<const std::int64_t> tone_bins,
                                RealDft& dft) {
    const std::int64_t L = dft.size();
    const auto N = static_cast<std::int64_t>(recording.size());
    CoarseSpan span;
    if (N < L) return span;
    const std::vector<bool> is_tone = tone_mask(tone_bins, dft.bin_count());
    const std::vector<bool> beside = beside_mask(is_tone);
    // Blocks half a period apart, and one ending at the recording's end.
    std::vector<std::int64_t> starts;
    for (std::int64_t s = 0; s + L <= N; s += std::max<std::int64_t>(1, L / 2)) starts.push_back(s);
    if (starts.back() + L < N) starts.push_back(N - L);
    std::vector<cplx> y(static_cast<std::size_t>(dft.bin_count()));
    std::vector<double> others, excess(starts.size(), 0.0);
    double best = 0.0;
    for (std::size_t b = 0; b < starts.size(); ++b) {
        dft.forward(recording.data() + starts[b], y.data());
        const BlockPower p = block_power(y.data(), is_tone, beside, tone_bins.size(), others);
        excess[b] = p.tones - p.noise_share;
        if (p.tones >= 10.0 * p.noise_share && p.tones > 0.0) {
            span.found = true;
            if (excess[b] > best) span.on_bins_share = p.tones / (p.tones + p.beside);
            best = std::max(best, excess[b]);
        }
        const double ratio = p.noise_share > 0.0 ? p.tones / p.noise_share
                             : p.tones > 0.0     ? std::numeric_limits<double>::infinity()
                                                 : 0.0;
        span.best_ratio = std::max(span.best_ratio, ratio);
    }
    if (!span.found) return span;
    std::size_t first = starts.size(), last = 0;
    for (std::size_t b = 0; b < starts.size(); ++b) {
        if (excess[b] >= 0.1 * best) {
            first = std::min(first, b);
            last = b;
        }
    }
    span.first = starts[first];
    span.end = starts[last] + L;
    return span;
}

ChangePoint change_point(std::span<const double> recording, std::span<const double> model, std::int64_t lo,
                         bool onset) {
    const auto W = static_cast<std::int64_t>(model.size());
    auto term = [&](std::int64_t i) {
        const double p = model[static_cast<std::size_t>(i)];
        return p * p - 2.0 * recording[static_cast<std::size_t>(lo + i)] * p;
    };
    ChangePoint best{onset ? lo : lo + W, 0.0};
    double sum = 0.0;
    if (onset) {
        for (std::int64_t i = 0; i < W; ++i) {
            sum += term(i);
            if (sum > best.evidence) best = {lo + i + 1, sum};
        }
    } else {
        for (std::int64_t i = W - 1; i >= 0; --i) {
            sum += term(i);
            if (sum > best.evidence) best = {lo + i, sum};
        }
    }
    return best;
}

namespace {

// The periods a median is taken over: all of them up to 63, else 63 spread
// evenly, whose median is within 1.25 / sqrt(63) of the noise's spread of
// the true centre (2 % more distance for every period alike), at a
// fraction of the cost.
std::vector<std::int64_t> median_rows(std::int64_t P) {
    constexpr std::int64_t most = 63;
    std::vector<std::int64_t> rows;
    for (std::int64_t j = 0; j < std::min(P, most); ++j) rows.push_back(P <= most ? j : j * P / most);
    return rows;
}

// The componentwise median of the periods' bins (the upper one of an even
// count), which a minority of disturbed periods does not move.
std::vector<cplx> median_period(const PeriodSpectra& s, const std::vector<std::int64_t>& rows) {
    std::vector<cplx> centre(static_cast<std::size_t>(s.bin_count));
    std::vector<double> re(rows.size()), im(rows.size());
    for (std::int64_t k = 0; k < s.bin_count; ++k) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            re[i] = s.row(rows[i])[k].real();
            im[i] = s.row(rows[i])[k].imag();
        }
        centre[static_cast<std::size_t>(k)] = cplx(median_of(re), median_of(im));
    }
    return centre;
}

// Weight of a bin's |X|^2 in the mean-square power of the period.
double bin_weight(std::int64_t k, std::int64_t L) {
    const double l2 = static_cast<double>(L) * static_cast<double>(L);
    return (k == 0 || 2 * k == L) ? 1.0 / l2 : 2.0 / l2;
}

std::string db_text(double ratio) { return fixed_text(10.0 * std::log10(ratio), 1, ZeroSign::drop) + " dB"; }

// What a period that disagrees shows: a burst, weaker tones, or its place.
std::string reason_for(const PeriodSpectra& s, std::int64_t m, const std::vector<cplx>& centre,
                       std::span<const std::int64_t> tone_bins, double noise, double distance, RealDft& dft) {
    const std::int64_t L = s.period_samples;
    const cplx* y = s.row(m);
    std::vector<cplx> difference(static_cast<std::size_t>(s.bin_count));
    for (std::int64_t k = 0; k < s.bin_count; ++k)
        difference[static_cast<std::size_t>(k)] = y[k] - centre[static_cast<std::size_t>(k)];
    difference[0] = 0.0;
    std::vector<double> e(static_cast<std::size_t>(L));
    dft.inverse(difference.data(), e.data());
    double total = 0.0;
    std::int64_t at = 0;
    for (std::int64_t t = 0; t < L; ++t) {
        const double v = e[static_cast<std::size_t>(t)] * e[static_cast<std::size_t>(t)];
        total += v;
        if (v > e[static_cast<std::size_t>(at)] * e[static_cast<std::size_t>(at)]) at = t;
    }
    double burst = 0.0;
    for (std::int64_t t = std::max<std::int64_t>(0, at - 4); t <= std::min(L - 1, at + 4); ++t)
        burst += e[static_cast<std::size_t>(t)] * e[static_cast<std::size_t>(t)];
    // The expected noise of the period, in the same (unnormalised) units.
    const double expected = noise * static_cast<double>(L) * static_cast<double>(L) * static_cast<double>(L);
    const double burst_noise = expected * 9.0 / static_cast<double>(L);
    const bool last = m == s.period_count - 1;
    const bool burst_found =
        L > 32 && burst >= 0.5 * std::max(total - expected, 0.0) && burst > 10.0 * burst_noise && burst > 0.0;
    // A burst in the last tenth of the last period is the stimulus's stop
    // as a filter that rings before it (a linear-phase one) shows it.
    if (burst_found && !(last && 10 * at >= 9 * L)) return "click at sample " + std::to_string(at) + " of the period";
    double own = 0.0, typical = 0.0;
    for (std::int64_t k : tone_bins) {
        own += std::norm(y[k]);
        typical += std::norm(centre[static_cast<std::size_t>(k)]);
    }
    const std::string beyond = " (" + db_text(distance / noise) + " above the other periods' spread)";
    // Weaker by 0.2 dB: about 2 % of the period missing.
    if (!last && typical > 0.0 && own < typical * std::pow(10.0, -0.02)) {
        return "dropout: the tones " + db_text(typical / std::max(own, 1e-300)) + " weaker";
    }
    if (last) return "ringing at the end" + beyond;
    if (m == 0) return "settling" + beyond;
    return "disturbed" + beyond;
}

}  // namespace

PeriodCheck check_periods(const PeriodSpectra& s, std::span<const std::int64_t> tone_bins, RealDft& dft) {
    PeriodCheck check;
    const std::int64_t P = s.period_count;
    const std::int64_t L = s.period_samples;
    if (P < 3) {
        for (std::int64_t m = 0; m < P; ++m) check.kept.push_back(m);
        return check;
    }
    const std::vector<std::int64_t> rows = median_rows(P);
    const std::vector<cplx> centre = median_period(s, rows);
    std::vector<double> distance(static_cast<std::size_t>(P), 0.0);
    for (std::int64_t m = 0; m < P; ++m) {
        const cplx* y = s.row(m);
        double d = 0.0;
        for (std::int64_t k = 1; k < s.bin_count; ++k)
            d += bin_weight(k, L) * std::norm(y[k] - centre[static_cast<std::size_t>(k)]);
        distance[static_cast<std::size_t>(m)] = d;
    }
    // The spread of a clean period's distance: each bin's distance is
    // about exponential, so their sum has nu = 2 (sum v)^2 / sum v^2
    // degrees of freedom, v from each bin's median distance.
    double sum = 0.0, sum_squares = 0.0, tone_power = 0.0;
    std::vector<double> per_period(rows.size());
    for (std::int64_t k = 1; k < s.bin_count; ++k) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            per_period[i] = std::norm(s.row(rows[i])[k] - centre[static_cast<std::size_t>(k)]);
        const double v = bin_weight(k, L) * median_of(per_period) / ln2;
        sum += v;
        sum_squares += v * v;
    }
    for (std::int64_t k : tone_bins) tone_power += bin_weight(k, L) * std::norm(centre[static_cast<std::size_t>(k)]);
    const double nu = sum_squares > 0.0 ? 2.0 * sum * sum / sum_squares : 1.0;
    std::vector<double> sorted = distance;
    const double typical = median_of(sorted);
    const double floor = std::max(1e-20 * tone_power, 1e-300);
    const double limit = std::max(typical * std::max(1.0 + 8.0 * std::sqrt(2.0 / nu), std::pow(10.0, 0.1)), floor);
    for (std::int64_t m = 0; m < P; ++m) {
        const double d = distance[static_cast<std::size_t>(m)];
        if (d <= limit) {
            check.kept.push_back(m);
        } else {
            check.dropped.push_back({m, 0, reason_for(s, m, centre, tone_bins, std::max(typical, floor), d, dft)});
        }
    }
    return check;
}

}  // namespace multitone::measure_detail
