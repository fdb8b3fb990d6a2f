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
//   3. Orders: the four starting models (2,d,2)(1,D,1), (0,d,0)(0,D,0),
//      (1,d,0)(1,D,0) and (0,d,1)(0,D,1), each with and without the constant
//      where one is allowed (d + D ≤ 1: a mean when d + D = 0, a drift when
//      d + D = 1); then the neighbours of the best model so far, all fitted
//      as one parallel step, and a move to the best of them while it improves
//      the criterion strictly. A model is never fitted twice, and at most
//      kMaxStepwiseModels are fitted. The exhaustive variant fits every model
//      within the limits in one step.
//
// A candidate is rejected (its criterion counts as +∞) when its fit fails,
// when a fitted AR or MA polynomial, seasonal factor included, has a zero of
// modulus below kMinRootModulus (such a model sits on the edge of
// stationarity or invertibility and forecasts badly), or when its criterion is
// not finite. Ties go to the model fitted first, so the result does not depend
// on how the parallel fits were scheduled.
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
    u64 n_models = 0;  // candidates fitted, rejected ones included
    // Every candidate in the order the search fitted it: the starting models,
    // then step by step the neighbours in the order of stepwise_neighbours.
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

// The starting models, clamped to the limits (not to max_order, which binds
// only the models the search moves to), duplicates dropped, each first with
// the constant (when allowed) and then without.
std::vector<Candidate> starting_models(const SearchLimits& limits);

// The neighbours of `best` within the limits and max_order, in this order:
// P−1, Q−1, P+1, Q+1, (P−1, Q−1), (P−1, Q+1), (P+1, Q−1), (P+1, Q+1), the
// same eight for p and q, then the constant toggled (when allowed).
std::vector<Candidate> stepwise_neighbours(const Candidate& best, const SearchLimits& limits);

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
