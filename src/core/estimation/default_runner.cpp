#include "core/estimation/default_runner.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/estimation/roots.hpp"

namespace velmora {

namespace {

// Whether the fitted AR and MA inverse roots lie within the threshold: the
// non-seasonal pair, and the seasonal pair as polynomials in L^s (a
// seasonal AR coefficient of −0.999 against a seasonal MA one of 0.999
// cancels just as a non-seasonal pair does).
bool cancelled_at(const SplitParams& fitted, const ModelSpec& spec, double threshold) {
    if (spec.p > 0 && spec.q > 0 && !inverse_roots_separated(fitted.ar, fitted.ma, threshold)) return true;
    return spec.P > 0 && spec.Q > 0 && !inverse_roots_separated(fitted.seasonal_ar, fitted.seasonal_ma, threshold);
}

// The same test on an unconstrained point. The AR and MA blocks are the
// same in every search coordinates. A point that cannot be transformed or
// split is not called cancelled: there is nothing to escalate for.
bool near_cancelled(const Vec& x_u, const ModelSpec& spec, double threshold) {
    if (!(spec.p > 0 && spec.q > 0) && !(spec.P > 0 && spec.Q > 0)) return false;
    Result<Vec> constrained = transform_params(x_u, spec);
    if (!constrained) return false;
    Result<SplitParams> split = split_params(*constrained, spec);
    if (!split) return false;
    return cancelled_at(*split, spec, threshold);
}

// A run that spent its whole budget without converging stopped wherever the
// budget ran out, often far along a slow valley.
bool ran_out_of_budget(const RunOutcome& run, std::uint64_t maxiter) {
    return !run.converged && run.n_iter >= maxiter;
}

}  // namespace

bool escalates_at(const SplitParams& fitted, const ModelSpec& spec) {
    return spec.p + spec.q >= kOrderEscalation || cancelled_at(fitted, spec, kCancellationThreshold);
}

std::uint64_t extra_starts(const ModelSpec& spec, std::size_t n) {
    if (spec.P > 0) return n >= 4 ? 3 : 2;
    if (n >= 4) return 3;
    if (n == 3 || spec.Q > 0) return 2;
    return n >= 2 ? 1 : 0;
}

namespace detail {

TextResult<RunOutcome> run_lbfgsb_with(const DefaultRunnerSteps& steps, ObjectiveContext& ctx, const Vec& x0,
                                       const ModelSpec& spec, std::uint64_t maxiter,
                                       const DefaultRunnerOptions& options) {
    TextResult<RunOutcome> single = steps.single(ctx, x0, lbfgsb_bounds(spec), maxiter);
    if (single) {
        RunOutcome& s = *single;
        // Without escalation (the automatic search's candidates) the roots
        // of every single run need not be computed.
        const bool spent = options.escalate && ran_out_of_budget(s, maxiter);
        const bool cancelled = options.escalate && near_cancelled(s.x, spec, kCancellationThreshold);
        const bool many_orders =
            options.escalate && options.order_escalation && spec.p + spec.q >= kOrderEscalation;
        if (spent || cancelled || many_orders) {
            Result<RunOutcome> multi = steps.multi(ctx, x0, spec, maxiter, extra_starts(spec, x0.size()), &s);
            if (multi && multi->value < s.value - kEscalationGain) {
                multi->n_iter = std::max(s.n_iter, multi->n_iter);
                multi->label += spent       ? " (budget escalation)"
                                : cancelled ? " (cancellation escalation)"
                                            : " (order escalation)";
                return std::move(*multi);
            }
        }
        s.label = "lbfgsb";
        return std::move(s);
    }

    Result<RunOutcome> multi = steps.multi(ctx, x0, spec, maxiter, extra_starts(spec, x0.size()), nullptr);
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
                                  std::uint64_t maxiter, const DefaultRunnerOptions& options) {
    return detail::run_lbfgsb_with(detail::DefaultRunnerSteps{}, ctx, x0, spec, maxiter, options);
}

}  // namespace velmora
