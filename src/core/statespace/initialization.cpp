#include "core/statespace/initialization.hpp"

#include <algorithm>
#include <cmath>

#include "core/model/polynomial.hpp"
#include "core/statespace/arma_covariance.hpp"

namespace velmora {

using Eigen::Index;
using Eigen::MatrixXd;

InitialState diffuse_initial_state(Index k) {
    InitialState init;
    init.kind = InitKind::Diffuse;
    init.a0 = Eigen::VectorXd::Zero(k);
    init.P0 = MatrixXd::Identity(k, k) * kDiffuseVariance;
    init.burn = k;
    return init;
}

// Doubling (Smith 1968): with A_0 = A, X_0 = B,
//   X_(k+1) = X_k + A_k·X_k·A_k',  A_(k+1) = A_k²,
// so X_k = Σ_{j < 2^k} A^j·B·A'^j, which converges quadratically to the
// solution of X = A·X·A' + B when the spectral radius of A is below one.
//
// An iterate that is not finite ends the iteration at once: from then on
// every iterate holds an infinity or a NaN (x + ∞ is ∞ or NaN, x + NaN is
// NaN), so the difference of two iterates is NaN or infinite and the
// convergence test can never pass; stopping there gives the failure the
// remaining iterations would have given, without their products.
std::optional<MatrixXd> solve_discrete_lyapunov(const MatrixXd& A, const MatrixXd& B) {
    const Index m = A.rows();
    if (m == 0) return MatrixXd(0, 0);
    MatrixXd X = B;
    MatrixXd Ak = A;
    MatrixXd tmp(m, m), Xnew(m, m), Asq(m, m);
    for (int iter = 0; iter < 100; ++iter) {
        tmp.noalias() = Ak * X;
        Xnew.noalias() = tmp * Ak.transpose();
        Xnew += X;
        Asq.noalias() = Ak * Ak;
        Ak.swap(Asq);
        double normX = X.norm();
        if (std::isnan(normX)) normX = 1.0;
        const double diff = (Xnew - X).norm();
        if (diff < 1e-14 * std::max(1.0, normX)) {
            if (!Xnew.allFinite()) return std::nullopt;
            return Xnew;
        }
        if (!Xnew.allFinite()) return std::nullopt;
        X.swap(Xnew);
    }
    return std::nullopt;
}

Eigen::VectorXd stationary_block_mean(const MatrixXd& Tb, double c0) {
    const Index r = Tb.rows();
    Eigen::VectorXd mu = Eigen::VectorXd::Zero(r);
    if (r == 0 || c0 == 0.0) return mu;
    Eigen::VectorXd c = Eigen::VectorXd::Zero(r);
    c(0) = c0;
    const MatrixXd I_minus_T = MatrixXd::Identity(r, r) - Tb;
    Eigen::VectorXd solved = I_minus_T.partialPivLu().solve(c);
    // A singular I − T_b (a unit root) leaves a zero pivot, whose division
    // shows as an infinity or NaN.
    if (solved.allFinite()) mu = std::move(solved);
    return mu;
}

Eigen::VectorXd arma_start_mean(const StateSpace& ss, const MatrixXd& Tb) {
    const Eigen::VectorXd& lead = ss.lead_intercept;
    const double c0 = lead.size() > 0 ? lead(0) : (ss.state_intercept.size() > 0 ? ss.state_intercept(0) : 0.0);
    Eigen::VectorXd mu = stationary_block_mean(Tb, c0);
    // A constant intercept leaves the stationary mean where it is (μ = T_b·μ
    // + c_0); only a time trend moves it between time 0 and the first
    // observation, by μ ← T_b·μ + c_t·e_0 for each step in between.
    const bool moves = lead.size() > 0 && (lead.array() != c0).any();
    if (!moves) return mu;
    Eigen::VectorXd next(mu.size());
    for (Index t = 0; t < lead.size(); ++t) {
        next.noalias() = Tb * mu;
        next(0) += lead(t);
        mu.swap(next);
    }
    return mu;
}

namespace {

// Plain Cholesky as a positive-definiteness test: every pivot must be
// strictly positive (a NaN pivot fails). Eigen's LLT reports only
// non-positive pivots, so NaN entries are screened first.
bool cholesky_succeeds(const MatrixXd& X) {
    if (!X.allFinite()) return false;
    Eigen::LLT<MatrixXd> llt(X);
    return llt.info() == Eigen::Success;
}

}  // namespace

InitialState initialize_state(const StateSpace& ss, const ModelSpec& spec) {
    if (!spec.enforce_stationarity) return diffuse_initial_state(ss.k_states);
    const Index m0 = ss.k_diff;
    const Index r = ss.k_states - m0;
    const MatrixXd Tb = ss.transition.block(m0, m0, r, r);
    const Eigen::VectorXd Rb = ss.selection.segment(m0, r);
    // The first column of T_b holds the reduced AR coefficients φ*_j, so the
    // AR polynomial is [1, −T_b(0,0), …, −T_b(r−1,0)]. With a root on or
    // inside the unit circle the block has no stationary law: the step-down
    // test decides that in O(r²), and the start is diffuse.
    if (!Tb.col(0).isZero(0.0)) {
        Vec ar(static_cast<std::size_t>(r) + 1);
        ar[0] = 1.0;
        for (Index j = 0; j < r; ++j) ar[static_cast<std::size_t>(j) + 1] = -Tb(j, 0);
        if (!is_stationary_polynomial(ar)) return diffuse_initial_state(ss.k_states);
    }
    // The stationary covariance in closed form, from the autocovariances
    // and ψ-weights of the block's ARMA process (arma_covariance.hpp): it
    // is the solution of P = T_b·P·T_b' + R_b·Q·R_b' at O(r² + p³) where
    // the doubling iteration takes O(r³) per doubling. The doubling stays
    // for a block the closed form cannot take (a system left singular by
    // rounding next to the unit circle).
    MatrixXd X;
    auto closed = std::make_shared<ArmaStationaryCovariance>();
    if (closed->compute(Tb.col(0), Rb, ss.state_cov(0, 0))) {
        X = closed->covariance();
    } else {
        closed.reset();
        const MatrixXd B = Rb * ss.state_cov(0, 0) * Rb.transpose();
        auto solved = solve_discrete_lyapunov(Tb, B);
        if (!solved) return diffuse_initial_state(ss.k_states);
        X = (*solved + solved->transpose()) * 0.5;
    }

    if (!cholesky_succeeds(X)) {
        // Jitter proportional to the scale of the diagonal, growing tenfold
        // per attempt; the additions accumulate.
        double W = 1.0;
        for (Index i = 0; i < r; ++i)
            if (!std::isnan(X(i, i))) W = std::max(W, std::abs(X(i, i)));
        bool ok = false;
        double step = W * 1e-12;
        for (int attempt = 0; attempt < 8 && !ok; ++attempt, step *= 10.0) {
            X.diagonal().array() += step;
            ok = cholesky_succeeds(X);
        }
        if (!ok) return diffuse_initial_state(ss.k_states);
    }

    InitialState init;
    init.kind = InitKind::StationaryBlock;
    init.block_offset = m0;
    init.block_size = r;
    // The differencing states start at zero, the ARMA block at its mean:
    // the trend enters the first ARMA state through the state intercept, and
    // with c_0 the intercept added when α_1 is predicted from α_0 the
    // stationary mean solves μ = T_b·μ + c_0. A time trend has c_0 = 0 and
    // starts at zero.
    init.a0 = Eigen::VectorXd::Zero(ss.k_states);
    init.a0.segment(m0, r) = arma_start_mean(ss, Tb);
    init.P0 = MatrixXd::Zero(ss.k_states, ss.k_states);
    for (Index i = 0; i < m0; ++i) init.P0(i, i) = kDiffuseVariance;
    init.P0.block(m0, m0, r, r) = X;
    init.burn = m0;
    init.block_covariance = std::move(closed);
    return init;
}

}  // namespace velmora
