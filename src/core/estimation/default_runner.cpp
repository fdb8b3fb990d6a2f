#include "core/estimation/default_runner.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/estimation/roots.hpp"

namespace velmora {

namespace {

// Whether the unconstrained point has non-seasonal AR and MA inverse roots
// within the threshold. A point that cannot be transformed or split is not
// called cancelled: there is nothing to escalate for.
bool near_cancelled(const Vec& x_u, const ModelSpec& spec, double threshold) {
    if (spec.p == 0 || spec.q == 0) return false;
    Result<Vec> constrained = transform_params(x_u, spec);
    if (!constrained) return false;
    Result<SplitParams> split = split_params(*constrained, spec);
    if (!split) return false;
    return !inverse_roots_separated(split->ar, split->ma, threshold);
}

}  // namespace

std::uint64_t extra_starts(const ModelSpec& spec, std::size_t n) {
    if (spec.P > 0) return n >= 4 ? 3 : 2;
    if (n >= 4) return 3;
    if (n == 3 || spec.Q > 0) return 2;
    return n >= 2 ? 1 : 0;
}

namespace detail {

TextResult<RunOutcome> run_lbfgsb_with(const DefaultRunnerSteps& steps, ObjectiveContext& ctx, const Vec& x0,
                                       const ModelSpec& spec, std::uint64_t maxiter) {
    TextResult<RunOutcome> single = steps.single(ctx, x0, lbfgsb_bounds(spec), maxiter);
    if (single) {
        RunOutcome& s = *single;
        if (near_cancelled(s.x, spec, kCancellationThreshold)) {
            Result<RunOutcome> multi = steps.multi(ctx, x0, spec, maxiter, extra_starts(spec, x0.size()));
            if (multi && multi->value < s.value - kEscalationGain) {
                multi->n_iter = std::max(s.n_iter, multi->n_iter);
                multi->label += " (cancellation escalation)";
                return std::move(*multi);
            }
        }
        s.label = "lbfgsb";
        return std::move(s);
    }

    Result<RunOutcome> multi = steps.multi(ctx, x0, spec, maxiter, extra_starts(spec, x0.size()));
    if (multi) {
        multi->label += " (fallback)";
        return std::move(*multi);
    }
    TextResult<RunOutcome> nm = steps.nelder_mead(ctx, x0, maxiter);
    if (!nm) return std::move(nm).error();
    nm->label = "nelder-mead (fallback)";
    return std::move(*nm);
}

}  // namespace detail

TextResult<RunOutcome> run_lbfgsb(ObjectiveContext& ctx, const Vec& x0, const ModelSpec& spec,
                                  std::uint64_t maxiter) {
    return detail::run_lbfgsb_with(detail::DefaultRunnerSteps{}, ctx, x0, spec, maxiter);
}

}  // namespace velmora
