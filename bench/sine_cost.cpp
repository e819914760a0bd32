// The cost of one sine over the synthesis's own arguments: for each tone of
// a component list, t * omega + phi for the 8243 sample times of the
// defaults (t = -25 .. 8217), then the sines, then a sum that keeps them
// alive; the same loop for every sine:
//   sinl        the C library's
//   vector      correctly_rounded_sin_n on the AVX2 path
//   scalar      correctly_rounded_sin, one call per argument (the FMA path
//               here when the processor has it)
//   generic     correctly_rounded_sin_n_scalar (the path of processors
//               without AVX2 and FMA)
//   none        no sine (the arguments copied): the cost of the loop around
//   ramp-x87    no sine, the arguments formed in 80 bits as pairs of doubles
//               (the nearest double and the rest) by the x87
//   ramp        the same pairs from ramp_pairs (its vector path where the
//               processor has AVX2 and FMA)
//   pairs       ramp_pairs, then correctly_rounded_sin_pairs_split: the
//               synthesis's own path, without its sum
// (these three keep their results alive through one entry, not a sum)
// and the synthesis loop itself, one thread, all tones over the whole
// buffer: as it is (entry[i] = entry[i] + a * sinl(t * omega + phi)), and
// with the batch sine in chunks of 256 entries; that last buffer is checked
// bit for bit against the same loop with one correctly_rounded_sin per
// entry.
//
// Prints the median over the passes of the time per pass and per sine, and
// the share of the sines sent to MPFR.
//
// usage: sine_cost LIST.dat [passes] [what...]   (what: none sinl vector
// scalar generic loop-sinl loop-batch ramp-x87 ramp pairs; all by default)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "numeric/ramp.h"
#include "numeric/sine.h"

namespace {

constexpr long double two_pi = 6.28318530717958647692528676655900577L;
constexpr long double radians_per_degree = 0.0174532925199432957692369076848861271L;
constexpr long double rate = 48000.0L;
constexpr int cycle_length = 8192;
constexpr int guard = 25;  // 401 taps at 8X
constexpr std::size_t entries = 8192 + 2 * guard + 1;
constexpr std::size_t chunk = 256;

struct Tone {
    long double amplitude;
    long double omega;
    long double phi;
};

std::vector<Tone> read_list(const char* path) {
    std::vector<Tone> tones;
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        std::perror(path);
        std::exit(1);
    }
    char line[512];
    bool title = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (title) {
            title = false;
            continue;
        }
        double hz = 0, amplitude = 0, phase = 0;
        if (std::sscanf(line, "%lf, %lf, %lf", &hz, &amplitude, &phase) < 2) continue;
        long double x = static_cast<long double>(hz) * (static_cast<long double>(cycle_length) / rate) + 0.5L;
        long double cycles = static_cast<long double>(static_cast<int>(x));
        tones.push_back({static_cast<long double>(amplitude), (cycles / cycle_length) * two_pi,
                         static_cast<long double>(phase) * radians_per_degree});
    }
    std::fclose(f);
    return tones;
}

void fill_arguments(const Tone& tone, std::size_t begin, std::size_t end, long double* arg) {
    for (std::size_t i = begin; i < end; ++i) {
        const long double t = static_cast<long double>(static_cast<std::int64_t>(i) - guard);
        arg[i - begin] = t * tone.omega + tone.phi;
    }
}

struct Pass {
    double seconds;
    std::size_t mpfr_calls;
    long double sum;
};

// One pass of the sines of every tone over the whole buffer.
Pass sines_pass(const std::vector<Tone>& tones, const std::string& what) {
    std::vector<long double> arg(entries), s(entries);
    std::vector<double> xh(entries), xl(entries), hi(entries), lo(entries);
    std::size_t mpfr_calls = 0;
    long double sum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const Tone& tone : tones) {
        if (what == "ramp-x87" || what == "ramp" || what == "pairs") {
            if (what == "ramp-x87") {
                multitone::ramp_pairs_x87(tone.omega, tone.phi, -guard, entries, xh.data(), xl.data());
            } else {
                multitone::ramp_pairs(tone.omega, tone.phi, -guard, entries, xh.data(), xl.data());
            }
            if (what == "pairs") {
                multitone::correctly_rounded_sin_pairs_split(xh.data(), xl.data(), hi.data(), lo.data(), entries,
                                                             &mpfr_calls);
                sum += static_cast<long double>(hi[entries / 2]) + lo[entries - 1];
            } else {
                sum += static_cast<long double>(xh[entries / 2]) + xl[entries - 1];
            }
            continue;
        }
        fill_arguments(tone, 0, entries, arg.data());
        if (what == "none") {
            std::copy(arg.begin(), arg.end(), s.begin());
        } else if (what == "sinl") {
            for (std::size_t i = 0; i < entries; ++i) s[i] = std::sin(arg[i]);
        } else if (what == "vector") {
            mpfr_calls += multitone::correctly_rounded_sin_n_vector(arg.data(), s.data(), entries);
        } else if (what == "scalar") {
            for (std::size_t i = 0; i < entries; ++i) s[i] = multitone::correctly_rounded_sin(arg[i]);
        } else {
            mpfr_calls += multitone::correctly_rounded_sin_n_scalar(arg.data(), s.data(), entries);
        }
        for (std::size_t i = 0; i < entries; ++i) sum += s[i];
    }
    const auto stop = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(stop - start).count(), mpfr_calls, sum};
}

// The synthesis's loop over the whole buffer, one thread: chunk by chunk,
// every tone in list order.
enum class Loop { sinl, batch, one_by_one };

void synthesis_loop(const std::vector<Tone>& tones, Loop loop, std::vector<long double>& entry,
                    std::size_t* mpfr_calls) {
    std::fill(entry.begin(), entry.end(), 0.0L);
    long double arg[chunk];
    long double s[chunk];
    for (std::size_t begin = 0; begin < entries; begin += chunk) {
        const std::size_t end = std::min(begin + chunk, entries);
        for (const Tone& tone : tones) {
            const long double a = tone.amplitude;
            const long double omega = tone.omega;
            const long double phi = tone.phi;
            if (loop == Loop::sinl) {
                for (std::size_t i = begin; i < end; ++i) {
                    long double t = static_cast<long double>(static_cast<std::int64_t>(i) - guard);
                    entry[i] = entry[i] + a * std::sin(t * omega + phi);
                }
            } else if (loop == Loop::one_by_one) {
                for (std::size_t i = begin; i < end; ++i) {
                    long double t = static_cast<long double>(static_cast<std::int64_t>(i) - guard);
                    entry[i] = entry[i] + a * multitone::correctly_rounded_sin(t * omega + phi);
                }
            } else {
                for (std::size_t i = begin; i < end; ++i) {
                    long double t = static_cast<long double>(static_cast<std::int64_t>(i) - guard);
                    arg[i - begin] = t * omega + phi;
                }
                *mpfr_calls += multitone::correctly_rounded_sin_n(arg, s, end - begin);
                for (std::size_t i = begin; i < end; ++i) entry[i] = entry[i] + a * s[i - begin];
            }
        }
    }
}

Pass loop_pass(const std::vector<Tone>& tones, Loop loop, std::vector<long double>& entry) {
    std::size_t mpfr_calls = 0;
    const auto start = std::chrono::steady_clock::now();
    synthesis_loop(tones, loop, entry, &mpfr_calls);
    const auto stop = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(stop - start).count(), mpfr_calls, entry[entries / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s LIST.dat [passes] "
                     "[none|sinl|vector|scalar|generic|loop-sinl|loop-batch|ramp-x87|ramp|pairs]...\n",
                     argv[0]);
        return 2;
    }
    const std::vector<Tone> tones = read_list(argv[1]);
    const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<std::string> whats;
    for (int i = 3; i < argc; ++i) whats.emplace_back(argv[i]);
    if (whats.empty()) {
        whats = {"none", "sinl", "vector", "scalar", "generic", "loop-sinl", "loop-batch", "ramp-x87", "ramp", "pairs"};
    }
    if (multitone::sine_uses_libc) std::printf("note: built with MULTITONE_LIBC_SINL\n");
    if (!multitone::sine_vector_path_available()) {
        std::printf("note: no AVX2 and FMA here; the vector path is skipped\n");
        whats.erase(std::remove(whats.begin(), whats.end(), "vector"), whats.end());
    }

    const std::size_t calls = tones.size() * entries;
    std::printf("%s: %zu tones, %zu sines a pass, %d passes\n", argv[1], tones.size(), calls, passes);
    std::vector<long double> entry(entries), check(entries);
    for (const std::string& what : whats) {
        std::vector<double> seconds;
        std::size_t mpfr_calls = 0;
        volatile long double sink = 0;
        for (int p = 0; p < passes; ++p) {
            Pass r;
            if (what == "loop-sinl") {
                r = loop_pass(tones, Loop::sinl, entry);
            } else if (what == "loop-batch") {
                r = loop_pass(tones, Loop::batch, entry);
            } else {
                r = sines_pass(tones, what);
            }
            seconds.push_back(r.seconds);
            mpfr_calls = r.mpfr_calls;
            sink = sink + r.sum;
        }
        std::sort(seconds.begin(), seconds.end());
        const double median = seconds[seconds.size() / 2];
        std::printf("%-10s %9.4f s a pass  %7.2f ns a sine  (min %.4f, max %.4f)", what.c_str(), median,
                    median / static_cast<double>(calls) * 1e9, seconds.front(), seconds.back());
        if (what == "vector" || what == "generic" || what == "loop-batch" || what == "pairs") {
            std::printf("  to MPFR %zu (%.2e)", mpfr_calls,
                        static_cast<double>(mpfr_calls) / static_cast<double>(calls));
        }
        std::printf("\n");
        if (what == "loop-batch") {
            std::size_t unused = 0;
            synthesis_loop(tones, Loop::one_by_one, check, &unused);
            const bool same = std::equal(entry.begin(), entry.end(), check.begin(),
                                         [](long double a, long double b) { return std::memcmp(&a, &b, 10) == 0; });
            std::printf("           buffer %s the one-sine-at-a-time loop's, bit for bit\n",
                        same ? "equals" : "DIFFERS FROM");
            if (!same) return 1;
        }
    }
    return 0;
}
