// The initial state a0, P0 and the number of leading observations (`burn`)
// left out of the likelihood.
#pragma once

#include <memory>
#include <optional>

#include <Eigen/Dense>

#include "core/model/spec.hpp"
#include "core/statespace/arma_covariance.hpp"
#include "core/statespace/state_space.hpp"

namespace velmora {

// Variance of the states whose distribution is unknown (approximate diffuse).
inline constexpr double kDiffuseVariance = 1e6;

enum class InitKind { StationaryBlock, Diffuse };

struct InitialState {
    InitKind kind = InitKind::Diffuse;
    Eigen::Index block_offset = 0;  // = k_diff, stationary kind only
    Eigen::Index block_size = 0;    // = k_arma, stationary kind only
    Eigen::VectorXd a0;
    Eigen::MatrixXd P0;
    Eigen::Index burn = 0;
    // The closed form the stationary block of P0 was taken from, when it
    // was (a stationary start not left to the doubling solve): the score
    // differentiates it instead of forming it again.
    std::shared_ptr<const ArmaStationaryCovariance> block_covariance;
};

// Stationary block when enforce_stationarity is set and the AR side is
// stationary: the ARMA block starts from its stationary mean and covariance,
// the differencing states from zero with the diffuse variance. Otherwise
// every state diffuse. Never fails.
InitialState initialize_state(const StateSpace& ss, const ModelSpec& spec);
InitialState diffuse_initial_state(Eigen::Index k);

// True when stationarity is enforced and the start is nevertheless diffuse:
// the stationary covariance could not be formed (an AR side within rounding
// of the unit circle). The likelihood of that start drops all k_states first
// observations and is not the stationary model's, so an estimator that
// compared it with its neighbours' would climb to a spurious maximum.
inline bool stationary_start_lost(const InitialState& init, bool enforce_stationarity) {
    return enforce_stationarity && init.kind == InitKind::Diffuse;
}

// X = A·X·A' + B by the doubling iteration; nullopt when it does not converge
// to a finite matrix within 100 doublings.
std::optional<Eigen::MatrixXd> solve_discrete_lyapunov(const Eigen::MatrixXd& A,
                                                       const Eigen::MatrixXd& B);

// Mean of the stationary ARMA block, μ_b = (I − T_b)⁻¹·c_b with c_b = c0·e_0
// (the trend enters the first state of the block), by a partial-pivoting LU
// of I − T_b. Zero when c0 is zero or the solve is singular or not finite.
Eigen::VectorXd stationary_block_mean(const Eigen::MatrixXd& Tb, double c0);

// The mean the stationary ARMA block starts from at the first observation the
// system is built for: the stationary mean for the intercept at time 0, then
// carried forward through the system's lead intercepts (a time offset under
// a time trend), which only a trend whose intercept changes with time moves.
Eigen::VectorXd arma_start_mean(const StateSpace& ss, const Eigen::MatrixXd& Tb);

}  // namespace velmora
