#include "core/estimation/runners.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/optimizer/nelder_mead.hpp"
#include "core/optimizer/quasi_newton.hpp"
#include "core/optimizer/trust_region.hpp"

namespace velmora {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The coordinate search on the regression coefficients.
constexpr std::uint64_t kMaxSweeps = 6;
constexpr int kMaxProbes = 24;
constexpr int kMaxExpansions = 24;

Differentiable on_objective(ObjectiveContext& ctx) {
    return Differentiable{
        [&ctx](const Vec& x) { return qn_cost(ctx, x); },
        [&ctx](const Vec& x, Vec& g) {
            Vec q = qn_gradient(ctx, x);
            std::copy(q.begin(), q.end(), g.begin());
        },
    };
}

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

TextResult<RunOutcome> run_nelder_mead(ObjectiveContext& ctx, const Vec& x0, std::uint64_t maxiter) {
    NelderMeadSettings settings;
    settings.maxiter = maxiter;
    return nelder_mead_minimize([&ctx](const Vec& x) { return qn_cost(ctx, x); }, x0, settings);
}

Vec bfgs_initial_inverse_hessian(ObjectiveContext& ctx, const Vec& x0) {
    TextResult<Vec> g = objective_gradient(ctx, x0);
    Vec h(x0.size(), 0.1);
    if (!g || g->size() != x0.size()) return h;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const double gi = (*g)[i];
        h[i] = std::isnan(gi) ? 0.1 / 0.001 : 0.1 / std::max(std::abs(gi), 0.001);
    }
    return h;
}

Result<RunOutcome> run_bfgs(ObjectiveContext& ctx, const Vec& x0, std::uint64_t maxiter) {
    QuasiNewtonSettings settings;
    settings.maxiter = maxiter;
    TextResult<RunOutcome> bfgs = bfgs_minimize(on_objective(ctx), x0, bfgs_initial_inverse_hessian(ctx, x0), settings);
    if (bfgs) {
        bfgs->label = "bfgs";
        return std::move(*bfgs);
    }
    TextResult<RunOutcome> nm = run_nelder_mead(ctx, x0, maxiter);
    if (!nm) return ModelError::optimization_failed(nm.error());
    nm->label = "nelder-mead (fallback)";
    return std::move(*nm);
}

TextResult<RunOutcome> run_lbfgs(ObjectiveContext& ctx, const Vec& x0, std::uint64_t maxiter) {
    QuasiNewtonSettings settings;
    settings.maxiter = maxiter;
    return lbfgs_minimize(on_objective(ctx), x0, settings);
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
                                    std::uint64_t maxiter, const EarlyStop* stop) {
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
        trust_region_iterate(cost, gradient, x0, setup->f, setup->g, maxiter, BudgetTest::BeforeIteration, stop);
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
