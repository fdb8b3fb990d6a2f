#include "core/estimation/lbfgsb_runner.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/optimizer/finite_difference.hpp"

namespace velmora {

namespace {

// Bound on an AR or MA coefficient that no transformation keeps inside the
// unit circle.
constexpr double kCoefficientBound = 0.999;
// Lower bound of the log-variance: exp(−50) ≈ 2e-22 is as small as a variance
// needs to be.
constexpr double kLogVarianceFloor = -50.0;

bool all_finite(const Vec& v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

double cost_or_nan(ObjectiveContext& ctx, const Vec& at) {
    TextResult<double> ll = objective_loglike(ctx, at);
    return (ll && std::isfinite(*ll)) ? -*ll : std::nan("");
}

}  // namespace

void LikelihoodService::operator()(const Vec& x, double& f, Vec& g) {
    if (counted >= budget) {
        exhausted = true;
        std::fill(g.begin(), g.end(), 0.0);
        const double c = cost_or_nan(ctx, x);
        f = std::isfinite(c) ? c : kFailureValue;
        formed = formed || f != kFailureValue;
        return;
    }
    ++counted;
    TextResult<ValueGradient> vg = objective_value_and_gradient(ctx, x);
    if (vg && std::isfinite(vg->value) && vg->gradient.size() == g.size() && all_finite(vg->gradient)) {
        f = vg->value;
        std::copy(vg->gradient.begin(), vg->gradient.end(), g.begin());
        formed = true;
        return;
    }
    const double c = cost_or_nan(ctx, x);
    if (!std::isfinite(c)) {
        f = kFailureValue;
        std::fill(g.begin(), g.end(), 0.0);
        return;
    }
    f = c;
    formed = true;
    difference_gradient([this](const Vec& at) { return cost_or_nan(ctx, at); }, x, c, g);
}

namespace detail {

TextResult<RunOutcome> run_lbfgsb_single_with(ObjectiveContext& ctx, const Vec& x0, const Bounds& bounds,
                                              std::uint64_t budget, const LbfgsbSettings& settings,
                                              const LbfgsbRequestObserver& observe) {
    // Runs on one thread reuse one workspace: after the first run of a size
    // no run allocates for the optimizer.
    thread_local LbfgsbWorkspace workspace;
    LikelihoodService service{ctx, budget};
    Vec x = x0;
    TextResult<LbfgsbDriveResult> run =
        observe ? lbfgsb_drive(x, bounds,
                               [&](const Vec& at, double& f, Vec& g) {
                                   service(at, f, g);
                                   observe(at, f, g);
                               },
                               settings, workspace)
                : lbfgsb_drive(x, bounds, std::ref(service), settings, workspace);
    if (!run) return "L-BFGS-B failed: " + run.error();

    // A converged task counts only when every request was answered within
    // the budget and at least one answer was a formed value: a run whose
    // every answer was the failure value stops at once on its zero gradient,
    // which is no convergence.
    const bool converged = run->stop == LbfgsbStop::Converged && !service.exhausted && service.formed;
    return RunOutcome{std::move(x), run->f, service.counted, converged, std::string()};
}

}  // namespace detail

TextResult<RunOutcome> run_lbfgsb_single(ObjectiveContext& ctx, const Vec& x0, const Bounds& bounds,
                                         std::uint64_t budget) {
    return detail::run_lbfgsb_single_with(ctx, x0, bounds, budget, LbfgsbSettings{}, {});
}

Bounds lbfgsb_bounds(const ModelSpec& spec) {
    const Bound free{};
    const Bound coefficient{-kCoefficientBound, kCoefficientBound};
    Bounds b;
    b.reserve(spec.k_params());
    b.insert(b.end(), spec.n_trend() + spec.n_exog, free);
    const Bound ar = spec.enforce_stationarity ? free : coefficient;
    const Bound ma = spec.enforce_invertibility ? free : coefficient;
    b.insert(b.end(), spec.p, ar);
    b.insert(b.end(), spec.q, ma);
    b.insert(b.end(), spec.P, ar);
    b.insert(b.end(), spec.Q, ma);
    if (!spec.concentrate_scale) b.push_back(Bound{kLogVarianceFloor, std::nullopt});
    return b;
}

}  // namespace velmora
