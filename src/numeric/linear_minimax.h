// The linear minimax problem with a box: minimise over d in R^n
//
//     max_j (f_j + g_j . d)   subject to   |d_i| <= radius for every i,
//
// for m affine functions (rows g_j of an m x n matrix, row-major). This is
// the step of a trust-region method for nonlinear minimax (Madsen, "An
// algorithm for minimax solution of overdetermined systems of non-linear
// equations", 1975): f_j the functions at the current point, g_j their
// gradients, radius the trust region.
//
// It is solved as the linear programme's dual, which has a feasible basis
// at once: maximise sum_j l_j f_j - radius sum_i |sum_j l_j g_ji| over the
// simplex l >= 0, sum l = 1, written with the absolute values split into
// two non-negative parts, by a dense revised simplex method (Dantzig's
// rule, explicit basis inverse, n + 1 rows, the multipliers updated along
// each pivot row). d is read off the multipliers. A pivot costs about
// 2 (n + 1)^2 + m n multiply-adds, and a solution usually a few times
// n + m pivots: about 4,000 for n = m = 1000, seconds; the stop callback
// and the pivot limit bound it.
//
// Throws LinearMinimaxError for m = 0, n = 0, a matrix of another size, a
// radius not positive and finite, or values that are not finite;
// std::bad_alloc when memory runs out. Deterministic: the same input gives
// the same pivots and result.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "base/library_error.h"

namespace multitone {

class LinearMinimaxError : public Error {
public:
    explicit LinearMinimaxError(const std::string& message) : Error(ErrorKind::invalid_argument, message) {}
};

struct LinearMinimaxResult {
    std::vector<double> step;     // d, n values within the box
    double value = 0;             // max_j (f_j + g_j . d), evaluated at d
    std::vector<double> weights;  // the dual l: m values >= 0 summing to 1
    bool optimal = false;         // false when the pivot limit or stop() ended the search first
    bool stopped = false;         // stop() ended it
    std::size_t pivots = 0;
};

struct LinearMinimaxOptions {
    // The pivots at most; 0 for 50 (m + n).
    std::size_t max_pivots = 0;
    // Asked every 16 pivots; true ends the search, which is then neither
    // optimal nor to be used. May be empty.
    std::function<bool()> stop;
};

// f: m values; g: m * n values, row j at g[j * n].
LinearMinimaxResult solve_linear_minimax(std::span<const double> f, std::span<const double> g, std::size_t n,
                                         double radius, const LinearMinimaxOptions& options = {});

}  // namespace multitone
