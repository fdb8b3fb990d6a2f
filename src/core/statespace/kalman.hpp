// The Kalman filter for a univariate observation without measurement noise,
// with the exact Gaussian log-likelihood, full or with the scale concentrated
// out (Durbin and Koopman 2012, sections 4.3 and 7.2; Harvey 1989, 3.4).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "core/model/params.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/state_space.hpp"

namespace velmora {

inline constexpr double kLog2Pi = 1.8378770664093453;
// Variance charged to an observation whose prediction variance is not positive.
inline constexpr double kNoInfoVariance = 1e10;
// Relative change of the Kalman gain below which a step counts towards the
// steady state, and how many consecutive steps it takes.
inline constexpr double kSteadyTolerance = 1e-9;
inline constexpr int kSteadyHitsRequired = 3;

struct FilterOutput {
    Vec innovations;
    Vec variances;                  // only when storing
    Eigen::VectorXd filtered_state; // a_(n−1|n−1), zeros unless storing
    Eigen::MatrixXd filtered_cov;   // P_(t|t) of the last normal-mode step
    Eigen::VectorXd predicted_state;  // a_n
    Eigen::MatrixXd predicted_cov;    // P_n (frozen in steady mode)
    double loglike = 0.0;
    double scale = 0.0;
    std::uint64_t n_eff = 0;
    // Step at which the steady-state mode began (n when it never did).
    std::uint64_t steady_from = 0;
};

struct FilterSummary {
    Vec innovations;
    double loglike = 0.0;
    double scale = 0.0;
    std::uint64_t n_eff = 0;
};

// Predicted state and covariance at the moment observation `origin` is
// about to be processed (origin n: after the last observation).
struct OriginSnapshot {
    std::uint64_t origin = 0;
    Eigen::VectorXd state;
    Eigen::MatrixXd cov;
};

struct FilterRun {
    FilterOutput output;
    std::vector<OriginSnapshot> snapshots;
};

// "Not enough observations: n={} <= burn={}", shared by every pass.
ModelError not_enough_observations(std::uint64_t n, Eigen::Index burn);

struct LoglikeValue {
    double loglike = 0.0;
    double scale = 0.0;
};

// The log-likelihood from the sums of one pass, S = Σ v²/F and L = Σ ln F
// over the n_eff counted observations, full or with the scale concentrated
// out, with the filter's non-finite checks. Every pass that produces these
// sums (the filter, the score) turns them into a likelihood here, so the
// value cannot differ between them.
Result<LoglikeValue> loglike_from_sums(double S, double L, std::uint64_t n_eff,
                                       bool concentrate_scale, double state_variance);

Result<FilterRun> kalman_filter(const Vec& y, const StateSpace& ss, const InitialState& init,
                                bool concentrate_scale, bool store,
                                const std::vector<std::uint64_t>* origins = nullptr);

// Receives the predicted state and covariance at an origin, in place of a
// stored OriginSnapshot; the references are valid only during the call.
using OriginVisitor =
    std::function<void(std::uint64_t origin, const Eigen::VectorXd& state, const Eigen::MatrixXd& cov)>;

// kalman_filter with origins, handing each origin's prediction to `visit` as
// the pass reaches it instead of keeping a copy: the same pass and the same
// origin checks, in memory that does not grow with the number of origins.
// The returned run holds no snapshots.
Result<FilterRun> kalman_filter_visiting(const Vec& y, const StateSpace& ss,
                                         const InitialState& init, bool concentrate_scale,
                                         const std::vector<std::uint64_t>& origins,
                                         const OriginVisitor& visit);

Result<FilterSummary> filter_loglike(const Vec& y, const StateSpace& ss, const InitialState& init,
                                     bool concentrate_scale);

// Whole evaluation for constrained parameters: simple differencing when the
// spec asks for it, state space, initial state, filter.
Result<FilterSummary> loglike_series(const Vec& y, const SplitParams& params,
                                     const ModelSpec& spec, const Columns* exog);

// transform_params, split_params, loglike_series; a non-finite value is an error.
Result<double> loglike_unconstrained(const Vec& u, const ModelSpec& spec, const Vec& y,
                                     const Columns* exog);

}  // namespace velmora
