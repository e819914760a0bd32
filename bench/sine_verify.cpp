// The long check of the correctly rounded sine: over 100 million arguments
// of every kind in tests/sine_cases.h, each result of the batch (the
// vector path where the processor has it) against MPFR's correctly rounded
// sine, and the scalar call and the scalar batch path against the batch.
// Prints, per kind, the arguments checked, the differences from MPFR, the
// differences between paths, the share the batch sent to MPFR and the
// time; exits with status 1 on any difference.
//
// usage: sine_verify [scale] [threads]   (scale multiplies every count,
// default 1; threads default to every usable CPU)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "numeric/sine.h"
#include "sine_cases.h"

using namespace multitone;
using namespace multitone::sine_cases;

namespace {

struct Plan {
    Kind kind;
    std::size_t count;  // 0: the kind's fixed list
};

constexpr Plan plans[] = {
    {Kind::synthesis, 62'000'000},
    {Kind::fast_range, 12'000'000},
    {Kind::negative, 4'000'000},
    {Kind::near_half_pi, 12'000'000},
    {Kind::near_half_pi_far, 2'000'000},
    {Kind::near_pi_hardest, 0},
    {Kind::near_power_of_2, 3'000'000},
    {Kind::tiny, 6'000'000},
    {Kind::large, 1'000'000},
    {Kind::subnormal, 2'000'000},
    {Kind::special, 0},
};
constexpr std::size_t chunk = 250'000;

struct Tally {
    std::size_t arguments = 0;
    std::size_t differences = 0;       // batch against MPFR
    std::size_t path_differences = 0;  // scalar call or scalar batch against batch
    std::size_t mpfr_calls = 0;        // by the batch
    double seconds = 0;                // thread time, summed
};

struct Job {
    std::size_t plan;
    std::size_t count;
    std::uint64_t seed;
};

std::mutex report_lock;

void check(const Job& job, Tally& tally) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<long double> x = arguments(plans[job.plan].kind, job.count, job.seed);
    std::vector<long double> batch(x.size()), scalar(x.size());
    tally.mpfr_calls += correctly_rounded_sin_n(x.data(), batch.data(), x.size());
    correctly_rounded_sin_n_scalar(x.data(), scalar.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const long double want = reference_sin(x[i]);
        if (!same_bits(batch[i], want)) {
            ++tally.differences;
            const std::lock_guard<std::mutex> hold(report_lock);
            std::printf("DIFFERENCE: sin(%La) gave %La, MPFR %La\n", x[i], batch[i], want);
        }
        if (!same_bits(scalar[i], batch[i]) || !same_bits(correctly_rounded_sin(x[i]), batch[i])) {
            ++tally.path_differences;
            const std::lock_guard<std::mutex> hold(report_lock);
            std::printf("PATHS DIFFER: sin(%La): batch %La, scalar %La, one call %La\n", x[i], batch[i], scalar[i],
                        correctly_rounded_sin(x[i]));
        }
    }
    tally.arguments += x.size();
    tally.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
    threads = std::max(threads, 1u);
    if (sine_uses_libc) {
        std::printf("built with MULTITONE_LIBC_SINL: nothing to check\n");
        return 2;
    }

    std::vector<Job> jobs;
    for (std::size_t p = 0; p < std::size(plans); ++p) {
        if (plans[p].count == 0) {
            jobs.push_back({p, 0, 0});
            continue;
        }
        const auto total = static_cast<std::size_t>(static_cast<double>(plans[p].count) * scale);
        for (std::size_t done = 0, c = 0; done < total; done += chunk, ++c) {
            jobs.push_back({p, std::min(chunk, total - done), (std::uint64_t{p} << 32) + c});
        }
    }
    // The costliest chunks (large arguments) first, so that no thread is
    // left with them at the end.
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
        return (plans[a.plan].kind == Kind::large) > (plans[b.plan].kind == Kind::large);
    });

    std::printf("%zu jobs on %u threads; vector path %s\n", jobs.size(), threads,
                sine_vector_path_available() ? "available (the batch uses it)" : "not available");
    std::fflush(stdout);
    std::vector<std::vector<Tally>> tallies(threads, std::vector<Tally>(std::size(plans)));
    std::atomic<std::size_t> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (std::size_t j = next++; j < jobs.size(); j = next++) check(jobs[j], tallies[t][jobs[j].plan]);
        });
    }
    for (std::thread& worker : pool) worker.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    Tally all;
    std::printf(
        "\n| kind | arguments | differences from MPFR | between paths | sent to MPFR | share |"
        " thread time |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (std::size_t p = 0; p < std::size(plans); ++p) {
        Tally sum;
        for (const std::vector<Tally>& per_thread : tallies) {
            sum.arguments += per_thread[p].arguments;
            sum.differences += per_thread[p].differences;
            sum.path_differences += per_thread[p].path_differences;
            sum.mpfr_calls += per_thread[p].mpfr_calls;
            sum.seconds += per_thread[p].seconds;
        }
        const char* name = "?";
        for (const KindName& k : kinds) {
            if (k.kind == plans[p].kind) name = k.name;
        }
        std::printf("| %s | %zu | %zu | %zu | %zu | %.2e | %.1f s |\n", name, sum.arguments, sum.differences,
                    sum.path_differences, sum.mpfr_calls,
                    static_cast<double>(sum.mpfr_calls) / static_cast<double>(std::max<std::size_t>(sum.arguments, 1)),
                    sum.seconds);
        all.arguments += sum.arguments;
        all.differences += sum.differences;
        all.path_differences += sum.path_differences;
        all.mpfr_calls += sum.mpfr_calls;
        all.seconds += sum.seconds;
    }
    std::printf("| all | %zu | %zu | %zu | %zu | %.2e | %.1f s |\n", all.arguments, all.differences,
                all.path_differences, all.mpfr_calls,
                static_cast<double>(all.mpfr_calls) / static_cast<double>(std::max<std::size_t>(all.arguments, 1)),
                all.seconds);
    std::printf("\nwall time %.1f s on %u threads\n", wall, threads);
    return all.differences == 0 && all.path_differences == 0 ? 0 : 1;
}
