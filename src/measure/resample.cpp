// Resampling a drifting recording onto the stimulus clock with libsoxr.
//
// The quality: 28-bit precision (images and aliases near -170 dB), linear
// phase, passband to 0.99 of half the rate, and the high-precision clock, so
// that output n is the input at time n * ratio to well under a thousandth of
// a sample over minutes. The passband's small droop near half the rate is
// measured (resampler_response) and divided out by the caller.

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "measure/measure.h"
#include "measure/measure_internal.h"

namespace multitone::measure_detail {

namespace {

struct SoxrDeleter {
    void operator()(soxr* s) const { soxr_delete(s); }
};
using SoxrHandle = std::unique_ptr<soxr, SoxrDeleter>;

SoxrHandle make_resampler(double ratio) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_28_BITQ, SOXR_LINEAR_PHASE);
    quality.passband_end = 0.99;
    quality.stopband_begin = 1.0;
    quality.flags |= SOXR_HI_PREC_CLOCK;
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    // Input "rate" ratio, output 1: one output sample per `ratio` inputs.
    SoxrHandle s(soxr_create(ratio, 1.0, 1, &error, &io, &quality, &runtime));
    if (error != nullptr || !s) {
        throw MeasureError(MeasureErrorCode::resampler_failed,
                           std::string("the resampler cannot be set up: ") + soxr_strerror(error));
    }
    return s;
}

void fail_if(soxr_error_t error) {
    if (error != nullptr) {
        throw MeasureError(MeasureErrorCode::resampler_failed,
                           std::string("resampling failed: ") + soxr_strerror(error));
    }
}

// Resamples all of `in` and flushes, so that the output has as many
// samples as the input lasts; `out` is reused.
void run(SoxrHandle& s, const double* in, std::size_t length, double ratio, std::vector<double>& out) {
    out.resize(static_cast<std::size_t>(std::ceil(static_cast<double>(length) / ratio)) + 16);
    std::size_t used = 0, made = 0, flushed = 0;
    fail_if(soxr_process(s.get(), in, length, &used, out.data(), out.size(), &made));
    fail_if(soxr_process(s.get(), nullptr, 0, nullptr, out.data() + made, out.size() - made, &flushed));
    if (used != length) {
        throw MeasureError(MeasureErrorCode::resampler_failed, "resampling stopped short of the input's end");
    }
    out.resize(made + flushed);
}

}  // namespace

// The response to a unit impulse at input i0, which lands at output time
// t0 = i0 / ratio: sum_n h[n] e^(-i w (n - t0)), times ratio because each
// output stands for `ratio` input samples. Wrapping h onto L samples before
// the DFT samples that sum exactly at the L bins. The reach is where h
// ends: soxr's filter is finite, and what it leaves beyond is rounding.
ResamplerProbe probe_resampler(double ratio, RealDft& dft) {
    const std::int64_t L = dft.size();
    SoxrHandle s = make_resampler(ratio);
    // 2^15 samples to either side covers this filter's reach (about 3000
    // outputs) with room to spare.
    const std::int64_t half = std::int64_t{1} << 15;
    std::vector<double> impulse(static_cast<std::size_t>(2 * half), 0.0);
    const std::int64_t i0 = half;
    impulse[static_cast<std::size_t>(i0)] = 1.0;
    std::vector<double> h;
    run(s, impulse.data(), impulse.size(), ratio, h);
    const double t0 = static_cast<double>(i0) / ratio;
    const std::int64_t n0 = static_cast<std::int64_t>(std::llround(t0));
    ResamplerProbe probe;
    double peak = 0.0;
    for (double v : h) peak = std::max(peak, std::abs(v));
    std::vector<double> wrapped(static_cast<std::size_t>(L), 0.0);
    for (std::size_t n = 0; n < h.size(); ++n) {
        std::int64_t t = static_cast<std::int64_t>(n) - n0;
        if (std::abs(h[n]) > 1e-13 * peak) probe.reach_samples = std::max(probe.reach_samples, std::abs(t) + 2);
        std::int64_t index = ((t % L) + L) % L;
        wrapped[static_cast<std::size_t>(index)] += h[n];
    }
    if (probe.reach_samples >= half / 2) {
        throw MeasureError(MeasureErrorCode::resampler_failed, "the resampler's filter is longer than expected");
    }
    probe.response.resize(static_cast<std::size_t>(dft.bin_count()));
    dft.forward(wrapped.data(), probe.response.data());
    const double fraction = static_cast<double>(n0) - t0;
    for (std::int64_t k = 0; k < dft.bin_count(); ++k) {
        double w = 2.0 * pi * static_cast<double>(k) / static_cast<double>(L);
        probe.response[static_cast<std::size_t>(k)] *= ratio * std::polar(1.0, -w * fraction);
    }
    return probe;
}

namespace {

// Resamples the recording from input sample b on: output j is then at
// stimulus-clock time b / ratio + j. The period wanted at time first + q L
// starts phi = frac(first - b / ratio) after output floor(.): its DFT is
// that window's times e^(i w phi), the window being the period phi
// samples early.
void resampled_chunk(std::span<const double> recording, double ratio, std::int64_t reach, std::int64_t first,
                     std::int64_t count, RealDft& dft, std::vector<double>& y, cplx* rows) {
    const std::int64_t L = dft.size();
    const std::int64_t bins = dft.bin_count();
    const auto N = static_cast<std::int64_t>(recording.size());
    const auto margin = static_cast<std::int64_t>(std::ceil(static_cast<double>(reach + 4) * ratio));
    const std::int64_t begin =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(static_cast<double>(first) * ratio)) - margin);
    const std::int64_t end = std::min<std::int64_t>(
        N, static_cast<std::int64_t>(std::ceil(static_cast<double>(first + count * L) * ratio)) + margin);
    SoxrHandle s = make_resampler(ratio);
    run(s, recording.data() + begin, static_cast<std::size_t>(end - begin), ratio, y);
    const double offset = static_cast<double>(first) - static_cast<double>(begin) / ratio;
    const double start = std::floor(offset);
    const double phi = offset - start;
    const auto j0 = static_cast<std::int64_t>(start);
    if (j0 < reach || j0 + count * L + reach > static_cast<std::int64_t>(y.size())) {
        throw MeasureError(MeasureErrorCode::resampler_failed, "the resampled periods reach beyond the recording");
    }
    std::vector<cplx> turn(static_cast<std::size_t>(bins));
    for (std::int64_t k = 0; k < bins; ++k) {
        turn[static_cast<std::size_t>(k)] =
            std::polar(1.0, 2.0 * pi * static_cast<double>(k) * phi / static_cast<double>(L));
    }
    for (std::int64_t m = 0; m < count; ++m) {
        cplx* row = rows + m * bins;
        dft.forward(y.data() + j0 + m * L, row);
        for (std::int64_t k = 0; k < bins; ++k) row[k] *= turn[static_cast<std::size_t>(k)];
    }
}

}  // namespace

// In chunks of about 2^20 samples, each resampled on its own with its
// margins, so that no more than a chunk is held resampled at a time.
void resampled_period_spectra(std::span<const double> recording, double ratio, std::int64_t reach, std::int64_t first,
                              std::int64_t count, RealDft& dft, PeriodSpectra& into) {
    const std::int64_t L = dft.size();
    const std::int64_t per_chunk = std::max<std::int64_t>(1, (std::int64_t{1} << 20) / L);
    into.period_samples = L;
    into.bin_count = dft.bin_count();
    into.period_count = count;
    into.bins.resize(static_cast<std::size_t>(count * into.bin_count));
    std::vector<double> scratch;
    for (std::int64_t done = 0; done < count; done += per_chunk) {
        std::int64_t n = std::min(per_chunk, count - done);
        resampled_chunk(recording, ratio, reach, first + done * L, n, dft, scratch,
                        into.bins.data() + done * into.bin_count);
    }
}

}  // namespace multitone::measure_detail
