/*
 * Prepares the ordinary filter that takes over where an exact diffuse start ends. It skips any
 * leading missing run and then the next k = d + s·D observations. It rebuilds the system on the
 * remaining tail, with the trend clock offset by lead, and overwrites the differencing block of
 * the start with exactly known values. leading_missing gives the length of the skipped run, and
 * exact_start does the rest in one call.
 */
#include "core/statespace/exact_start.hpp"

#include <string>
#include <utility>

#include "core/statespace/kalman.hpp"
#include "core/statespace/missing.hpp"

namespace velmora {

using Eigen::Index;

u64 leading_missing(const Vec& y, const ModelSpec& spec) {
    // Without skip_missing the leading run is always empty, even if y starts with NaN.
    if (!spec.skip_missing) return 0;
    u64 t = 0;
    while (t < y.size() && is_missing(y[t])) ++t;
    return t;
}

Result<ExactStart> exact_start(const Vec& y, const ModelSpec& spec, const SplitParams& params,
                               const Columns* exog) {
    const u64 k = spec.d + spec.s * spec.D;
    const u64 n = y.size();
    const u64 first = leading_missing(y, spec);
    const u64 lead = first + k;
    // At least one observation must follow the lead. For example, d = 1, s = 12, D = 1 gives k =
    // 13, so with no leading run n must be at least 14.
    if (n <= lead) return not_enough_observations(n, static_cast<Index>(lead));
    if (auto columns = check_exog_columns(spec, n, exog); !columns) return std::move(columns).error();
    for (u64 t = first; t < lead; ++t)
        if (is_missing(y[t]))
            return ModelError::data_error(
                "an exact diffuse start needs the first d + s*D = " + std::to_string(k) +
                " values of the series observed (after any leading missing ones), but value " +
                std::to_string(t) + " is missing; diffuse=\"approximate\" has no such need");

    ExactStart out;
    out.k = k;
    out.lead = lead;
    out.spec = spec;
    // Simple differencing is switched off so the built system keeps its differencing states.
    out.spec.simple_differencing = false;
    out.spec.exact_diffuse = true;
    out.spec.time_offset = lead;

    out.y.assign(y.begin() + static_cast<std::ptrdiff_t>(lead), y.end());
    if (exog) {
        Columns tail;
        tail.reserve(exog->size());
        for (const Vec& c : *exog) tail.emplace_back(c.begin() + static_cast<std::ptrdiff_t>(lead), c.end());
        out.exog = std::move(tail);
    }
    const Columns* tail_exog = out.exog ? &*out.exog : nullptr;
    auto ss = build_state_space(out.spec, params, n - lead, tail_exog);
    if (!ss) return std::move(ss).error();
    out.ss = std::move(ss).value();

    // The ARMA block's start (carried to time k by the lead intercepts), then
    // the differencing block replaced by its known value.
    out.init = initialize_state(out.ss, out.spec);
    const Index kd = static_cast<Index>(k);
    // M = T_dd − t·Z_d and col = t. k steps of x ← M·x + col·u from x = 0 give x_k.
    const Eigen::MatrixXd M = out.ss.transition.topLeftCorner(kd, kd) -
                              out.ss.transition.block(0, kd, kd, 1) * out.ss.design.head(kd);
    const Eigen::VectorXd col = out.ss.transition.block(0, kd, kd, 1);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(kd), next(kd);
    for (u64 t = first; t < lead; ++t) {
        double u = y[t];
        // Only the columns present in both exog and params.exog are subtracted.
        if (exog)
            for (std::size_t j = 0; j < exog->size() && j < params.exog.size(); ++j)
                u -= params.exog[j] * (*exog)[j][t];
        next.noalias() = M * x;
        next += col * u;
        x.swap(next);
    }
    out.init.a0.head(kd) = x;
    // Zeroing these rows and columns makes the differencing states exact, with no covariance to
    // the ARMA block.
    out.init.P0.topRows(kd).setZero();
    out.init.P0.leftCols(kd).setZero();
    // The diffuse observations are behind the start; what remains to burn is
    // the ARMA block's own (its diffuse fall-back, or none).
    out.init.burn = out.init.burn > kd ? out.init.burn - kd : 0;
    return out;
}

}  // namespace velmora
