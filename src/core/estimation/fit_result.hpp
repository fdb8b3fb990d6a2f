// What a fit returns: the fitted parameter vector and its summary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/params.hpp"

namespace velmora {

struct FitResult {
    Vec params;                         // constrained space, block order of split_params
    std::string method;                 // label of the procedure that produced params
    // Near-cancellation, no stationary point, maxiter=0, rank-deficient
    // regressors, an informative approximate start: each at most once.
    std::vector<std::string> warnings;
    double loglike = 0.0;               // of the final filter pass at params
    double scale = 0.0;                 // reported by that pass (1 unless the scale is concentrated)
    std::uint64_t n_obs = 0;            // length of the prepared series
    // n_trend + n_exog + p + q + P + Q + 1: the variance always counts as an
    // estimated parameter, also when it is concentrated out of the likelihood.
    std::uint64_t n_params = 0;
    std::uint64_t n_iter = 0;  // as the runner counts (iterations or evaluation requests)
    double aic = 0.0;          // −2·loglike + 2·n_params
    double bic = 0.0;          // −2·loglike + n_params·ln(n_obs)
    bool converged = false;
};

}  // namespace velmora
