// The derivatives of the state-space system with respect to each parameter,
// the structure the score pass differentiates the filter with.
//
// In the SARIMAX form y_t = Z·α_t + d_t, α_(t+1) = T·α_t + c_t + R·η_t,
// η_t ~ N(0, Q) (state_space.hpp), each parameter moves one piece:
//   trend coefficients       the state intercept c_t (row k_diff only),
//   regression coefficients  the observation intercept d_t = x_t·β,
//   AR and seasonal AR       the companion column of T,
//   MA and seasonal MA       R, and with it R·Q·R',
//   sigma2                   Q, and with it R·Q·R'.
// Z does not depend on the parameters. Every derivative is sparse: ∂T/∂θ
// has at most k_arma entries, ∂(R·Q·R')/∂θ has rank two, ∂d/∂β_j is one
// column of the regressors and ∂c/∂θ one row; the pass applies them entry
// by entry instead of forming k×k matrices.
#pragma once

#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/statespace/filter_kernels.hpp"
#include "core/statespace/state_space.hpp"

namespace velmora {

// A symmetric rank-two matrix u·w' + w·u' kept by its factors, with the
// indices where each factor is nonzero: ∂(R·Q·R')/∂θ touches only the rows
// and columns where R or ∂R are nonzero.
struct SymmetricRankTwo {
    Eigen::VectorXd u;
    Eigen::VectorXd w;
    std::vector<Eigen::Index> u_nz;
    std::vector<Eigen::Index> w_nz;

    // out += u·w' + w·u' on the nonzero rows and columns only.
    void add_to(Eigen::MatrixXd& out) const;
    // The dense k×k matrix.
    Eigen::MatrixXd dense() const;
};

// The derivatives of the system with respect to each parameter, in the
// order of the parameter vector.
struct ScoreDerivatives {
    Eigen::Index k_params = 0;
    // Nonzero entries of ∂T/∂θ_i (AR and seasonal AR parameters only).
    std::vector<std::vector<SparseEntry>> dT;
    // ∂(R·Q·R')/∂θ_i (MA, seasonal MA and sigma2); absent means zero.
    std::vector<std::optional<SymmetricRankTwo>> dQ;
    // The pieces it is made of: the nonzero entries of ∂R/∂θ_i as
    // (state index, value) (MA and seasonal MA), and ∂Q/∂θ_i (1 for sigma2,
    // else 0). The closed-form initial covariance is differentiated in them.
    std::vector<std::vector<std::pair<Eigen::Index, double>>> dR;
    std::vector<double> dQ_scalar;
    // ∂d_t/∂θ_i: the exogenous column of a regression coefficient, by
    // reference to the caller's columns; null means zero.
    std::vector<const Vec*> dd;
    // ∂c_t/∂θ_i, nonzero only in row k_diff like the state intercept itself,
    // so it is kept as that row's n values; empty means zero.
    std::vector<Vec> dc;
    // The same derivative at the lead times before the first observation
    // (the system's lead_intercept); empty means zero.
    std::vector<Vec> dc_lead;
};

// The derivatives at params (constrained, split) of the system ss built
// from them for n observations. exog: the columns ss was built with, as
// check_exog_columns accepts them (spec.n_exog columns of n values), or
// null, in which case the regression derivatives are zero. The entries of
// dd point into *exog, which must outlive the result.
ScoreDerivatives build_score_derivatives(const ModelSpec& spec, const SplitParams& params,
                                         const StateSpace& ss, const Columns* exog, u64 n);

}  // namespace velmora
