// The runners that know the model: the generic minimisers of optimizer/
// (Nelder–Mead, BFGS, L-BFGS, the trust-region iteration) applied to the
// exact likelihood of an ObjectiveContext over the unconstrained parameter
// vector, with the fallbacks and the regression-coefficient steps of a
// SARIMAX fit.
#pragma once

#include <cstdint>

#include "core/estimation/objective.hpp"
#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/optimizer/run_outcome.hpp"
#include "core/optimizer/trust_region.hpp"
#include "core/util/error.hpp"

namespace velmora {

// Nelder–Mead on qn_cost from the unconstrained x0 with the default simplex
// and tolerance; unlabelled (callers label it).
TextResult<RunOutcome> run_nelder_mead(ObjectiveContext& ctx, const Vec& x0, std::uint64_t maxiter);

// Diagonal of the initial inverse Hessian for BFGS on the objective,
// 0.1 / max(|g_i|, 0.001) for the analytic gradient g at x0 (ones when it
// cannot be computed): a first step of about 0.1 in each coordinate. A NaN
// entry gives 100, an infinite one 0.
Vec bfgs_initial_inverse_hessian(ObjectiveContext& ctx, const Vec& x0);

// BFGS on qn_cost and qn_gradient, labelled "bfgs"; when BFGS fails,
// Nelder–Mead from x0, labelled "nelder-mead (fallback)"; when that fails
// too, OptimizationFailed with its text.
Result<RunOutcome> run_bfgs(ObjectiveContext& ctx, const Vec& x0, std::uint64_t maxiter);

// L-BFGS with memory 10 on qn_cost and qn_gradient; unlabelled.
TextResult<RunOutcome> run_lbfgs(ObjectiveContext& ctx, const Vec& x0, std::uint64_t maxiter);

// Coordinate search on the regression coefficients of the full unconstrained
// vector x (entries n_trend .. n_trend + n_exog − 1), minimising −loglike one
// coefficient at a time: a probe for a falling direction, doubling steps to
// bracket the minimum, then Brent's method on the bracket; at most
// min(max(n_exog + 1, 2), 6) sweeps. cost is −loglike at x on entry; x is
// updated in place and its cost returned.
double refine_exog_coefficients(ObjectiveContext& ctx, const ModelSpec& spec, Vec& x, double cost);

// Minimises −loglike from the unconstrained x0 (length k_params) within
// maxiter iterations; label "trust-region". When the cost or gradient at x0
// cannot be computed, Nelder–Mead from x0 instead, labelled
// "nelder-mead (fallback)"; its failure is OptimizationFailed. stop, when
// given, is the caller's early stop of the iteration.
Result<RunOutcome> run_trust_region(ObjectiveContext& ctx, const Vec& x0, const ModelSpec& spec,
                                    std::uint64_t maxiter, const EarlyStop* stop = nullptr);

// Minimises the profiled cost over x0 without its regression block, after a
// warm start by run_trust_region on three quarters of the budget (skipped when
// maxiter < 2 or the caller gave the start); label "profile-trust-region".
// The outcome's x is the full vector with the GLS coefficients. Without
// regressors this is run_trust_region. Errors: InvalidInput when the context
// lacks the columns, OptimizationFailed when the start cannot be evaluated.
Result<RunOutcome> run_profile_trust_region(ObjectiveContext& ctx, const Vec& x0, const ModelSpec& spec,
                                            std::uint64_t maxiter, bool start_given);

}  // namespace velmora
