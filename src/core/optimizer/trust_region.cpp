#include "core/optimizer/trust_region.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <Eigen/Dense>

#include "core/optimizer/nelder_mead.hpp"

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

// The coordinate search on the regression coefficients.
constexpr std::uint64_t kMaxSweeps = 6;
constexpr int kMaxProbes = 24;
constexpr int kMaxExpansions = 24;

// The cost −loglike of the exact likelihood, with the objective's text when
// it cannot be computed.
TextResult<double> exact_cost(ObjectiveContext& ctx, const Vec& x) {
    auto ll = objective_loglike(ctx, x);
    if (!ll) return std::move(ll).error();
    return -*ll;
}

// Sample standard deviation (divisor count − 1); 1 for one value or none.
double sample_sd(const Vec& v) {
    if (v.size() <= 1) return 1.0;
    double mean = 0.0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    return std::sqrt(ss / static_cast<double>(v.size() - 1));
}

// The scale of coefficient j, the ratio of the spread of the series to that
// of its column, so that the first probe moves the fitted regression part by
// about a quarter of the series' spread: s_j = max(Y/A_j, 1), Y the sample
// SD of the series when finite and above 1 (else 1), A_j that of column j,
// at least 1e-12, when finite and positive (else 1).
double coefficient_scale(const ObjectiveContext& ctx, std::size_t j) {
    if (!ctx.exog || ctx.exog->size() < j + 1) return 1.0;
    const double sd_y = sample_sd(ctx.series);
    const double y_spread = (std::isfinite(sd_y) && sd_y > 1.0) ? sd_y : 1.0;
    const double sd_x = sample_sd((*ctx.exog)[j]);
    const double x_spread = (std::isfinite(sd_x) && sd_x > 0.0) ? std::max(sd_x, 1e-12) : 1.0;
    return std::max(y_spread / x_spread, 1.0);
}

// One coefficient's search from beta, whose cost is f_cur. Returns the new
// value and its cost, or nothing when no probe found a lower cost.
std::optional<LineMinimum> search_coefficient(const std::function<double(double)>& c, double beta,
                                              double scale, double f_cur) {
    // Probe β ± v, halving v until one side falls below f_cur.
    double v = 0.25 * std::max(std::max(std::abs(beta), scale), 1.0);
    double direction = 0.0;
    double f_first = 0.0;
    for (int probe = 0; probe < kMaxProbes; ++probe) {
        const double f_minus = c(beta - v);
        const double f_plus = c(beta + v);
        if (f_minus < f_cur || f_plus < f_cur) {
            const bool minus = f_minus <= f_plus && f_minus < f_cur;
            direction = minus ? -1.0 : 1.0;
            f_first = minus ? f_minus : f_plus;
            break;
        }
        v *= 0.5;
        if (v <= 1e-8 * (std::abs(beta) + 1.0)) return std::nullopt;
    }
    if (direction == 0.0) return std::nullopt;

    // Expand through β + d·v, β + 3d·v, β + 7d·v, … while the cost falls.
    // The minimum then lies between the point before the last improving
    // one and the first point that did not improve.
    double previous = beta;
    double current = beta + direction * v;
    double f_current = f_first;
    double step = v;
    for (int expansion = 0; expansion < kMaxExpansions; ++expansion) {
        step *= 2.0;
        const double next = current + direction * step;
        const double f_next = c(next);
        if (!(std::isfinite(f_next) && f_next < f_current)) {
            const LineMinimum m = brent_minimize(c, std::min(previous, next), std::max(previous, next));
            if (std::isfinite(m.value) && m.value < f_current) return m;
            return LineMinimum{current, f_current};
        }
        previous = current;
        current = next;
        f_current = f_next;
    }
    // Still falling after every expansion: the last point, unrefined.
    return LineMinimum{current, f_current};
}

struct IterationStart {
    double f = 0.0;
    Vec g;
};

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
                                       double f0, Vec g0, std::uint64_t budget, BudgetTest when) {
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

        if (rho > kAcceptRatio && std::isfinite(f_trial) && f_trial < f) {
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
        } else {
            ++rejections;
            if (rejections >= kRejectionsBeforeHalving) radius *= 0.5;
        }

        ++k;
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

double refine_exog_coefficients(ObjectiveContext& ctx, const ModelSpec& spec, Vec& x, double cost) {
    const std::size_t k = spec.n_exog;
    const std::size_t first = spec.n_trend();
    if (k == 0 || x.size() < first + k) return cost;
    const std::uint64_t sweeps = std::min<std::uint64_t>(std::max<std::uint64_t>(k + 1, 2), kMaxSweeps);

    double f_cur = cost;
    for (std::uint64_t sweep = 0; sweep < sweeps; ++sweep) {
        const double f_start = f_cur;
        bool changed = false;
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t idx = first + j;
            const double beta = x[idx];
            const double tol = std::max(1e-9 * std::max(std::abs(f_cur), 1.0), 1e-8);
            // −loglike with coefficient j at b; +∞ where it cannot be computed.
            const std::function<double(double)> c = [&](double b) {
                x[idx] = b;
                auto f_b = exact_cost(ctx, x);
                x[idx] = beta;
                return f_b ? *f_b : kInfinity;
            };
            const auto found = search_coefficient(c, beta, coefficient_scale(ctx, j), f_cur);
            if (found && f_cur - found->value > tol) {
                x[idx] = found->x;
                f_cur = found->value;
                changed = true;
            }
        }
        if (!changed) break;
        if (f_start - f_cur <= std::max(1e-9 * std::max(std::abs(f_start), 1.0), 1e-8)) break;
    }
    return f_cur;
}

Result<RunOutcome> run_trust_region(ObjectiveContext& ctx, const Vec& x0, const ModelSpec& spec,
                                    std::uint64_t maxiter) {
    const TextCost cost = [&ctx](const Vec& x) { return exact_cost(ctx, x); };
    const TextGradient gradient = [&cost](const Vec& x) { return fd_gradient(cost, x); };

    const auto setup = [&]() -> TextResult<IterationStart> {
        auto f0 = cost(x0);
        if (!f0) return "trust-region: initial cost failed: " + f0.error();
        auto g0 = gradient(x0);
        if (!g0) return "trust-region: initial gradient failed: " + g0.error();
        if (g0->size() != x0.size())
            return "trust-region: gradient len " + std::to_string(g0->size()) + " != n " +
                   std::to_string(x0.size());
        return IterationStart{*f0, std::move(*g0)};
    }();
    if (!setup) {
        // The setup's message is not reported: Nelder–Mead needs no
        // gradient and may still find its way from x0.
        auto nm = run_nelder_mead(ctx, x0, maxiter);
        if (!nm) return ModelError::optimization_failed(std::move(nm).error());
        nm->label = "nelder-mead (fallback)";
        return std::move(*nm);
    }

    TrustRegionResult it =
        trust_region_iterate(cost, gradient, x0, setup->f, setup->g, maxiter, BudgetTest::BeforeIteration);
    double value = it.value;
    if (spec.n_exog > 0) value = refine_exog_coefficients(ctx, spec, it.x, it.value);
    return RunOutcome{std::move(it.x), value, it.n_iter, it.converged, "trust-region"};
}

Result<RunOutcome> run_profile_trust_region(ObjectiveContext& ctx, const Vec& x0, const ModelSpec& spec,
                                            std::uint64_t maxiter, bool start_given) {
    if (spec.n_exog == 0) return run_trust_region(ctx, x0, spec, maxiter);
    if (!ctx.exog || ctx.exog->empty())
        return ModelError::invalid_input("profile-trust-region requires exog columns when n_exog > 0");

    // Warm start on ⌊3·maxiter/4⌋ iterations (at least 1), written so that
    // 3·maxiter cannot overflow.
    Vec start = x0;
    std::uint64_t warm_iter = 0;
    if (maxiter >= 2 && !start_given) {
        const std::uint64_t warm_budget = std::max<std::uint64_t>(3 * (maxiter / 4) + 3 * (maxiter % 4) / 4, 1);
        if (auto warm = run_trust_region(ctx, x0, spec, warm_budget)) {
            start = std::move(warm->x);
            warm_iter = warm->n_iter;
        }
    }
    const std::uint64_t budget = maxiter > warm_iter ? maxiter - warm_iter : 1;

    // The reduced vector: trend entries, then everything after the
    // regression block.
    const std::size_t first = spec.n_trend();
    const std::size_t last = first + spec.n_exog;
    Vec z;
    z.reserve(start.size());
    for (std::size_t i = 0; i < start.size(); ++i)
        if (i < first || i >= last) z.push_back(start[i]);

    const TextCost cost = [&ctx](const Vec& v) -> TextResult<double> {
        auto point = profiled_objective(ctx, v);
        if (!point) return std::move(point).error();
        return point->cost;
    };
    // The analytic gradient of the profiled cost, central differences when
    // it fails; the differences' text when both fail.
    const TextGradient gradient = [&ctx, &cost](const Vec& v) -> TextResult<Vec> {
        if (auto vg = profiled_objective_gradient(ctx, v)) return std::move(vg->gradient);
        return fd_gradient(cost, v);
    };

    auto f0 = cost(z);
    if (!f0) return ModelError::optimization_failed("profile-trust-region: initial cost failed: " + f0.error());
    auto g0 = gradient(z);
    if (!g0)
        return ModelError::optimization_failed("profile-trust-region: initial gradient failed: " + g0.error());
    if (g0->size() != z.size())
        return ModelError::optimization_failed("profile-trust-region: gradient len " +
                                               std::to_string(g0->size()) + " != n " + std::to_string(z.size()));

    TrustRegionResult it =
        trust_region_iterate(cost, gradient, std::move(z), *f0, std::move(*g0), budget, BudgetTest::AfterIteration);

    auto point = profiled_objective(ctx, it.x);
    if (!point) return ModelError::optimization_failed(std::move(point).error());
    return RunOutcome{std::move(point->full), it.value, it.n_iter + warm_iter, it.converged,
                      "profile-trust-region"};
}

}  // namespace velmora
