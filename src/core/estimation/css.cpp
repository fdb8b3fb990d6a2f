/*
 * Scores ARMA parameters by the conditional sum of squares and improves a start with it. prepare
 * differences the series and the exogenous columns once into the CssWorkspace that every later
 * evaluation reuses. evaluate removes the fixed trend mean and the regression part, builds the
 * full AR and MA lag polynomials, runs the residual recursion and returns the concentrated
 * log-likelihood. css_cost maps an unconstrained vector through transform_params and split_params
 * before evaluating, and CssService adds a counted budget and central-difference gradients. The
 * pre-fit runs L-BFGS-B in a box around the untransformed start and falls back to Nelder–Mead when
 * the driver reports an error.
 */
#include "core/estimation/css.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "core/estimation/coordinates.hpp"
#include "core/estimation/objective.hpp"
#include "core/model/polynomial.hpp"
#include "core/optimizer/nelder_mead.hpp"

namespace velmora {

namespace {

// A cost at least this large (a quarter of the largest double) is treated
// as a failed evaluation.
constexpr double kCostCeiling = 4.4942328371557893e307;
// The h of CssService's central differences; each answered request costs 2n extra uncounted cost
// evaluations.
constexpr double kDifferenceStep = 1e-7;
// Every unconstrained coordinate is boxed to [−10, 10], including the trend and variance entries,
// which the cost ignores.
constexpr double kBoxHalfWidth = 10.0;

// prepare leaves ws.mean alone, so a mean set after it survives the later evaluations; adjusted
// and residuals are sized here so evaluate can copy into them without reallocating.
void prepare(CssWorkspace& ws, const Vec& y, const ModelSpec& spec, const Columns* exog) {
    ws.w = difference_series(y, spec);
    ws.x.clear();
    if (exog)
        for (const Vec& col : *exog) ws.x.push_back(difference_series(col, spec));
    ws.adjusted.resize(ws.w.size());
    ws.residuals.resize(ws.w.size());
    ws.prepared = true;
}

// out = f(L)·g(L^s) for a factor f = [1, sign·c_1, …] and a seasonal factor
// g with sign·C_j at lag s·j; the product order is that of poly_mul.
void full_polynomial(Vec& out, const Vec& c, const Vec& C, u64 s, double sign) {
    // With c of size 2, C of size 1 and s = 12, len is 15. out[12] gets sign·C_0 and out[13] gets
    // sign·c_0·sign·C_0, the cross term.
    const std::size_t len = c.size() + s * C.size() + 1;
    out.assign(len, 0.0);
    for (std::size_t i = 0; i <= c.size(); ++i) {
        const double ai = i == 0 ? 1.0 : sign * c[i - 1];
        out[i] += ai;
        for (std::size_t j = 1; j <= C.size(); ++j) out[i + s * j] += ai * (sign * C[j - 1]);
    }
}

// Lag 0 is skipped because it is w_t or e_t itself; a seasonal AR(1) with s = 12 leaves one term
// at lag 12 rather than twelve.
void nonzero_terms(std::vector<std::pair<std::size_t, double>>& terms, const Vec& poly) {
    terms.clear();
    for (std::size_t m = 1; m < poly.size(); ++m)
        if (poly[m] != 0.0) terms.emplace_back(m, poly[m]);
}

// The mean α + β·(t − 1) of the n differenced values at their positions t
// in the prepared series, from the trend of the constrained start under its
// own AR polynomials.
Vec trend_mean(std::size_t n, std::size_t n_raw, const ModelSpec& spec, const Vec& start) {
    // A failed split returns an empty mean, which evaluate then ignores because its size differs
    // from n.
    auto split = split_params(start, spec);
    if (!split) return {};
    const ArLevel level = ar_level(split->ar, split->seasonal_ar, spec.s);
    const Vec v = trend_to_mean_form(spec.trend, split->trend, level);
    double alpha = 0.0, beta = 0.0;
    switch (spec.trend) {
        case TrendKind::Constant: alpha = v[0]; break;
        case TrendKind::Linear: beta = v[0]; break;
        case TrendKind::ConstantLinear: alpha = v[0]; beta = v[1]; break;
        case TrendKind::None: return {};
    }
    Vec mean(n);
    // The differenced values are the last n raw positions, so index i sits at raw position n_raw −
    // n + i.
    for (std::size_t i = 0; i < n; ++i) mean[i] = alpha + beta * mean_form_time(n_raw - n + i, spec);
    return mean;
}

double evaluate(CssWorkspace& ws, const ModelSpec& spec, const SplitParams& params) {
    constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
    const std::size_t n = ws.w.size();
    std::copy(ws.w.begin(), ws.w.end(), ws.adjusted.begin());
    // A mean of any other length is ignored rather than rejected.
    if (ws.mean.size() == n)
        for (std::size_t t = 0; t < n; ++t) ws.adjusted[t] -= ws.mean[t];

    // Regression part, each column aligned at the end of w.
    if (!params.exog.empty() && ws.x.size() == params.exog.size()) {
        for (std::size_t i = 0; i < ws.x.size(); ++i) {
            const Vec& xi = ws.x[i];
            const std::size_t len = std::min(n, xi.size());
            const double beta = params.exog[i];
            // Both the column and w are aligned at their ends: with n = 99 and a column of 98,
            // values 1..98 of adjusted take it and value 0 keeps no regression.
            for (std::size_t c = 0; c < len; ++c) ws.adjusted[n - len + c] -= beta * xi[xi.size() - len + c];
        }
    }

    // For p = 1, P = 1, s = 12, q = 1, Q = 0: t0 = max(13, 1) = 13, so the first 13 residuals are
    // zero and unscored.
    const std::size_t t0 = std::max(spec.p + spec.s * spec.P, spec.q + spec.s * spec.Q);
    if (t0 >= n) return kMinusInf;

    // a carries −φ, b carries +θ (the signs of the lag polynomials).
    full_polynomial(ws.ar_poly, params.ar, params.seasonal_ar, spec.s, -1.0);
    full_polynomial(ws.ma_poly, params.ma, params.seasonal_ma, spec.s, 1.0);
    nonzero_terms(ws.ar_terms, ws.ar_poly);
    nonzero_terms(ws.ma_terms, ws.ma_poly);

    const Vec& w = ws.adjusted;
    Vec& e = ws.residuals;
    // The buffer is reused across evaluations, and the recursion reads e[t − j] below t0, so those
    // entries must be reset.
    std::fill(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(t0), 0.0);
    double ssr = 0.0;
    std::size_t missing = 0;
    for (std::size_t t = t0; t < n; ++t) {
        double v = w[t];
        // m and j never exceed t0 ≤ t, so t − m and t − j stay in range.
        for (const auto& [m, a] : ws.ar_terms) v += a * w[t - m];
        for (const auto& [j, b] : ws.ma_terms) v -= b * e[t - j];
        // A residual that a missing value touches is unknown: it enters the
        // later residuals at its expectation, zero (as the pre-sample ones
        // do), and the sum of squares without a term.
        if (std::isnan(v)) {
            e[t] = 0.0;
            ++missing;
            continue;
        }
        e[t] = v;
        ssr += v * v;
    }
    if (!(std::isfinite(ssr) && ssr > 0.0)) return kMinusInf;
    // The missing residuals leave N. N is at least 1 here, since ssr > 0 needs a scored term.
    const double N = static_cast<double>(n - t0 - missing);
    // For N = 100 and SSR = 200: −50·ln 2 − 50 ≈ −84.66.
    return -(N / 2.0) * std::log(ssr / N) - N / 2.0;
}

}  // namespace

double css_loglike(const Vec& y, const ModelSpec& spec, const SplitParams& params, const Columns* exog,
                   const Vec* mean) {
    CssWorkspace ws;
    prepare(ws, y, spec, exog);
    if (mean) ws.mean = *mean;
    return evaluate(ws, spec, params);
}

Vec css_trend_mean(const Vec& y, const ModelSpec& spec, const Vec& start) {
    if (spec.n_trend() == 0) return {};
    return trend_mean(difference_series(y, spec).size(), y.size(), spec, start);
}

double css_cost(CssContext& ctx, const Vec& x) {
    // The context is prepared lazily; css_prefit_with prepares it earlier so that its trend mean
    // can be set.
    if (!ctx.work.prepared) prepare(ctx.work, ctx.y, ctx.spec, ctx.exog ? &*ctx.exog : nullptr);
    auto constrained = transform_params(x, ctx.spec);
    if (!constrained) return kFailureValue;
    auto split = split_params(*constrained, ctx.spec);
    if (!split) return kFailureValue;
    const double ll = evaluate(ctx.work, ctx.spec, *split);
    // The log-likelihood is negated for the minimisers, and −∞ becomes kFailureValue.
    return std::isfinite(ll) ? -ll : kFailureValue;
}

void CssService::operator()(const Vec& x, double& f, Vec& g) {
    // Past the budget the cost is still returned, but the zero gradient makes L-BFGS-B stop.
    if (counted >= budget) {
        exhausted = true;
        f = css_cost(ctx, x);
        std::fill(g.begin(), g.end(), 0.0);
        return;
    }
    ++counted;
    f = css_cost(ctx, x);
    if (!std::isfinite(f) || f >= kCostCeiling) {
        f = kFailureValue;
        std::fill(g.begin(), g.end(), 0.0);
        return;
    }
    // shifted is reused across requests; each coordinate is restored after its pair of
    // evaluations.
    shifted.assign(x.begin(), x.end());
    for (std::size_t i = 0; i < x.size(); ++i) {
        shifted[i] = x[i] + kDifferenceStep;
        const double up = css_cost(ctx, shifted);
        shifted[i] = x[i] - kDifferenceStep;
        const double down = css_cost(ctx, shifted);
        shifted[i] = x[i];
        const double gi = (up - down) / (2.0 * kDifferenceStep);
        g[i] = std::isfinite(gi) ? gi : 0.0;
    }
}

namespace detail {

CssLbfgsbRun css_lbfgsb_with(LbfgsbDriver drive_with, CssContext& ctx, const Vec& x0, std::uint64_t budget) {
    CssService service{ctx, budget, 0, false, {}};
    const Bounds box(x0.size(), Bound{-kBoxHalfWidth, kBoxHalfWidth});
    Vec x = x0;
    // The driver moves x in place and calls the service by reference, so counted and exhausted are
    // read after it returns.
    auto drive = drive_with(x, box, std::ref(service), LbfgsbSettings{});
    return CssLbfgsbRun{std::move(drive), std::move(x), service.counted, service.exhausted};
}

std::optional<Vec> css_prefit_with(LbfgsbDriver drive_with, const Vec& y, const Columns* exog, const ModelSpec& spec,
                                   const Vec& start, std::uint64_t budget) {
    // Without an unconstrained start there is nothing to search from, and the caller keeps its
    // start.
    auto x0 = untransform_params(start, spec);
    if (!x0) return std::nullopt;
    CssContext ctx{y, spec, exog ? std::optional<Columns>(*exog) : std::nullopt, {}};
    if (spec.n_trend() > 0) {
        // prepare must come first because trend_mean needs w's length; css_cost then sees prepared
        // set and keeps this mean.
        prepare(ctx.work, ctx.y, ctx.spec, ctx.exog ? &*ctx.exog : nullptr);
        ctx.work.mean = trend_mean(ctx.work.w.size(), y.size(), spec, start);
    }

    // Converged, stopped or warned, with or without the budget spent: the
    // library's final point is the candidate.
    const CssLbfgsbRun run = css_lbfgsb_with(drive_with, ctx, *x0, budget);
    // A successful drive whose point fails transform_params also falls through to Nelder–Mead.
    if (run.drive.ok())
        if (auto candidate = transform_params(run.x, spec)) return std::move(*candidate);

    NelderMeadSettings settings;
    settings.relative_threshold = 0.1;
    settings.relative_step = 0.05;
    settings.absolute_step = 0.025;
    settings.cost_sd_tolerance = 1e-4;
    settings.maxiter = budget;
    // Nelder–Mead shares ctx, so it reuses the prepared workspace and the fixed trend mean.
    const auto simplex = nelder_mead_minimize([&ctx](const Vec& x) { return css_cost(ctx, x); }, *x0, settings);
    if (!simplex) return std::nullopt;
    auto candidate = transform_params(simplex->x, spec);
    if (!candidate) return std::nullopt;
    return std::move(*candidate);
}

}  // namespace detail

CssLbfgsbRun css_lbfgsb(CssContext& ctx, const Vec& x0, std::uint64_t budget) {
    return detail::css_lbfgsb_with(&lbfgsb_drive, ctx, x0, budget);
}

std::optional<Vec> css_prefit(const Vec& y, const Columns* exog, const ModelSpec& spec, const Vec& start,
                              std::uint64_t budget) {
    return detail::css_prefit_with(&lbfgsb_drive, y, exog, spec, start, budget);
}

}  // namespace velmora
