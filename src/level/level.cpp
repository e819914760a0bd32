#include "level/level.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <vector>

#include "base/errors.h"
#include "base/generator_run.h"
#include "numeric/sine.h"
#include "platform/parallel.h"
#include "platform/real_to_int.h"

namespace multitone {

namespace {

// The threshold factor is the 64-bit value nearest to 0.44, widened.
const long double threshold_factor = static_cast<long double>(0.44);
const long double reciprocal_full_scale = 1.0L / full_scale_counts;

// The 64-bit constants of the level setting, widened where they are used.
// The output bytes depend on them: one_twentieth is the double nearest to
// 0.05 widened, not the extended 0.05 of the synthesis, on purpose.
const long double ten = static_cast<long double>(10.0);
const long double one_tenth = static_cast<long double>(0.1);
const long double one_twentieth = static_cast<long double>(0.05);
const long double twenty = static_cast<long double>(20.0);
const long double minus_twenty = static_cast<long double>(-20.0);

// The explanatory line goes to the console's output: it is part of the
// level report.
[[noreturn]] void refuse_clipping(double margin_db) {
    char line[64];
    std::snprintf(line, sizeof line, "\nClipping by %g dB", -margin_db);
    fatal_error(ErrorCode::clipping, line, DetailStream::standard_output);
}

}  // namespace

CycleLevels measure_1x_levels(const long double* cycle, std::int32_t cycle_length) {
    long double peak = 0.0L;
    long double sum = 0.0L;
    for (std::int32_t j = 0; j < cycle_length; ++j) {
        long double x = cycle[j];
        if (std::fabs(x) >= peak) peak = std::fabs(x);
        sum = x * x + sum;
    }
    CycleLevels r;
    r.peak = peak;
    r.rms = std::sqrt(sum / static_cast<long double>(cycle_length));
    r.crest = r.rms > 0.0L ? r.peak / r.rms : 1.0L;
    return r;
}

std::vector<double> build_fir_table(int taps, int oversampling) {
    const int c = taps / 2;
    std::vector<double> table;
    try {
        table.assign(static_cast<std::size_t>(taps), 0.0);
    } catch (const std::bad_alloc&) {
        fatal_error(ErrorCode::working_memory_exhausted);
    }
    for (int i = 0; i < taps; ++i) {
        long double d = static_cast<long double>(i - c) / static_cast<long double>(oversampling);
        long double x = d * pi_extended;
        table[static_cast<std::size_t>(i)] = x == 0.0L ? 1.0 : static_cast<double>(correctly_rounded_sin(x) / x);
    }
    return table;
}

namespace {

// One phase k of the polyphase filter: its terms are
// x(j - q + t) * h[first_index + t * os] for t = first_term ...
struct FilterPhase {
    int q;
    int first_index;
    int first_term;
};

// The analysis of a run of positions; positions are handed out in chunks
// of consecutive positions, each chunk's results combined in order later.
struct ChunkResult {
    long double peak = 0.0L;
    int examined_positions = 0;
};

// Values of the squares the analysis keeps at a time: the positions are
// analysed in windows that fit, so memory does not grow with /O.
constexpr std::size_t max_window_values = std::size_t{1} << 18;

class OversampledAnalysis {
public:
    OversampledAnalysis(const OversamplingSettings& settings, const long double* time0, const double* fir,
                        long double threshold)
        : peak_only_(settings.peak_only),
          x_(time0),
          h_(fir),
          threshold_(threshold),
          os_(settings.oversampling),
          taps_(settings.taps) {
        const int c = (taps_ - 1) / 2;
        phases_.reserve(static_cast<std::size_t>(os_));
        for (int k = 1; k < os_; ++k) {
            const int m = c - k;
            const int q = m / os_;
            const int rem = m - q * os_;
            // A phase beyond the filter's centre starts outside the table;
            // it takes no term there, which is the truncated filter's value.
            phases_.push_back({q, rem, rem < 0 ? 1 : 0});
        }
    }

    // Whether position j is examined: every one in full mode; in peak-only
    // mode those not skipped for both end samples being at most the
    // threshold (so a NaN sample is examined).
    bool examined(std::int32_t j) const {
        return !(peak_only_ && std::fabs(x_[j]) <= threshold_ && std::fabs(x_[j + 1]) <= threshold_);
    }

    // Examines position j, folding its points into *result and, when
    // squares is not null, storing their os squares there in order.
    void analyse_one(std::int32_t j, ChunkResult* result, long double* squares) const {
        const long double* x = x_;
        ++result->examined_positions;
        long double peak = result->peak;
        long double y = x[j];
        if (peak <= std::fabs(y)) peak = std::fabs(y);
        if (squares != nullptr) *squares++ = y * y;
        for (const FilterPhase& phase : phases_) {
            const long double* xs = x + (j - phase.q);
            long double acc = 0.0L;
            for (int t = phase.first_term; phase.first_index + t * os_ <= taps_ - 1; ++t) {
                acc = xs[t] * static_cast<long double>(h_[phase.first_index + t * os_]) + acc;
            }
            if (peak <= std::fabs(acc)) peak = std::fabs(acc);
            if (squares != nullptr) *squares++ = acc * acc;
        }
        result->peak = peak;
    }

    // Positions j and j + 1 at once, as two analyse_one calls would do
    // them: their sums take the same coefficients, and two independent
    // sums hide each other's latency.
    void analyse_two(std::int32_t j, ChunkResult* result, long double* squares) const {
        const long double* x = x_;
        result->examined_positions += 2;
        long double peak = result->peak;
        long double y0 = x[j];
        long double y1 = x[j + 1];
        if (peak <= std::fabs(y0)) peak = std::fabs(y0);
        if (peak <= std::fabs(y1)) peak = std::fabs(y1);
        long double* squares1 = squares != nullptr ? squares + os_ : nullptr;
        if (squares != nullptr) {
            *squares++ = y0 * y0;
            *squares1++ = y1 * y1;
        }
        for (const FilterPhase& phase : phases_) {
            const long double* xs = x + (j - phase.q);
            long double acc0 = 0.0L;
            long double acc1 = 0.0L;
            for (int t = phase.first_term; phase.first_index + t * os_ <= taps_ - 1; ++t) {
                const long double coefficient = static_cast<long double>(h_[phase.first_index + t * os_]);
                acc0 = xs[t] * coefficient + acc0;
                acc1 = xs[t + 1] * coefficient + acc1;
            }
            if (peak <= std::fabs(acc0)) peak = std::fabs(acc0);
            if (peak <= std::fabs(acc1)) peak = std::fabs(acc1);
            if (squares != nullptr) {
                *squares++ = acc0 * acc0;
                *squares1++ = acc1 * acc1;
            }
        }
        result->peak = peak;
    }

private:
    bool peak_only_;
    const long double* x_;
    const double* h_;
    long double threshold_;
    int os_;
    int taps_;
    std::vector<FilterPhase> phases_;
};

}  // namespace

OversampledLevels analyse_oversampled(const long double* time0, const std::vector<double>& fir,
                                      const OversamplingSettings& s, const CycleLevels& levels_1x,
                                      const AnalysisProgress& progress) {
    const int os = s.oversampling;
    const int taps = s.taps;

    long double sum_of_squares = 0.0L;
    long double peak_nx = 0.0L;
    const long double threshold = levels_1x.peak * threshold_factor;

    // The points are computed in parallel; their count, peak and, in full
    // mode, the sum of their squares are combined here in position order,
    // as one pass over the positions would combine them.
    const OversampledAnalysis analysis(s, time0, fir.data(), threshold);
    const std::int32_t length = s.cycle_length;
    const bool full = !s.peak_only;
    const std::size_t per_position = static_cast<std::size_t>(os);
    const std::size_t window =
        full ? std::max<std::size_t>(max_window_values / per_position, 1) : static_cast<std::size_t>(length);
    // About 0.2 ms of multiply-adds for each thread at the least (a thread
    // costs a few tens of microseconds to start), counting the positions
    // that will be examined: peak-only mode often skips most.
    constexpr std::size_t least_terms_per_thread = std::size_t{1} << 16;
    std::size_t to_examine = 0;
    for (std::int32_t j = 0; j < length; ++j) to_examine += analysis.examined(j) ? 1u : 0u;
    const std::size_t terms = to_examine * static_cast<std::size_t>(os - 1) *
                              (static_cast<std::size_t>(taps) / static_cast<std::size_t>(os) + 1);
    const unsigned threads = threads_for_work(s.thread_count, terms, least_terms_per_thread);
    const std::size_t window_positions = std::min(window, static_cast<std::size_t>(length));
    const std::size_t chunk = std::clamp<std::size_t>(window_positions / (threads * std::size_t{16}), 1, 256);
    const std::size_t max_chunks = (window_positions + chunk - 1) / chunk;

    std::vector<long double> squares;
    std::vector<ChunkResult> results;
    std::vector<std::atomic<int>> done;
    try {
        squares.resize(full ? window_positions * per_position : 0);
        results.resize(max_chunks);
        done = std::vector<std::atomic<int>>(max_chunks);
    } catch (const std::bad_alloc&) {
        fatal_error(ErrorCode::working_memory_exhausted);
    }

    std::int32_t examined_positions = 0;
    std::int32_t next_figure = 256;  // positions done, a multiple of 256
    for (std::size_t first = 0; first < static_cast<std::size_t>(length); first += window) {
        const std::size_t positions = std::min(window, static_cast<std::size_t>(length) - first);
        const std::size_t chunks = (positions + chunk - 1) / chunk;
        for (std::size_t c = 0; c < chunks; ++c) {
            results[c] = ChunkResult{};
            done[c].store(0, std::memory_order_relaxed);
        }
        ChunkCounter counter(chunks);

        auto compute = [&](std::size_t c) {
            const std::size_t begin = c * chunk;
            const std::size_t end = std::min(begin + chunk, positions);
            long double* sq = full ? squares.data() + begin * per_position : nullptr;
            for (std::size_t p = begin; p < end;) {
                const auto j = static_cast<std::int32_t>(first + p);
                if (!analysis.examined(j)) {
                    ++p;
                } else if (p + 1 < end && analysis.examined(j + 1)) {
                    analysis.analyse_two(j, &results[c], sq);
                    if (sq != nullptr) sq += 2 * per_position;
                    p += 2;
                } else {
                    analysis.analyse_one(j, &results[c], sq);
                    if (sq != nullptr) sq += per_position;
                    ++p;
                }
            }
            done[c].store(1, std::memory_order_release);
            done[c].notify_one();
        };
        // Folds in chunk c, the earliest not yet folded in, with the
        // progress figures of its positions.
        auto combine = [&](std::size_t c) {
            const ChunkResult& result = results[c];
            const std::size_t begin = c * chunk;
            const std::size_t end = std::min(begin + chunk, positions);
            while (next_figure <= static_cast<std::int32_t>(first + end)) {
                if (progress) progress(next_figure);
                next_figure += 256;
            }
            examined_positions += result.examined_positions;
            if (peak_nx <= result.peak) peak_nx = result.peak;
            if (full) {
                const long double* sq = squares.data() + begin * per_position;
                // Full mode examines every position: os points each.
                for (std::size_t i = 0, n = (end - begin) * per_position; i < n; ++i) {
                    sum_of_squares = sq[i] + sum_of_squares;
                }
            }
        };

        std::size_t combined = 0;
        run_workers(static_cast<unsigned>(std::min<std::size_t>(threads, chunks)), [&](unsigned worker) {
            std::size_t c;
            if (worker != 0) {
                while (counter.next(&c)) compute(c);
                return;
            }
            // The calling thread also reports progress, so it folds in
            // finished chunks as it goes and the figures come while the
            // work runs.
            while (counter.next(&c)) {
                compute(c);
                while (combined < chunks && done[combined].load(std::memory_order_acquire) != 0) {
                    combine(combined++);
                }
            }
            for (; combined < chunks; ++combined) {
                done[combined].wait(0, std::memory_order_acquire);
                combine(combined);
            }
        });
    }

    OversampledLevels r;
    r.examined_positions = examined_positions;
    r.levels.peak = peak_nx;
    if (s.peak_only) {
        r.levels.rms = levels_1x.rms;
    } else {
        long double points = static_cast<long double>(os) * static_cast<long double>(s.cycle_length);
        r.levels.rms = std::sqrt(sum_of_squares / points);
    }
    r.levels.crest = r.levels.rms > 0.0L ? r.levels.peak / r.levels.rms : 1.0L;
    return r;
}

OutputLevel set_output_level(const RunSettings& s, long double peak, long double rms_1x) {
    OutputLevel r;
    // A waveform that overflowed (amplitudes in dB far beyond the range of
    // the reals) has no level that represents it: it clips at any level.
    if (!std::isfinite(peak) || !std::isfinite(rms_1x)) refuse_clipping(-HUGE_VAL);
    if (s.absolute_mode) {
        r.absolute_level_dbfs = s.absolute_level_dbfs;
        r.scale = std::pow(ten, static_cast<long double>(s.absolute_level_dbfs) * one_twentieth) * full_scale_counts;
        long double n = peak * r.scale + 0.5L;
        r.headroom_db = static_cast<double>(std::log10(n * reciprocal_full_scale) * minus_twenty);
    } else {
        r.headroom_db = s.margin_db;
        if (peak <= 0.0L) {
            r.scale = 1.0L;
        } else {
            r.scale =
                (std::pow(one_tenth, one_twentieth * static_cast<long double>(s.margin_db)) / peak) * full_scale_counts;
            // A peak so small that full scale over it overflows is silence
            // to 24 bits: the silent waveform's scale, every count 0.
            if (!std::isfinite(r.scale)) r.scale = 1.0L;
        }
        long double u = r.scale + 0.5L;
        r.absolute_level_dbfs = static_cast<double>(std::log10(u * reciprocal_full_scale) * twenty);
    }
    if (r.headroom_db < 0.0) refuse_clipping(r.headroom_db);
    return r;
}

std::int32_t quantise_sample(long double sample, long double scale) { return round_to_int32(sample * scale); }

std::vector<std::int32_t> quantise_samples(const long double* samples, std::int32_t count, long double scale) {
    std::vector<std::int32_t> counts;
    try {
        counts.resize(static_cast<std::size_t>(std::max<std::int32_t>(count, 0)));
    } catch (const std::bad_alloc&) {
        fatal_error(ErrorCode::table_memory_exhausted);
    }
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = quantise_sample(samples[i], scale);
    return counts;
}

void report_1x_levels(GeneratorRun& ctx) {
    std::FILE* out = ctx.console_out;
    const LevelResults& r = ctx.levels;
    std::fputs("\nCalculating Peak and RMS with NO Oversampling.", out);
    std::fprintf(out, "\n1X Waveform Peak Value (in input units) = %Lg", r.peak_1x);
    std::fprintf(out, "\n1X Waveform RMS  Value (in input units) = %Lg", r.rms_1x);
    std::fprintf(out, "\n1X Waveform Crest Factor                = %Lg", r.crest_1x);
    std::fputs("\n", out);
}

void report_oversampling_start(GeneratorRun& ctx) {
    const RunSettings& s = ctx.settings;
    std::fprintf(ctx.console_out, "\nCalculating Peak and RMS with %dX %soversampling %d tap filter.", s.oversampling,
                 s.peak_only ? "peak " : "", s.taps);
    std::fputs("\n", ctx.console_out);
}

// The figure shown is the last position done (positions_done - 1) plus 127.
void report_oversampling_progress(GeneratorRun& ctx, std::int32_t positions_done) {
    std::fprintf(ctx.console_out, "\r%-6d", static_cast<int>(positions_done + 126));
}

// The figure printed is the number of positions examined, which the line
// calls points.
void report_examined_positions(GeneratorRun& ctx) {
    std::fputs("\r      ", ctx.console_out);
    std::fprintf(ctx.console_out, "\nNumber of points calculated = %d\n",
                 static_cast<int>(ctx.levels.examined_positions));
}

void report_oversampled_levels(GeneratorRun& ctx) {
    std::FILE* out = ctx.console_out;
    const LevelResults& r = ctx.levels;
    const int os = ctx.settings.oversampling;
    std::fprintf(out, "\r%dX Waveform Peak Value (in input units) = %Lg", os, r.peak_nx);
    std::fprintf(out, "\n%dX Waveform RMS  Value (in input units) = %Lg", os, r.rms_nx);
    std::fprintf(out, "\n%dX Waveform Crest Factor                = %Lg", os, r.crest_nx);
    std::fputs("\n", out);
    std::fprintf(out, "\nOutput waveform Headroom                = %g dB", r.headroom_db);
    std::fprintf(out, "\nAbsolute output level                   = %g dBFS.", r.absolute_level_dbfs);
    std::fputs("\n  (corresponding to 1 Volt or 0 dB input file specification).\n", out);
    if (ctx.list.occupied_bin_warnings != 0) {
        std::fprintf(out, "\nWARNING: There were %lld occurrences of multiple components in a frequency bin.",
                     static_cast<long long>(ctx.list.occupied_bin_warnings));
    }
}

}  // namespace multitone
