#include "analysis/oversample.h"

#include <algorithm>
#include <climits>
#include <complex>

#include "analysis/periodic.h"
#include "numeric/fft.h"

namespace multitone {

std::vector<double> oversample_period(std::span<const double> period, std::size_t factor) {
    if (period.empty()) throw AnalysisError("no samples");
    if (factor == 0) throw AnalysisError("oversampling factor 0");
    const std::size_t n = period.size();
    if (factor == 1) return {period.begin(), period.end()};
    if (n > static_cast<std::size_t>(INT_MAX) / factor) throw AnalysisError("oversampled grid too large");
    const std::size_t m = n * factor;
    RealFft small(n);
    std::copy(period.begin(), period.end(), small.real());
    small.forward();
    RealFft large(m);
    std::complex<double>* Y = large.spectrum();
    std::fill(Y, Y + m / 2 + 1, std::complex<double>(0.0, 0.0));
    const std::complex<double>* X = small.spectrum();
    for (std::size_t k = 0; 2 * k < n; ++k) Y[k] = X[k];
    // The Nyquist bin of the period becomes a cosine at a bin well inside
    // the grid, half of it at +n/2 and half at -n/2 (the conjugate the
    // inverse transform supplies).
    if (n % 2 == 0) Y[n / 2] = std::complex<double>(0.5 * X[n / 2].real(), 0.0);
    large.inverse();
    const double scale = 1.0 / static_cast<double>(n);
    std::vector<double> y(large.real(), large.real() + m);
    for (double& v : y) v *= scale;
    return y;
}

}  // namespace multitone
