// The state-space form of a SARIMAX model:
//   y_t = Z·α_t + d_t,   α_(t+1) = T·α_t + c_t + R·η_t,   η_t ~ N(0, Q).
// State layout: d regular differencing states, then s seasonal differencing
// states (D = 1), then the ARMA block of size k_arma whose first element is
// the ARMA part of the observation (Durbin and Koopman 2012, section 3.4).
#pragma once

#include <Eigen/Dense>

#include "core/model/params.hpp"

namespace velmora {

struct StateSpace {
    Eigen::MatrixXd transition;   // T, k_states × k_states
    Eigen::RowVectorXd design;    // Z, 1 × k_states
    Eigen::VectorXd selection;    // R, k_states × 1
    Eigen::Matrix<double, 1, 1> state_cov;  // Q
    Eigen::VectorXd obs_intercept;  // d_t, n values
    // c_t has a single nonzero row (the first ARMA state, index k_diff), so
    // only that row is stored: state_intercept[t] is c_t[k_diff]. Storing the
    // full k_states × n matrix would make memory grow with k_states·n.
    Eigen::VectorXd state_intercept;
    // The same row of c_t at the spec's time_offset times before the first
    // observation (times 0 .. time_offset−1), which carry the ARMA block's
    // start forward to that observation; empty without an offset or a trend.
    Eigen::VectorXd lead_intercept;
    Eigen::Index k_states = 0;
    Eigen::Index k_diff = 0;
    Eigen::Index k_posdef = 1;
    Eigen::Index n = 0;
};

// exog: none (the system then has no regression term), or spec.n_exog
// columns of n values each.
Result<StateSpace> build_state_space(const ModelSpec& spec, const SplitParams& params, u64 n,
                                     const Columns* exog);

// The check of build_state_space on its columns, for the passes that read
// columns beside a system: none, or spec.n_exog columns (InvalidInput
// otherwise) of n values each (DataError otherwise).
Status check_exog_columns(const ModelSpec& spec, u64 n, const Columns* exog);

// Rewrites the parameter-dependent entries (AR column, MA entries of R, Q and
// both intercepts) of a system built for the same spec and n.
void update_state_space(StateSpace& ss, const ModelSpec& spec, const SplitParams& params,
                        const Columns* exog);

struct DifferencedData {
    Vec y;
    std::optional<Columns> exog;
};

// Under simple differencing: y and every exogenous column differenced as
// difference_series does; otherwise a copy of y and the columns unchanged.
Result<DifferencedData> simple_difference(const Vec& y, const ModelSpec& spec, const Columns* exog);

}  // namespace velmora
