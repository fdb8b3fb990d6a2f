#include "core/optimizer/quasi_newton.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>


namespace velmora {

namespace {

using Eigen::Map;
using Eigen::MatrixXd;
using Eigen::VectorXd;

double dot(const Vec& a, const Vec& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

enum class Verdict { Continue, Converged, Limit };

// The stopping rules, checked after every iteration (and once at the start)
// in this order: gradient norm, change of cost, iteration limit, and a target
// cost of −∞ that only a cost of −∞ meets.
Verdict verdict(const Vec& g, double f, double previous_f, double best_f, std::uint64_t iter,
                const QuasiNewtonSettings& s) {
    if (std::sqrt(dot(g, g)) < s.gradient_tolerance) return Verdict::Converged;
    if (std::abs(f - previous_f) < s.cost_change_tolerance) return Verdict::Converged;
    if (iter >= s.maxiter) return Verdict::Limit;
    if (best_f <= -std::numeric_limits<double>::infinity()) return Verdict::Converged;
    return Verdict::Continue;
}

// Shared frame of both methods: the start, the line search along the
// direction the method proposes, the record of the best point and the
// stopping rules. direction(g, d) writes d; update(s, y) takes the step
// s = x_{k+1} − x_k and the gradient change y = g_{k+1} − g_k.
template <class Direction, class Update>
TextResult<RunOutcome> minimize(const Differentiable& fn, const Vec& x0, const QuasiNewtonSettings& settings,
                                const char* name, Direction&& direction, Update&& update) {
    const std::size_t n = x0.size();
    Vec x = x0, g(n), d(n), x_prev(n), g_prev(n), s(n), y(n);
    LineSearchScratch scratch;
    scratch.resize(n);
    fn.gradient(x, g);
    double f = fn.cost(x);

    Vec best_x = x;
    double best_f = f;
    double previous_f = std::numeric_limits<double>::infinity();
    std::uint64_t iter = 0;
    Verdict v = verdict(g, f, previous_f, best_f, iter, settings);
    while (v == Verdict::Continue) {
        direction(g, d);
        x_prev = x;
        g_prev = g;
        previous_f = f;
        auto searched = more_thuente_search(fn, x, f, g, d, scratch, settings.line_search);
        if (!searched) return std::string(name) + " failed: " + searched.error();
        for (std::size_t i = 0; i < n; ++i) {
            s[i] = x[i] - x_prev[i];
            y[i] = g[i] - g_prev[i];
        }
        // The update keeps the approximation positive definite only when
        // the curvature y·s is positive (Nocedal and Wright 2006, section
        // 6.1); a step without it (a line search that could not meet the
        // Wolfe conditions) leaves the approximation as it was.
        const double ys = dot(y, s);
        if (ys > 0.0 && std::isfinite(ys)) update(s, y, ys);
        ++iter;
        if (f < best_f) {
            best_f = f;
            best_x = x;
        }
        v = verdict(g, f, previous_f, best_f, iter, settings);
    }
    if (std::isnan(best_f)) return std::string(name) + ": no best parameter found";
    return RunOutcome{std::move(best_x), best_f, iter, v == Verdict::Converged, std::string()};
}

}  // namespace

TextResult<RunOutcome> bfgs_minimize(const Differentiable& fn, const Vec& x0, const Vec& h0,
                                     const QuasiNewtonSettings& settings) {
    const auto n = static_cast<Eigen::Index>(x0.size());
    MatrixXd H = MatrixXd::Zero(n, n);
    for (Eigen::Index i = 0; i < n; ++i) H(i, i) = h0[static_cast<std::size_t>(i)];
    VectorXd Hy(n);
    return minimize(
        fn, x0, settings, "BFGS",
        [&](const Vec& g, Vec& d) {
            Map<VectorXd>(d.data(), n).noalias() = -(H * Map<const VectorXd>(g.data(), n));
        },
        // H⁺ = (I − ρ·s·yᵀ)·H·(I − ρ·y·sᵀ) + ρ·s·sᵀ with ρ = 1/(yᵀs), expanded:
        // H⁺ = H − ρ·(H·y·sᵀ + s·yᵀ·H) + (ρ²·yᵀ·H·y + ρ)·s·sᵀ, H symmetric.
        [&](const Vec& s, const Vec& y, double ys) {
            const Map<const VectorXd> sv(s.data(), n), yv(y.data(), n);
            const double rho = 1.0 / ys;
            Hy.noalias() = H * yv;
            const double yHy = yv.dot(Hy);
            H.noalias() -= (rho * Hy) * sv.transpose();
            H.noalias() -= sv * (rho * Hy).transpose();
            H.noalias() += ((rho * rho * yHy + rho) * sv) * sv.transpose();
        });
}

TextResult<RunOutcome> lbfgs_minimize(const Differentiable& fn, const Vec& x0,
                                      const QuasiNewtonSettings& settings) {
    const std::size_t n = x0.size();
    const std::size_t m = std::max<std::size_t>(settings.memory, 1);
    // The last m pairs in a ring; oldest at head.
    std::vector<Vec> S(m, Vec(n)), Y(m, Vec(n));
    Vec rho(m), alpha(m);
    std::size_t head = 0, count = 0;
    return minimize(
        fn, x0, settings, "L-BFGS",
        // Two-loop recursion: d = −H·g with H_0 = γ·I, γ = sᵀy / yᵀy of the
        // newest pair (Nocedal and Wright 2006, equation 7.20).
        [&](const Vec& g, Vec& d) {
            for (std::size_t i = 0; i < n; ++i) d[i] = -g[i];
            for (std::size_t k = count; k-- > 0;) {
                const std::size_t j = (head + k) % m;
                alpha[j] = rho[j] * dot(S[j], d);
                for (std::size_t i = 0; i < n; ++i) d[i] -= alpha[j] * Y[j][i];
            }
            if (count > 0) {
                const std::size_t newest = (head + count - 1) % m;
                const double gamma = dot(S[newest], Y[newest]) / dot(Y[newest], Y[newest]);
                for (double& di : d) di *= gamma;
            }
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t j = (head + k) % m;
                const double beta = rho[j] * dot(Y[j], d);
                for (std::size_t i = 0; i < n; ++i) d[i] += (alpha[j] - beta) * S[j][i];
            }
        },
        [&](const Vec& s, const Vec& y, double ys) {
            std::size_t slot;
            if (count < m) {
                slot = (head + count) % m;
                ++count;
            } else {
                slot = head;
                head = (head + 1) % m;
            }
            S[slot] = s;
            Y[slot] = y;
            rho[slot] = 1.0 / ys;
        });
}

}  // namespace velmora
