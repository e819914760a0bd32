// Unconstrained minimisation of a smooth function of n variables by
// limited-memory BFGS (Nocedal, 1980; the two-loop recursion of Nocedal and
// Wright, "Numerical Optimization", algorithm 7.4) with a backtracking
// line search on the Armijo condition (sufficient decrease 1e-4).
//
// minimise(x, f, iterations, tolerance, stop) improves x in place. f(x, g)
// returns the value at x (n doubles) and writes the gradient into g (n
// doubles); it is called only on finite points the search makes. The search
// ends after `iterations` steps; after three steps in a row whose decrease
// is at most tolerance * max(1, |f|); when a line search of 30 halvings
// finds no decrease; when the gradient is 0 or not finite; or when stop()
// returns true, which is asked before every step. x then holds the last
// accepted point, never a worse one than it came with. The first step is
// 0.1 / RMS(g) along -g, so that the variables move by about 0.1. The same
// x, f and settings give the same steps and result on every run: nothing
// depends on timing or threads. Memory: 2 m + 4 vectors of n doubles.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace multitone {

class Lbfgs {
public:
    // n variables (x must hold n), the last `memory` (at least 1) steps
    // kept for the curvature.
    Lbfgs(std::size_t n, int memory) : n_(n), memory_(static_cast<std::size_t>(memory)) {}

    template <class F, class Stop>
    void minimise(std::vector<double>& x, F&& f, int iterations, double tolerance, Stop&& stop) {
        std::vector<double> g(n_), d(n_), x_new(n_), g_new(n_);
        s_.clear();
        y_.clear();
        rho_.clear();
        double fx = f(x.data(), g.data());
        int quiet = 0;
        for (int it = 0; it < iterations; ++it) {
            if (stop()) return;
            direction(g, d);
            double slope = dot(g, d);
            if (!(slope < 0)) {
                for (std::size_t i = 0; i < n_; ++i) d[i] = -g[i];
                slope = -dot(g, g);
                s_.clear();
                y_.clear();
                rho_.clear();
                if (!(slope < 0)) return;
            }
            double step = 1.0;
            if (s_.empty()) step = 0.1 / std::max(1e-300, std::sqrt(dot(d, d) / static_cast<double>(n_)));
            double f_new = 0;
            bool accepted = false;
            for (int tries = 0; tries < 30; ++tries) {
                for (std::size_t i = 0; i < n_; ++i) x_new[i] = x[i] + step * d[i];
                f_new = f(x_new.data(), g_new.data());
                if (f_new <= fx + 1e-4 * step * slope) {
                    accepted = true;
                    break;
                }
                step *= 0.5;
            }
            if (!accepted) return;
            std::vector<double> s(n_), y(n_);
            for (std::size_t i = 0; i < n_; ++i) {
                s[i] = x_new[i] - x[i];
                y[i] = g_new[i] - g[i];
            }
            const double sy = dot(s, y);
            if (sy > 1e-12 * std::sqrt(dot(s, s) * dot(y, y))) {
                if (s_.size() == memory_) {
                    s_.erase(s_.begin());
                    y_.erase(y_.begin());
                    rho_.erase(rho_.begin());
                }
                s_.push_back(std::move(s));
                y_.push_back(std::move(y));
                rho_.push_back(1.0 / sy);
            }
            const double decrease = fx - f_new;
            x.swap(x_new);
            g.swap(g_new);
            fx = f_new;
            if (decrease <= tolerance * std::max(1.0, std::abs(fx))) {
                if (++quiet >= 3) return;
            } else {
                quiet = 0;
            }
        }
    }

private:
    static double dot(const std::vector<double>& a, const std::vector<double>& b) {
        double s = 0;
        for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
        return s;
    }

    void direction(const std::vector<double>& g, std::vector<double>& d) {
        d = g;
        std::vector<double> alpha(s_.size());
        for (std::size_t j = s_.size(); j-- > 0;) {
            alpha[j] = rho_[j] * dot(s_[j], d);
            for (std::size_t i = 0; i < n_; ++i) d[i] -= alpha[j] * y_[j][i];
        }
        if (!s_.empty()) {
            const double gamma = dot(s_.back(), y_.back()) / dot(y_.back(), y_.back());
            for (double& v : d) v *= gamma;
        }
        for (std::size_t j = 0; j < s_.size(); ++j) {
            const double beta = rho_[j] * dot(y_[j], d);
            for (std::size_t i = 0; i < n_; ++i) d[i] += (alpha[j] - beta) * s_[j][i];
        }
        for (double& v : d) v = -v;
    }

    std::size_t n_, memory_;
    std::vector<std::vector<double>> s_, y_;
    std::vector<double> rho_;
};

}  // namespace multitone
