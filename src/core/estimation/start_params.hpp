// Starting values for a fit: a closed-form, non-iterative estimate of the
// constrained parameter vector (block order trend, exog, AR, MA, seasonal AR,
// seasonal MA, sigma2).
//
// The series is differenced, the trend and the regression on the exogenous
// columns are removed by least squares, and the ARMA coefficients come from
// the two-stage regression of Hannan and Rissanen (1982), once for the
// non-seasonal lags and once for the seasonal lags, both on the same
// detrended series. Blocks with an implausible coefficient are reset to zero;
// no stationarity or invertibility test is made here (the parameter
// transformation enforces both during the fit).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/util/error.hpp"

namespace velmora {

// The starting vector (length k_params) for y under spec. Every numerical
// shortfall degrades to zeros for the block concerned; the only error is a
// DataError when the assembled vector does not have k_params entries (exog
// columns whose count differs from spec.n_exog).
Result<Vec> start_params(const Vec& y, const ModelSpec& spec, const Columns* exog);

// (1 − L)^d, then (1 − L^s)^D. Unlike the model's differencing, a round the
// series cannot support empties it (a first difference needs two values, a
// seasonal one more than s), so that a too-short series starts from zeros.
Vec difference_for_start(Vec x, const ModelSpec& spec);

// Minimum-norm least-squares solution β of X·β ≈ z through a singular value
// decomposition, singular values of magnitude at most 1e-12 counting as
// zero. The rows used are the first min(shortest column, len(z)). Returns k
// zeros when there are no columns or no rows, and nothing when there are
// fewer rows than columns or the decomposition fails.
std::optional<Vec> least_squares(const Columns& X, const Vec& z);
// least_squares on the rows of the first min(shortest column, len(z))
// without a NaN in z or any column: the rows a missing observation leaves
// complete. The same as least_squares when there is none.
std::optional<Vec> least_squares_observed(const Columns& X, const Vec& z);

struct HannanRissanen {
    Vec ar;           // one coefficient per AR lag, signs of x_t = Σ φ_j·x_{t−j} + …
    Vec ma;           // one coefficient per MA lag, signs of … + Σ θ_j·r_{t−j}
    double variance;  // of the second-stage residuals, at least 1e-6
};

// Two-stage regression on x with the given AR and MA lag lists:
//   1. a long autoregression of order k = 2·max(MA lags) gives innovation
//      estimates r_t = x_t − Σ_{j≤k} π_j·x_{t−j} (r_t = 0 for t < k);
//   2. x_t is regressed on x_{t−L} (L in ar_lags) and r_{t−L} (L in
//      ma_lags) for t ≥ t0 = max(3·max(MA lags), max(AR lags)).
// Nothing when the series is too short for either stage or a solve fails.
// skip_missing: NaN in x are missing values; both regressions use the rows
// they leave complete, and an innovation estimate a NaN touches is zero.
std::optional<HannanRissanen> hannan_rissanen(const Vec& x, const std::vector<std::size_t>& ar_lags,
                                              const std::vector<std::size_t>& ma_lags,
                                              bool skip_missing = false);

}  // namespace velmora
