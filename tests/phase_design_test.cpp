// Phase design: the quadratic and Schroeder laws against their closed
// forms, the seeded random phases, and the optimiser on small fixed cases,
// its crest factor checked by an independent dense evaluation.
#include "design/phase_design.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace multitone;

namespace {

// Period in samples that these tests pass for every tone set. Its Nyquist bin is 4096, so 4000 in
// the Newman test is a valid bin, while 4096 itself is among the refused ones.
constexpr std::int64_t cycle_length = 8192;
constexpr long double pi_l = 3.14159265358979323846264338327950288L;

double angle_between(double a_deg, double b_deg) { return std::fabs(std::remainder(a_deg - b_deg, 360.0)); }

std::vector<Tone> consecutive(std::int64_t count, double amplitude = 1.0) {
    std::vector<Tone> tones;
    for (std::int64_t k = 1; k <= count; ++k) tones.push_back(Tone{k, amplitude, 0.0});
    return tones;
}

// Phases go to tones by list position, not by bin, and phases_deg must hold at least one entry per
// tone, since the index is not checked. The input list stays as it was, so one set can be compared
// under several laws.
std::vector<Tone> with(const std::vector<Tone>& tones, const std::vector<double>& phases_deg) {
    std::vector<Tone> out = tones;
    for (std::size_t i = 0; i < out.size(); ++i) out[i].phase_deg = phases_deg[i];
    return out;
}

// Peak over RMS by direct summation: a grid of 64 points per period of the
// top bin, golden-section search about every grid maximum near the top.
long double brute_force_crest(const std::vector<Tone>& tones, std::int64_t period) {
    // The mean square of a sum of sines at different bins is the sum of a^2 / 2, which holds only
    // if no bin appears twice and each lies strictly between 0 and the Nyquist bin. One tone of
    // amplitude 1 gives power 0.5, peak 1 and crest sqrt(2).
    std::int64_t top = 0;
    long double power = 0;
    for (const Tone& t : tones) {
        top = std::max(top, t.bin);
        power += static_cast<long double>(t.amplitude) * t.amplitude / 2;
    }
    // The magnitude is taken because a deep trough counts towards the crest as much as a high
    // maximum does.
    auto x = [&](long double t) {
        long double sum = 0;
        for (const Tone& tone : tones)
            sum += tone.amplitude * std::sin(2 * pi_l * tone.bin * t / period + tone.phase_deg * pi_l / 180);
        return std::fabs(sum);
    };
    // The step follows the top bin, so the cost does not grow with the period: 12 consecutive bins
    // need 768 points, 10.67 samples apart. Some grid point lies within half a step of the true
    // peak, where the sum has fallen by at most a factor cos(pi / 64), about 0.9988.
    const std::int64_t points = 64 * top;
    const long double h = static_cast<long double>(period) / points;
    std::vector<long double> v(static_cast<std::size_t>(points));
    long double grid_max = 0;
    // The assignment inside max keeps each value for the neighbour comparisons in the next loop
    // while the grid maximum is being found.
    for (std::int64_t j = 0; j < points; ++j) grid_max = std::max(grid_max, v[static_cast<std::size_t>(j)] = x(j * h));
    long double best = grid_max;
    for (std::int64_t j = 0; j < points; ++j) {
        const long double here = v[static_cast<std::size_t>(j)];
        // The 2% cut is far wider than the 0.12% a grid point can lose beside the highest peak, so
        // that peak is still refined. Neighbours wrap round the period, so point 0 is compared
        // with the last point. Equal neighbours both pass, which costs a second search but cannot
        // change the maximum.
        if (here < 0.98L * grid_max || here < v[static_cast<std::size_t>((j + points - 1) % points)] ||
            here < v[static_cast<std::size_t>((j + 1) % points)])
            continue;
        // The bracket reaches one grid step to each side. For j = 0 it starts at a negative time,
        // which is harmless because the sum is periodic.
        long double a = (j - 1) * h, b = (j + 1) * h;
        const long double g = (std::sqrt(5.0L) - 1) / 2;
        // Each pass keeps 0.618 of the bracket, so 90 passes shrink it by about 1.5e-19, down to
        // the limit of extended precision.
        for (int it = 0; it < 90; ++it) {
            const long double c = b - g * (b - a), d = a + g * (b - a);
            if (x(c) > x(d))
                b = d;
            else
                a = c;
        }
        // Since best started at the grid maximum, a search that ends slightly off its peak cannot
        // pull the result below a value already seen.
        best = std::max(best, x((a + b) / 2));
    }
    return best / std::sqrt(power);
}

// Sets the step count alone; the smoothing and time limit settings keep their defaults.
PhasePolishSettings steps(int count) {
    PhasePolishSettings s;
    s.steps = count;
    return s;
}

PhaseDesignSettings method(PhaseMethod m) {
    PhaseDesignSettings s;
    s.method = m;
    return s;
}

TEST(PhaseLaws, NewmanIsTheQuadraticLawOfTheBins) {
    // 180 (k - 1)^2 / N degrees for bin k of N tones, whatever the bins.
    std::vector<Tone> sparse = {{3, 1, 0}, {17, 1, 0}, {171, 1, 0}, {2731, 1, 0}, {4000, 1, 0}};
    // The sparse set tells a law of the bin number from a law of the list position. Bin 17 of 5
    // tones gets 180 * 16^2 / 5 = 9216, which is 216 degrees after whole turns; its position,
    // second in the list, would give 36.
    for (const std::vector<Tone>& tones : {consecutive(31), sparse}) {
        const PhaseDesignResult r = design_phases(tones, cycle_length, method(PhaseMethod::newman));
        const long double n = static_cast<long double>(tones.size());
        for (std::size_t i = 0; i < tones.size(); ++i) {
            const long double k = tones[i].bin - 1;
            const double expected = static_cast<double>(std::fmod(180 * k * k / n, 360.0L));
            EXPECT_LT(angle_between(r.phases_deg[i], expected), 1e-9) << tones[i].bin;
            EXPECT_GE(r.phases_deg[i], 0.0);
            EXPECT_LT(r.phases_deg[i], 360.0);
        }
        EXPECT_NEAR(r.crest_factor, static_cast<double>(brute_force_crest(with(tones, r.phases_deg), cycle_length)),
                    1e-9);
    }
}

TEST(PhaseLaws, SchroederEqualAmplitudes) {
    // Equal shares 1 / N over bins 1 .. N: phi_k = -pi k (k - 1) / N.
    const std::vector<Tone> tones = consecutive(40, 0.3);
    const PhaseDesignResult r = design_phases(tones, cycle_length, method(PhaseMethod::schroeder));
    for (std::size_t i = 0; i < tones.size(); ++i) {
        const long double k = tones[i].bin;
        // fmod keeps the sign, so the expected phase may be negative: bin 3 gives -180 * 3 * 2 /
        // 40 = -27 degrees. angle_between takes that as equal to 333.
        const double expected = static_cast<double>(std::fmod(-180 * k * (k - 1) / 40, 360.0L));
        EXPECT_LT(angle_between(r.phases_deg[i], expected), 1e-9) << k;
    }
}

TEST(PhaseLaws, SchroederWeightsByPower) {
    // Unequal amplitudes, sparse bins, listed out of order: phi_i = -2 pi
    // sum over tones l of lower bin of (k_i - k_l) a_l^2 / sum a^2.
    const std::vector<Tone> tones = {{50, 2.0, 0}, {3, 0.5, 0}, {400, 1.0, 0}, {7, 3.0, 0}, {120, 0.25, 0}};
    const PhaseDesignResult r = design_phases(tones, cycle_length, method(PhaseMethod::schroeder));
    long double total = 0;
    for (const Tone& t : tones) total += static_cast<long double>(t.amplitude) * t.amplitude;
    for (std::size_t i = 0; i < tones.size(); ++i) {
        // The squares sum to 14.3125. For bin 7 only bin 3 lies lower, giving -(7 - 3) * 0.25 /
        // 14.3125 = -0.0699 turns, or -25.15 degrees. The lowest bin has no term and stays at 0.
        // Results are matched by list position, so an implementation that sorts by bin must put
        // the phases back in input order.
        long double turns = 0;
        for (const Tone& l : tones)
            if (l.bin < tones[i].bin)
                turns -= (tones[i].bin - l.bin) * (static_cast<long double>(l.amplitude) * l.amplitude / total);
        const double expected = static_cast<double>(std::fmod(360 * turns, 360.0L));
        EXPECT_LT(angle_between(r.phases_deg[i], expected), 1e-9) << tones[i].bin;
    }
}

TEST(PhaseLaws, RandomPhasesFollowTheSeed) {
    const std::vector<Tone> tones = consecutive(20);
    PhaseDesignSettings s = method(PhaseMethod::random);
    s.seed = 5;
    const PhaseDesignResult a = design_phases(tones, cycle_length, s);
    const PhaseDesignResult b = design_phases(tones, cycle_length, s);
    s.seed = 6;
    const PhaseDesignResult c = design_phases(tones, cycle_length, s);
    // Compared without tolerance: one seed must give the same doubles on each call, not merely
    // close ones.
    EXPECT_EQ(a.phases_deg, b.phases_deg);
    EXPECT_NE(a.phases_deg, c.phases_deg);
    for (double p : a.phases_deg) {
        EXPECT_GE(p, 0.0);
        EXPECT_LT(p, 360.0);
    }
}

TEST(PhaseOptimiser, SmallFixedCases) {
    struct Case {
        const char* what;
        std::vector<Tone> tones;
        double crest_at_most;
    };
    // The bounds sit well below what the closed-form laws reach, so returning a law's phases
    // unimproved would fail.
    const std::vector<Case> cases = {
        // Newman's law gives 1.879, Schroeder's 1.922.
        {"12 consecutive bins", consecutive(12), 1.40},
        // Schroeder's law gives 2.957.
        {"unequal, sparse", {{5, 1.0, 0}, {9, 0.5, 0}, {16, 2.0, 0}, {30, 1.0, 0}, {31, 0.7, 0}, {77, 1.5, 0}}, 2.10},
    };
    for (const Case& c : cases) {
        PhaseDesignSettings s;
        s.starts = 4;
        const PhaseDesignResult r = design_phases(c.tones, cycle_length, s);
        ASSERT_EQ(r.phases_deg.size(), c.tones.size());
        EXPECT_EQ(r.stop, PhaseStop::finished);
        EXPECT_EQ(r.starts_done, 4u);
        EXPECT_LE(r.crest_factor, c.crest_at_most) << c.what;
        EXPECT_LT(r.crest_factor, r.initial_crest) << c.what;
        const double schroeder = design_phases(c.tones, cycle_length, method(PhaseMethod::schroeder)).crest_factor;
        EXPECT_LT(r.crest_factor, schroeder) << c.what;
        // Exact as reported, from the phases as returned.
        EXPECT_NEAR(r.crest_factor, static_cast<double>(brute_force_crest(with(c.tones, r.phases_deg), cycle_length)),
                    1e-9)
            << c.what;
        // The reported crest must belong to the final phases after any wrapping into range, not to
        // an internal state just before it.
        EXPECT_DOUBLE_EQ(r.crest_factor, exact_crest_factor(with(c.tones, r.phases_deg), cycle_length));
        // The same with two threads, and again.
        s.thread_count = 2;
        // Phases are compared exactly, so the winner may not depend on which thread finishes
        // first, and sums may not be split differently by thread count.
        EXPECT_EQ(design_phases(c.tones, cycle_length, s).phases_deg, r.phases_deg) << c.what;
        s.thread_count = 1;
        EXPECT_EQ(design_phases(c.tones, cycle_length, s).phases_deg, r.phases_deg) << c.what;
    }
}

TEST(PhaseOptimiser, WrittenPhasesReproduceTheCrest) {
    // The listing's reader takes each phase as a double: "%.17g" and back
    // gives the same value, so the same crest.
    PhaseDesignSettings s;
    s.starts = 2;
    const std::vector<Tone> tones = consecutive(25, 0.01);
    const PhaseDesignResult r = design_phases(tones, cycle_length, s);
    std::vector<double> read_back;
    for (double p : r.phases_deg) {
        // A double printed with 17 significant digits takes at most 24 characters here, so the
        // buffer has room to spare, and 17 digits are enough to recover any double exactly.
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", p);
        read_back.push_back(std::strtod(text, nullptr));
    }
    EXPECT_EQ(read_back, r.phases_deg);
    EXPECT_EQ(exact_crest_factor(with(tones, read_back), cycle_length), r.crest_factor);
}

TEST(PhaseOptimiser, StopsAtTheTargetOrTheTimeLimit) {
    const std::vector<Tone> tones = consecutive(16);
    PhaseDesignSettings s;
    s.starts = 6;
    // With one thread the run must end after the first start, although six were asked for.
    s.target_crest = 2.0;  // any start reaches it
    PhaseDesignResult r = design_phases(tones, cycle_length, s);
    EXPECT_EQ(r.stop, PhaseStop::target_reached);
    EXPECT_EQ(r.starts_done, 1u);
    EXPECT_LE(r.crest_factor, 2.0);

    // A target of 0 switches the target off, leaving the time limit as the reason to stop.
    s.target_crest = 0;
    s.time_limit_s = 1e-9;
    r = design_phases(tones, cycle_length, s);
    EXPECT_EQ(r.stop, PhaseStop::time_limit);
    // The limit has passed before any real search can be done, yet the caller must still get one
    // phase per tone and a crest that is true for those phases.
    ASSERT_EQ(r.phases_deg.size(), tones.size());
    EXPECT_NEAR(r.crest_factor, static_cast<double>(brute_force_crest(with(tones, r.phases_deg), cycle_length)), 1e-9);
}

TEST(PhaseOptimiser, ProgressIsReportedInOrder) {
    PhaseDesignSettings s;
    s.starts = 5;
    s.thread_count = 2;
    std::mutex lock;
    std::vector<PhaseProgress> seen;
    bool overlapped = false;
    bool inside = false;
    s.progress = [&](const PhaseProgress& p) {
        // A blocking lock would make overlapping callbacks wait their turn and so hide them;
        // try_lock turns an overlap into a failed check.
        if (!lock.try_lock()) {
            overlapped = true;
            return;
        }
        if (inside) overlapped = true;
        inside = true;
        seen.push_back(p);
        inside = false;
        lock.unlock();
    };
    const PhaseDesignResult r = design_phases(consecutive(20), cycle_length, s);
    EXPECT_FALSE(overlapped);
    ASSERT_FALSE(seen.empty());
    // The count may repeat from one report to the next but never fall, even when two threads
    // finish starts in a different order.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].starts_done, seen[i - 1].starts_done);
    EXPECT_EQ(seen.back().starts_done, 5u);
    EXPECT_EQ(seen.back().starts_total, 5u);
    // Exact equality means the last report has to come after any work that still lowers the crest.
    EXPECT_EQ(seen.back().best_crest, r.crest_factor);
}

// The local maxima of |x| over a period, each refined by golden-section
// search on a dense direct evaluation, highest first.
std::vector<long double> peaks_of(const std::vector<Tone>& tones, std::int64_t period) {
    std::int64_t top = 0;
    for (const Tone& t : tones) top = std::max(top, t.bin);
    auto x = [&](long double t) {
        long double sum = 0;
        for (const Tone& tone : tones)
            sum += tone.amplitude * std::sin(2 * pi_l * tone.bin * t / period + tone.phase_deg * pi_l / 180);
        return std::fabs(sum);
    };
    const std::int64_t points = 64 * top;
    const long double h = static_cast<long double>(period) / points;
    std::vector<long double> v(static_cast<std::size_t>(points)), peaks;
    for (std::int64_t j = 0; j < points; ++j) v[static_cast<std::size_t>(j)] = x(j * h);
    for (std::int64_t j = 0; j < points; ++j) {
        const long double here = v[static_cast<std::size_t>(j)];
        // The comparison is strict on one side only, so two equal neighbours at a flat top count
        // as one peak, the later of them. brute_force_crest can let both through because it needs
        // just the maximum, but here the peaks are counted.
        if (here < v[static_cast<std::size_t>((j + points - 1) % points)] ||
            here <= v[static_cast<std::size_t>((j + 1) % points)])
            continue;
        long double a = (j - 1) * h, b = (j + 1) * h;
        const long double g = (std::sqrt(5.0L) - 1) / 2;
        for (int it = 0; it < 90; ++it) {
            const long double c = b - g * (b - a), d = a + g * (b - a);
            if (x(c) > x(d))
                b = d;
            else
                a = c;
        }
        peaks.push_back(x((a + b) / 2));
    }
    // Sorting through reverse iterators leaves the highest peak at the front and the runner-up at
    // index 1, as the polish tests expect.
    std::sort(peaks.rbegin(), peaks.rend());
    return peaks;
}

const std::vector<Tone> sparse_set = {{5, 1.0, 0}, {9, 0.5, 0}, {16, 2.0, 0}, {30, 1.0, 0}, {31, 0.7, 0}, {77, 1.5, 0}};

TEST(PhaseOptimiser, MoreStartsOrThreadsNeverRaiseTheCrest) {
    // On the sparse set, starts from 33 on have random or perturbed phases,
    // and from 48 on are screened against the earlier ones: rounds of 3 or
    // 5 threads must not change which.
    const std::vector<std::pair<std::vector<Tone>, std::vector<std::size_t>>> cases = {
        {consecutive(12), {1, 2, 4, 8, 16}},
        {sparse_set, {1, 2, 4, 8, 16, 64}},
        {{{5, 1, 0},
          {9, 1, 0},
          {16, 1, 0},
          {30, 1, 0},
          {31, 1, 0},
          {77, 1, 0},
          {100, 1, 0},
          {129, 1, 0},
          {150, 1, 0},
          {201, 1, 0}},
         {32, 101}}};
    for (const auto& [tones, counts] : cases) {
        // Starting from infinity lets the first count pass with any number, while a NaN crest
        // would still fail the comparison.
        double previous = INFINITY;
        for (std::size_t starts : counts) {
            PhaseDesignSettings s;
            s.starts = starts;
            const PhaseDesignResult r = design_phases(tones, cycle_length, s);
            // There is no tolerance: a longer run must contain the same starts as a shorter one
            // and keep the best of them. Drawing a start's phases in a way that depends on the
            // total would break this.
            EXPECT_LE(r.crest_factor, previous) << tones.size() << " tones, " << starts << " starts";
            previous = r.crest_factor;
            // Threads are tried only for 8, 64 and 101 starts, to bound the test's time. Neither 3
            // nor 5 divides any of these, so the last round is always a partial one.
            if (starts != 8 && starts < 64) continue;
            for (unsigned threads : {3u, 5u}) {
                s.thread_count = threads;
                EXPECT_EQ(design_phases(tones, cycle_length, s).phases_deg, r.phases_deg)
                    << starts << " starts, " << threads << " threads";
            }
        }
    }
}

TEST(PhaseOptimiser, ATimeLimitAloneDoesTheDefaultsWorkAndMore) {
    // Starts until the limit: the work of a run of as many starts, and its
    // crest or lower; on a small set far more starts than the default's 32
    // in half a second (fewer only on a very slow build), so the default's
    // crest or lower.
    PhaseDesignSettings s;
    // Zero starts means no limit on their number, which is accepted only together with a time
    // limit; the last check in this test shows the refusal without one.
    s.starts = 0;
    s.time_limit_s = 0.5;
    const PhaseDesignResult limited = design_phases(sparse_set, cycle_length, s);
    EXPECT_EQ(limited.stop, PhaseStop::time_limit);
    ASSERT_GE(limited.starts_done, 1u);
    PhaseDesignSettings prefix;
    // The comparison run repeats the starts the limited run completed, up to 32. It relies on at
    // least one having been done, since 0 here would be refused.
    prefix.starts = std::min<std::size_t>(limited.starts_done, 32);
    EXPECT_LE(limited.crest_factor, design_phases(sparse_set, cycle_length, prefix).crest_factor);
    EXPECT_NEAR(limited.crest_factor,
                static_cast<double>(brute_force_crest(with(sparse_set, limited.phases_deg), cycle_length)), 1e-9);
    PhaseDesignSettings no_starts;
    no_starts.starts = 0;
    EXPECT_THROW(design_phases(sparse_set, cycle_length, no_starts), PhaseDesignError);
}

TEST(PhasePolish, LowersSchroedersPhasesToEqualPeaks) {
    // A minimax solution of n tones (n - 1 free phases once a shift in time
    // is set aside, and the level) has n - 1 or n equal highest peaks;
    // Schroeder's phases have one. Newton's steps make them equal to
    // rounding, and a second polish then finds no way down.
    for (std::int64_t count : {7, 12}) {
        const std::vector<Tone> tones = consecutive(count);
        const PhaseDesignResult law = design_phases(tones, cycle_length, method(PhaseMethod::schroeder));
        const std::vector<Tone> given = with(tones, law.phases_deg);
        const PhaseDesignResult polished = polish_phases(given, cycle_length, steps(3000));
        EXPECT_LT(polished.crest_factor, law.crest_factor * 0.97) << count;
        EXPECT_NEAR(polished.initial_crest, law.crest_factor, 1e-12) << count;
        const std::vector<Tone> result = with(tones, polished.phases_deg);
        EXPECT_NEAR(polished.crest_factor, static_cast<double>(brute_force_crest(result, cycle_length)), 1e-9);
        const std::vector<long double> peaks = peaks_of(result, cycle_length);
        std::size_t equal = 0;
        // Peaks within 1e-10 of the highest, relatively, count as equal. For 12 tones at least 11
        // must agree that closely, which a descent that merely comes near the minimum would not
        // reach.
        for (long double p : peaks) equal += p >= peaks.front() * (1 - 1e-10L) ? 1u : 0u;
        EXPECT_GE(equal, tones.size() - 1) << count;
        // Guards the premise: the starting phases have a single highest peak, at least 0.1% above
        // the next, so the equality found afterwards is the polish's doing.
        EXPECT_LT(peaks_of(given, cycle_length)[1], peaks_of(given, cycle_length)[0] * (1 - 1e-3L)) << count;
        // Polishing the result again may gain no more than rounding, which shows that the first
        // run ended at a local minimum rather than out of steps.
        const PhaseDesignResult again = polish_phases(result, cycle_length, steps(3000));
        EXPECT_GE(again.crest_factor, polished.crest_factor * (1 - 1e-12)) << count;
    }
}

TEST(PhaseOptimiser, EveryResultEndsAtEqualPeaks) {
    // The default run and a run of a time limit alone both end with the
    // exact minimax polish: n - 1 or n equal highest peaks.
    const std::vector<Tone> tones = consecutive(12);
    PhaseDesignSettings limited;
    limited.starts = 0;
    limited.time_limit_s = 0.3;
    // Both ways of ending a run are covered, so a time limit may not skip the final polish. The
    // tolerance is ten times wider than in the polish test above.
    for (const PhaseDesignSettings& s : {PhaseDesignSettings{}, limited}) {
        const PhaseDesignResult r = design_phases(tones, cycle_length, s);
        const std::vector<long double> peaks = peaks_of(with(tones, r.phases_deg), cycle_length);
        std::size_t equal = 0;
        for (long double p : peaks) equal += p >= peaks.front() * (1 - 1e-9L) ? 1u : 0u;
        EXPECT_GE(equal, tones.size() - 1) << s.time_limit_s;
    }
}

TEST(PhasePolish, AThousandTonesWithinTheTimeGiven) {
    // Smoothing, linear programmes and factorisations of 1000 tones take
    // seconds each at full length; every one is cut short by the limit,
    // and the peak falls in the time there is.
    const std::vector<Tone> tones = consecutive(1000);
    const std::vector<Tone> given =
        with(tones, design_phases(tones, cycle_length, method(PhaseMethod::schroeder)).phases_deg);
    PhasePolishSettings s;
    // Both budgets are far beyond what fits in 0.3 seconds, so the clock is what has to end the
    // work.
    s.smoothing_evaluations = 100000;
    s.steps = 100000;
    s.time_limit_s = 0.3;
    const auto began = std::chrono::steady_clock::now();
    const PhaseDesignResult r = polish_phases(given, cycle_length, s);
    const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The 2 seconds of slack allow for the piece of work in hand when the limit passes; a stage
    // that never looks at the clock would overrun them.
    EXPECT_LT(elapsed_s, s.time_limit_s + 2.0);
    EXPECT_LT(r.crest_factor, r.initial_crest);
}

TEST(PhasePolish, LowersRandomPhasesAndLongerNeverGoesHigher) {
    PhaseDesignSettings s = method(PhaseMethod::random);
    s.seed = 11;
    const std::vector<Tone> given = with(sparse_set, design_phases(sparse_set, cycle_length, s).phases_deg);
    const double before = exact_crest_factor(given, cycle_length);
    double previous = before;
    for (int limit : {1, 10, 100}) {
        // Each run begins again from the same given phases, not from the previous result, so 100
        // steps must retrace the first 10 and keep the best point met on the way.
        const PhaseDesignResult r = polish_phases(given, cycle_length, steps(limit));
        EXPECT_LE(r.crest_factor, previous) << limit << " steps";
        previous = r.crest_factor;
    }
    EXPECT_LT(previous, before * 0.9);
}

TEST(PhaseDesign, OneToneHasNothingToOptimise) {
    for (PhaseMethod m : {PhaseMethod::optimise, PhaseMethod::newman, PhaseMethod::random}) {
        const std::vector<Tone> tones = {{171, 0.5, 123.5}, {40, 0.0, 7.0}};
        const PhaseDesignResult r = design_phases(tones, cycle_length, method(m));
        EXPECT_TRUE(r.nothing_to_optimise);
        // The phases come back untouched even from Newman's law, which would otherwise turn bin
        // 171 to 0 degrees. With one sounding tone the crest is sqrt(2) at any phase, so there is
        // no reason to change it.
        EXPECT_EQ(r.phases_deg, (std::vector<double>{123.5, 7.0}));
        EXPECT_NEAR(r.crest_factor, std::sqrt(2.0), 1e-12);
    }
}

TEST(PhaseDesign, SilentTonesKeepTheirPhase) {
    std::vector<Tone> tones = consecutive(8);
    // Index 3 is bin 4. It adds nothing to the signal, so no search could choose its phase, and
    // the caller's value must survive exactly while the other seven are optimised.
    tones[3].amplitude = 0;
    tones[3].phase_deg = 42.25;
    PhaseDesignSettings s;
    s.starts = 2;
    const PhaseDesignResult r = design_phases(tones, cycle_length, s);
    EXPECT_EQ(r.phases_deg[3], 42.25);
    EXPECT_FALSE(r.nothing_to_optimise);
}

TEST(PhaseDesign, Refusals) {
    const PhaseDesignSettings s;
    // In order: no tones, no power, the Nyquist bin, bin 0, a NaN amplitude and an infinite phase.
    // In the last four a valid second tone stands beside the bad one, so a single bad entry must
    // reject the whole list.
    const std::vector<std::vector<Tone>> bad = {
        {},
        {{5, 0.0, 0}, {9, 0.0, 0}},
        {{4096, 1.0, 0}, {9, 1.0, 0}},
        {{0, 1.0, 0}, {9, 1.0, 0}},
        {{5, std::nan(""), 0}, {9, 1.0, 0}},
        {{5, 1.0, INFINITY}, {9, 1.0, 0}},
    };
    for (const auto& tones : bad) EXPECT_THROW(design_phases(tones, cycle_length, s), PhaseDesignError);
    PhaseDesignSettings no_starts;
    no_starts.starts = 0;
    EXPECT_THROW(design_phases(consecutive(3), cycle_length, no_starts), PhaseDesignError);
    PhaseDesignSettings no_threads;
    // Zero threads is an error here, not a request to choose a number automatically.
    no_threads.thread_count = 0;
    EXPECT_THROW(design_phases(consecutive(3), cycle_length, no_threads), PhaseDesignError);
}

}  // namespace
