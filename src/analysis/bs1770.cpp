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

double bs1770_true_peak(std::span<const double> period, double full_scale, long rate_hz) {
    if (period.empty()) throw AnalysisError("no samples");
    if (!(full_scale > 0) || !std::isfinite(full_scale)) throw AnalysisError("full scale not positive");
    if (!bs1770_rate_works(rate_hz)) throw AnalysisError(bs1770_rate_refusal(rate_hz));
    std::unique_ptr<ebur128_state, MeterDeleter> meter(
        ebur128_init(1, static_cast<unsigned long>(rate_hz), EBUR128_MODE_TRUE_PEAK));
    if (!meter) throw AnalysisError("the BS.1770 meter refuses the sample rate");

    const std::size_t p = period.size();
    // Whole periods for the settling, so that the measured stretch starts
    // at sample 0 of the period.
    const std::size_t settle = ((std::max(bs1770_settle_samples, p) + p - 1) / p) * p;
    const std::size_t measured = p + 64;
    std::vector<double> frames(std::max(settle, measured));
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = period[i % p] / full_scale;
    if (ebur128_add_frames_double(meter.get(), frames.data(), settle) != EBUR128_SUCCESS)
        throw AnalysisError("the BS.1770 meter failed");
    if (ebur128_add_frames_double(meter.get(), frames.data(), measured) != EBUR128_SUCCESS)
        throw AnalysisError("the BS.1770 meter failed");
    double peak = 0;
    if (ebur128_prev_true_peak(meter.get(), 0, &peak) != EBUR128_SUCCESS)
        throw AnalysisError("the BS.1770 meter failed");
    return peak * full_scale;
}

}  // namespace multitone
