// The derivatives of the initial state (a_1, P_1) with respect to each
// parameter, the starting values of the score pass's derivative recursions.
//
// Only the stationary ARMA block of a StationaryBlock initialisation
// depends on the parameters: it starts from the stationary mean
// μ_b = (I − T_b)⁻¹·c_b and the stationary covariance, the solution of the
// Lyapunov equation P0 = T_b·P0·T_b' + R_b·Q·R_b' (Durbin and Koopman
// 2012, section 5.6.2; initialize_state). The differencing states
// start at zero with a fixed diffuse variance, a known or diffuse
// initialisation does not move with the parameters, and for those the
// derivatives stay zero.
#pragma once

#include <vector>

#include <Eigen/Dense>

#include "core/inference/score_derivatives.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/state_space.hpp"

namespace velmora {

// Writes ∂P_1/∂θ_i into the stationary block of dP[i] (k×k each, zero on
// entry); the rest of each matrix is left as it is.
void initial_covariance_derivatives(const StateSpace& ss, const InitialState& init,
                                    const ScoreDerivatives& D, std::vector<Eigen::MatrixXd>& dP);

// Writes ∂a_1/∂θ_i into the stationary block's rows of column i of da
// (k × k_params, zero on entry); the other rows are left as they are.
void initial_mean_derivatives(const StateSpace& ss, const InitialState& init,
                              const ScoreDerivatives& D, Eigen::MatrixXd& da);

}  // namespace velmora
