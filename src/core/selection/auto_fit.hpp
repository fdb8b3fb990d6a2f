// Automatic order selection: the stepwise search of Hyndman and Khandakar
// (2008, "Automatic time series forecasting: the forecast package for R",
// Journal of Statistical Software 27(3)), on top of the maximum-likelihood
// fit.
//
// The search has three stages.
//   1. D: the STL seasonal-strength rule (choose_seasonal_differences), when
//      the season is longer than 1 and the caller did not fix D.
//   2. d: repeated KPSS tests on the seasonally differenced series
//      (choose_differences), when the caller did not fix d. With regressors
//      both tests look at the residuals of a least-squares regression of y
//      on a constant and the regressors, since it is the regression error that
//      the ARIMA part models.
//   3. Orders, as R's auto.arima moves: the starting models (2,d,2)(1,D,1),
//      (0,d,0)(0,D,0), (1,d,0)(1,D,0) and (0,d,1)(0,D,1) with the constant
//      where one is allowed (d + D ≤ 1: a mean when d + D = 0, a drift when
//      d + D = 1), then (0,d,0)(0,D,0) without it; then the neighbours of the
//      current model in R's order (stepwise_neighbours), moving to the first
//      one that lowers the criterion strictly and starting over from there,
//      until none does or kMaxStepwiseModels models were visited. R fits the
//      neighbours one after the other; here the next few neighbours in that
//      order are fitted in parallel ahead of the walk and the walk is then
//      replayed on their results, so the models visited, their order and the
//      model reached are those of the serial walk. A neighbour fitted ahead
//      and not visited is kept for the refinement, which may propose it.
//   4. The refinement (options.refine): every model within one step (each
//      order ±1, two orders ±1 together, the constant toggled) of the best
//      few models found that was not fitted yet is fitted, all in one
//      parallel step; while that finds a better model, again around the new
//      best few (at most four steps). The model chosen is the best of all
//      visited or refined.
//   The exhaustive variant (stepwise = false) fits every model within the
//   limits in one parallel step instead of 3 and 4.
//
// A candidate is rejected (its criterion counts as +∞) when its fit fails,
// when a fitted AR or MA polynomial, seasonal factor included, has a zero of
// modulus below kMinRootModulus (such a model sits on the edge of
// stationarity or invertibility and forecasts badly), or when its criterion is
// not finite. A fit rejected for its roots, or whose AR and MA factors
// nearly cancel, is tried once more from its own estimate with coefficients
// shrunk towards zero (see evaluate in auto_fit.cpp): the single run of a
// candidate fit can stop on the edge or on the cancelling ridge far below
// the interior optimum. Ties go to the model visited or fitted first, so the
// result does not depend on how the parallel fits were scheduled.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/estimation/fit_method.hpp"
#include "core/estimation/fit_result.hpp"
#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/util/error.hpp"

namespace velmora {

enum class InformationCriterion { Aicc, Aic, Bic };

// The accepted criterion names, in the order the error message lists them.
inline constexpr std::array<std::string_view, 3> kCriterionNames = {"aicc", "aic", "bic"};

// Nothing when the name is not one of kCriterionNames (byte for byte).
std::optional<InformationCriterion> parse_criterion(std::string_view name);
std::string_view criterion_name(InformationCriterion criterion);

// The stepwise search stops after this many fits, as R's auto.arima does.
inline constexpr u64 kMaxStepwiseModels = 94;

// Zeros of the fitted lag polynomials closer to the unit circle than this
// reject the candidate.
inline constexpr double kMinRootModulus = 1.01;

struct AutoFitOptions {
    u64 season_length = 1;      // 1: no seasonal part
    std::optional<u64> d;       // nothing: chosen by the KPSS tests
    std::optional<u64> D;       // nothing: chosen by the seasonal-strength rule
    u64 max_p = 5, max_d = 2, max_q = 5;
    u64 max_P = 2, max_D = 1, max_Q = 2;
    u64 max_order = 5;          // bound on p + q + P + Q of every neighbour and every exhaustive candidate
    bool stepwise = true;
    InformationCriterion criterion = InformationCriterion::Aicc;
    bool allow_constant = true;
    FitMethod method = FitMethod::Lbfgsb;  // passed to every fit
    std::optional<u64> maxiter;
    // How every candidate's differencing states start. Exact makes the
    // choice independent of the series' units and level.
    DiffuseStart diffuse = DiffuseStart::Exact;
    // The refinement after the stepwise search (stage 4 above).
    bool refine = true;
    // NaN in the series is a missing observation (ModelSpec::skip_missing)
    // for every candidate, and the differencing tests use the observed
    // values (differencing.hpp).
    bool skip_missing = false;
};

// One point of the search space; d and D are fixed for the whole search.
struct Candidate {
    u64 p = 0, q = 0, P = 0, Q = 0;
    bool constant = false;
    bool operator==(const Candidate&) const = default;
};

// A fitted candidate and its criterion (+∞ when it was rejected).
struct CandidateRecord {
    Candidate model;
    double ic = 0.0;
};

struct AutoFitResult {
    FitResult fit;  // of the chosen model
    ModelSpec spec;  // the chosen model (s = season_length when it is above 1, else 0)
    Candidate chosen;
    InformationCriterion criterion = InformationCriterion::Aicc;
    double ic = 0.0;
    u64 n_models = 0;  // candidates (the size of `candidates`), rejected ones included
    // Every candidate of the search, each once: the models the stepwise walk
    // visited, in its order (the starting models, then the neighbours as R's
    // search visits them), then those the refinement added. Neighbours fitted
    // ahead of the walk and never visited are left out, so the list does not
    // depend on the pool's width. Exhaustive: every model in the order of
    // all_models.
    std::vector<CandidateRecord> candidates;
};

// The search limits after the caps: the caller's maxima, the library's
// order limits, and (as R does, so that a short series is not asked for more
// lags than it can identify) p, q ≤ ⌊n/3⌋ and P, Q ≤ ⌊n/(3·s)⌋; no seasonal
// orders when the season is 1.
struct SearchLimits {
    u64 max_p = 0, max_q = 0, max_P = 0, max_Q = 0, max_order = 0;
    bool constant_allowed = false;
};

SearchLimits search_limits(u64 n, u64 d, u64 D, const AutoFitOptions& options);

// The starting models of R's search, in its order: (2,2,1,1), (0,0,0,0),
// (1,0,1,0) and (0,1,0,1) with the constant when it is allowed, then
// (0,0,0,0) without it; each order clamped to the limits (not to max_order,
// which binds only the models the search moves to), an order whose maximum is
// 0 left at 0, (1,1,0,0) for the first when the series has fewer than 10
// values (R's rule), duplicates dropped.
std::vector<Candidate> starting_models(const SearchLimits& limits, u64 n);

// The neighbours of `best` within the order limits, in the order R's
// search tries them: P−1, Q−1, P+1, Q+1, (P−1, Q−1), (P−1, Q+1),
// (P+1, Q−1), (P+1, Q+1), the same eight for p and q, then the constant
// toggled (when allowed). As in R, max_order bounds the exhaustive search
// and the refinement, not the stepwise moves.
std::vector<Candidate> stepwise_neighbours(const Candidate& best, const SearchLimits& limits);

// The refinement's neighbours of `model` within the limits and max_order:
// each of p, q, P, Q by −1 and +1, then every pair of them by (−1, −1),
// (−1, +1), (+1, −1), (+1, +1) (pairs in the order (p,q), (P,Q), (p,P),
// (p,Q), (q,P), (q,Q)), then the constant toggled (when allowed).
std::vector<Candidate> refinement_neighbours(const Candidate& model, const SearchLimits& limits);

// Every model within the limits and max_order, p outermost, then q, P, Q, and
// the constant (with it first).
std::vector<Candidate> all_models(const SearchLimits& limits);

// AIC = −2·loglike + 2k, BIC = −2·loglike + k·ln m, AICc = AIC +
// 2k(k+1)/(m − k − 1), with k the estimated parameters (the variance
// included) and m the observations left after differencing. +∞ when m ≤ 0,
// or for AICc when m − k − 1 ≤ 0.
double information_criterion(InformationCriterion criterion, double loglike, u64 k, u64 m);

// The smallest modulus of a zero of the product of the non-seasonal and the
// seasonal factor on one side: the zeros of Φ(z^s) are the s-th roots of the
// zeros of Φ, so the product's smallest modulus is min(min |zeros of φ|,
// (min |zeros of Φ|)^(1/s)). +∞ without coefficients; NaN when the zeros
// cannot be computed.
double min_root_modulus(const Vec& coefficients, const Vec& seasonal_coefficients, u64 s, bool ar_side);

// The differencing orders of the search: the caller's, or those the
// seasonal-strength rule and the KPSS tests choose (stages 1 and 2).
struct DifferencingOrders {
    u64 d = 0, D = 0;
};
DifferencingOrders differencing_orders(const Vec& y, const Columns* exog, const AutoFitOptions& options);

// Residuals of the least-squares regression of y on a constant and the
// columns; y itself when there are no columns or the regression fails.
// skip_missing: the regression uses the rows where y is observed, and the
// residuals are NaN where y is missing.
Vec regression_residuals(const Vec& y, const Columns& columns, bool skip_missing = false);

// The search on y (finite values) with optional regressors (columns as long
// as y). The options are taken as checked: the binding refuses bad names and
// limits before calling. Fails when no candidate could be fitted. With
// d + D > 0 the candidates are fitted to y less the mean of its first
// d + s·D values (same differences; the approximate-diffuse start then does
// not depend on the level), so the result's fit is that of the chosen model
// on the shifted series.
Result<AutoFitResult> auto_fit(const Vec& y, const Columns* exog, const AutoFitOptions& options);

}  // namespace velmora
