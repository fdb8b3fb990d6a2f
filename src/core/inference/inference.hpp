// Inference statistics for given (typically fitted) parameters: standard
// errors, z statistics, two-sided p-values, confidence intervals and the
// covariance matrix, from an estimate of the information matrix of the
// Gaussian log-likelihood in constrained space.
//
// Two estimates of the information matrix:
//   "hessian"  the negated Hessian of the log-likelihood, formed in the
//              fit's search coordinates (unconstrained, mean-form trend,
//              scaled regression coefficients) and mapped to constrained
//              space through the Jacobian of that map;
//   "opg"      the outer product of the per-observation scores;
//   "oim"      the observed information of Harvey (1989, eq. 3.4.69) from
//              the derivatives of the prediction errors and their
//              variances: one pass, no differences, positive
//              semi-definite, the sound choice for ill-conditioned models.
// The covariance is the inverse of the information matrix, or its
// pseudo-inverse when that is singular; the result's status says which and
// how many standard errors came out non-finite.
#pragma once

#include <optional>
#include <string>

#include <Eigen/Dense>

#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/util/error.hpp"

namespace velmora {

struct InferenceResult {
    std::string method;  // as passed
    Vec std_err;
    Vec z_stat;
    Vec p_value;
    Vec ci_lower;
    Vec ci_upper;
    Vec cov_params;  // n×n, row by row
    u64 n_params = 0;
    std::string status = "ok";  // "ok", "partial" or "failed"
    std::optional<std::string> message;  // absent when the status is "ok"
};

// The information matrix by the outer product of the per-observation scores
// s_t of the series as the likelihood sees it (simple-differenced when the
// spec asks for it; n is then the differenced length), scaled from the
// L = n − burn scored observations to the n − k_diff observations of the
// stationary start:
//   I = (n − k_diff)/L · Σ_t s_t·s_t'.
// Under a concentrated scale s_t are the scores of the profile likelihood
// (score_obs_profile). params are constrained, in parameter-vector order.
Result<Eigen::MatrixXd> information_opg(const Vec& y, const ModelSpec& spec, const Vec& params,
                                        const Columns* exog);

// The negated Hessian of the log-likelihood in constrained space, −J⁻ᵀ·H·J⁻¹,
// where H is the Hessian in the search coordinates z of the fit at params
// (coordinates.hpp) and J = ∂c/∂z the Jacobian of the map from z to
// constrained space.
Result<Eigen::MatrixXd> information_hessian(const Vec& y, const ModelSpec& spec, const Vec& params,
                                            const Columns* exog);

// The observed information (information_oim_pass of score.hpp) of the
// series as the likelihood sees it; under a concentrated scale that of the
// profile likelihood, the variances σ̂²(θ)·F_t moving with θ.
Result<Eigen::MatrixXd> information_oim(const Vec& y, const ModelSpec& spec, const Vec& params,
                                        const Columns* exog);

// Inverse by closed forms for sizes 1 to 3 and LU with partial pivoting
// beyond; nullopt only for an exactly zero determinant or pivot.
std::optional<Eigen::MatrixXd> general_inverse(const Eigen::MatrixXd& a);

// The statistics and their grading from an information matrix in
// constrained space; alpha in (0, 1) sets the confidence level 1 − alpha.
InferenceResult inference_statistics(const std::string& method, const Vec& params,
                                     const Eigen::MatrixXd& information, double alpha);

// The whole computation. The method name is matched exactly ("hessian",
// "opg" or "oim"); without parameters the result is empty and "ok" whatever the name.
Result<InferenceResult> inference(const Vec& y, const ModelSpec& spec, const Vec& params,
                                  const std::string& method, double alpha, const Columns* exog);

}  // namespace velmora
