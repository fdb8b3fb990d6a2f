#include "core/optimizer/trust_region.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <Eigen/Dense>


namespace velmora {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Initial radius Δ0 = 0.2·√m; the radius never exceeds kMaxRadius.
constexpr double kInitialRadiusPerSqrtDim = 0.2;
constexpr double kMaxRadius = 100.0;
// Below this radius the iteration restarts at Δ0, at most kMaxRestarts times.
constexpr double kMinRadius = 1e-8;
constexpr int kMaxRestarts = 2;
// ‖g‖ below which the iteration has converged, and below which a run that
// exhausted its budget still counts as converged.
constexpr double kGradientTolerance = 1e-5;
constexpr double kBudgetGradientTolerance = 1e-3;
// From the ratio ρ of actual to predicted decrease: below kShrinkRatio the
// radius is quartered, above kGrowRatio (with the step on the boundary)
// doubled, above kAcceptRatio the step may be taken.
constexpr double kShrinkRatio = 0.25;
constexpr double kGrowRatio = 0.75;
constexpr double kAcceptRatio = 0.1;
// From this many consecutive rejections on, each one also halves the radius.
constexpr int kRejectionsBeforeHalving = 6;
// The BFGS update is skipped unless the curvature y'·s exceeds this.
constexpr double kMinCurvature = 1e-10;

// Relative step of the central differences.
constexpr double kDifferenceStep = 1e-5;

// Brent's method: the golden-section fraction (3 − √5)/2, its tolerances
// and iteration limit.
constexpr double kGolden = 0.3819660112501051;
constexpr double kBrentRelTol = 1e-5;
constexpr double kBrentAbsTol = 1.4901161193847656e-8;  // √(machine epsilon)
constexpr int kBrentMaxIter = 40;

}  // namespace

TextResult<Vec> fd_gradient(const TextCost& cost, const Vec& x) {
    Vec g(x.size());
    Vec shifted = x;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double h = (std::abs(x[i]) + 1.0) * kDifferenceStep;
        shifted[i] = x[i] + h;
        auto up = cost(shifted);
        if (!up) return std::move(up).error();
        shifted[i] = x[i] - h;
        auto down = cost(shifted);
        if (!down) return std::move(down).error();
        shifted[i] = x[i];
        g[i] = (*up - *down) / (2.0 * h);
    }
    return g;
}

TrustRegionResult trust_region_iterate(const TextCost& cost, const TextGradient& gradient, Vec x0,
                                       double f0, Vec g0, std::uint64_t budget, BudgetTest when,
                                       const EarlyStop* stop) {
    const std::size_t m = x0.size();
    const Index mi = static_cast<Index>(m);

    // State: x, f, g as std::vector for the callbacks, viewed through Eigen
    // for the algebra; every buffer is allocated once, here.
    Vec x = std::move(x0);
    Vec g = std::move(g0);
    double f = f0;
    Vec trial(m);
    Eigen::Map<VectorXd> xv(x.data(), mi);
    Eigen::Map<VectorXd> gv(g.data(), mi);
    Eigen::Map<VectorXd> trial_v(trial.data(), mi);
    VectorXd p(mi), y(mi), hy(mi);

    // H0 = diag(0.1 / max(|g_i|, 0.001)): a first step of about 0.1 along
    // each coordinate whose slope is not tiny. fmax makes a NaN slope 0.001.
    MatrixXd H = MatrixXd::Zero(mi, mi);
    for (Index i = 0; i < mi; ++i) H(i, i) = 0.1 / std::fmax(std::abs(gv(i)), 0.001);

    const double radius0 = kInitialRadiusPerSqrtDim * std::sqrt(static_cast<double>(m));
    double radius = radius0;
    int restarts = 0;
    int rejections = 0;
    std::uint64_t k = 0;
    double g_norm = gv.norm();
    Vec best_x = x;
    double best_f = f;
    bool converged = false;
    std::uint64_t accepted = 0;

    while (true) {
        if (when == BudgetTest::BeforeIteration && k >= budget) {
            converged = m == 0 || g_norm < kBudgetGradientTolerance;
            break;
        }
        if (m == 0 || g_norm < kGradientTolerance) {
            converged = true;
            break;
        }
        if (radius < kMinRadius) {
            if (restarts >= kMaxRestarts) {
                converged = true;
                break;
            }
            ++restarts;
            rejections = 0;
            radius = radius0;
        }

        // Quasi-Newton step, cut back to the trust region; the decrease the
        // linear model predicts for it, kept positive.
        p.noalias() = -(H * gv);
        double p_norm = p.norm();
        if (p_norm > radius) {
            p *= radius / p_norm;
            p_norm = p.norm();
        }
        const double predicted = std::fmax(-gv.dot(p), 1e-30);

        trial_v = xv + p;
        const auto trial_cost = cost(trial);
        const double f_trial = trial_cost ? *trial_cost : kInfinity;
        const double rho = (f - f_trial) / predicted;

        // A NaN ratio fails both tests and leaves the radius alone.
        if (rho < kShrinkRatio) {
            radius *= 0.25;
        } else if (rho > kGrowRatio && std::abs(p_norm - radius) < 1e-6 * radius) {
            radius = std::min(2.0 * radius, kMaxRadius);
        }

        const bool accept = rho > kAcceptRatio && std::isfinite(f_trial) && f_trial < f;
        if (accept) {
            auto g_trial = gradient(trial);
            if (g_trial && g_trial->size() == m) {
                // BFGS inverse update with s = p, y = g⁺ − g, r = 1/(y'·s):
                // H ← (I − r·s·y')·H·(I − r·y·s') + r·s·s'
                //   = H − r·(s·(Hy)' + (Hy)·s') + (r + r²·y'·H·y)·s·s',
                // H being symmetric. Skipped without positive curvature,
                // which would lose positive definiteness.
                const Eigen::Map<const VectorXd> g_new(g_trial->data(), mi);
                y = g_new - gv;
                const double ys = y.dot(p);
                if (ys > kMinCurvature) {
                    const double r = 1.0 / ys;
                    hy.noalias() = H * y;
                    const double yhy = y.dot(hy);
                    H.noalias() -= (r * p) * hy.transpose();
                    H.noalias() -= (r * hy) * p.transpose();
                    H.noalias() += ((r + r * r * yhy) * p) * p.transpose();
                }
                gv = g_new;
                g_norm = gv.norm();
            }
            xv = trial_v;
            f = f_trial;
            rejections = 0;
            if (f_trial < best_f) {
                best_x = x;
                best_f = f_trial;
            }
            ++accepted;
        } else {
            ++rejections;
            if (rejections >= kRejectionsBeforeHalving) radius *= 0.5;
        }

        ++k;
        // Only an accepted step moves x, so only then can the test change.
        if (stop != nullptr && accept && accepted % std::max<std::uint64_t>(stop->every, 1) == 0 &&
            stop->holds(x)) {
            converged = true;
            break;
        }
        if (when == BudgetTest::AfterIteration && k >= budget) {
            converged = g_norm < kBudgetGradientTolerance;
            break;
        }
    }
    return TrustRegionResult{std::move(best_x), best_f, k, converged};
}

// Boost.Math's brent_find_minima does not serve here: it starts at the upper
// end of the bracket instead of the golden-section point, and derives its
// tolerance from a bit count (relative 2^(1−bits) plus a quarter of that
// absolute), which cannot express tol1 = 1e-5·|x| + √ε.
LineMinimum brent_minimize(const std::function<double(double)>& f, double a, double b) {
    double x = a + kGolden * (b - a);
    double w = x, v = x;
    double fx = f(x);
    double fw = fx, fv = fx;
    double d = 0.0;  // the step just taken
    double e = 0.0;  // the step before it
    for (int iter = 0; iter < kBrentMaxIter; ++iter) {
        const double xm = 0.5 * (a + b);
        const double tol1 = kBrentRelTol * std::abs(x) + kBrentAbsTol;
        const double tol2 = 2.0 * tol1;
        if (std::abs(x - xm) <= tol2 - 0.5 * (b - a)) break;

        bool golden = true;
        if (std::abs(e) > tol1) {
            // The parabola through (v, fv), (w, fw), (x, fx); its vertex is
            // at x + p/q. Taken only when it lies inside (a, b) and moves
            // less than half the step before last, so that the steps shrink
            // at least geometrically. Written so that a NaN from an infinite
            // cost falls through to golden section.
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            if (q > 0.0) p = -p;
            q = std::abs(q);
            const double e_before = e;
            if (std::abs(p) < std::abs(0.5 * q * e_before) && p > q * (a - x) && p < q * (b - x)) {
                e = d;
                d = p / q;
                const double u = x + d;
                // Never evaluate within tol2 of an end of the bracket.
                if (u - a < tol2 || b - u < tol2) d = std::copysign(tol1, xm - x);
                golden = false;
            }
        }
        if (golden) {
            e = (x >= xm) ? a - x : b - x;
            d = kGolden * e;
        }
        // Every step at least tol1.
        const double u = std::abs(d) >= tol1 ? x + d : x + std::copysign(tol1, d);
        const double fu = f(u);
        if (fu <= fx) {
            if (u >= x) a = x; else b = x;
            v = w; fv = fw;
            w = x; fw = fx;
            x = u; fx = fu;
        } else {
            if (u < x) a = u; else b = u;
            if (fu <= fw || w == x) {
                v = w; fv = fw;
                w = u; fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u; fv = fu;
            }
        }
    }
    return LineMinimum{x, fx};
}

}  // namespace velmora
