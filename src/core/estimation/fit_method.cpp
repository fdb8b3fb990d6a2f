/*
 * Turns a method name into a FitMethod and each FitMethod into one function of the common Runner
 * signature. The wrappers convert a runner's text failure into OptimizationFailed, and some also
 * set the outcome's label. The multistart template adds the count of extra starts for the model.
 * parse_fit_method yields the position of a name in kFitMethodNames, and runner_of uses that same
 * position in kRunners, so both tables must keep the enum's order.
 */
#include "core/estimation/fit_method.hpp"

#include <utility>

#include "core/estimation/default_runner.hpp"
#include "core/estimation/lbfgsb_runner.hpp"
#include "core/estimation/multistart.hpp"
#include "core/estimation/runners.hpp"

namespace velmora {

namespace {

// On success the given label replaces whatever label the runner set; on failure the text becomes
// OptimizationFailed and no label is set.
Result<RunOutcome> labelled(TextResult<RunOutcome> run, std::string_view label) {
    if (!run) return ModelError::optimization_failed(std::move(run).error());
    run->label = std::string(label);
    return std::move(run).value();
}

// Like labelled, but the outcome keeps the label the runner chose.
Result<RunOutcome> wrapped(TextResult<RunOutcome> run) {
    if (!run) return ModelError::optimization_failed(std::move(run).error());
    return std::move(run).value();
}

Result<RunOutcome> default_runner(ObjectiveContext& ctx, const Vec& x0, const RunnerInput& in) {
    return wrapped(run_lbfgsb(ctx, x0, in.spec, in.maxiter, DefaultRunnerOptions{.escalate = in.escalate}));
}

Result<RunOutcome> strict_runner(ObjectiveContext& ctx, const Vec& x0, const RunnerInput& in) {
    // Both "lbfgsb-strict" and "lbfgsb_single" map here: one L-BFGS-B run under the model's
    // bounds, reported as "lbfgsb-strict".
    return labelled(run_lbfgsb_single(ctx, x0, lbfgsb_bounds(in.spec), in.maxiter), "lbfgsb-strict");
}

// The multistart strategies with the number of extra starts for the model.
template <Result<RunOutcome> (*Strategy)(ObjectiveContext&, const Vec&, const ModelSpec&, std::uint64_t,
                                         std::uint64_t)>
Result<RunOutcome> multistart_runner(ObjectiveContext& ctx, const Vec& x0, const RunnerInput& in) {
    // The number of extra starts comes from the model and the length of the unconstrained start.
    return Strategy(ctx, x0, in.spec, in.maxiter, extra_starts(in.spec, x0.size()));
}

Result<RunOutcome> bfgs_runner(ObjectiveContext& ctx, const Vec& x0, const RunnerInput& in) {
    return run_bfgs(ctx, x0, in.maxiter);
}

Result<RunOutcome> trust_region_runner(ObjectiveContext& ctx, const Vec& x0, const RunnerInput& in) {
    return run_trust_region(ctx, x0, in.spec, in.maxiter);
}

Result<RunOutcome> profile_trust_region_runner(ObjectiveContext& ctx, const Vec& x0, const RunnerInput& in) {
    return run_profile_trust_region(ctx, x0, in.spec, in.maxiter, in.start_given);
}

Result<RunOutcome> nelder_mead_runner(ObjectiveContext& ctx, const Vec& x0, const RunnerInput& in) {
    return labelled(run_nelder_mead(ctx, x0, in.maxiter), "nelder-mead");
}

// Indexed by FitMethod.
constexpr Runner kRunners[] = {
    default_runner,
    multistart_runner<run_lbfgsb_multi>,
    multistart_runner<run_lbfgsb_adaptive>,
    multistart_runner<run_lbfgsb_hybrid>,
    strict_runner,
    strict_runner,
    multistart_runner<run_lbfgs_multistart>,
    bfgs_runner,
    trust_region_runner,
    profile_trust_region_runner,
    nelder_mead_runner,
    nelder_mead_runner,
};
// A name added without a runner fails to compile here, though the two tables' order is still kept
// only by hand.
static_assert(std::size(kRunners) == kFitMethodNames.size());

}  // namespace

std::string unknown_method_message(std::string_view method) {
    std::string msg = "unknown method: '";
    msg += method;
    msg += "'. Valid methods: ";
    // Names are joined by ", " with no trailing separator, e.g. "Valid methods: lbfgsb,
    // lbfgsb-multi, …, nm".
    for (std::size_t i = 0; i < kFitMethodNames.size(); ++i) {
        if (i > 0) msg += ", ";
        msg += kFitMethodNames[i];
    }
    return msg;
}

Result<FitMethod> parse_fit_method(std::optional<std::string_view> name) {
    // An absent name means "lbfgsb"; an empty string is looked up as given and fails.
    const std::string_view n = name.value_or(kDefaultFitMethod);
    for (std::size_t i = 0; i < kFitMethodNames.size(); ++i)
        if (kFitMethodNames[i] == n) return static_cast<FitMethod>(i);
    return ModelError::optimization_failed(unknown_method_message(n));
}

std::string_view fit_method_name(FitMethod method) { return kFitMethodNames[static_cast<std::size_t>(method)]; }

// The enum value is used directly as the index into kRunners.
Runner runner_of(FitMethod method) { return kRunners[static_cast<std::size_t>(method)]; }

}  // namespace velmora
