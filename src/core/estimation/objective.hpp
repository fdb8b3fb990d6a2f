// The functions the optimizer runners minimise, over the unconstrained
// parameter vector: the negative exact log-likelihood, its gradient (the
// analytic score mapped through the parameter transformation, with finite
// differences only as a fallback), and a profiled variant in which the
// regression coefficients are concentrated out by generalised least squares.
// Costs are plain negative log-likelihoods, not divided by n.
//
// Errors in this layer are texts: the display text of the ModelError
// concerned, or one of the messages below.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/estimation/coordinates.hpp"
#include "core/inference/score.hpp"
#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/optimizer/finite_difference.hpp"
#include "core/optimizer/run_outcome.hpp"
#include "core/statespace/state_space.hpp"
#include "core/util/error.hpp"

namespace velmora {

// Stands for a cost that cannot be computed wherever an optimizer must be
// given a number: half the largest finite double.
inline constexpr double kFailureValue = 8.988465674311579e307;

// Returned when a context is entered while another evaluation holds it.
inline constexpr const char* kContextInUseMessage =
    "objective context is already in use by another evaluation";

// The last point at which cost and gradient were both computed.
struct GradientMemo {
    Vec x;
    double cost = 0.0;
    Vec gradient;
};

// One runner's view of the problem, with its caches. A copy shares nothing
// with the original: it starts with an empty system cache, memo and score
// workspace, so each runner (and each parallel multistart worker) gets its
// own.
//
// The caches are used by one evaluation at a time. Every objective function
// enters the context for the duration of its evaluation; entering a context
// that is already entered (two threads sharing one context, or a function
// called from inside another's evaluation) is a programming error: the exact
// objectives return kContextInUseMessage, qn_cost the failure value and
// qn_gradient a vector of NaN, and every such attempt is counted in
// overlapping_uses so that a runner can report it.
struct ObjectiveContext {
    Vec series;                   // prepared series (after simple_difference)
    std::optional<Columns> exog;  // prepared exogenous columns
    ModelSpec spec;
    // The coordinates the runner's vectors are in (see coordinates.hpp);
    // none: the public unconstrained vector. The exact objectives map each
    // point to the public vector and their gradients back; the profiled
    // objectives take public vectors only.
    std::optional<SearchCoordinates> coords;

    std::optional<StateSpace> system;  // system cache
    std::optional<GradientMemo> memo;  // gradient memo
    // Filter or score passes run through this context (the memo and the
    // cache exist to keep this number down).
    std::uint64_t passes = 0;
    // The score pass's buffers, reused by every value-and-gradient pass
    // (the context's single user makes them safe to keep here).
    ScoreWorkspace score_workspace;

    std::atomic<bool> in_use{false};
    std::atomic<std::uint64_t> overlapping_uses{0};

    ObjectiveContext(Vec series_, std::optional<Columns> exog_, ModelSpec spec_)
        : series(std::move(series_)), exog(std::move(exog_)), spec(spec_) {}
    ObjectiveContext(const ObjectiveContext& other)
        : series(other.series), exog(other.exog), spec(other.spec), coords(other.coords) {}
    ObjectiveContext& operator=(const ObjectiveContext&) = delete;

    const Columns* columns() const { return exog ? &*exog : nullptr; }
};

// Holds a context for one evaluation; held() is false when another
// evaluation already held it (the attempt is then counted).
class ContextUse {
public:
    explicit ContextUse(ObjectiveContext& ctx)
        : ctx_(ctx), held_(!ctx.in_use.exchange(true, std::memory_order_acquire)) {
        if (!held_) ctx_.overlapping_uses.fetch_add(1, std::memory_order_relaxed);
    }
    ~ContextUse() {
        if (held_) ctx_.in_use.store(false, std::memory_order_release);
    }
    ContextUse(const ContextUse&) = delete;
    ContextUse& operator=(const ContextUse&) = delete;
    bool held() const { return held_; }

private:
    ObjectiveContext& ctx_;
    bool held_;
};

struct ValueGradient {
    double value = 0.0;  // cost, −loglike
    Vec gradient;        // of the cost, in the space of the argument
};

// Log-likelihood at the unconstrained x.
TextResult<double> objective_loglike(ObjectiveContext& ctx, const Vec& x);
// Cost −loglike and its gradient in unconstrained space.
TextResult<ValueGradient> objective_value_and_gradient(ObjectiveContext& ctx, const Vec& x);
// Gradient of the cost in unconstrained space, without the likelihood check.
TextResult<Vec> objective_gradient(ObjectiveContext& ctx, const Vec& x);

// Cost for the quasi-Newton runners: the memo's cost when x is the memo's
// point, −loglike otherwise, the failure value when that cannot be computed.
double qn_cost(ObjectiveContext& ctx, const Vec& x);
// Gradient for the quasi-Newton runners; the first of these that succeeds:
// the memo; the analytic value and gradient (then memoised); the analytic
// gradient alone; finite differences of qn_cost.
Vec qn_gradient(ObjectiveContext& ctx, const Vec& x);

// Profiled vector: the unconstrained vector without the exogenous block
// (length k_params − n_exog).
struct ProfiledPoint {
    SplitParams params;  // with the estimated regression coefficients
    Vec full;            // the full unconstrained vector, coefficients included
    double cost = 0.0;   // −loglike
};
TextResult<ProfiledPoint> profiled_objective(ObjectiveContext& ctx, const Vec& z);
// Cost and gradient with respect to the profiled vector.
TextResult<ValueGradient> profiled_objective_gradient(ObjectiveContext& ctx, const Vec& z);

}  // namespace velmora
