// Times the extended-precision sines of a component list alone: the same
// arguments t * omega + phi, for the same sample times, as the synthesis
// with the default settings, with nothing else in the loop but a sum that
// keeps the calls alive. Prints the number of calls and, over several
// passes, the median time per call and per pass.
//
// usage: sinl_cost LIST.dat [passes]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr long double two_pi = 6.28318530717958647692528676655900577L;
constexpr long double radians_per_degree = 0.0174532925199432957692369076848861271L;
constexpr long double rate = 48000.0L;
constexpr int cycle_length = 8192;
constexpr int guard = 25;  // 401 taps at 8X
constexpr int entries = 8192 + 2 * guard + 1;

struct Tone {
    long double omega;
    long double phi;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LIST.dat [passes]\n", argv[0]);
        return 2;
    }
    int passes = argc > 2 ? std::atoi(argv[2]) : 5;
    std::FILE* f = std::fopen(argv[1], "r");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<Tone> tones;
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
        tones.push_back({(cycles / cycle_length) * two_pi, static_cast<long double>(phase) * radians_per_degree});
    }
    std::fclose(f);

    const std::size_t calls = tones.size() * static_cast<std::size_t>(entries);
    std::vector<double> seconds;
    volatile long double sink = 0;
    for (int p = 0; p < passes; ++p) {
        auto start = std::chrono::steady_clock::now();
        long double sum = 0;
        for (const Tone& tone : tones) {
            for (int i = 0; i < entries; ++i) {
                long double t = static_cast<long double>(i - guard);
                sum += std::sin(t * tone.omega + tone.phi);
            }
        }
        auto stop = std::chrono::steady_clock::now();
        sink = sink + sum;
        seconds.push_back(std::chrono::duration<double>(stop - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    double median = seconds[seconds.size() / 2];
    std::printf("calls %zu  median %.6f s per pass  %.2f ns per call  (min %.6f s, max %.6f s, %d passes)\n",
                calls, median, median / static_cast<double>(calls) * 1e9, seconds.front(), seconds.back(),
                passes);
    return 0;
}
