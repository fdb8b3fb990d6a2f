// The fit driver: from a series, a model and a method name to a fitted
// parameter vector and its summary.
//
// fit checks the method and the starting vector, prepares the series (simple
// differencing), takes the caller's start or computes starting values, may
// replace them by the result of two bounded pre-fits, maps the start to
// unconstrained space, hands it to the runner the method names, and maps the
// optimum back, tests its AR and MA roots for near-cancellation and filters
// once more at it. Two shortcuts skip the optimisation: a model without any
// parameter (white noise with a concentrated scale) and a pure
// autoregression with a concentrated scale, whose starting values are
// already its estimate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/estimation/coordinates.hpp"
#include "core/estimation/fit_method.hpp"
#include "core/estimation/fit_result.hpp"
#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/optimizer/run_outcome.hpp"
#include "core/statespace/state_space.hpp"
#include "core/util/error.hpp"

namespace velmora {

inline constexpr std::uint64_t kDefaultFitMaxiter = 500;

// Label of the pure-autoregression shortcut.
inline constexpr std::string_view kBurgDirectLabel = "burg-direct";

// The warning of a fit with maxiter=0 that returns its start unconfirmed:
// "maxiter=0: nothing was fitted; ..." (the model layer, which has its own
// wording, recognises it by its "maxiter" and puts its own in its place).
std::string maxiter_zero_warning();

// The near-cancellation warning for an ARMA(p, q) fit.
std::string near_cancellation_warning(u64 p, u64 q);

// Whether the approximate start (N(0, 1e6) for each differencing state) is
// informative for y: the first d + s·D values or the spread of the
// differences are not small against its standard deviation of 1000. False
// without differencing states.
bool approximate_start_informative(const Vec& y, const ModelSpec& spec);
std::string informative_start_warning();

// Whether that start is too wide for y: its variance 1e6 is more than 1e12
// times the squared spread of the differences (a spread below 1e-3), where
// double precision keeps too few of the data's digits through the first
// updates. False without differencing states.
bool approximate_start_too_wide(const Vec& y, const ModelSpec& spec);
std::string too_wide_start_warning();

// The spreads of the differenced series (its standard deviation about its
// mean) a fit accepts: outside them the innovation variance, of the order of
// the spread's square, leaves the range of a double (1e-300 would underflow
// to 0, as the variance of data at 1e-300 did: the fit "converged" with
// ar.L1 = 0).
inline constexpr double kSmallestSpread = 1e-150;
inline constexpr double kLargestSpread = 1e150;

// DataError "the series is too {small|large} in magnitude for double
// precision: {its standard deviation|the standard deviation of its
// differences (d=, D=)} is {spread, as 9.171e-301}, {below 1e-150|above
// 1e150}, so the
// innovation variance ... ; {multiply|divide} y by a power of ten first (...)"
// when the spread lies outside [kSmallestSpread, kLargestSpread]. A series
// too short for the model, or without variation, is left to those checks.
Status check_magnitude(const Vec& y, const ModelSpec& spec);

// n_trend + n_exog + p + q + P + Q + 1: the parameters a fit reports as
// estimated, the variance counted also when it is concentrated out.
u64 reported_param_count(const ModelSpec& spec);

// Fits spec to y by maximum likelihood. start_params: a constrained vector
// of k_params entries, or nothing for computed starting values. method:
// one of kFitMethodNames, nothing for "lbfgsb". maxiter: the runner's
// iteration or evaluation budget, nothing for 500. exog: n_exog columns as
// long as y, or nullptr.
Result<FitResult> fit(const Vec& y, const ModelSpec& spec, const std::optional<Vec>& start_params,
                      std::optional<std::string_view> method, std::optional<std::uint64_t> maxiter,
                      const Columns* exog);
// What a fit's caller inside the library may narrow. The automatic search
// compares many candidates and leaves the default method's escalations to
// the model it chooses.
struct FitControls {
    bool escalate = true;
};

// The same with the method already parsed (a batch parses its name once).
Result<FitResult> fit(const Vec& y, const ModelSpec& spec, const std::optional<Vec>& start_params, FitMethod method,
                      std::optional<std::uint64_t> maxiter, const Columns* exog, const FitControls& controls = {});

// ---- the steps of fit, on the prepared data ------------------------------
//
// `data` is the output of simple_difference for spec: the series and columns
// every filter pass of the fit runs on, never differenced again.

// Log-likelihood of the constrained params on the prepared data; −∞ when
// the vector cannot be split, the system built or the filter run, or the
// value is not finite. The pre-fits keep a candidate only when it beats the
// start here, so a start that cannot be evaluated loses to any candidate
// that can.
double candidate_loglike(const DifferencedData& data, const ModelSpec& spec, const Vec& params);

// A FitResult at the constrained params without optimising: method = label,
// no warnings, n_iter 0, converged exactly when there is nothing to
// estimate (k_params = 0).
Result<FitResult> evaluate_at_start(const DifferencedData& data, const ModelSpec& spec, const Vec& params,
                                    std::string label);

// The FitResult of a runner's outcome: its public unconstrained x mapped to
// constrained space, the near-cancellation warning when the fitted AR and
// MA inverse roots lie within kCancellationThreshold (p > 0 and q > 0
// only; seasonal coefficients take no part), and one filter pass at the
// optimum for the log-likelihood and scale. converged is the stationarity
// check of stationary_point.hpp in the coordinates coords (the runner's own
// flag is not enough), with its warning when it fails; unless the run spent
// its whole budget, Newton steps polish the point where they gain. With a
// finish_budget above the evaluations spent, a point that is still not
// stationary gets a trust-region run on the rest of that budget, and when
// that gains nothing, one from `restart` (the fit's public unconstrained
// start; empty: none) on what is then left; the better is kept when it gains
// (the label then ends in " (trust-region finish)").
Result<FitResult> finalize_fit(const DifferencedData& data, const ModelSpec& spec, RunOutcome outcome,
                               const SearchCoordinates& coords, bool budget_spent,
                               std::uint64_t finish_budget = 0, const Vec& restart = {});

// Warm start for large state vectors: the model fitted to the simply
// differenced series (no differencing states to carry), with a CSS pre-fit
// and a default run of at most 200 evaluations. Its parameter layout is
// that of spec, so the result is a constrained start for spec itself.
// Nothing when any step fails.
std::optional<Vec> differenced_prefit(const Vec& y, const Columns* exog, const ModelSpec& spec);

}  // namespace velmora
