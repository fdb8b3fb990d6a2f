#include "core/estimation/objective.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/SVD>

#include "core/inference/score.hpp"
#include "core/parallel/cancel.hpp"
#include "core/statespace/batched_filter.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"

namespace velmora {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Weight of an observation without a positive variance in the GLS sums, and
// the variance charged to it in the residual sums.
constexpr double kGlsNoInfoWeight = 1e-10;
// Singular values at most this large are treated as zero in the GLS solve.
constexpr double kGlsSingularFloor = 1e-12;

bool all_finite(const Vec& v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

Vec negated(Vec v) {
    for (double& x : v) x = -x;
    return v;
}

// Exact comparison; a NaN anywhere makes the points unequal.
bool memo_hit(const ObjectiveContext& ctx, const Vec& x) {
    if (!ctx.memo || ctx.memo->x.size() != x.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!(ctx.memo->x[i] == x[i])) return false;
    return true;
}

struct Model {
    SplitParams params;
    InitialState init;
};

// The system of the cache brought to the parameters (or built when the cache
// is empty), and its initial state. exog: the columns the system carries.
TextResult<InitialState> prepare_system(ObjectiveContext& ctx, const SplitParams& params,
                                        const Columns* exog) {
    // The update reads the columns without checking them; a cache built
    // without columns (profiled objective) has not checked them either, so
    // columns that do not fit go to the builder for its error.
    const bool columns_fit = check_exog_columns(ctx.spec, ctx.series.size(), exog).ok();
    if (ctx.system && columns_fit) {
        update_state_space(*ctx.system, ctx.spec, params, exog);
    } else {
        auto built = build_state_space(ctx.spec, params, ctx.series.size(), exog);
        if (!built) return built.error().message();
        ctx.system = std::move(*built);
    }
    InitialState init = initialize_state(*ctx.system, ctx.spec);
    // A point whose stationary start cannot be formed has no likelihood the
    // search may compare: the diffuse fallback's value there is that of a
    // shorter series, often far above the true one next to it.
    if (stationary_start_lost(init, ctx.spec.enforce_stationarity))
        return std::string("the stationary initial covariance cannot be formed at this point");
    return init;
}

// The public unconstrained vector of a runner's point.
Vec public_point(const ObjectiveContext& ctx, const Vec& x) {
    return ctx.coords ? to_public(*ctx.coords, ctx.spec, x) : x;
}

// The gradient of the cost with respect to a runner's point x from the
// constrained-space score g: through the transformation at the public
// point u, then through the search coordinates.
TextResult<Vec> runner_gradient(const ObjectiveContext& ctx, const Vec& x, const Vec& u, const Vec& g) {
    auto gu = transform_gradient(u, g, ctx.spec);
    if (!gu) return gu.error().message();
    if (ctx.coords) return negated(gradient_to_search(*ctx.coords, ctx.spec, x, *gu, g));
    return negated(std::move(*gu));
}

TextResult<Model> model_for(ObjectiveContext& ctx, const Vec& u) {
    auto c = transform_params(u, ctx.spec);
    if (!c) return c.error().message();
    auto split = split_params(*c, ctx.spec);
    if (!split) return split.error().message();
    auto init = prepare_system(ctx, *split, ctx.columns());
    if (!init) return std::move(init).error();
    return Model{std::move(*split), std::move(*init)};
}

TextResult<double> loglike_impl(ObjectiveContext& ctx, const Vec& x) {
    auto model = model_for(ctx, public_point(ctx, x));
    if (!model) return std::move(model).error();
    ++ctx.passes;
    auto summary = filter_loglike(ctx.series, *ctx.system, model->init,
                                  filter_options(ctx.spec));
    if (!summary) return summary.error().message();
    if (!std::isfinite(summary->loglike)) return std::string("non-finite log-likelihood");
    return summary->loglike;
}

// The filter's likelihood and the score come from one pass whose state and
// covariance recursions are the filter's own, so the value equals that of
// loglike_impl to the last bit and the filter's failures come first.
TextResult<ValueGradient> value_and_gradient_impl(ObjectiveContext& ctx, const Vec& x) {
    const Vec u = public_point(ctx, x);
    auto model = model_for(ctx, u);
    if (!model) return std::move(model).error();
    ++ctx.passes;
    auto both = loglike_and_score(ctx.series, *ctx.system, model->init, ctx.spec, model->params,
                                  filter_options(ctx.spec), ctx.columns(),
                                  &ctx.score_workspace);
    if (!both) return both.error().message();
    if (!std::isfinite(both->loglike)) return std::string("non-finite log-likelihood");
    auto gx = runner_gradient(ctx, x, u, both->gradient);
    if (!gx) return std::move(gx).error();
    return ValueGradient{-both->loglike, std::move(*gx)};
}

TextResult<Vec> gradient_impl(ObjectiveContext& ctx, const Vec& x) {
    const Vec u = public_point(ctx, x);
    auto model = model_for(ctx, u);
    if (!model) return std::move(model).error();
    ++ctx.passes;
    auto g = score(ctx.series, *ctx.system, model->init, ctx.spec, model->params,
                   filter_options(ctx.spec), ctx.columns());
    if (!g) return g.error().message();
    return runner_gradient(ctx, x, u, *g);
}

double qn_cost_impl(ObjectiveContext& ctx, const Vec& x) {
    if (memo_hit(ctx, x)) return ctx.memo->cost;
    auto ll = loglike_impl(ctx, x);
    return ll ? -*ll : kFailureValue;
}

// Full unconstrained vector from a profiled one: the trend entries, then the
// regression coefficients, then the rest.
Vec with_coefficients(const Vec& z, u64 n_trend, const Vec& beta) {
    Vec full;
    full.reserve(z.size() + beta.size());
    full.insert(full.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(n_trend));
    full.insert(full.end(), beta.begin(), beta.end());
    full.insert(full.end(), z.begin() + static_cast<std::ptrdiff_t>(n_trend), z.end());
    return full;
}

// β minimising Σ w_t·(v_0t − β'·v_t)²: the normal equations A·β = b solved
// through the singular value decomposition of A, with the singular values
// at most 1e-12 treated as zero (a minimum-norm solution when the
// regressors are collinear after filtering).
TextResult<Vec> solve_gls(const MatrixXd& A, const VectorXd& b) {
    if (!A.allFinite() || !b.allFinite())
        return std::string("profiled exog GLS solve failed: non-finite normal equations");
    Eigen::JacobiSVD<MatrixXd> svd(A, Eigen::ComputeFullU | Eigen::ComputeFullV);
    if (svd.info() != Eigen::Success)
        return std::string("profiled exog GLS solve failed: singular value decomposition did not converge");
    const VectorXd& sv = svd.singularValues();
    VectorXd proj = svd.matrixU().transpose() * b;
    for (Index i = 0; i < sv.size(); ++i) proj(i) = sv(i) > kGlsSingularFloor ? proj(i) / sv(i) : 0.0;
    const VectorXd beta = svd.matrixV() * proj;
    return Vec(beta.data(), beta.data() + beta.size());
}

TextResult<ProfiledPoint> profiled_impl(ObjectiveContext& ctx, const Vec& z) {
    const ModelSpec& spec = ctx.spec;
    const u64 n_trend = spec.n_trend();
    const u64 expected = spec.k_params() - spec.n_exog;
    if (z.size() != expected)
        return "profiled parameter length mismatch: expected " + std::to_string(expected) +
               ", got " + std::to_string(z.size());

    const Vec zero_beta(spec.n_exog, 0.0);
    const Vec u0 = with_coefficients(z, n_trend, zero_beta);
    auto c0 = transform_params(u0, spec);
    if (!c0) return c0.error().message();
    auto split0 = split_params(*c0, spec);
    if (!split0) return split0.error().message();

    if (spec.n_exog == 0) {
        auto init = prepare_system(ctx, *split0, ctx.columns());
        if (!init) return std::move(init).error();
        ++ctx.passes;
        auto summary =
            filter_loglike(ctx.series, *ctx.system, *init, filter_options(spec));
        if (!summary) return summary.error().message();
        return ProfiledPoint{std::move(*split0), u0, -summary->loglike};
    }

    // The regression part is left out of the system (its coefficients are
    // zero here) and the series and every column go through one covariance
    // recursion. The filter is affine in the data: the innovations of a
    // series z are A·z − b, where b, the effect of the trend intercept, is
    // the same for every series. Those of y − Σβ_i·x_i are therefore
    // v_0t − Σβ_i·(A·x_i)_t, so the columns enter with their linear part
    // A·x_i only: their innovations minus those of a zero series (which are
    // −b). Without a trend b = 0 and the zero series is not needed.
    const Columns* cols = ctx.columns();
    if (auto columns = check_exog_columns(spec, ctx.series.size(), cols); !columns)
        return columns.error().message();
    auto init = prepare_system(ctx, *split0, nullptr);
    if (!init) return std::move(init).error();
    const std::size_t k = spec.n_exog;
    const std::size_t n = ctx.series.size();
    const bool has_intercept = ctx.system->state_intercept.size() > 0 &&
                               !ctx.system->state_intercept.isZero(0.0);
    std::vector<Vec> batch;
    batch.reserve(k + 2);
    batch.push_back(ctx.series);
    for (std::size_t i = 0; i < k; ++i)
        batch.push_back(cols ? (*cols)[i] : Vec(n, 0.0));
    if (has_intercept) batch.emplace_back(n, 0.0);
    ++ctx.passes;
    auto filtered = kalman_filter_batched(batch, *ctx.system, *init, spec.skip_missing);
    if (!filtered) return filtered.error().message();
    if (filtered->n_eff == 0) return std::string("profiled objective has no effective observations");
    auto& inn = filtered->innovations;
    if (has_intercept) {
        const Vec& offset = inn.back();
        for (std::size_t i = 1; i <= k; ++i)
            for (std::size_t t = 0; t < n; ++t) inn[i][t] -= offset[t];
    }

    const std::size_t burn = static_cast<std::size_t>(init->burn);
    const Vec& F = filtered->variances;
    MatrixXd A = MatrixXd::Zero(static_cast<Index>(k), static_cast<Index>(k));
    VectorXd b = VectorXd::Zero(static_cast<Index>(k));
    VectorXd vt(static_cast<Index>(k));
    // Missing steps (NaN innovations of the series) carry no term.
    const auto observed = [&](std::size_t t) { return !spec.skip_missing || !std::isnan(inn[0][t]); };
    for (std::size_t t = burn; t < n; ++t) {
        if (!observed(t)) continue;
        const double w = (std::isfinite(F[t]) && F[t] > 0.0) ? 1.0 / F[t] : kGlsNoInfoWeight;
        for (std::size_t i = 0; i < k; ++i) vt(static_cast<Index>(i)) = inn[i + 1][t];
        A.noalias() += w * vt * vt.transpose();
        b += (w * inn[0][t]) * vt;
    }
    auto beta = solve_gls(A, b);
    if (!beta) return std::move(beta).error();

    LikelihoodSums sums;
    for (std::size_t t = burn; t < n; ++t) {
        if (!observed(t)) continue;
        double e = inn[0][t];
        for (std::size_t i = 0; i < k; ++i) e -= (*beta)[i] * inn[i + 1][t];
        if (std::isfinite(F[t]) && F[t] > 0.0) {
            sums.add(e, F[t]);
        } else {
            sums.add_uninformative(e);
        }
    }
    if (!sums.finite()) return std::string("profiled objective produced non-finite Kalman sums");
    const double loglike =
        loglike_value(sums, filtered->n_eff, spec.concentrate_scale, ctx.system->state_cov(0, 0)).loglike;
    if (!std::isfinite(loglike)) return std::string("profiled objective produced non-finite loglike");

    Vec full = with_coefficients(z, n_trend, *beta);
    auto c = transform_params(full, spec);
    if (!c) return c.error().message();
    auto split = split_params(*c, spec);
    if (!split) return split.error().message();
    return ProfiledPoint{std::move(*split), std::move(full), -loglike};
}

TextResult<ValueGradient> profiled_gradient_impl(ObjectiveContext& ctx, const Vec& z) {
    auto point = profiled_impl(ctx, z);
    if (!point) return std::move(point).error();
    auto init = prepare_system(ctx, point->params, ctx.columns());
    if (!init) return std::move(init).error();
    ++ctx.passes;
    auto g = score(ctx.series, *ctx.system, *init, ctx.spec, point->params,
                   filter_options(ctx.spec), ctx.columns());
    if (!g) return g.error().message();
    auto gu = transform_gradient(point->full, *g, ctx.spec);
    if (!gu) return gu.error().message();
    // At the GLS coefficients the cost is stationary in β, so the profiled
    // gradient is the full gradient without the regression block.
    const u64 n_trend = ctx.spec.n_trend();
    Vec out;
    out.reserve(gu->size() - ctx.spec.n_exog);
    for (std::size_t i = 0; i < gu->size(); ++i)
        if (i < n_trend || i >= n_trend + ctx.spec.n_exog) out.push_back(-(*gu)[i]);
    return ValueGradient{point->cost, std::move(out)};
}

// Every evaluation of a runner passes here, so this is where a cancelled
// call stops its runners: an evaluation asked for after the cancellation
// fails at once, and one that was running when it came fails too (the filter
// passes end early then, so their numbers mean nothing). The runners take
// the failure as they take any other and wind down within a few cheap steps;
// the caller discards what they return.
template <class T, class Eval>
TextResult<T> unless_cancelled(Eval&& eval) {
    if (parallel::cancellation_requested()) return std::string(parallel::kCancelledMessage);
    TextResult<T> r = eval();
    if (parallel::cancellation_requested()) return std::string(parallel::kCancelledMessage);
    return r;
}

}  // namespace

TextResult<double> objective_loglike(ObjectiveContext& ctx, const Vec& x) {
    ContextUse use(ctx);
    if (!use.held()) return std::string(kContextInUseMessage);
    return unless_cancelled<double>([&] { return loglike_impl(ctx, x); });
}

TextResult<ValueGradient> objective_value_and_gradient(ObjectiveContext& ctx, const Vec& x) {
    ContextUse use(ctx);
    if (!use.held()) return std::string(kContextInUseMessage);
    return unless_cancelled<ValueGradient>([&] { return value_and_gradient_impl(ctx, x); });
}

TextResult<Vec> objective_gradient(ObjectiveContext& ctx, const Vec& x) {
    ContextUse use(ctx);
    if (!use.held()) return std::string(kContextInUseMessage);
    return unless_cancelled<Vec>([&] { return gradient_impl(ctx, x); });
}

double qn_cost(ObjectiveContext& ctx, const Vec& x) {
    ContextUse use(ctx);
    if (!use.held()) return kFailureValue;
    auto cost = unless_cancelled<double>([&]() -> TextResult<double> { return qn_cost_impl(ctx, x); });
    return cost ? *cost : kFailureValue;
}

Vec qn_gradient(ObjectiveContext& ctx, const Vec& x) {
    ContextUse use(ctx);
    if (!use.held() || parallel::cancellation_requested())
        return Vec(x.size(), std::numeric_limits<double>::quiet_NaN());
    if (memo_hit(ctx, x)) return ctx.memo->gradient;
    if (auto vg = value_and_gradient_impl(ctx, x);
        vg && std::isfinite(vg->value) && all_finite(vg->gradient) && !parallel::cancellation_requested()) {
        ctx.memo = GradientMemo{x, vg->value, vg->gradient};
        return std::move(vg->gradient);
    }
    if (parallel::cancellation_requested()) return Vec(x.size(), std::numeric_limits<double>::quiet_NaN());
    if (auto g = gradient_impl(ctx, x); g && all_finite(*g)) return std::move(*g);
    return difference_gradient([&](const Vec& p) { return qn_cost_impl(ctx, p); }, x);
}

TextResult<ProfiledPoint> profiled_objective(ObjectiveContext& ctx, const Vec& z) {
    ContextUse use(ctx);
    if (!use.held()) return std::string(kContextInUseMessage);
    return unless_cancelled<ProfiledPoint>([&] { return profiled_impl(ctx, z); });
}

TextResult<ValueGradient> profiled_objective_gradient(ObjectiveContext& ctx, const Vec& z) {
    ContextUse use(ctx);
    if (!use.held()) return std::string(kContextInUseMessage);
    return unless_cancelled<ValueGradient>([&] { return profiled_gradient_impl(ctx, z); });
}

}  // namespace velmora
