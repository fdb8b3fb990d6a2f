// One-step-ahead residuals of a model at fixed parameters: the innovations
// v_t = y_t − E[y_t | y_0..y_(t−1)] of one Kalman filter pass and their
// prediction variances.
#pragma once

#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/util/error.hpp"

namespace velmora {

struct ResidualsResult {
    // One entry per innovation the filter records: every observation of the
    // series it runs on (the simple-differenced series when the spec asks
    // for it), the leading `burn` ones included.
    // Under skip_missing a missing value has a NaN residual and
    // standardized residual (and its prediction's variance); so has, under
    // a simple-differenced model, a value whose difference touches one.
    Vec residuals;               // v_t
    Vec standardized_residuals;  // v_t / √(F_t·f) when F_t·f > 0, else 0
    Vec prediction_variances;    // F_t·f, values ≤ 0 included
    // The number of leading innovations the likelihood leaves out. Their
    // prediction variances come from the large initial variances of the
    // diffuse states, so they are not residuals of the fitted model.
    u64 burn = 0;
};

// F_t is the filter's innovation variance and f the scale: the filter's
// estimate σ̂² when the scale is concentrated (F_t is then in units of σ²),
// 1 otherwise.
Result<ResidualsResult> residuals(const Vec& y, const ModelSpec& spec, const SplitParams& params,
                                  const Columns* exog);

}  // namespace velmora
