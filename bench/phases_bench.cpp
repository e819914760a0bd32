// Crest factors and run times of the phase design on the goal tone sets
// (equal amplitudes unless said, 48 kHz, L = 8192), with the default
// settings on one thread, and the /X (Newman) figure beside them.
//
// usage: bench_phases [CASE ...] [--starts K] [--seed N] [--threads T] [--time-limit S]
//        bench_phases --polish [CASE ...] [--steps K]
// CASE is one of c31 c100 c1000 iso31 iso31pink iso31x (all when none is named).
// --polish: the exact minimax polish alone, from the default design's
// phases moved by up to 0.002 rad each (near a minimax solution, but off
// it), with Madsen's linear steps alone and with Newton's steps too; crest
// factors and times.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "design/phase_design.h"
#include "numeric/random.h"

using namespace multitone;

namespace {

constexpr std::int64_t cycle_length = 8192;
constexpr double rate_hz = 48000;

const double third_octaves_hz[] = {20,   25,   31.5, 40,   50,   63,    80,    100,   125,  160,  200,
                                   250,  315,  400,  500,  630,  800,   1000,  1250,  1600, 2000, 2500,
                                   3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};

std::vector<Tone> consecutive(std::int64_t count) {
    std::vector<Tone> tones;
    for (std::int64_t k = 1; k <= count; ++k) tones.push_back(Tone{k, 1.0, 0.0});
    return tones;
}

// Nominal centres, or the exact base-10 mid-band frequencies 1000 *
// 10^(n / 10) Hz, n = -17 .. 13.
std::vector<Tone> third_octaves(double slope_db_per_octave, bool exact = false) {
    std::vector<Tone> tones;
    for (int n = -17; n <= 13; ++n) {
        const double f = exact ? 1000.0 * std::pow(10.0, n / 10.0) : third_octaves_hz[n + 17];
        const auto bin = static_cast<std::int64_t>(std::lround(f * static_cast<double>(cycle_length) / rate_hz));
        const double level_db = slope_db_per_octave * std::log2(f / 1000.0);
        tones.push_back(Tone{bin, std::pow(10.0, level_db / 20.0), 0.0});
    }
    return tones;
}

struct Case {
    const char* name;
    const char* description;
    std::vector<Tone> tones;
    double goal;  // 0: report only
};

bool wanted(const std::vector<std::string>& chosen, const char* name) {
    if (chosen.empty()) return true;
    for (const auto& c : chosen)
        if (c == name) return true;
    return false;
}

int polish_table(const std::vector<Case>& cases, const std::vector<std::string>& chosen, int steps) {
    std::printf("| tone set | default | moved | linear steps alone | time | with Newton steps | time |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Case& c : cases) {
        if (!wanted(chosen, c.name)) continue;
        const PhaseDesignResult start = design_phases(c.tones, cycle_length, PhaseDesignSettings{});
        Random random(7);
        std::vector<Tone> given = c.tones;
        for (std::size_t i = 0; i < given.size(); ++i)
            given[i].phase_deg = start.phases_deg[i] + 0.002 * 57.29577951308232 * random.triangular();
        std::printf("| %s | %.6f | %.6f |", c.name, start.crest_factor, exact_crest_factor(given, cycle_length));
        for (bool newton : {false, true}) {
            PhasePolishSettings s;
            s.steps = steps;
            s.newton = newton;
            const auto t0 = std::chrono::steady_clock::now();
            const PhaseDesignResult r = polish_phases(given, cycle_length, s);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf(" %.7f | %.2f s |", r.crest_factor, seconds);
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Case> cases = {
        {"c31", "31 consecutive bins 1-31", consecutive(31), 1.40},
        {"c100", "100 consecutive bins 1-100", consecutive(100), 1.40},
        {"c1000", "1000 consecutive bins 1-1000", consecutive(1000), 1.40},
        {"iso31", "31 ISO third-octave tones 20 Hz - 20 kHz", third_octaves(0.0), 2.50},
        {"iso31pink", "31 third-octave tones, -3 dB/octave", third_octaves(-3.0), 0.0},
        {"iso31x", "31 third-octave tones at the exact base-10 mid-band frequencies", third_octaves(0.0, true), 0.0},
    };
    PhaseDesignSettings settings;
    std::vector<std::string> chosen;
    bool polish = false;
    int steps = 20000;
    for (int i = 1; i < argc; ++i) {
        auto value = [&] { return i + 1 < argc ? argv[++i] : "0"; };
        if (!std::strcmp(argv[i], "--polish")) {
            polish = true;
        } else if (!std::strcmp(argv[i], "--steps")) {
            steps = std::atoi(value());
        } else if (!std::strcmp(argv[i], "--starts")) {
            settings.starts = std::strtoul(value(), nullptr, 10);
        } else if (!std::strcmp(argv[i], "--seed")) {
            settings.seed = std::strtoull(value(), nullptr, 10);
        } else if (!std::strcmp(argv[i], "--threads")) {
            settings.thread_count = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
        } else if (!std::strcmp(argv[i], "--time-limit")) {
            settings.time_limit_s = std::strtod(value(), nullptr);
        } else {
            chosen.push_back(argv[i]);
        }
    }
    if (polish) return polish_table(cases, chosen, steps);
    std::printf("| tone set | /X (Newman) | optimised | goal | met | wall time | starts |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Case& c : cases) {
        bool wanted = chosen.empty();
        for (const auto& name : chosen) wanted = wanted || name == c.name;
        if (!wanted) continue;
        PhaseDesignSettings newman = settings;
        newman.method = PhaseMethod::newman;
        const double newman_crest = design_phases(c.tones, cycle_length, newman).crest_factor;
        const auto t0 = std::chrono::steady_clock::now();
        const PhaseDesignResult r = design_phases(c.tones, cycle_length, settings);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        char goal[32] = "report";
        if (c.goal > 0) std::snprintf(goal, sizeof goal, "<= %.2f", c.goal);
        std::printf("| %s | %.4f | %.4f | %s | %s | %.3f s | %zu |\n", c.description, newman_crest, r.crest_factor,
                    goal, c.goal > 0 ? (r.crest_factor <= c.goal ? "yes" : "NO") : "-", seconds, r.starts_done);
        std::fflush(stdout);
    }
    return 0;
}
