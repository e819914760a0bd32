// Resampling a drifting recording onto the stimulus clock with libsoxr.
//
// The quality: 28-bit precision (images and aliases near -170 dB), linear
// phase, passband to 0.99 of half the rate, and the high-precision clock, so
// that output n is the input at time n * ratio to well under a thousandth of
// a sample over minutes. The passband's small droop near half the rate is
// measured (resampler_response) and divided out by the caller.

#include <soxr.h>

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
        throw MeasureError(MeasureErrorCode::resampler_failed, std::string("resampling failed: ") + soxr_strerror(error));
    }
}

// Resamples all of `in` and flushes, so that the output has as many samples
// as the input lasts; the guard is the delay soxr holds back, which is the
// reach of its filter to either side.
Resampled run(SoxrHandle& s, const double* in, std::size_t length, double ratio) {
    Resampled r;
    r.samples.resize(static_cast<std::size_t>(std::ceil(static_cast<double>(length) / ratio)) + 16);
    std::size_t used = 0, made = 0, flushed = 0;
    fail_if(soxr_process(s.get(), in, length, &used, r.samples.data(), r.samples.size(), &made));
    r.guard_samples = static_cast<std::int64_t>(std::ceil(soxr_delay(s.get()))) + 1;
    fail_if(soxr_process(s.get(), nullptr, 0, nullptr, r.samples.data() + made, r.samples.size() - made, &flushed));
    if (used != length) {
        throw MeasureError(MeasureErrorCode::resampler_failed, "resampling stopped short of the input's end");
    }
    r.samples.resize(made + flushed);
    return r;
}

}  // namespace

Resampled resample_onto_stimulus_clock(std::span<const double> recording, double ratio) {
    SoxrHandle s = make_resampler(ratio);
    return run(s, recording.data(), recording.size(), ratio);
}

// The response of the same resampler to a unit impulse at input i0, which
// lands at output time t0 = i0 / ratio: sum_n h[n] e^(-i w (n - t0)), times
// ratio because each output stands for `ratio` input samples. Wrapping h
// onto L samples before the DFT samples that sum exactly at the L bins.
std::vector<cplx> resampler_response(double ratio, RealDft& dft) {
    const std::int64_t L = dft.size();
    SoxrHandle probe = make_resampler(ratio);
    // The guard is not known before a run; 2^16 covers this filter's reach
    // (a few thousand samples) with room to spare.
    const std::int64_t half = std::int64_t{1} << 16;
    std::vector<double> impulse(static_cast<std::size_t>(2 * half), 0.0);
    const std::int64_t i0 = half;
    impulse[static_cast<std::size_t>(i0)] = 1.0;
    Resampled h = run(probe, impulse.data(), impulse.size(), ratio);
    const double t0 = static_cast<double>(i0) / ratio;
    const std::int64_t n0 = static_cast<std::int64_t>(std::llround(t0));
    std::vector<double> wrapped(static_cast<std::size_t>(L), 0.0);
    for (std::size_t n = 0; n < h.samples.size(); ++n) {
        std::int64_t t = static_cast<std::int64_t>(n) - n0;
        std::int64_t index = ((t % L) + L) % L;
        wrapped[static_cast<std::size_t>(index)] += h.samples[n];
    }
    std::vector<cplx> response(static_cast<std::size_t>(dft.bin_count()));
    dft.forward(wrapped.data(), response.data());
    const double fraction = static_cast<double>(n0) - t0;
    for (std::int64_t k = 0; k < dft.bin_count(); ++k) {
        double w = 2.0 * pi * static_cast<double>(k) / static_cast<double>(L);
        response[static_cast<std::size_t>(k)] *= ratio * std::polar(1.0, -w * fraction);
    }
    return response;
}

}  // namespace multitone::measure_detail
