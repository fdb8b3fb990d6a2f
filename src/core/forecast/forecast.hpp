// h-step forecasts of a SARIMAX model at fixed parameters: the predicted
// state after the last observation is propagated without observations,
//   a ← T·a + c_t,   P ← T·P·T' + R·Q·R',
// the mean being Z·a plus the regression term and the variance Z·P·Z' (the
// observation equation has no noise term). Under simple differencing the
// forecasts of the differenced series are integrated back to the levels.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/statespace/state_space.hpp"
#include "core/util/error.hpp"

namespace velmora {

struct ForecastResult {
    Vec mean;      // step 1 first
    Vec variance;  // never negative (NaN stays NaN)
    Vec ci_lower;  // mean − z·√variance
    Vec ci_upper;  // mean + z·√variance
};

// Forecasts from a predicted state a (k_states) with covariance P for the
// first period to forecast. t0 is that period's time index (the number of
// observations the filter consumed), scale the filter pass's scale, which
// multiplies the variances when the scale is concentrated. Row k of a
// future column is the regressor at forecast step k + 1.
Result<ForecastResult> forecast_from_state(const StateSpace& ss, const Eigen::VectorXd& a,
                                           const Eigen::MatrixXd& P, double scale, u64 h,
                                           double alpha, const Columns* future_exog,
                                           const Vec& beta, TrendKind trend,
                                           const Vec& trend_coeffs, u64 t0,
                                           bool concentrate_scale);

// One filter pass over y (differenced first under simple differencing) and
// h forecast steps. exog holds the regressors of the observed periods,
// future_exog those of the forecast periods, both in levels.
Result<ForecastResult> forecast(const Vec& y, const ModelSpec& spec, const SplitParams& params,
                                u64 h, double alpha, const Columns* exog,
                                const Columns* future_exog);

}  // namespace velmora
