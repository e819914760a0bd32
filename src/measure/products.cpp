// Where the harmonics and intermodulation products of the tones fall.
//
// A product of order n sits at sum_i c_i k_i with integer c_i and sum |c_i|
// = n; on the circle of L bins (which folds frequencies about half the
// rate, as sampling does) the set reached at order n is the sumset S_n =
// S_(n-1) + S_1 with S_1 = {+-k_i}. Each sumset is the support of a
// circular convolution of indicator sequences, done with the DFT: the
// values are whole counts (at most 2 T), so the rounding of the transforms
// (far below 1/2) cannot misplace a bin.

#include <algorithm>

#include "measure/measure_internal.h"

namespace multitone::measure_detail {

std::vector<int> product_orders(std::span<const std::int64_t> tone_bins, int max_order, RealDft& dft) {
    const std::int64_t L = dft.size();
    const std::int64_t bins = dft.bin_count();
    std::vector<int> order(static_cast<std::size_t>(bins), 0);
    std::vector<double> first(static_cast<std::size_t>(L), 0.0);
    for (std::int64_t k : tone_bins) {
        first[static_cast<std::size_t>(k)] = 1.0;
        first[static_cast<std::size_t>(L - k)] = 1.0;
        order[static_cast<std::size_t>(k)] = 1;
    }
    std::vector<cplx> first_dft(static_cast<std::size_t>(bins)), set_dft(static_cast<std::size_t>(bins));
    dft.forward(first.data(), first_dft.data());
    std::vector<double> set = first;
    std::int64_t unreached = bins - 1 - static_cast<std::int64_t>(tone_bins.size());
    for (int n = 2; n <= max_order; ++n) {
        dft.forward(set.data(), set_dft.data());
        for (std::int64_t k = 0; k < bins; ++k)
            set_dft[static_cast<std::size_t>(k)] *= first_dft[static_cast<std::size_t>(k)];
        dft.inverse(set_dft.data(), set.data());
        // The inverse is unnormalised: counts times L.
        const double threshold = 0.5 * static_cast<double>(L);
        for (std::int64_t t = 0; t < L; ++t) {
            double& v = set[static_cast<std::size_t>(t)];
            v = v > threshold ? 1.0 : 0.0;
            std::int64_t b = t <= L / 2 ? t : L - t;
            if (v != 0.0 && order[static_cast<std::size_t>(b)] == 0 && b != 0) {
                order[static_cast<std::size_t>(b)] = n;
                --unreached;
            }
        }
        if (unreached == 0) break;
    }
    return order;
}

}  // namespace multitone::measure_detail
