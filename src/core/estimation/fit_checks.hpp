// Checks of a fit's inputs that no optimizer can recover from: a caller's
// start outside the region the parameter transformation maps onto, and a
// series that leaves the innovations nothing to describe.
//
// Both failures used to come back as converged fits. A start outside the
// stationary or invertible region is mapped by unconstrain_ar to a huge but
// finite unconstrained vector (its denominators are floored), where the
// likelihood surface is flat and the optimizer stops at once, far from the
// optimum. A series without variation has a likelihood that grows without
// bound as sigma2 → 0, and the optimizer stops at a variance of rounding
// size, or exactly 0, with zero-width intervals.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/util/error.hpp"

namespace velmora {

// The name of element `index` of spec's parameter vector, as statsmodels
// names SARIMAX parameters: "intercept" and "drift" (trend), "x1", "x2", …
// (regressors, counted from 1), "ar.L1", "ma.L1", "ar.S.L12", "ma.S.L24"
// (seasonal terms by their lag s·j) and "sigma2".
std::string param_name(const ModelSpec& spec, u64 index);

// Every element of a caller's parameter vector (of length k_params, checked
// before) finite, else InvalidInput "{what}: {name} (index {i}) must be
// finite, got {value}" for the first that is not. A NaN moving-average
// coefficient used to give a finite likelihood and forecasts with NaN
// variances (the filter reads MA coefficients only where they are not
// multiplied by zero), so every function given parameters checks them first.
Status check_finite_params(const Vec& params, const ModelSpec& spec, std::string_view what);

// A caller's constrained start, of length k_params (checked before):
//   1. every element finite, else InvalidInput "start_params: {name} (index
//      {i}) must be finite, got {value}", the first such element;
//   2. under enforce_stationarity the AR and the seasonal AR factor each
//      stationary, under enforce_invertibility the MA and the seasonal MA
//      factor each invertible (all zeros of the lag polynomial outside the
//      unit circle, strictly), else InvalidInput "start_params: {block}
//      coefficients ({names}) are not {stationary|invertible}: their lag
//      polynomial has a zero on or inside the unit circle, which
//      {enforce_stationarity|enforce_invertibility} rules out", the first
//      such block in the order AR, MA, seasonal AR, seasonal MA;
//   3. a positive sigma2, else the DataError of check_variance, the text
//      every other entry point gives for a non-positive variance.
Status check_start_params(const Vec& start, const ModelSpec& spec);

// Whether the series has variation left for the model's innovations.
//
// Rule: w = y after the model's differencing (d regular rounds, D seasonal
// rounds at lag s: the series the ARMA part describes, whether the filter
// differences it first or carries differencing states). The series has no
// variation when w lies in the span of a constant, the time index t when the
// trend has a linear term, and the equally differenced regressors, that is
// when least squares on those columns leaves residuals of rounding size
// only. A constant always counts, with or without a trend in the model: a
// series that is constant after differencing has no variation to estimate a
// variance from, and the fit that ended with sigma2 of 1e-300 was the one a
// user got for it. So a constant or all-zero series, a straight line with
// d = 1 and a seasonal pattern repeating exactly with D = 1 have none, and
// neither has a series that its regressors reproduce exactly.
//
// "Rounding size": max_t |residual_t| ≤ 1e-12·2^(d+D)·max_t |y_t|, since
// differencing alone leaves errors up to about 2^(d+D)·ε·max|y|, ε = 2^-52,
// in a series that is exactly constant after differencing in real arithmetic.
//
// Judged only when w has at least two values; fewer are left to the
// observation-count check. Columns of a length other than y's are left to
// the checks of the state-space construction. Failure: DataError
// no_variation_message(spec).
Status check_series_variation(const Vec& y, const ModelSpec& spec, const Columns* exog);

// "the series has no variation left after differencing (d={}, D={}) and
// removing its mean, trend and regressors: the innovation variance would be
// zero".
std::string no_variation_message(const ModelSpec& spec);

// Whether the regressors can be estimated beside the trend, judged on the
// columns differenced as the series is (d regular rounds, D seasonal rounds
// at lag s), against the trend's terms as the differenced series sees them:
// a constant for "c" and "ct" (the intercept without differencing, the drift
// with it) and a slope for "ct".
//   1. A column that lies in the span of those terms alone (constant after
//      differencing with "c", affine in time with "ct") is refused:
//      InvalidInput "exog column {j} (x{j+1}) is {constant|a linear function
//      of time}[ after differencing (d={d}, D={D})], which makes it collinear
//      with the trend (trend='{c|ct}'): the coefficients of the column and of
//      the trend are not identified; drop the column or the trend".
//      statsmodels refuses a constant column beside a constant trend when the
//      model is built; the fit used to converge with standard errors of 1e5.
//   2. Columns that are zero after differencing, or combinations of the
//      trend's terms and the columns before them, give the warning returned:
//      "exog is rank-deficient[ after differencing (...)]: x{j+1} (exog
//      column {j}) is zero[ after differencing (...)]; x{j+1} (exog column
//      {j}) is a linear combination of {names} ... The coefficients of these
//      columns are not identified and their standard errors are not defined;
//      drop the dependent columns" (nothing when the columns are of full
//      rank).
// Columns of a length other than n are left to the state-space construction.
Result<std::optional<std::string>> check_regressors(const ModelSpec& spec, const Columns* exog, std::size_t n);

}  // namespace velmora
