// L-BFGS-B on the exact negative log-likelihood over the unconstrained
// parameter vector: the bounds a model puts on that vector, and the run that
// serves the optimizer's requests for f and ∇f from an ObjectiveContext under
// an evaluation budget.
#pragma once

#include <cstdint>
#include <functional>

#include "core/estimation/objective.hpp"
#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/optimizer/lbfgsb.hpp"
#include "core/optimizer/run_outcome.hpp"

namespace velmora {

// Bounds on the unconstrained parameter vector (k_params entries, blocks in
// the order trend, exog, AR, MA, seasonal AR, seasonal MA, variance): AR and
// MA blocks in [−0.999, 0.999] only where the transformation does not already
// enforce stationarity or invertibility; the log-variance at least −50.
Bounds lbfgsb_bounds(const ModelSpec& spec);

// Answers L-BFGS-B's requests from the exact likelihood. While fewer than
// budget requests have been counted, a request is counted and answered with
// the analytic cost and gradient; where that fails or is not finite, with
// −loglike and its forward differences (steps (|x_i| + 1)·1e-7, uncounted);
// where the likelihood cannot be formed either, with kFailureValue and a zero
// gradient. Once the budget is spent, a request marks the run exhausted and
// gets −loglike (or kFailureValue) with a zero gradient, which passes the
// projected-gradient test and so ends the run.
struct LikelihoodService {
    ObjectiveContext& ctx;
    std::uint64_t budget = 0;
    std::uint64_t counted = 0;
    bool exhausted = false;
    bool formed = false;  // some answer was a value that could be formed

    void operator()(const Vec& x, double& f, Vec& g);
};

// One L-BFGS-B run (memory 10, factr 1e7, pgtol 1e-5) on the exact negative
// log-likelihood from the unconstrained x0, with at most budget counted
// evaluation requests. The outcome is unlabelled: x and value the final
// point and its cost, n_iter the counted requests, converged when the run
// ended on a convergence test with the budget unspent and some value formed.
// Error: "L-BFGS-B failed: {}". The optimizer's work storage is kept per
// thread between runs.
TextResult<RunOutcome> run_lbfgsb_single(ObjectiveContext& ctx, const Vec& x0, const Bounds& bounds,
                                         std::uint64_t budget);

namespace detail {

// Sees every answered request: the point, the value and the gradient given.
using LbfgsbRequestObserver = std::function<void(const Vec& x, double f, const Vec& g)>;

// run_lbfgsb_single with other settings, and an observer (may be empty).
TextResult<RunOutcome> run_lbfgsb_single_with(ObjectiveContext& ctx, const Vec& x0, const Bounds& bounds,
                                              std::uint64_t budget, const LbfgsbSettings& settings,
                                              const LbfgsbRequestObserver& observe);

}  // namespace detail

}  // namespace velmora
