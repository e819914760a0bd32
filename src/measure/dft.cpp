/*
 * Runs transforms inside buffers the wrapper objects own, copying samples and bins in and out, so
 * the caller's input stays unchanged. The spectra of consecutive periods are built on the forward
 * transform, one call per period.
 */
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "measure/measure.h"
#include "measure/measure_internal.h"

namespace multitone::measure_detail {

namespace {

// Called from the constructors' initialisers, so a bad size throws before the FFT is built; cast
// unchecked, -1 would become a huge size.
std::size_t checked_size(std::int64_t n) {
    if (n < 1 || n > std::numeric_limits<int>::max()) {
        throw MeasureError(MeasureErrorCode::invalid_input, "transform size " + std::to_string(n) + " out of range");
    }
    return static_cast<std::size_t>(n);
}

}  // namespace

// Reorders the caller's values. An even count gives the upper of the two middle values: 4, 1, 3, 2
// gives 3.
double median_of(std::vector<double>& values) {
    if (values.empty()) return 0.0;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

RealDft::RealDft(std::int64_t size) : size_(size), fft_(checked_size(size)) {}

void RealDft::forward(const double* in, cplx* out) {
    std::memcpy(fft_.real(), in, sizeof(double) * static_cast<std::size_t>(size_));
    fft_.forward();
    std::memcpy(static_cast<void*>(out), fft_.spectrum(), sizeof(cplx) * static_cast<std::size_t>(bin_count()));
}

void RealDft::inverse(const cplx* in, double* out) {
    // The inverse overwrites its input, so it works on the transform's copy.
    std::memcpy(static_cast<void*>(fft_.spectrum()), in, sizeof(cplx) * static_cast<std::size_t>(bin_count()));
    fft_.inverse();
    std::memcpy(out, fft_.real(), sizeof(double) * static_cast<std::size_t>(size_));
}

ComplexInverseDft::ComplexInverseDft(std::int64_t size) : size_(size), fft_(checked_size(size)) {}

// Bins are filled with += by grid_magnitudes, so leftovers would add to the new sum.
void ComplexInverseDft::clear() { std::fill(fft_.data(), fft_.data() + size_, cplx(0.0, 0.0)); }

// `first` must point to period_count * dft.size() samples. Bin k of period m lands at m *
// bin_count + k.
PeriodSpectra period_spectra(const double* first, std::int64_t period_count, RealDft& dft) {
    PeriodSpectra s;
    s.period_samples = dft.size();
    s.period_count = period_count;
    s.bin_count = dft.bin_count();
    s.bins.resize(static_cast<std::size_t>(period_count * s.bin_count));
    for (std::int64_t m = 0; m < period_count; ++m) {
        dft.forward(first + m * s.period_samples, s.bins.data() + m * s.bin_count);
    }
    return s;
}

}  // namespace multitone::measure_detail
