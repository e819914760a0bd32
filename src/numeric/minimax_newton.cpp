#include "numeric/minimax_newton.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace multitone {

namespace {

bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// P M = L U for the rows x cols matrix M (rows >= cols, row-major), in
// place: U on and above the diagonal, L's multipliers below it; order[i]
// is the row of M that stands in row i. False when a pivot is below
// `tiny` (the columns are dependent) or stop() ends it.
bool factorise(std::vector<double>& m, std::size_t rows, std::size_t cols, double tiny, std::vector<std::size_t>& order,
               const std::function<bool()>& stop, bool* stopped) {
    order.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) order[i] = i;
    for (std::size_t k = 0; k < cols; ++k) {
        if (k % 16 == 0 && stop && stop()) {
            *stopped = true;
            return false;
        }
        std::size_t pivot = k;
        for (std::size_t i = k + 1; i < rows; ++i)
            if (std::abs(m[i * cols + k]) > std::abs(m[pivot * cols + k])) pivot = i;
        if (!(std::abs(m[pivot * cols + k]) > tiny)) return false;
        if (pivot != k) {
            std::swap_ranges(&m[k * cols], &m[k * cols] + cols, &m[pivot * cols]);
            std::swap(order[k], order[pivot]);
        }
        const double* pivot_row = &m[k * cols];
        const double inverse = 1.0 / pivot_row[k];
        for (std::size_t i = k + 1; i < rows; ++i) {
            double* row = &m[i * cols];
            const double l = row[k] * inverse;
            row[k] = l;
            if (l == 0) continue;
            for (std::size_t j = k + 1; j < cols; ++j) row[j] -= l * pivot_row[j];
        }
    }
    return true;
}

// Solves L1' y = b in place (L1 the unit lower p x p top of L).
void solve_l1_transposed(const std::vector<double>& lu, std::size_t p, std::vector<double>& b) {
    for (std::size_t k = p; k-- > 0;) {
        double s = b[k];
        for (std::size_t i = k + 1; i < p; ++i) s -= lu[i * p + k] * b[i];
        b[k] = s;
    }
}

// The eigenvalues and eigenvectors of the symmetric q x q matrix a (by
// cyclic Jacobi rotations): a becomes diagonal, v's columns the vectors.
void symmetric_eigen(std::vector<double>& a, std::size_t q, std::vector<double>& v) {
    v.assign(q * q, 0.0);
    for (std::size_t i = 0; i < q; ++i) v[i * q + i] = 1;
    for (int sweep = 0; sweep < 60; ++sweep) {
        double off = 0, total = 0;
        for (std::size_t i = 0; i < q; ++i) {
            for (std::size_t j = 0; j < q; ++j) {
                total += a[i * q + j] * a[i * q + j];
                if (i != j) off += a[i * q + j] * a[i * q + j];
            }
        }
        if (off <= 1e-30 * total) break;
        for (std::size_t p = 0; p < q; ++p) {
            for (std::size_t r = p + 1; r < q; ++r) {
                const double apr = a[p * q + r];
                if (apr == 0) continue;
                const double theta = (a[r * q + r] - a[p * q + p]) / (2 * apr);
                const double t = std::copysign(1.0, theta) / (std::abs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (std::size_t k = 0; k < q; ++k) {
                    const double akp = a[k * q + p], akr = a[k * q + r];
                    a[k * q + p] = c * akp - s * akr;
                    a[k * q + r] = s * akp + c * akr;
                }
                for (std::size_t k = 0; k < q; ++k) {
                    const double apk = a[p * q + k], ark = a[r * q + k];
                    a[p * q + k] = c * apk - s * ark;
                    a[r * q + k] = s * apk + c * ark;
                }
                for (std::size_t k = 0; k < q; ++k) {
                    const double vkp = v[k * q + p], vkr = v[k * q + r];
                    v[k * q + p] = c * vkp - s * vkr;
                    v[k * q + r] = s * vkp + c * vkr;
                }
            }
        }
    }
}

// The minimum of r' w + w' H w / 2 over |w| <= radius (Moré and Sorensen's
// characterisation: (H + sigma I) w = -r with H + sigma I positive
// semidefinite, sigma (radius - |w|) = 0), in H's eigenvectors, sigma by
// bisection; in the hard case the lowest eigenvector fills the radius.
std::vector<double> trust_region_minimum(std::vector<double> h, const std::vector<double>& r, std::size_t q,
                                         double radius) {
    if (!(radius > 0) || !std::isfinite(radius)) return std::vector<double>(q, 0.0);
    std::vector<double> v;
    symmetric_eigen(h, q, v);
    std::vector<double> lambda(q), rv(q, 0.0);
    double lowest = INFINITY;
    std::size_t low = 0;
    for (std::size_t k = 0; k < q; ++k) {
        lambda[k] = h[k * q + k];
        if (lambda[k] < lowest) {
            lowest = lambda[k];
            low = k;
        }
        for (std::size_t i = 0; i < q; ++i) rv[k] += v[i * q + k] * r[i];
    }
    auto norm_at = [&](double sigma) {
        double s = 0;
        for (std::size_t k = 0; k < q; ++k) {
            const double c = rv[k] / (lambda[k] + sigma);
            s += c * c;
        }
        return std::sqrt(s);
    };
    double scale = 0;
    for (double l : lambda) scale = std::max(scale, std::abs(l));
    const double floor_sigma = std::max(0.0, -lowest) + 1e-14 * std::max(scale, 1e-300);
    double sigma = 0;
    std::vector<double> coefficients(q, 0.0);
    bool hard = false;
    if (lowest > 0 && norm_at(0) <= radius) {
        sigma = 0;
    } else if (norm_at(floor_sigma) <= radius) {
        sigma = floor_sigma;
        hard = true;
    } else {
        double lo = floor_sigma, hi = floor_sigma + 1;
        for (int it = 0; it < 2000 && norm_at(hi) > radius; ++it) hi = lo + 2 * (hi - lo);
        for (int it = 0; it < 200 && hi - lo > 1e-15 * hi; ++it) {
            const double mid = 0.5 * (lo + hi);
            (norm_at(mid) > radius ? lo : hi) = mid;
        }
        sigma = hi;
    }
    for (std::size_t k = 0; k < q; ++k) coefficients[k] = -rv[k] / (lambda[k] + sigma);
    if (hard) {
        double s = 0;
        for (double c : coefficients) s += c * c;
        coefficients[low] += std::sqrt(std::max(0.0, radius * radius - s));
    }
    std::vector<double> w(q, 0.0);
    for (std::size_t i = 0; i < q; ++i)
        for (std::size_t k = 0; k < q; ++k) w[i] += v[i * q + k] * coefficients[k];
    return w;
}

}  // namespace

MinimaxNewtonResult minimax_newton_step(std::span<const double> f, std::span<const double> g, std::size_t n,
                                        const std::function<void(const double*, double*)>& hessian_times, double radius,
                                        const std::function<bool()>& stop) {
    const std::size_t p = f.size();
    if (p == 0 || n == 0) throw MinimaxNewtonError("no functions or no variables");
    if (g.size() != p * n) throw MinimaxNewtonError("the matrix is not p x n");
    if (!all_finite(f) || !all_finite(g)) throw MinimaxNewtonError("a value that is not finite");
    MinimaxNewtonResult result;
    const std::size_t unknowns = n + 1;
    if (p > unknowns) {
        result.status = MinimaxNewtonStatus::too_many;
        return result;
    }
    const std::size_t q = unknowns - p;

    // C' with row i for unknown i: the gradients' column i, then the level's -1.
    std::vector<double> lu(unknowns * p);
    double largest = 1;
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            lu[i * p + j] = g[j * n + i];
            largest = std::max(largest, std::abs(g[j * n + i]));
        }
        lu[n * p + j] = -1;
    }
    std::vector<std::size_t> order;
    bool stopped = false;
    if (!factorise(lu, unknowns, p, 1e-11 * largest, order, stop, &stopped)) {
        result.status = stopped ? MinimaxNewtonStatus::stopped : MinimaxNewtonStatus::dependent;
        return result;
    }

    // In the factor's order y = P (d, t): C (d, t) = -f is U' L' y = -f.
    // The particular solution has y's last q entries 0.
    std::vector<double> y(p);
    for (std::size_t k = 0; k < p; ++k) {
        double s = -f[k];
        for (std::size_t l = 0; l < k; ++l) s -= lu[l * p + k] * y[l];
        y[k] = s / lu[k * p + k];
    }
    solve_l1_transposed(lu, p, y);
    std::vector<double> particular(unknowns, 0.0);
    for (std::size_t i = 0; i < p; ++i) particular[order[i]] = y[i];

    // W on (d, t): the level does not curve.
    std::vector<double> product(unknowns);
    auto w_times = [&](const std::vector<double>& v, std::vector<double>& out) {
        out.assign(unknowns, 0.0);
        hessian_times(v.data(), out.data());
        out[n] = 0;
    };

    std::vector<double> step = particular;
    if (q > 0) {
        // Z's column k: y = (-L1'^-1 L2' e_k, e_k), in the original order,
        // then made orthonormal (Gram-Schmidt twice), so that the radius
        // bounds the free part's length.
        std::vector<std::vector<double>> z(q, std::vector<double>(unknowns, 0.0));
        for (std::size_t k = 0; k < q; ++k) {
            std::vector<double> top(p);
            for (std::size_t i = 0; i < p; ++i) top[i] = -lu[(p + k) * p + i];
            solve_l1_transposed(lu, p, top);
            for (std::size_t i = 0; i < p; ++i) z[k][order[i]] = top[i];
            z[k][order[p + k]] = 1;
            for (int pass = 0; pass < 2; ++pass) {
                for (std::size_t l = 0; l < k; ++l) {
                    double dot = 0;
                    for (std::size_t i = 0; i < unknowns; ++i) dot += z[l][i] * z[k][i];
                    for (std::size_t i = 0; i < unknowns; ++i) z[k][i] -= dot * z[l][i];
                }
                double norm = 0;
                for (double v : z[k]) norm += v * v;
                norm = std::sqrt(norm);
                for (double& v : z[k]) v /= norm;
            }
        }
        std::vector<std::vector<double>> wz(q);
        for (std::size_t k = 0; k < q; ++k) w_times(z[k], wz[k]);
        std::vector<double> w_particular;
        w_times(particular, w_particular);
        // The model on the null space: r' w + w' H w / 2, r = Z' (c + W d0),
        // H = Z' W Z.
        std::vector<double> reduced(q * q), rhs(q);
        for (std::size_t a = 0; a < q; ++a) {
            double s = z[a][n];
            for (std::size_t i = 0; i < unknowns; ++i) s += z[a][i] * w_particular[i];
            rhs[a] = s;
            for (std::size_t b = 0; b <= a; ++b) {
                double h = 0;
                for (std::size_t i = 0; i < unknowns; ++i) h += z[a][i] * wz[b][i];
                reduced[a * q + b] = reduced[b * q + a] = h;
            }
        }
        const std::vector<double> w = trust_region_minimum(reduced, rhs, q, radius);
        double free_norm = 0;
        for (std::size_t a = 0; a < q; ++a) {
            for (std::size_t i = 0; i < unknowns; ++i) step[i] += w[a] * z[a][i];
            free_norm += w[a] * w[a];
        }
        result.free_length = std::sqrt(free_norm);
        result.newton = result.free_length < radius * (1 - 1e-9);
    } else {
        result.newton = true;
    }

    // L1 U mu = the first p rows of -P (W step + c).
    w_times(step, product);
    product[n] += 1;
    std::vector<double> mu(p);
    for (std::size_t i = 0; i < p; ++i) {
        double s = -product[order[i]];
        for (std::size_t k = 0; k < i; ++k) s -= lu[i * p + k] * mu[k];
        mu[i] = s;
    }
    for (std::size_t k = p; k-- > 0;) {
        double s = mu[k];
        for (std::size_t j = k + 1; j < p; ++j) s -= lu[k * p + j] * mu[j];
        mu[k] = s / lu[k * p + k];
    }

    result.status = MinimaxNewtonStatus::solved;
    result.level = step[n];
    step.resize(n);
    result.step = std::move(step);
    result.multipliers = std::move(mu);
    return result;
}

}  // namespace multitone
