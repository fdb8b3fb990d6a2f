/*
 * Validates the arguments and builds one state space: from the exact diffuse start when that start
 * consumes leading observations, otherwise over the whole series. A single Kalman pass then calls
 * back at each origin. The callback slices the observed regressors as future ones and lets a
 * ForecastEngine write that origin's row of the flat result arrays. Errors found at origins are
 * held and reported only after the pass. Under a concentrated scale, all variances are produced at
 * scale 1 and multiplied by the pass's scale at the end.
 */
#include "core/forecast/rolling.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdio>
#include <string>

#include "core/forecast/forecast.hpp"
#include "core/util/distributions.hpp"
#include "core/forecast/propagate.hpp"
#include "core/statespace/exact_start.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/state_space.hpp"

namespace velmora {

namespace {

ModelError too_many_snapshots(u64 origins, u64 k_states) {
    const double kk = static_cast<double>(k_states);
    // Bytes are entries times 8, divided by 2^30. For example, 100000 origins with k = 60 give
    // 3.6e8 entries, about 2.7 GiB.
    const double gib = static_cast<double>(origins) * kk * kk * 8.0 / 1073741824.0;
    char size[64];
    std::snprintf(size, sizeof size, "%.1f", gib);
    return ModelError::invalid_input(
        "rolling forecast would retain " + std::to_string(origins) + " origin snapshots of " +
        std::to_string(k_states) + "x" + std::to_string(k_states) + " state covariances (~" +
        size +
        " GiB > 2 GiB limit); increase `step`, raise `start`, or split the series into chunks");
}

// N·k² ≤ kMaxSnapshotEntries, an overflowing product counting as too large.
bool snapshots_fit(u64 origins, u64 k_states) {
    u64 k2 = 0, entries = 0;
    // The GCC/Clang builtins return true on overflow, which counts as not fitting.
    if (__builtin_mul_overflow(k_states, k_states, &k2)) return false;
    if (__builtin_mul_overflow(origins, k2, &entries)) return false;
    return entries <= kMaxSnapshotEntries;
}

}  // namespace

Result<RollingForecastResult> rolling_forecast(const Vec& y, const ModelSpec& spec,
                                               const SplitParams& params, u64 start, u64 step,
                                               u64 horizon, double alpha, const Columns* exog) {
    if (auto st = check_variance(params); !st) return std::move(st).error();
    if (spec.simple_differencing && !spec.exact_diffuse)
        return ModelError::invalid_input("rolling_forecast does not support simple_differencing yet");
    const u64 n = y.size();
    if (n == 0) return ModelError::invalid_input("endog is empty");
    // n is at least 1 here, so n - 1 cannot wrap; with n = 1 no start passes.
    if (start < 1 || start > n - 1)
        return ModelError::invalid_input("start must be in [1, n-1] = [1, " + std::to_string(n - 1) +
                                         "], got " + std::to_string(start));
    if (step == 0) return ModelError::invalid_input("step must be >= 1");
    if (horizon == 0) return ModelError::invalid_input("horizon must be >= 1");
    const bool with_exog = exog && !exog->empty();
    // Refusing horizon > n keeps n - horizon below from wrapping.
    if (with_exog && horizon > n)
        return ModelError::invalid_input("horizon " + std::to_string(horizon) +
                                         " exceeds series length " + std::to_string(n) +
                                         " for exog model");
    // With regressors, an origin o needs observed rows o..o+horizon-1, so n = 100 and horizon = 12
    // cap origins at 88. Without regressors, origins run up to n - 1 and forecasts may extend past
    // the last observation.
    const u64 max_origin = with_exog ? n - horizon : n - 1;
    if (start > max_origin)
        return ModelError::invalid_input("start " + std::to_string(start) + " exceeds max origin " +
                                         std::to_string(max_origin) +
                                         " (exog models cap origins at n - horizon)");

    // Under an exact diffuse start the first k observations only fix the
    // differencing states, and the filter of the levels begins after them.
    const u64 lead = spec.exact_diffuse ? spec.time_offset + leading_missing(y, spec) : 0;
    if (start < lead)
        return ModelError::invalid_input("start must be >= " + std::to_string(lead) +
                                         " (the observations an exact diffuse start spends on the "
                                         "differencing states), got " + std::to_string(start));

    // For example, start = 50, max_origin = 88 and step = 5 give 38/5 + 1 = 8 origins, 50 to 85.
    const u64 n_origins = (max_origin - start) / step + 1;
    // Counted with the differencing states, as the model limits count it.
    const u64 k_states = spec.d + spec.s * spec.D +
                         std::max(spec.p + spec.s * spec.P, spec.q + spec.s * spec.Q + 1);
    if (!snapshots_fit(n_origins, k_states)) return too_many_snapshots(n_origins, k_states);

    RollingForecastResult res;
    res.origins.resize(n_origins);
    for (u64 i = 0; i < n_origins; ++i) res.origins[i] = start + i * step;

    std::optional<ExactStart> exact;
    std::optional<StateSpace> built;
    InitialState init;
    // With lead > 0, the exact start supplies its own system, series and initial state. ss and
    // filtered_y point into whichever optional was filled, and both live until return.
    if (lead > 0) {
        auto started = exact_start(y, spec, params, exog);
        if (!started) return std::move(started).error();
        exact = std::move(started).value();
        init = exact->init;
    } else {
        auto made = build_state_space(spec, params, n, exog);
        if (!made) return std::move(made).error();
        built = std::move(made).value();
        init = initialize_state(*built, spec);
    }
    const StateSpace* ss = exact ? &exact->ss : &*built;
    const Vec& filtered_y = exact ? exact->y : y;
    std::vector<u64> filter_origins = res.origins;
    // The filtered series starts lead observations later, so origins are shifted into its time;
    // visit adds lead back.
    for (u64& o : filter_origins) o -= lead;
    const double z = distributions::interval_quantile(alpha);
    res.horizon = horizon;
    const std::size_t cells = n_origins * horizon;
    res.mean.resize(cells);
    res.variance.resize(cells);
    res.ci_lower.resize(cells);
    res.ci_upper.resize(cells);

    // Each origin is forecast as the filter reaches it, so no covariance is
    // kept per origin. A concentrated scale is known only after the pass:
    // the variances are computed in units of it (f = 1) and scaled below.
    detail::ForecastEngine engine(*ss);
    detail::FutureView future;
    if (with_exog) future.resize(exog->size());
    const bool has_trend = spec.trend != TrendKind::None && !params.trend.empty();
    std::optional<ModelError> origin_error;
    std::size_t i = 0;
    auto visit = [&](u64 filter_origin, const Eigen::VectorXd& state, const Eigen::MatrixXd& cov) {
        const u64 o = filter_origin + lead;
        // i is advanced before the error check, so the i-th call always maps to row i even when it
        // writes nothing.
        const std::size_t at = i++ * horizon;
        // Only the first origin error is kept; later origins are skipped.
        if (origin_error) return;
        // The regressors of the forecast periods are the observed ones.
        if (with_exog)
            for (std::size_t j = 0; j < exog->size(); ++j)
                future[j] = std::span<const double>((*exog)[j]).subspan(o, horizon);
        // Each window has exactly horizon rows, and o ≤ n − horizon keeps it inside its column. So
        // the finiteness check covers only the forecast periods, and the column count is checked
        // against params.exog.
        if (auto st = detail::check_future_exog(with_exog ? &future : nullptr, params.exog.size(),
                                                horizon);
            !st) {
            origin_error = std::move(st).error();
            return;
        }
        // The trend is added to state row k_diff, which must exist in the state given at this
        // origin.
        if (has_trend && ss->k_diff >= state.size()) {
            origin_error = ModelError::state_space_failed(
                "trend state index " + std::to_string(ss->k_diff) + " out of bounds (state dim=" +
                std::to_string(ss->k_states) + ")");
            return;
        }
        // f = 1, and t0 is o in the series' own time, so the trend is evaluated in level time even
        // when the filter started lead observations later.
        engine.run(state, cov, 1.0, horizon, z, with_exog ? &future : nullptr, params.exog,
                   spec.trend, params.trend, o,
                   {res.mean.data() + at, res.variance.data() + at, res.ci_lower.data() + at,
                    res.ci_upper.data() + at});
    };
    auto run = kalman_filter_visiting(filtered_y, *ss, init, filter_options(spec),
                                      filter_origins, visit);
    // A failed pass is reported before anything found at an origin, as if
    // every origin had been forecast after the pass.
    if (!run) return std::move(run).error();
    if (origin_error) return std::move(*origin_error);
    // The scale is known only after the pass. For example, variance 0.5 at scale 2 becomes 1, and
    // its interval is rebuilt as mean ± z·1.
    if (spec.concentrate_scale) {
        const double f = run->output.scale;
        for (std::size_t c = 0; c < cells; ++c) {
            const double var = res.variance[c] * f;
            const double half = z * std::sqrt(var);
            res.variance[c] = var;
            res.ci_lower[c] = res.mean[c] - half;
            res.ci_upper[c] = res.mean[c] + half;
        }
    }
    return res;
}

}  // namespace velmora
