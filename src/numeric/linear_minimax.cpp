#include "numeric/linear_minimax.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace multitone {

namespace {

// a . b over n entries in four running sums, which the compiler may keep in
// vector registers (a single sum would have to be added in order).
double dot(const double* a, const double* b, std::size_t n) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

LinearMinimaxResult solve_linear_minimax(std::span<const double> f, std::span<const double> g, std::size_t n,
                                         double radius, const LinearMinimaxOptions& options) {
    const std::size_t m = f.size();
    if (m == 0 || n == 0) throw LinearMinimaxError("no functions or no variables");
    if (g.size() != m * n) throw LinearMinimaxError("the matrix is not m x n");
    if (!(radius > 0) || !std::isfinite(radius)) throw LinearMinimaxError("radius not positive and finite");
    if (!all_finite(f) || !all_finite(g)) throw LinearMinimaxError("a value that is not finite");
    const std::size_t max_pivots = options.max_pivots > 0 ? options.max_pivots : 50 * (m + n);

    // Columns: l_j (j < m) with cost f_j and entries (1, -g_j); mu_i (column
    // m + i) with cost -radius and entry -1 in row 1 + i; nu_i (column
    // m + n + i), the same with +1. Rows: sum l = 1, then for each variable
    // -sum_j l_j g_ji - mu_i + nu_i = 0.
    const std::size_t rows = n + 1;
    auto cost = [&](std::size_t column) { return column < m ? f[column] : -radius; };

    // The starting basis: l_j0 = 1 at the largest f, and in each row the
    // part of |g_j0i| that balances it, which makes B^-1 explicit.
    const std::size_t j0 = static_cast<std::size_t>(std::max_element(f.begin(), f.end()) - f.begin());
    std::vector<std::size_t> basis(rows);
    std::vector<double> inverse(rows * rows, 0.0), x(rows);
    basis[0] = j0;
    inverse[0] = 1;
    x[0] = 1;
    for (std::size_t i = 0; i < n; ++i) {
        const double gi = g[j0 * n + i];
        const double sign = gi >= 0 ? 1.0 : -1.0;  // nu_i, or mu_i
        basis[1 + i] = gi >= 0 ? m + n + i : m + i;
        inverse[(1 + i) * rows] = sign * gi;
        inverse[(1 + i) * rows + 1 + i] = sign;
        x[1 + i] = std::abs(gi);
    }

    double scale = radius;
    for (double v : f) scale = std::max(scale, std::abs(v));
    for (double v : g) scale = std::max(scale, radius * std::abs(v));
    const double tolerance = 1e-13 * scale;

    LinearMinimaxResult result;
    std::vector<double> y(rows), alpha(rows);
    // y = c_B B^-1 in full, now and then against the drift of its updates.
    auto multipliers = [&] {
        std::fill(y.begin(), y.end(), 0.0);
        for (std::size_t r = 0; r < rows; ++r) {
            const double c = cost(basis[r]);
            if (c == 0) continue;
            const double* row = &inverse[r * rows];
            for (std::size_t k = 0; k < rows; ++k) y[k] += c * row[k];
        }
    };
    multipliers();
    double objective = -std::numeric_limits<double>::infinity();
    std::size_t stalled = 0;
    for (;;) {
        if (result.pivots % 16 == 15 && options.stop && options.stop()) {
            result.stopped = true;
            break;
        }
        double now = 0;
        for (std::size_t r = 0; r < rows; ++r) now += cost(basis[r]) * x[r];
        stalled = now > objective + tolerance ? 0 : stalled + 1;
        objective = std::max(objective, now);
        // After a run of pivots without progress, Bland's rule (the first
        // improving column, the first row among ties), which cannot cycle.
        const bool bland = stalled > 2 * rows;

        std::size_t entering = m + 2 * n;
        double best = tolerance, entering_reduced = 0;
        auto consider = [&](std::size_t column, double reduced) {
            if (reduced > best && (!bland || entering == m + 2 * n)) {
                best = bland ? tolerance : reduced;
                entering = column;
                entering_reduced = reduced;
            }
        };
        for (std::size_t j = 0; j < m && !(bland && entering < m + 2 * n); ++j)
            consider(j, f[j] - y[0] + dot(&y[1], &g[j * n], n));
        for (std::size_t i = 0; i < n; ++i) {
            consider(m + i, -radius + y[1 + i]);
            consider(m + n + i, -radius - y[1 + i]);
        }
        if (entering == m + 2 * n) {
            result.optimal = true;
            break;
        }
        if (result.pivots == max_pivots) break;

        // alpha = B^-1 A_entering.
        for (std::size_t r = 0; r < rows; ++r) {
            const double* row = &inverse[r * rows];
            if (entering < m) {
                alpha[r] = row[0] - dot(&row[1], &g[entering * n], n);
            } else if (entering < m + n) {
                alpha[r] = -row[1 + entering - m];
            } else {
                alpha[r] = row[1 + entering - m - n];
            }
        }
        std::size_t leaving = rows;
        double ratio = std::numeric_limits<double>::infinity();
        for (std::size_t r = 0; r < rows; ++r) {
            if (alpha[r] <= 1e-11) continue;
            const double q = x[r] / alpha[r];
            if (q < ratio - 1e-15 || (q <= ratio + 1e-15 && leaving < rows && !bland && alpha[r] > alpha[leaving])) {
                ratio = q;
                leaving = r;
            }
        }
        // The dual is bounded (its primal is feasible), so a column without
        // a leaving row is rounding: stop with what there is.
        if (leaving == rows) break;

        const double pivot = alpha[leaving];
        double* pivot_row = &inverse[leaving * rows];
        for (std::size_t k = 0; k < rows; ++k) pivot_row[k] /= pivot;
        x[leaving] /= pivot;
        for (std::size_t r = 0; r < rows; ++r) {
            if (r == leaving || alpha[r] == 0) continue;
            const double a = alpha[r];
            double* row = &inverse[r * rows];
            for (std::size_t k = 0; k < rows; ++k) row[k] -= a * pivot_row[k];
            x[r] = std::max(0.0, x[r] - a * x[leaving]);
        }
        basis[leaving] = entering;
        ++result.pivots;
        // The entering column's reduced cost falls to 0 along the new pivot
        // row; every other basic column's stays 0.
        if (result.pivots % 64 == 0) {
            multipliers();
        } else {
            for (std::size_t k = 0; k < rows; ++k) y[k] += entering_reduced * pivot_row[k];
        }
    }

    result.step.resize(n);
    for (std::size_t i = 0; i < n; ++i) result.step[i] = std::clamp(y[1 + i], -radius, radius);
    result.value = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < m; ++j) {
        double v = f[j];
        for (std::size_t i = 0; i < n; ++i) v += g[j * n + i] * result.step[i];
        result.value = std::max(result.value, v);
    }
    result.weights.assign(m, 0.0);
    double total = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        if (basis[r] < m) {
            result.weights[basis[r]] += x[r];
            total += x[r];
        }
    }
    if (total > 0)
        for (double& w : result.weights) w /= total;
    return result;
}

}  // namespace multitone
