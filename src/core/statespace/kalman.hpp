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
#include "core/statespace/likelihood.hpp"
#include "core/statespace/state_space.hpp"

namespace velmora {

// What a pass computes and keeps beyond the innovations, the likelihood and
// the final prediction.
struct FilterOptions {
    // Concentrate the scale out of the likelihood: the system carries Q = 1
    // and the pass estimates σ̂² = S/n_eff (the profile likelihood). Off, Q
    // holds sigma2 and the likelihood is the full one. Default off.
    bool concentrate_scale = false;
    // Keep the per-step prediction variances F_t and the last filtered state
    // and covariance, which forecasts and residuals read. Off, those outputs
    // stay empty or zero and the pass keeps nothing per step but the
    // innovations. Default off.
    bool store = false;
    // A NaN in y is a missing observation: the step predicts without an
    // update (a_(t+1) = T·a_t + c_t, P_(t+1) = T·P_t·T' + R·Q·R'), adds no
    // likelihood term and is not counted in n_eff; its innovation is NaN and
    // its stored variance the prediction's F_t. Off, a NaN makes the sums
    // non-finite and the pass fails. Default off.
    bool skip_missing = false;
};

// The options a model's passes run with: its scale flag and its missing
// values policy.
inline FilterOptions filter_options(const ModelSpec& spec, bool store = false) {
    return FilterOptions{.concentrate_scale = spec.concentrate_scale, .store = store,
                         .skip_missing = spec.skip_missing};
}

struct [[nodiscard]] FilterOutput {
    Vec innovations;
    Vec variances;                  // only when storing
    Eigen::VectorXd filtered_state; // a_(n−1|n−1), zeros unless storing
    Eigen::MatrixXd filtered_cov;   // P_(t|t) of the last normal-mode step
    Eigen::VectorXd predicted_state;  // a_n
    Eigen::MatrixXd predicted_cov;    // P_n (frozen in steady mode)
    double loglike = 0.0;
    double scale = 0.0;
    // The counted observations: those from burn on that are not missing.
    std::uint64_t n_eff = 0;
    // Step at which the steady-state mode began (n when it never did).
    std::uint64_t steady_from = 0;
};

struct [[nodiscard]] FilterSummary {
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

struct [[nodiscard]] FilterRun {
    FilterOutput output;
    std::vector<OriginSnapshot> snapshots;
};

// "Not enough observations: n={} <= burn={}", shared by every pass.
ModelError not_enough_observations(std::uint64_t n, Eigen::Index burn);

// The DataError of a pass in which every observation from burn on is
// missing: "Not enough observations: every observation after burn={} is
// missing (n={})".
ModelError no_observed_values(std::uint64_t n, Eigen::Index burn);

// The counted observations of a pass over y: n − burn, less the missing
// values from burn on when they are skipped.
std::uint64_t counted_observations(const Vec& y, Eigen::Index burn, bool skip_missing);

// The DataError of a pass whose likelihood sums came out non-finite. With a
// finite series, system and initial state only overflow can have made them
// so, and the message says that the values overflowed; otherwise the
// non-finite inputs are the cause, and the message names them.
ModelError non_finite_statistics(const Vec& y, const StateSpace& ss, const InitialState& init);

// The checks every pass over n observations makes before its first step: the
// state space was built for n observations (its trend and regression terms
// have one entry per observation), then burn < n.
Status check_pass(std::uint64_t n, const StateSpace& ss, const InitialState& init);

// One pass over y. With origins (ascending, each at most n), the predicted
// state and covariance at each origin are kept as snapshots.
Result<FilterRun> kalman_filter(const Vec& y, const StateSpace& ss, const InitialState& init,
                                const FilterOptions& options = {},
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
                                         const InitialState& init, const FilterOptions& options,
                                         const std::vector<std::uint64_t>& origins,
                                         const OriginVisitor& visit);

// The likelihood pass: kalman_filter without storage or origins, with the
// covariance in low-rank form where that is cheaper. options.store is not
// consulted (a summary holds no per-step outputs).
Result<FilterSummary> filter_loglike(const Vec& y, const StateSpace& ss, const InitialState& init,
                                     const FilterOptions& options = {});

// Whole evaluation for constrained parameters: simple differencing when the
// spec asks for it, state space, initial state, filter.
Result<FilterSummary> loglike_series(const Vec& y, const SplitParams& params,
                                     const ModelSpec& spec, const Columns* exog);

// transform_params, split_params, loglike_series; a non-finite value is an error.
Result<double> loglike_unconstrained(const Vec& u, const ModelSpec& spec, const Vec& y,
                                     const Columns* exog);

}  // namespace velmora
