#include "analysis/bs1770.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace multitone {

namespace {

struct MeterDeleter {
    void operator()(ebur128_state* state) const { ebur128_destroy(&state); }
};

}  // namespace

bool bs1770_rate_works(long rate_hz) { return rate_hz >= bs1770_lowest_rate_hz && rate_hz <= bs1770_highest_rate_hz; }

int bs1770_oversampling(long rate_hz) { return rate_hz < 96000 ? 4 : rate_hz < 192000 ? 2 : 1; }

std::string bs1770_rate_refusal(long rate_hz) {
    return "the meter works at " + std::to_string(bs1770_lowest_rate_hz) + " to " +
           std::to_string(bs1770_highest_rate_hz) + " Hz, not at " + std::to_string(rate_hz) + " Hz";
}

namespace {

// The period looped through the meter in blocks of frames (so that a long
// period takes no copy of itself): whole periods to settle, then one more
// and a few samples, whose peak is the answer. The meter's peak of a call
// is that of the frames it was given, so the answer is the largest over
// the calls of the measured stretch.
template <class Sample>
double metered_peak(std::span<const Sample> period, double full_scale, long rate_hz) {
    if (period.empty()) throw AnalysisError("no samples");
    if (!(full_scale > 0) || !std::isfinite(full_scale)) throw AnalysisError("full scale not positive");
    if (!bs1770_rate_works(rate_hz)) throw AnalysisError(bs1770_rate_refusal(rate_hz));
    std::unique_ptr<ebur128_state, MeterDeleter> meter(
        ebur128_init(1, static_cast<unsigned long>(rate_hz), EBUR128_MODE_TRUE_PEAK));
    if (!meter) throw AnalysisError("the BS.1770 meter refuses the sample rate");

    const std::size_t p = period.size();
    // The settling ends just before sample 0 of the period, so that the
    // measured stretch starts there: whole periods of a short one, the last
    // bs1770_settle_samples of a longer one (the meter's interpolation
    // filter remembers far fewer samples than that).
    const std::size_t settle =
        p >= bs1770_settle_samples ? bs1770_settle_samples : (bs1770_settle_samples + p - 1) / p * p;
    const std::size_t measured = p + 64;
    constexpr std::size_t block = std::size_t{1} << 16;
    std::vector<double> frames(std::min(block, std::max(settle, measured)));
    std::size_t at = (p - settle % p) % p;  // the next sample of the period
    auto feed = [&](std::size_t count) {
        const std::size_t n = std::min(count, frames.size());
        for (std::size_t i = 0; i < n; ++i) {
            frames[i] = static_cast<double>(period[at]) / full_scale;
            if (++at == p) at = 0;
        }
        if (ebur128_add_frames_double(meter.get(), frames.data(), n) != EBUR128_SUCCESS)
            throw AnalysisError("the BS.1770 meter failed");
        return n;
    };
    for (std::size_t left = settle; left > 0;) left -= feed(left);
    double peak = 0;
    for (std::size_t left = measured; left > 0;) {
        left -= feed(left);
        double block_peak = 0;
        if (ebur128_prev_true_peak(meter.get(), 0, &block_peak) != EBUR128_SUCCESS)
            throw AnalysisError("the BS.1770 meter failed");
        peak = std::max(peak, block_peak);
    }
    return peak * full_scale;
}

}  // namespace

double bs1770_true_peak(std::span<const double> period, double full_scale, long rate_hz) {
    return metered_peak(period, full_scale, rate_hz);
}

double bs1770_true_peak(std::span<const std::int32_t> period, double full_scale, long rate_hz) {
    return metered_peak(period, full_scale, rate_hz);
}

}  // namespace multitone
