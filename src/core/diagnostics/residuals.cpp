#include "core/diagnostics/residuals.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/statespace/exact_start.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/missing.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/state_space.hpp"

namespace velmora {

namespace {

Result<ResidualsResult> residuals_on(const Vec& y, const StateSpace& ss, const InitialState& init,
                                     const ModelSpec& spec) {
    auto run = kalman_filter(y, ss, init, filter_options(spec, true));
    if (!run) return std::move(run).error();
    FilterOutput& out = run->output;

    const double f = spec.concentrate_scale ? out.scale : 1.0;
    const std::size_t m = out.innovations.size();
    ResidualsResult r;
    r.residuals = std::move(out.innovations);
    r.prediction_variances = std::move(out.variances);
    r.standardized_residuals.resize(m);
    for (std::size_t t = 0; t < m; ++t) {
        const double var = r.prediction_variances[t] * f;
        r.prediction_variances[t] = var;
        r.standardized_residuals[t] = var > 0.0 ? r.residuals[t] / std::sqrt(var) : 0.0;
    }
    r.burn = static_cast<u64>(init.burn);
    return r;
}

Result<ResidualsResult> residuals_of(const Vec& y, const ModelSpec& spec, const SplitParams& params,
                                     const Columns* exog) {
    auto ss = build_state_space(spec, params, y.size(), exog);
    if (!ss) return std::move(ss).error();
    const InitialState init = initialize_state(*ss, spec);
    return residuals_on(y, *ss, init, spec);
}

// Under an exact diffuse start with missing values: the residuals of the
// filter of the levels started exactly (exact_start.hpp), NaN at the missing
// values only, where those of the differenced model would be NaN also
// wherever a difference touches one. The values before the start are
// undefined and burnt.
Result<ResidualsResult> residuals_levels_exact(const Vec& y, const ModelSpec& spec, const SplitParams& params,
                                               const Columns* exog) {
    auto started = exact_start(y, spec, params, exog);
    if (!started) return std::move(started).error();
    const ExactStart& es = *started;
    auto r = residuals_on(es.y, es.ss, es.init, es.spec);
    if (!r) return r;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (Vec* v : {&r->residuals, &r->prediction_variances, &r->standardized_residuals})
        v->insert(v->begin(), es.lead, nan);
    r->burn += es.lead;
    return r;
}

}  // namespace

Result<ResidualsResult> residuals(const Vec& y, const ModelSpec& spec, const SplitParams& params,
                                  const Columns* exog) {
    if (auto st = check_variance(params); !st) return std::move(st).error();
    if (!spec.simple_differencing) return residuals_of(y, spec, params, exog);
    if (spec.exact_diffuse && spec.skip_missing && has_missing(y)) {
        // A start this form cannot make (a value missing among the first
        // d + s·D after the leading run) leaves the differenced residuals.
        if (auto levels = residuals_levels_exact(y, spec, params, exog)) return levels;
    }
    auto diffed = simple_difference(y, spec, exog);
    if (!diffed) return std::move(diffed).error();
    auto r = residuals_of(diffed->y, spec, params, diffed->exog ? &*diffed->exog : nullptr);
    if (!r || !spec.exact_diffuse) return r;
    // Under an exact diffuse start the residuals are those of the levels:
    // one per observation, the first k (spent on the differencing states,
    // which carry no prediction) undefined and burnt, the rest those of the
    // differenced model, which are the levels' own innovations.
    const std::size_t k = y.size() - diffed->y.size();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (Vec* v : {&r->residuals, &r->prediction_variances, &r->standardized_residuals})
        v->insert(v->begin(), k, nan);
    r->burn += k;
    return r;
}

}  // namespace velmora
