// The conditional sum of squares (CSS): the residual recursion of the ARMA
// filter on the differenced series, started from zero pre-sample residuals,
// and the Gaussian log-likelihood with the variance concentrated out. It
// needs no state-space filter and serves only to improve starting values
// (css_prefit); the fit keeps such a candidate only when the exact
// likelihood agrees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/optimizer/lbfgsb.hpp"

namespace velmora {

// With the full polynomials a(L) = φ(L)·Φ(L^s) and b(L) = θ(L)·Θ(L^s)
// (a_0 = b_0 = 1) and w the differenced series less the regression part,
//   e_t = w_t + Σ_{m≥1} a_m·w_{t−m} − Σ_{j≥1} b_j·e_{t−j},  t ≥ t0,
// with t0 = max(deg a, deg b) and e_t = 0 before t0. With SSR = Σ e_t² over
// the N = len(w) − t0 residuals, the log-likelihood is
//   −(N/2)·ln(SSR/N) − N/2,
// and −∞ when t0 ≥ len(w) or SSR is not finite and positive. The trend and
// variance entries are not used. The regression part is β_i·x_i with x_i the
// differenced column i aligned at the end of w; it is left out unless the
// columns are given and their count equals the number of coefficients.
//
// mean: the trend mean removed from the differenced series with the
// regression part (css_trend_mean), or nullptr for none.
double css_loglike(const Vec& y, const ModelSpec& spec, const SplitParams& params, const Columns* exog,
                   const Vec* mean = nullptr);

// The trend mean α + β·(t − 1) of the differenced series at its positions t
// in the prepared series, from the trend of the constrained start under its
// own AR polynomials (coordinates.hpp); empty without a trend.
Vec css_trend_mean(const Vec& y, const ModelSpec& spec, const Vec& start);

// Buffers of the CSS evaluation, kept across the evaluations of one context.
// The differenced series and columns depend only on the data and are formed
// at the first evaluation.
struct CssWorkspace {
    bool prepared = false;
    Vec w;           // differenced series
    Vec mean;        // its trend mean, removed with the regression part; empty for none
    Columns x;       // differenced columns
    Vec adjusted;    // w less the regression part
    Vec residuals;
    Vec ar_poly, ma_poly;
    // Non-zero coefficients of lag ≥ 1: (lag, a_m) and (lag, b_j).
    std::vector<std::pair<std::size_t, double>> ar_terms, ma_terms;
};

// The CSS problem of one pre-fit. y, spec and exog are read at the first
// evaluation; a context is used by one thread at a time.
struct CssContext {
    Vec y;                        // raw series
    ModelSpec spec;
    std::optional<Columns> exog;  // raw columns
    CssWorkspace work;
};

// Negative CSS log-likelihood at the unconstrained x (transform_params, then
// split_params); kFailureValue when either fails or the log-likelihood is
// not finite.
double css_cost(CssContext& ctx, const Vec& x);

// The evaluation service of the pre-fit's L-BFGS-B run. While fewer than
// budget requests have been counted, a request is counted and answered with
// the cost and its central differences
//   g_i = (cost(x + h·e_i) − cost(x − h·e_i)) / (2h),  h = 1e-7,
// a non-finite g_i being 0 (the 2n extra evaluations are not counted); a
// cost that is not finite or at least a quarter of the largest double is
// answered with kFailureValue and a zero gradient. Once the budget is spent,
// a request marks the run exhausted and gets the cost with a zero gradient,
// on which L-BFGS-B stops at its projected-gradient test.
struct CssService {
    CssContext& ctx;
    std::uint64_t budget = 0;
    std::uint64_t counted = 0;
    bool exhausted = false;
    Vec shifted;  // x ± h·e_i

    void operator()(const Vec& x, double& f, Vec& g);
};

// The L-BFGS-B stage of the pre-fit: a run from the unconstrained x0 in the
// box [−10, 10]^n (memory 10, factr 1e7, pgtol 1e-5) served by CssService.
struct CssLbfgsbRun {
    TextResult<LbfgsbDriveResult> drive;  // an error when L-BFGS-B ended with ABNORMAL or ERROR
    Vec x;                                // L-BFGS-B's final x
    std::uint64_t counted = 0;            // counted evaluation requests
    bool exhausted = false;               // a request came after the budget was spent
};
CssLbfgsbRun css_lbfgsb(CssContext& ctx, const Vec& x0, std::uint64_t budget);

// A candidate constrained start from the constrained start by minimising the
// CSS cost with at most budget counted evaluations: the L-BFGS-B stage, or,
// when it ends with an error, Nelder–Mead from the same point with at most
// budget iterations (initial steps 0.05·x0_i where |x0_i| > 0.1, else 0.025;
// converged when the sample SD of the vertex costs is below 1e-4). Nothing
// when the start cannot be mapped to unconstrained space or both stages
// fail; the fit then keeps its start.
//
// Every coordinate is boxed to [−10, 10] in unconstrained space, the trend
// and the log-variance included, which the CSS cost does not use: the
// optimizer projects the start onto the box, so such entries outside it come
// back clipped.
//
// The CSS cost does not estimate the trend, but the series it filters must
// be centred: on level data (a mean of 579, say) the AR part of an
// uncentred series runs to a unit root. The pre-fit therefore removes the
// start's trend mean α + β·(t − 1) (coordinates.hpp) from the differenced
// series and keeps it fixed.
std::optional<Vec> css_prefit(const Vec& y, const Columns* exog, const ModelSpec& spec, const Vec& start,
                              std::uint64_t budget);

namespace detail {

// The pre-fit over a given L-BFGS-B driver (lbfgsb_drive in production), so
// that the Nelder–Mead fallback, which L-BFGS-B reaches only on
// rare line-search failures, can be exercised.
using LbfgsbDriver = TextResult<LbfgsbDriveResult> (*)(Vec& x, const Bounds& bounds, const LbfgsbService& serve,
                                                       const LbfgsbSettings& settings);
CssLbfgsbRun css_lbfgsb_with(LbfgsbDriver drive_with, CssContext& ctx, const Vec& x0, std::uint64_t budget);
std::optional<Vec> css_prefit_with(LbfgsbDriver drive_with, const Vec& y, const Columns* exog,
                                   const ModelSpec& spec, const Vec& start, std::uint64_t budget);

}  // namespace detail

}  // namespace velmora
