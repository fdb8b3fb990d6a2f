/*
 * Turns the prediction-error sums S and L into a Gaussian log-likelihood. loglike_value applies
 * the concentrated or full-scale formula without checks, and loglike_from_sums wraps it with two
 * finiteness checks: one on the sums before, one on the value and scale after.
 */
#include "core/statespace/likelihood.hpp"

#include <algorithm>

namespace velmora {

LoglikeValue loglike_value(const LikelihoodSums& sums, std::uint64_t n_eff,
                           bool concentrate_scale, double state_variance) {
    const double ne = static_cast<double>(n_eff);
    LoglikeValue out;
    if (concentrate_scale) {
        // With n_eff zero this is infinite or NaN, and so is the value; loglike_from_sums reports
        // that as a DataError. Example: S = 2, n_eff = 4 gives σ̂² = 0.5.
        const double sigma2_hat = sums.S / ne;
        out.loglike = -0.5 * ne * kLog2Pi -
                      0.5 * ne * std::log(std::max(sigma2_hat, kConcentratedScaleFloor)) -
                      0.5 * ne - 0.5 * sums.L;
        out.scale = sigma2_hat;
    } else {
        // The scale is not estimated here, so the state variance is passed through as the reported
        // scale.
        out.loglike = -0.5 * ne * kLog2Pi - 0.5 * sums.L - 0.5 * sums.S;
        out.scale = state_variance;
    }
    return out;
}

Result<LoglikeValue> loglike_from_sums(const LikelihoodSums& sums, std::uint64_t n_eff,
                                       bool concentrate_scale, double state_variance) {
    if (!sums.finite())
        return ModelError::data_error(
            "non-finite Kalman statistics encountered (possible NaN/Inf in inputs)");
    const LoglikeValue out = loglike_value(sums, n_eff, concentrate_scale, state_variance);
    if (!std::isfinite(out.loglike) || !std::isfinite(out.scale))
        return ModelError::data_error("non-finite loglike/scale produced by Kalman filter");
    return out;
}

}  // namespace velmora
