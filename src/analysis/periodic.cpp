#include "analysis/periodic.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "numeric/angles.h"
#include "numeric/fft.h"

namespace multitone {

namespace {

constexpr long double two_pi_l = 2 * pi_extended;
constexpr long double radians_per_degree_l = 0.0174532925199432957692369076848861271L;
constexpr double two_pi = 2.0 * pi;

bool agrees(std::int32_t a, std::int32_t b) {
    std::int64_t d = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
    return d >= -1 && d <= 1;
}

// The search for the period, with its work counted: each comparison of a
// sample with its counterpart in the first period costs one, and the
// search gives up when the budget is spent. Shifts are refused by the
// comparisons most likely to fail first: a few spread over the file, the
// places where the signal moves by more than a count, and the places where
// earlier shifts failed (a file that repeats for most of its length and
// then changes fails every shift at the change, which one full comparison
// finds once).
class PeriodSearch {
public:
    PeriodSearch(std::span<const std::int32_t> x, std::uint64_t budget) : x_(x), budget_(budget) {
        const std::size_t n = x.size();
        for (std::size_t i = 1; i < n; ++i)
            if (!agrees(x[i - 1], x[i])) moves_.push_back(i);
        // At most 256 of them, spread over the file.
        if (moves_.size() > 256) {
            std::vector<std::size_t> spread;
            for (std::size_t j = 0; j < 256; ++j) spread.push_back(moves_[j * moves_.size() / 256]);
            moves_.swap(spread);
        }
    }

    bool exhausted() const { return spent_ > budget_; }

    // Whether every sample from p on lies within one count of its
    // counterpart in the first p samples.
    bool repeats_at(std::size_t p) {
        const std::size_t n = x_.size();
        for (std::size_t f : failures_) {
            if (f >= p && !same_as_first_period(f, p)) return false;
        }
        const std::size_t stride = std::max<std::size_t>(1, (n - p) / 64);
        for (std::size_t i = p; i < n; i += stride) {
            if (!same_as_first_period(i, p)) return false;
        }
        for (std::size_t m : moves_) {
            if (m >= p && !same_as_first_period(m, p)) return false;
            if (m < p && m + p < n && !same_as_first_period(m + p, p)) return false;
        }
        if (exhausted()) return false;
        // Every sample, its counterpart kept as an index that wraps, not
        // computed by a division per sample.
        std::size_t j = 0;
        for (std::size_t i = p; i < n; ++i) {
            if (!agrees(x_[i], x_[j])) {
                spent_ += i - p + 1;
                failures_[next_failure_] = i;
                next_failure_ = (next_failure_ + 1) % failures_.size();
                return false;
            }
            if (++j == p) j = 0;
        }
        spent_ += n - p;
        return true;
    }

private:
    bool same_as_first_period(std::size_t i, std::size_t p) {
        ++spent_;
        return agrees(x_[i], x_[i % p]);
    }

    std::span<const std::int32_t> x_;
    std::uint64_t budget_;
    std::uint64_t spent_ = 0;
    std::vector<std::size_t> moves_;
    std::array<std::size_t, 16> failures_{};
    std::size_t next_failure_ = 0;
};

// The angle 2 pi * (numerator / denominator) with the ratio reduced
// exactly into [0, 1) first.
long double reduced_angle(long double numerator, long double denominator) {
    long double turns = numerator / denominator;
    turns -= std::floor(turns);
    return two_pi_l * turns;
}

// x, x' and x'' at t (samples), in double precision. Dense sets of bins go
// through one phasor raised step by step; sparse sets take each term's
// angle directly.
struct Derivatives {
    double x = 0, dx = 0, ddx = 0;
};

Derivatives derivatives_at(const TrigPolynomial& s, double t) {
    Derivatives d;
    d.x = s.dc;
    if (s.terms.empty()) return d;
    const double p = static_cast<double>(s.period_samples);
    const double w1 = two_pi / p;
    const std::int64_t top = s.terms.back().bin;
    double sx = 0, sdx = 0, sddx = 0;
    if (static_cast<std::int64_t>(s.terms.size()) * 8 >= top) {
        double turns = t / p;
        turns -= std::floor(turns);
        const std::complex<double> step = std::polar(1.0, two_pi * turns);
        std::complex<double> z = 1.0;
        std::int64_t k = 0;
        for (const TrigTerm& term : s.terms) {
            while (k < term.bin) {
                z *= step;
                ++k;
            }
            const std::complex<double> v = term.coefficient * z;
            const double w = w1 * static_cast<double>(term.bin);
            sx += v.real();
            sdx -= w * v.imag();
            sddx -= w * w * v.real();
        }
    } else {
        for (const TrigTerm& term : s.terms) {
            const long double angle = reduced_angle(static_cast<long double>(term.bin) * static_cast<long double>(t),
                                                    static_cast<long double>(s.period_samples));
            const std::complex<double> v =
                term.coefficient *
                std::complex<double>(static_cast<double>(std::cos(angle)), static_cast<double>(std::sin(angle)));
            const double w = w1 * static_cast<double>(term.bin);
            sx += v.real();
            sdx -= w * v.imag();
            sddx -= w * w * v.real();
        }
    }
    d.x += sx;
    d.dx = sdx;
    d.ddx = sddx;
    return d;
}

// The local maximum of sign * x near t0, searched within half_width of it.
TruePeak refine_peak(const TrigPolynomial& s, double t0, double half_width, double sign) {
    double lo = t0 - half_width, hi = t0 + half_width;
    double t = t0;
    double best_t = t0;
    double best = -std::numeric_limits<double>::infinity();
    for (int iteration = 0; iteration < 60; ++iteration) {
        const Derivatives d = derivatives_at(s, t);
        const double g = sign * d.x, g1 = sign * d.dx, g2 = sign * d.ddx;
        if (g > best) {
            best = g;
            best_t = t;
        }
        if (g1 > 0) {
            lo = t;
        } else if (g1 < 0) {
            hi = t;
        } else {
            break;
        }
        double next = g2 < 0 ? t - g1 / g2 : 0.5 * (lo + hi);
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        const double resolution = 1e-12 * std::max(1.0, std::abs(t));
        if (std::abs(next - t) <= resolution || hi - lo <= resolution) break;
        t = next;
    }
    const double p = static_cast<double>(s.period_samples);
    double where = best_t - std::floor(best_t / p) * p;
    if (where >= p) where = 0;
    return TruePeak{best, where, sign * best};
}

}  // namespace

PeriodResult find_period(std::span<const std::int32_t> samples) {
    if (samples.empty()) throw AnalysisError("no samples");
    const std::size_t n = samples.size();
    PeriodSearch search(samples, period_search_budget_per_sample * static_cast<std::uint64_t>(n) + (1u << 20));
    for (std::size_t p = 1; p < n; ++p) {
        if (n - p < std::min(p, period_confirmation_samples)) break;
        if (search.repeats_at(p)) return PeriodResult{p, n % p == 0, true, true};
        if (search.exhausted()) return PeriodResult{n, true, false, false};
    }
    return PeriodResult{n, true, false, true};
}

TrigPolynomial trig_polynomial_of_samples(std::span<const double> period) {
    if (period.empty()) throw AnalysisError("no samples");
    const std::size_t n = period.size();
    RealFft fft(n);
    std::copy(period.begin(), period.end(), fft.real());
    fft.forward();
    const std::complex<double>* X = fft.spectrum();
    const double nd = static_cast<double>(n);
    TrigPolynomial s;
    s.period_samples = static_cast<std::int64_t>(n);
    s.dc = X[0].real() / nd;
    for (std::size_t k = 1; 2 * k < n; ++k) {
        s.terms.push_back(TrigTerm{static_cast<std::int64_t>(k), X[k] * (2.0 / nd)});
    }
    if (n % 2 == 0 && n >= 2) {
        s.terms.push_back(TrigTerm{static_cast<std::int64_t>(n / 2), std::complex<double>(X[n / 2].real() / nd, 0.0)});
    }
    return s;
}

TrigPolynomial trig_polynomial_of_tones(std::span<const Tone> tones, std::int64_t period_samples) {
    if (period_samples < 2) throw AnalysisError("period shorter than 2 samples");
    std::vector<std::complex<long double>> by_bin;
    std::vector<std::int64_t> bins;
    for (const Tone& tone : tones) {
        if (tone.bin < 1 || tone.bin > period_samples / 2) throw AnalysisError("tone bin outside the period");
        if (!std::isfinite(tone.amplitude) || !std::isfinite(tone.phase_deg))
            throw AnalysisError("tone amplitude or phase not finite");
        bins.push_back(tone.bin);
    }
    std::sort(bins.begin(), bins.end());
    bins.erase(std::unique(bins.begin(), bins.end()), bins.end());
    by_bin.assign(bins.size(), 0.0L);
    for (const Tone& tone : tones) {
        const std::size_t at =
            static_cast<std::size_t>(std::lower_bound(bins.begin(), bins.end(), tone.bin) - bins.begin());
        // a sin(w t + phi) = Re(a exp(i (phi - pi / 2)) exp(i w t)).
        const long double phi = static_cast<long double>(tone.phase_deg) * radians_per_degree_l;
        const long double a = tone.amplitude;
        by_bin[at] += std::complex<long double>(a * std::sin(phi), -a * std::cos(phi));
    }
    TrigPolynomial s;
    s.period_samples = period_samples;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        std::complex<double> c(static_cast<double>(by_bin[i].real()), static_cast<double>(by_bin[i].imag()));
        // A tone on the Nyquist bin shows only its cosine part at the
        // samples; the real term keeps the polynomial real for all t.
        if (2 * bins[i] == period_samples) c = std::complex<double>(c.real(), 0.0);
        s.terms.push_back(TrigTerm{bins[i], c});
    }
    return s;
}

long double evaluate(const TrigPolynomial& s, long double t_samples) {
    long double sum = s.dc;
    const long double p = static_cast<long double>(s.period_samples);
    for (const TrigTerm& term : s.terms) {
        const long double angle = reduced_angle(static_cast<long double>(term.bin) * t_samples, p);
        sum += static_cast<long double>(term.coefficient.real()) * std::cos(angle) -
               static_cast<long double>(term.coefficient.imag()) * std::sin(angle);
    }
    return sum;
}

double rms_of(const TrigPolynomial& s) {
    long double power = static_cast<long double>(s.dc) * s.dc;
    for (const TrigTerm& term : s.terms) {
        const long double m = std::norm(std::complex<long double>(term.coefficient.real(), term.coefficient.imag()));
        power += 2 * term.bin == s.period_samples ? m : m / 2;
    }
    return static_cast<double>(std::sqrt(power));
}

TruePeak find_true_peak(const TrigPolynomial& s, int oversampling) {
    if (oversampling < 16) throw AnalysisError("peak oversampling below 16");
    if (s.terms.empty()) return TruePeak{std::abs(s.dc), 0.0, s.dc};
    const std::int64_t top = s.terms.back().bin;
    // Base grid of B points over the period (B >= 2 * top); pass r of F
    // shifts it by r / F of its spacing, so the fine grid has B * F points.
    std::size_t base = 1;
    while (base < static_cast<std::size_t>(2 * top)) base *= 2;
    if (base >= static_cast<std::size_t>(s.period_samples)) base = static_cast<std::size_t>(s.period_samples);
    const std::size_t f = static_cast<std::size_t>(oversampling);
    const std::size_t fine = base * f;
    const std::size_t half = base / 2;
    const double p = static_cast<double>(s.period_samples);
    const double h = p / static_cast<double>(fine);  // fine spacing, samples
    const double w_top = two_pi * static_cast<double>(top) / p;

    // Near the highest peak M, |x''| <= w^2 M (Bernstein), so the grid point
    // nearest to it (at most h / 2 away) is within eps * M of M. The grid
    // maximum G <= M, so every grid point that may neighbour the true peak
    // is at least G (1 - eps).
    const double eps = 0.5 * (w_top * h / 2) * (w_top * h / 2);
    double coefficient_sum = std::abs(s.dc);
    for (const TrigTerm& term : s.terms) coefficient_sum += std::abs(term.coefficient);
    const double slack = 1e-12 * coefficient_sum;

    // Each kept grid point carries x and its first five derivatives, from
    // the spectrum multiplied by (i w)^n.
    constexpr int orders = 6;
    struct Kept {
        std::size_t index;
        double magnitude;
        double d[orders];
    };
    RealFft fft(base);
    std::vector<std::complex<double>> shifted(s.terms.size());
    std::vector<Kept> kept;
    std::vector<std::size_t> fresh;
    double grid_max = 0;
    double threshold = 0;
    auto fill = [&](int order) {
        std::complex<double>* y = fft.spectrum();
        std::fill(y, y + half + 1, std::complex<double>(0.0, 0.0));
        if (order == 0) y[0] = s.dc;
        for (std::size_t i = 0; i < s.terms.size(); ++i) {
            const std::size_t k = static_cast<std::size_t>(s.terms[i].bin);
            const double w = two_pi * static_cast<double>(k) / p;
            std::complex<double> c = shifted[i];
            for (int n = 0; n < order; ++n) c *= std::complex<double>(0.0, w);
            // The term on the grid's Nyquist bin is (-1)^m Re(c ...).
            if (2 * k == base) {
                y[k] += c.real();
            } else {
                y[k] += 0.5 * c;
            }
        }
        fft.inverse();
    };
    for (std::size_t r = 0; r < f; ++r) {
        for (std::size_t i = 0; i < s.terms.size(); ++i) {
            const std::size_t k = static_cast<std::size_t>(s.terms[i].bin);
            const std::size_t turn = (k * r) % fine;
            shifted[i] = s.terms[i].coefficient *
                         std::polar(1.0, two_pi * static_cast<double>(turn) / static_cast<double>(fine));
        }
        fill(0);
        const double* x = fft.real();
        const std::size_t first_new = kept.size();
        for (std::size_t m = 0; m < base; ++m) {
            const double v = std::abs(x[m]);
            if (v > grid_max) {
                grid_max = v;
                threshold = grid_max * (1 - eps) - slack;
            }
            if (v >= threshold) {
                Kept k{m * f + r, v, {x[m], 0, 0, 0, 0, 0}};
                kept.push_back(k);
            }
        }
        if (kept.size() > first_new) {
            for (int order = 1; order < orders; ++order) {
                fill(order);
                for (std::size_t j = first_new; j < kept.size(); ++j) kept[j].d[order] = fft.real()[kept[j].index / f];
            }
        }
        if (kept.size() > 4 * base) {
            std::erase_if(kept, [&](const Kept& g) { return g.magnitude < threshold; });
        }
    }
    std::erase_if(kept, [&](const Kept& g) { return g.magnitude < threshold; });
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.index < b.index; });
    auto magnitude_at = [&](std::size_t index) {
        auto it =
            std::lower_bound(kept.begin(), kept.end(), index, [](const Kept& g, std::size_t i) { return g.index < i; });
        return it != kept.end() && it->index == index ? it->magnitude : -1.0;
    };

    // Each grid maximum holds a continuous one within h. The Taylor model
    // of degree 5 about the grid point is within w^6 M h^6 / 720 of x over
    // |u| <= h (Bernstein again), about 1e-7 M at the coarsest grid, so the
    // models rank the maxima to that accuracy without evaluating the full
    // polynomial at each; the best few are then refined on the polynomial.
    struct Candidate {
        double model_peak;
        double t;
        double sign;
    };
    std::vector<Candidate> candidates;
    for (const Kept& g : kept) {
        if (g.magnitude < magnitude_at((g.index + fine - 1) % fine) || g.magnitude < magnitude_at((g.index + 1) % fine))
            continue;
        const double sign = g.d[0] >= 0 ? 1.0 : -1.0;
        auto model = [&](double u, int order) {
            double sum = 0, factor = 1;
            for (int n = order; n < orders; ++n) {
                sum += g.d[n] * factor;
                factor *= u / static_cast<double>(n - order + 1);
            }
            return sign * sum;
        };
        double u = 0, lo = -h, hi = h;
        for (int iteration = 0; iteration < 30; ++iteration) {
            const double g1 = model(u, 1), g2 = model(u, 2);
            if (g1 > 0)
                lo = u;
            else if (g1 < 0)
                hi = u;
            else
                break;
            double next = g2 < 0 ? u - g1 / g2 : 0.5 * (lo + hi);
            if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
            if (std::abs(next - u) <= 1e-14 * h) break;
            u = next;
        }
        candidates.push_back(Candidate{model(u, 0), static_cast<double>(g.index) * h + u, sign});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.model_peak > b.model_peak; });
    TruePeak best{-1.0, 0.0, 0.0};
    const std::size_t refined = std::min<std::size_t>(candidates.size(), 4);
    for (std::size_t i = 0; i < refined; ++i) {
        TruePeak candidate = refine_peak(s, candidates[i].t, h, candidates[i].sign);
        if (candidate.peak > best.peak) best = candidate;
    }
    return best;
}

TruePeak true_peak_of_samples(std::span<const double> period) {
    const TruePeak found = find_true_peak(trig_polynomial_of_samples(period));
    // The curve passes through every sample, so its peak is at least the
    // largest; the search, accurate to 2e-7, may come out a little below
    // one that is the peak itself.
    const auto largest =
        std::max_element(period.begin(), period.end(), [](double a, double b) { return std::abs(a) < std::abs(b); });
    if (std::abs(*largest) > found.peak) {
        return TruePeak{std::abs(*largest), static_cast<double>(largest - period.begin()), *largest};
    }
    return found;
}

TruePeak true_peak_of_tones(std::span<const Tone> tones, std::int64_t period_samples) {
    return find_true_peak(trig_polynomial_of_tones(tones, period_samples));
}

double crest_factor(double peak, double rms) { return rms > 0 ? peak / rms : 0.0; }

PeriodSpectrum spectrum_of_period(std::span<const double> period) {
    // The interpolant's terms are the spectrum: bin k's coefficient, and the
    // Nyquist term apart.
    const TrigPolynomial signal = trig_polynomial_of_samples(period);
    const std::size_t n = period.size();
    PeriodSpectrum out;
    out.period_samples = signal.period_samples;
    out.dc = signal.dc;
    for (const TrigTerm& term : signal.terms) {
        if (2 * static_cast<std::size_t>(term.bin) == n) {
            out.nyquist = term.coefficient.real();
            continue;
        }
        const std::complex<double> c = term.coefficient;
        // a sin(w t + p) has the coefficient a exp(i (p - 90 degrees)).
        out.bins.push_back(Tone{term.bin, std::abs(c), degrees_in_0_360(std::arg(c) * degrees_per_radian + 90.0)});
    }
    return out;
}

ToneAnalysis find_tones(const PeriodSpectrum& spectrum, double threshold_db, double minimum_floor) {
    if (!(threshold_db > 0)) throw AnalysisError("tone threshold not positive");
    const double ratio = std::pow(10.0, threshold_db / 20.0);
    // For s floor bins at the bottom of many Rayleigh-distributed ones the
    // next bin exceeds T times their RMS with probability about 2/T^4,
    // 4.5/T^6 and 10.7/T^8 for s = 2 to 4, and 2.6e-9 at T = 10 for s = 5:
    // these ratios keep each below 1e-9. A floor on one bin is not tried:
    // the mean and the Nyquist bin of whole counts are multiples of 1 / P
    // and may well be exactly 0.
    constexpr double few_bin_ratio[] = {211.5, 40.64, 17.95};
    auto ratio_for = [&](std::size_t s) { return s <= 4 ? std::max(ratio, few_bin_ratio[s - 2]) : ratio; };

    struct Entry {
        double amplitude;
        bool tone_bin;
        std::size_t index;
    };
    auto try_split = [&](std::vector<Entry> entries, ToneAnalysis& out) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.amplitude < b.amplitude; });
        long double power = 0;
        for (std::size_t s = 1; s < entries.size(); ++s) {
            power += static_cast<long double>(entries[s - 1].amplitude) * entries[s - 1].amplitude;
            if (s < 2) continue;
            const double floor = static_cast<double>(std::sqrt(power / static_cast<long double>(s)));
            if (entries[s].amplitude > ratio_for(s) * std::max(floor, minimum_floor)) {
                out.floor = floor;
                out.floor_bins = s;
                for (std::size_t i = s; i < entries.size(); ++i) {
                    if (entries[i].tone_bin) out.tones.push_back(spectrum.bins[entries[i].index]);
                }
                std::sort(out.tones.begin(), out.tones.end(),
                          [](const Tone& a, const Tone& b) { return a.bin < b.bin; });
                return true;
            }
        }
        return false;
    };

    std::vector<Entry> entries;
    for (std::size_t i = 0; i < spectrum.bins.size(); ++i)
        entries.push_back(Entry{spectrum.bins[i].amplitude, true, i});
    ToneAnalysis out;
    if (try_split(entries, out)) return out;
    std::vector<Entry> with_references = entries;
    with_references.push_back(Entry{2 * std::abs(spectrum.dc), false, 0});
    if (spectrum.period_samples % 2 == 0) with_references.push_back(Entry{2 * std::abs(spectrum.nyquist), false, 0});
    if (try_split(with_references, out)) return out;
    long double power = 0;
    for (const Entry& e : entries) power += static_cast<long double>(e.amplitude) * e.amplitude;
    out.floor_bins = entries.size();
    out.floor =
        entries.empty() ? 0.0 : static_cast<double>(std::sqrt(power / static_cast<long double>(entries.size())));
    return out;
}

double rounding_floor_counts(std::int64_t period_samples) {
    return 1.0 / std::sqrt(3.0 * static_cast<double>(period_samples));
}

double floor_excluding(const PeriodSpectrum& spectrum, std::span<const std::int64_t> tone_bins) {
    std::vector<bool> is_tone(spectrum.bins.size(), false);
    for (std::int64_t bin : tone_bins) {
        if (bin >= 1 && static_cast<std::size_t>(bin) <= spectrum.bins.size())
            is_tone[static_cast<std::size_t>(bin - 1)] = true;
    }
    long double power = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < spectrum.bins.size(); ++i) {
        if (is_tone[i]) continue;
        power += static_cast<long double>(spectrum.bins[i].amplitude) * spectrum.bins[i].amplitude;
        ++count;
    }
    return count == 0 ? 0.0 : static_cast<double>(std::sqrt(power / static_cast<long double>(count)));
}

}  // namespace multitone
