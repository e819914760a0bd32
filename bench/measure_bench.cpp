// The measurement of a 60 s stereo recording at 48 kHz: how long reading
// the file and analysing both channels take.
//
//   measure_bench make DIR            writes DIR/{sparse,dense}_{locked,drifting}.wav
//                                     and the stimulus's period, DIR/{sparse,dense}.period
//   measure_bench time FILE RUNS      reads and analyses FILE RUNS times; prints
//                                     the median and minimum of each stage, with
//                                     the channels one after the other, then on
//                                     two threads
//   measure_bench analyze FILE        one read and analysis (for hyperfine)
//
// The stimulus (L = 8192 at 48 kHz) is read from the period file beside
// the recording, the name saying which: "sparse" is 31 third-octave tones,
// "dense" 1000 log-spaced tones. Each channel is a different device (gain, delay,
// a little second-order distortion, noise at -110 dBFS); the "drifting"
// files are the same signal resampled by libsoxr to a recorder clock
// 37 ppm fast, as an asynchronous converter would record it.

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "measure/measure.h"

using namespace multitone;

namespace {

constexpr std::int64_t L = 8192;
constexpr int rate = 48000;
constexpr std::int64_t frames = 60 * rate;
constexpr double pi = 3.14159265358979323846;

struct Tones {
    std::vector<std::int64_t> bins;
    double amplitude;
};

Tones tones_of(bool dense) {
    Tones t;
    if (dense) {
        // 1000 distinct bins, log-spaced from bin 4 (23 Hz) to 3400 (19.9 kHz).
        for (int i = 0; i < 4000 && t.bins.size() < 1000; ++i) {
            auto k = static_cast<std::int64_t>(std::llround(4.0 * std::pow(850.0, i / 3999.0)));
            if (t.bins.empty() || k > t.bins.back()) t.bins.push_back(k);
        }
        t.amplitude = 0.002;
    } else {
        for (int i = -17; i <= 13; ++i) {
            double f = 1000.0 * std::pow(2.0, i / 3.0);
            auto k = static_cast<std::int64_t>(std::llround(f * L / rate));
            if (t.bins.empty() || k > t.bins.back()) t.bins.push_back(k);
        }
        t.amplitude = 0.02;
    }
    return t;
}

// One period in 24-bit counts over 8388608, the generator's formula with
// phases k^2 * 137.5 degrees.
std::vector<double> period_of(const Tones& t) {
    std::vector<double> p(L, 0.0);
    for (std::int64_t k : t.bins) {
        long double phase = std::fmod(static_cast<long double>(k * k) * 137.5L, 360.0L) * (pi / 180.0);
        for (std::int64_t n = 0; n < L; ++n) {
            p[static_cast<std::size_t>(n)] += static_cast<double>(
                t.amplitude * std::sin(2.0L * pi * static_cast<long double>(k * n % L) / L + phase));
        }
    }
    for (double& v : p) v = std::nearbyint(v * 8388607.0) / 8388608.0;
    return p;
}

void fail(const std::string& what) {
    std::fprintf(stderr, "measure_bench: %s\n", what.c_str());
    std::exit(1);
}

bool dense_file(const std::string& path) { return path.find("dense") != std::string::npos; }

std::string period_file(const std::string& recording) {
    std::string dir = recording.substr(0, recording.find_last_of('/') + 1);
    return dir + (dense_file(recording) ? "dense" : "sparse") + ".period";
}

// The period as the host's doubles: a file of this program's own, read
// back by the same program on the same machine.
void write_period(const std::string& path, const std::vector<double>& p) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(p.data(), sizeof(double), p.size(), f) != p.size() || std::fclose(f) != 0) {
        fail(path + ": cannot write");
    }
}

MeasureStimulus stimulus_for(const std::string& recording) {
    const std::string path = period_file(recording);
    std::vector<double> p(L);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr || std::fread(p.data(), sizeof(double), p.size(), f) != p.size()) fail(path + ": cannot read");
    std::fclose(f);
    std::vector<double> frequencies;
    for (std::int64_t k : tones_of(dense_file(recording)).bins) {
        frequencies.push_back(static_cast<double>(k) * rate / static_cast<double>(L));
    }
    return stimulus_from_period(p, rate, frequencies);
}

// Channel c: gain, a delay of whole samples, y + 0.001 y^2, noise.
std::vector<double> channel(const std::vector<double>& period, int c, std::int64_t length, unsigned seed) {
    const double gain = c == 0 ? 0.7 : 0.5;
    const std::int64_t delay = c == 0 ? 123 : 2011;
    std::vector<double> y(static_cast<std::size_t>(length));
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> noise(0.0, std::pow(10.0, -110.0 / 20.0));
    for (std::int64_t n = 0; n < length; ++n) {
        double v = gain * period[static_cast<std::size_t>(((n - delay) % L + L) % L)];
        y[static_cast<std::size_t>(n)] = v + 0.001 * v * v + noise(generator);
    }
    return y;
}

void write_wav(const std::string& path, const std::vector<double>& left, const std::vector<double>& right) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) fail(path + ": " + sf_strerror(nullptr));
    std::vector<double> interleaved(2 * static_cast<std::size_t>(frames));
    for (std::size_t n = 0; n < static_cast<std::size_t>(frames); ++n) {
        interleaved[2 * n] = left[n];
        interleaved[2 * n + 1] = right[n];
    }
    if (sf_writef_double(f, interleaved.data(), frames) != frames) fail(path + ": short write");
    sf_close(f);
}

std::vector<double> resampled(const std::vector<double>& x, double ratio) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    std::vector<double> y(x.size() + 64);
    std::size_t done = 0;
    // From the player's clock (1) to the recorder's (ratio samples each).
    soxr_error_t e =
        soxr_oneshot(1.0, ratio, 1, x.data(), x.size(), nullptr, y.data(), y.size(), &done, &io, &q, nullptr);
    if (e != nullptr) fail(std::string("soxr: ") + e);
    y.resize(done);
    return y;
}

void make(const std::string& dir) {
    for (bool dense : {false, true}) {
        std::vector<double> period = period_of(tones_of(dense));
        const std::string name = dir + "/" + (dense ? "dense" : "sparse");
        write_period(name + ".period", period);
        std::vector<double> left = channel(period, 0, frames, 1), right = channel(period, 1, frames, 2);
        write_wav(name + "_locked.wav", left, right);
        // Enough of the player's signal for 60 s of the recorder's.
        const auto longer = static_cast<std::int64_t>(static_cast<double>(frames) / 1.000037) + 64;
        std::vector<double> l2 = resampled(channel(period, 0, longer, 3), 1.000037);
        std::vector<double> r2 = resampled(channel(period, 1, longer, 4), 1.000037);
        if (l2.size() < static_cast<std::size_t>(frames) || r2.size() < static_cast<std::size_t>(frames))
            fail("resampled too short");
        write_wav(name + "_drifting.wav", l2, r2);
    }
}

struct Stages {
    double read_s = 0, left_s = 0, right_s = 0;
    Measurement left, right;
};

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Stages analyse(const std::string& path, const MeasureStimulus& stimulus, bool threads) {
    Stages s;
    auto t0 = std::chrono::steady_clock::now();
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) fail(path + ": " + sf_strerror(nullptr));
    if (info.channels != 2) fail(path + ": not stereo");
    std::vector<double> interleaved(2 * static_cast<std::size_t>(info.frames));
    if (sf_readf_double(f, interleaved.data(), info.frames) != info.frames) fail(path + ": short read");
    sf_close(f);
    std::vector<double> left(static_cast<std::size_t>(info.frames)), right(static_cast<std::size_t>(info.frames));
    for (std::size_t n = 0; n < left.size(); ++n) {
        left[n] = interleaved[2 * n];
        right[n] = interleaved[2 * n + 1];
    }
    s.read_s = since(t0);
    MeasureOptions options;
    options.clip_level = 8388607.0 / 8388608.0;
    if (threads) {
        // Wall time of both, reported as the left channel's.
        t0 = std::chrono::steady_clock::now();
        std::thread other([&] { s.right = measure_recording(right, info.samplerate, stimulus, options); });
        s.left = measure_recording(left, info.samplerate, stimulus, options);
        other.join();
        s.left_s = since(t0);
        return s;
    }
    t0 = std::chrono::steady_clock::now();
    s.left = measure_recording(left, info.samplerate, stimulus, options);
    s.left_s = since(t0);
    t0 = std::chrono::steady_clock::now();
    s.right = measure_recording(right, info.samplerate, stimulus, options);
    s.right_s = since(t0);
    return s;
}

void describe(const char* channel, const Measurement& m) {
    std::printf(
        "  %s: %lld periods, clock %+.4f ppm (%d resampling passes), latency %.4f samples, "
        "distortion %.1f dB, noise %.1f dB, first tone gain %.4f dB\n",
        channel, static_cast<long long>(m.period_count), m.clock_offset_ppm, m.resampling_passes, m.latency_samples,
        m.distortion_db, m.noise_db, m.tones.front().gain_db);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "make") {
        make(argv[2]);
        return 0;
    }
    if ((argc == 3 || argc == 4) && (std::string(argv[1]) == "time" || std::string(argv[1]) == "analyze")) {
        const std::string path = argv[2];
        const int runs = argc == 4 ? std::max(1, std::atoi(argv[3])) : 1;
        const MeasureStimulus stimulus = stimulus_for(path);
        std::vector<double> read, left, right, total, both;
        Stages last;
        for (int r = 0; r < runs; ++r) {
            last = analyse(path, stimulus, false);
            read.push_back(last.read_s);
            left.push_back(last.left_s);
            right.push_back(last.right_s);
            total.push_back(last.read_s + last.left_s + last.right_s);
        }
        if (std::string(argv[1]) == "time") {
            for (int r = 0; r < runs; ++r) {
                Stages t = analyse(path, stimulus, true);
                both.push_back(t.read_s + t.left_s);
            }
            std::printf(
                "%s (%zu tones): %d runs, median (min) in ms: read %.1f (%.1f), left %.1f (%.1f), "
                "right %.1f (%.1f), total %.1f (%.1f)\n",
                path.c_str(), stimulus.tone_bins.size(), runs, 1e3 * median(read),
                1e3 * *std::min_element(read.begin(), read.end()), 1e3 * median(left),
                1e3 * *std::min_element(left.begin(), left.end()), 1e3 * median(right),
                1e3 * *std::min_element(right.begin(), right.end()), 1e3 * median(total),
                1e3 * *std::min_element(total.begin(), total.end()));
            std::printf("  channels on two threads: total %.1f (%.1f) ms\n", 1e3 * median(both),
                        1e3 * *std::min_element(both.begin(), both.end()));
            describe("left", last.left);
            describe("right", last.right);
        }
        return 0;
    }
    std::fprintf(stderr, "usage: measure_bench make DIR | time FILE RUNS | analyze FILE\n");
    return 2;
}
