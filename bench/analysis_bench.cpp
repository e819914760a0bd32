// Run times of the analysis of one 8192-sample period (24-bit counts): the
// period search, the exact true peak, the spectrum with the tone search,
// and the BS.1770 meter, each the median of 21 runs on one thread.
//
// usage: bench_analysis
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "analysis/bs1770.h"
#include "analysis/periodic.h"

using namespace multitone;

namespace {

constexpr std::int64_t period = 8192;
// 2^23, one more than the largest positive 24-bit count, 8388607.
constexpr double full_scale = 8388608.0;

// Scales the tones so that the peak of the continuous waveform, which may fall between samples,
// equals peak_counts before rounding. The largest sample can therefore lie below it. The tones
// must not cancel to a zero peak, since the scale divides by it.
std::vector<double> counts_of(const std::vector<Tone>& tones, double peak_counts) {
    const TrigPolynomial s = trig_polynomial_of_tones(tones, period);
    const double scale = peak_counts / find_true_peak(s).peak;
    std::vector<double> x(static_cast<std::size_t>(period));
    // Rounding leaves whole numbers held as doubles, so the later cast to 32-bit integers loses
    // nothing.
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = std::round(scale * static_cast<double>(evaluate(s, static_cast<long double>(i))));
    return x;
}

double median_ms(const std::function<void()>& work) {
    std::vector<double> times;
    for (int run = 0; run < 21; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    // With 21 runs, index 10 has ten times on either side. Only that element is sure to be in its
    // sorted place, so the run count and this index must change together.
    std::nth_element(times.begin(), times.begin() + 10, times.end());
    return times[10];
}

}  // namespace

int main() {
    const double third_octaves_hz[] = {20,   25,   31.5, 40,   50,   63,    80,    100,   125,  160,  200,
                                       250,  315,  400,  500,  630,  800,   1000,  1250,  1600, 2000, 2500,
                                       3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};
    // The fixed seed gives the same random phases on every run, keeping timings comparable.
    std::mt19937_64 random(1);
    std::vector<Tone> w1, near_nyquist = {{4095, 1.0, 30}}, thousand, full_band;
    // Nearest bin: 1000 Hz gives 170.67, so bin 171.
    for (double f : third_octaves_hz) w1.push_back(Tone{std::lround(f * 8192 / 48000), 1.0, 0});
    // Phase 180 (k-1)^2 / 1000 degrees, wrapped at 360: k = 51 gives 450, so 90.
    for (std::int64_t k = 1; k <= 1000; ++k)
        thousand.push_back(
            Tone{k, 1.0, static_cast<double>(std::fmod(180.0 * static_cast<double>((k - 1) * (k - 1)) / 1000, 360.0))});
    // Stops at 4095, one below the Nyquist bin 4096.
    for (std::int64_t k = 1; k < 4096; ++k)
        full_band.push_back(Tone{k, 1.0, static_cast<double>(random() % 360000) / 1000});
    struct Case {
        const char* name;
        std::vector<Tone> tones;
    };
    const std::vector<Case> cases = {
        {"31 third-octave tones, phase 0", w1},
        {"one tone on bin 4095 (4095 equal peaks)", near_nyquist},
        {"1000 consecutive tones, quadratic phases", thousand},
        {"4095 tones, every bin, random phases", full_band},
    };
    std::printf(
        "| signal (8192 samples, peak -1 dBFS) | period | exact true peak | spectrum + tones | BS.1770 peak | all |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Case& c : cases) {
        // -1 dBFS is a factor of 0.891, about 7.48 million counts.
        const std::vector<double> x = counts_of(c.tones, full_scale * std::pow(10.0, -1.0 / 20));
        std::vector<std::int32_t> ints(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) ints[i] = static_cast<std::int32_t>(x[i]);
        // Volatile, so the compiler must store each result and cannot drop the timed work as
        // unused.
        volatile double sink = 0;
        const double t_period = median_ms([&] { sink = static_cast<double>(find_period(ints).period_samples); });
        const double t_peak = median_ms([&] { sink = true_peak_of_samples(x).peak; });
        const double t_tones =
            median_ms([&] { sink = static_cast<double>(find_tones(spectrum_of_period(x)).tones.size()); });
        const double t_meter = median_ms([&] { sink = bs1770_true_peak(x, full_scale, 48000); });
        // The last column adds the four medians; the stages are not timed together.
        std::printf("| %s | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms |\n", c.name, t_period, t_peak, t_tones,
                    t_meter, t_period + t_peak + t_tones + t_meter);
    }
    return 0;
}
