// The exact gradient of the Gaussian log-likelihood with respect to the
// constrained parameters, by forward differentiation of the Kalman filter
// (Harvey 1989, section 3.4.6; Durbin and Koopman 2012, section 7.3.3).
//
// Beside the recursions of filter_loglike one pass carries, for every
// parameter θ_i, the derivatives da_i = ∂a/∂θ_i of the predicted state and of
// the predicted covariance: dP_i = ∂P/∂θ_i while the covariance is carried
// densely, the derivatives of its low-rank factors once the filter carries
// it in that form, and of the frozen gain in steady mode. The score is thus
// the exact derivative of the likelihood filter_loglike computes (its rank
// decisions and switch steps held fixed). From v_t = y_t − Z·a_t − d_t and
// F_t = Z·P_t·Z',
//
//   ∂ℓ/∂θ_i = Σ_t [ −v·dv_i/(σ²F) + ½·v²·dF_i/(σ²F²) − ½·dF_i/F ],
//
// the derivative of ℓ = −½·Σ(ln F_t + v_t²/(σ²F_t)) + const, with σ² = 1
// when the scale is part of Q and σ² = S/n_eff when it is concentrated out
// (the profile likelihood's derivative in σ² vanishes there).
#pragma once

#include <cstdint>
#include <memory>

#include <Eigen/Dense>

#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/state_space.hpp"
#include "core/util/error.hpp"

namespace velmora {

// Gradient of the log-likelihood of y in constrained space (k_params values,
// in parameter-vector order). ss and init are the system and initial state
// the filter ran on; params the split parameters ss was built from; exog the
// columns ss was built with (each of length n), or null. options as for
// filter_loglike: options.concentrate_scale as the system was built (Q = 1
// when set), options.skip_missing as for the filter (a missing step carries
// the derivatives through the prediction without the update terms);
// options.store is not consulted.
Result<Vec> score(const Vec& y, const StateSpace& ss, const InitialState& init,
                  const ModelSpec& spec, const SplitParams& params, const FilterOptions& options,
                  const Columns* exog);

// Per-observation scores: row j is the contribution of the j-th counted
// observation (observation burn + j when none is missing; under
// options.skip_missing the missing ones have no row); the rows sum to
// score(). A model without parameters gives n_eff rows of width 0.
Result<Eigen::MatrixXd> score_obs(const Vec& y, const StateSpace& ss, const InitialState& init,
                                  const ModelSpec& spec, const SplitParams& params,
                                  const FilterOptions& options, const Columns* exog);

// Per-observation scores of the profile likelihood under a concentrated
// scale. The rows of score_obs hold σ² at its estimate σ̂² = S/n_eff; here
// the estimate moves with the parameters, as in ℓ_t(θ, σ̂²(θ)):
//
//   s̃_t = s_t + ∂ℓ_t/∂σ² · ∂σ̂²/∂θ,
//   ∂ℓ_t/∂σ² = −(1 − v_t²/(σ̂²·F_t)) / (2·σ̂²),
//   ∂σ̂²/∂θ_i = (1/n_eff)·Σ_u (2·v_u·dv_u,i/F_u − v_u²·dF_u,i/F_u²).
//
// The second factor is a constant vector and the first sums to zero over
// t, so the rows still sum to score(); their outer products, though,
// account for the estimation of σ², as those of the model with σ² as a
// parameter do. Without a concentrated scale the rows are score_obs's.
Result<Eigen::MatrixXd> score_obs_profile(const Vec& y, const StateSpace& ss,
                                          const InitialState& init, const ModelSpec& spec,
                                          const SplitParams& params,
                                          const FilterOptions& options, const Columns* exog);

// The observed information of Harvey (1989, eq. 3.4.69) from the
// derivatives of the one-step prediction errors and their variances that
// the score pass carries, over the observations that count in the
// likelihood:
//
//   I_ij = Σ_t [ ½·(∂F_t/∂θ_i)(∂F_t/∂θ_j)/F_t² + (∂v_t/∂θ_i)(∂v_t/∂θ_j)/(σ²·F_t) ],
//
// with σ² = 1 when the scale is a parameter. When it is concentrated out the
// variance of v_t is σ̂²(θ)·F_t with σ̂² = S/n_eff, and ∂F_t/F_t becomes
// ∂F_t/F_t + ∂σ̂²/σ̂² (the derivative of the log variance), as the profile
// likelihood's information has it. The expectation of the Hessian's
// second-order terms is zero, so no second derivatives are needed: one
// pass, no differences, and positive semi-definite by construction. In
// constrained space, k_params × k_params.
Result<Eigen::MatrixXd> information_oim_pass(const Vec& y, const StateSpace& ss, const InitialState& init,
                                             const ModelSpec& spec, const SplitParams& params,
                                             const FilterOptions& options, const Columns* exog);

// The buffers of the score pass (state and covariance derivatives, their
// stacked forms and scratch), kept by a caller that evaluates one model
// repeatedly, so that a pass allocates and clears only what it must. They
// are sized on first use and resized only when the model's dimensions
// change; nothing of one pass's results carries into the next. One pass at a
// time: a workspace is not shared between threads.
class ScoreWorkspace {
public:
    ScoreWorkspace();
    ~ScoreWorkspace();
    ScoreWorkspace(ScoreWorkspace&&) noexcept;
    ScoreWorkspace& operator=(ScoreWorkspace&&) noexcept;
    ScoreWorkspace(const ScoreWorkspace&) = delete;
    ScoreWorkspace& operator=(const ScoreWorkspace&) = delete;

    struct Buffers;  // defined with the pass
    Buffers& buffers();

private:
    std::unique_ptr<Buffers> buffers_;
};

// The filter's log-likelihood and the score from one pass. The state and
// covariance recursions of the pass are those of filter_loglike, operation
// for operation (its dense steps, its low-rank covariance form after the
// first counted observation with the fall-back to a dense rerun, its
// steady-state switch), so loglike and scale are exactly filter_loglike's,
// and its failures come first, with the filter's messages; the gradient is
// that of score(). workspace, when given, lends the pass its buffers.
struct LoglikeScore {
    double loglike = 0.0;
    double scale = 0.0;
    std::uint64_t n_eff = 0;
    Vec gradient;
};
Result<LoglikeScore> loglike_and_score(const Vec& y, const StateSpace& ss,
                                       const InitialState& init, const ModelSpec& spec,
                                       const SplitParams& params, const FilterOptions& options,
                                       const Columns* exog, ScoreWorkspace* workspace = nullptr);

}  // namespace velmora
