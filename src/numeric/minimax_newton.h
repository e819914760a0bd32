// The Newton step of a nonlinear minimax, min_x max_j F_j(x), on the
// functions taken as active (those equal at the solution): the second stage
// of Hald and Madsen's combined method ("Combined LP and quasi-Newton
// methods for minimax optimization", Math. Programming 20, 1981), here with
// the exact Hessian in place of their quasi-Newton one.
//
// At a minimax solution with active set A, with multipliers l_j > 0
// (sum_A l_j = 1) and level t,
//
//     sum_A l_j grad F_j = 0,   F_j(x) = t for j in A,
//
// and Newton's method on these n + p + 1 equations is, step for step, the
// equality-constrained quadratic programme
//
//     minimise over (d, t)   t + d' W d / 2   subject to   f_j + g_j . d = t  (j in A),
//
// with f_j = F_j(x), g_j = grad F_j(x) and W = sum_A l_j Hess F_j(x), the
// Hessian of the Lagrangian at the current multipliers; the QP's
// multipliers mu are the new l. Near a solution where the active gradients
// (with the level's column) are independent, the multipliers are positive
// and the reduced Hessian is positive definite, the steps converge
// quadratically, also where there are fewer active functions than
// variables, where a linear (LP) step only creeps.
//
// Solved by the null-space method: with the constraint matrix C = [G, -1]
// (p x (n + 1)), an LU factorisation with row pivoting of C' (P C' = L U,
// L unit lower trapezoidal (n + 1) x p) gives a particular solution of the
// constraints and, from L's last rows, a basis Z of their null space
// (q = n + 1 - p columns, made orthonormal). The free part w of the step
// minimises the QP's objective on that space, Z' (c + W d0) . w +
// w' Z' W Z w / 2 (c the level's unit vector), within |w| <= radius:
// away from a solution Z' W Z need not be positive definite, and the
// radius (a trust region, solved exactly in the eigenvectors of the q x q
// matrix, as Moré and Sorensen characterise it) keeps the step finite and
// lets a caller globalise it. Then mu from the first p rows of L U mu =
// -P (W d + c). Cost: the LU's (n + 1) p^2 - p^3 / 3 multiply-adds (in
// blocks, between which stop() is asked), q + 1 products with W, q
// triangular solves of order p and O(q^3) for the trust region; memory
// (n + 1) (p + q) doubles.
//
// Units are the caller's; the factorisation judges dependence by pivots
// below 1e-11 of the largest entry of C. Deterministic. Throws
// MinimaxNewtonError for p = 0, n = 0, a matrix of another size or values
// that are not finite; std::bad_alloc when memory runs out.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "base/library_error.h"

namespace multitone {

class MinimaxNewtonError : public Error {
public:
    explicit MinimaxNewtonError(const std::string& message) : Error(ErrorKind::invalid_argument, message) {}
};

enum class MinimaxNewtonStatus {
    solved,
    too_many,   // p > n + 1: more active functions than unknowns
    dependent,  // the active gradients with the level's column are dependent
    stopped,    // stop() returned true
};

struct MinimaxNewtonResult {
    MinimaxNewtonStatus status = MinimaxNewtonStatus::stopped;
    std::vector<double> step;         // d, n values
    double level = 0;                 // t: the active functions' common value to first order
    std::vector<double> multipliers;  // mu, p values summing to 1 (some may be negative)
    bool newton = false;              // the free part is the QP's own minimum, inside the radius
    double free_length = 0;           // |w|, at most the radius (0 when p = n + 1)
};

// f: p values; g: p * n values, row j at g[j * n]; hessian_times(v, out)
// writes W v into out (n values each); radius > 0 bounds the free part
// (the level's unknown counts in its length). stop() is asked every 16
// columns of the factorisation (each about n p multiply-adds) and may be
// empty.
MinimaxNewtonResult minimax_newton_step(std::span<const double> f, std::span<const double> g, std::size_t n,
                                        const std::function<void(const double*, double*)>& hessian_times, double radius,
                                        const std::function<bool()>& stop);

}  // namespace multitone
