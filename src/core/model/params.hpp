// The flat parameter vector, its blocks, and the maps between constrained
// (model) space and the unconstrained space the optimizers search.
//
// Block order: trend, exog, AR (φ), MA (θ), seasonal AR (Φ), seasonal MA (Θ),
// sigma2 (absent under a concentrated scale). The AR side of the model is
// (1 − φ_1 L − … − φ_p L^p)(1 − Φ_1 L^s − …), the MA side
// (1 + θ_1 L + …)(1 + Θ_1 L^s + …).
#pragma once

#include <optional>
#include <vector>

#include "core/model/spec.hpp"
#include "core/util/error.hpp"
#include "core/util/vec.hpp"

namespace velmora {

// Exogenous regressors, one vector per column, rows in time order.
using Columns = std::vector<Vec>;

struct SplitParams {
    std::optional<double> sigma2;  // present exactly when the scale is not concentrated
    Vec trend;
    Vec exog;
    Vec ar;
    Vec ma;
    Vec seasonal_ar;
    Vec seasonal_ma;
};

// Cuts a vector into its blocks; only the length is checked, never the values.
Result<SplitParams> split_params(const Vec& params, const ModelSpec& spec);

// Given (constrained) parameters must carry a positive sigma2: a variance
// at or below zero makes every prediction variance non-positive, which the
// filter would charge as an uninformative observation and turn into a
// finite, meaningless likelihood. NaN passes (it fails later as a
// non-finite result). Checked where a computation starts from parameters a
// caller gave; the optimizers' parameters come from exp() and need no check.
Status check_variance(const SplitParams& params);

// Durbin–Levinson map from partial autocorrelations r_k = x_k/√(1+x_k²) to the
// coefficients of a stationary AR polynomial (Monahan 1984; Jones 1980).
Vec constrain_ar(const Vec& x);
// Its inverse; coefficients outside the stationary region map to large finite
// values (denominators floored at 1e-15) instead of failing.
Vec unconstrain_ar(const Vec& c);

Result<Vec> transform_params(const Vec& unconstrained, const ModelSpec& spec);
Result<Vec> untransform_params(const Vec& constrained, const ModelSpec& spec);

// Chain rule by forward differences of transform_params (step 1e-7): maps a
// constrained-space gradient g to the gradient with respect to u.
Result<Vec> transform_gradient(const Vec& u, const Vec& g, const ModelSpec& spec);

}  // namespace velmora
