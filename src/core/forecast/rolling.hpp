// Rolling-origin forecasts at fixed parameters from one filter pass: the
// predicted state and covariance are kept at every origin and each is
// propagated `horizon` steps, instead of refiltering the series per origin.
#pragma once

#include <cstdint>
#include <vector>

#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/util/error.hpp"

namespace velmora {

// Retained covariance entries allowed across all origins: 2 GiB of doubles.
inline constexpr u64 kMaxSnapshotEntries = 268'435'456;

struct RollingForecastResult {
    std::vector<u64> origins;  // increasing
    u64 horizon = 0;
    // Row i (forecasts made at origins[i] for periods origins[i], …,
    // origins[i] + horizon − 1) occupies elements [i·horizon, (i+1)·horizon).
    Vec mean;
    Vec variance;
    Vec ci_lower;
    Vec ci_upper;

    std::size_t rows() const { return origins.size(); }
};

// y has n values, the exogenous columns (optional) n rows each. The forecast
// at origin o uses y_0..y_(o−1) and, as future regressors, the observed
// regressors of periods o..o+horizon−1.
Result<RollingForecastResult> rolling_forecast(const Vec& y, const ModelSpec& spec,
                                               const SplitParams& params, u64 start, u64 step,
                                               u64 horizon, double alpha, const Columns* exog);

}  // namespace velmora
