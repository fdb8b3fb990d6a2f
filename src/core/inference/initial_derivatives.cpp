#include "core/inference/initial_derivatives.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/statespace/arma_covariance.hpp"

namespace velmora {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// The most doublings the Lyapunov solves take, as in solve_discrete_lyapunov.
constexpr int kMaxDoublings = 100;
// A doubling that moves X by less than this, relative to ‖X‖ (at least 1),
// ends the iteration of that right-hand side, as in solve_discrete_lyapunov.
constexpr double kDoublingTolerance = 1e-14;

// The parameters that move the stationary covariance: those with a nonzero
// ∂T or ∂(R·Q·R'). The others have ∂P0 = 0.
std::vector<Index> covariance_parameters(const ScoreDerivatives& D) {
    std::vector<Index> params;
    for (Index i = 0; i < D.k_params; ++i) {
        const auto ui = static_cast<std::size_t>(i);
        if (!D.dT[ui].empty() || D.dQ[ui]) params.push_back(i);
    }
    return params;
}

// Differentiating P0 = T_b·P0·T_b' + R_b·Q·R_b' gives, for each parameter,
// the same Lyapunov equation for ∂P0 with the right-hand side
//   C = ∂T_b·P0·T_b' + T_b·P0·∂T_b' + ∂(R_b·Q·R_b')
// (the first two terms are Z + Z' with Z = ∂T_b·P0·T_b'). The right-hand
// sides of params are written side by side into X (m × m·|params|), each
// restricted to the block at offset o; X is zero on entry.
void lyapunov_right_hand_sides(const MatrixXd& Tb, const MatrixXd& P0b, const ScoreDerivatives& D,
                               const std::vector<Index>& params, Index o, MatrixXd& X) {
    const Index m = Tb.rows();
    const Index R = static_cast<Index>(params.size());
    MatrixXd Y(m, m);  // ∂T_b·P0
    for (Index j = 0; j < R; ++j) {
        const auto ui = static_cast<std::size_t>(params[static_cast<std::size_t>(j)]);
        auto rhs = X.middleCols(j * m, m);
        Y.setZero();
        bool any = false;
        for (const auto& e : D.dT[ui]) {
            if (e.row < o || e.row >= o + m || e.col < o || e.col >= o + m) continue;
            Y.row(e.row - o) += e.value * P0b.row(e.col - o);
            any = true;
        }
        if (any) {
            const MatrixXd Z = Y * Tb.transpose();
            rhs = Z + Z.transpose();
        }
        if (D.dQ[ui]) rhs += D.dQ[ui]->dense().block(o, o, m, m);
    }
}

// The doubling iteration of solve_discrete_lyapunov, X ← X + A_k·X·A_k',
// A_k ← A_k² (A_0 = T_b, X_0 = C), run on all right-hand sides at once: they
// share T_b, so the powers A_k are formed once and the products of all X_j
// are stacked into two larger ones, [A·X_1 … A·X_R] = A·[X_1 … X_R] and
// [A·X_j·A'] stacked by rows = [A·X_j] stacked by rows · A'. Each right-hand
// side stops by that solver's own test; one that fails (no convergence
// within kMaxDoublings, or a non-finite solution) leaves its derivative at
// zero. X (m × m·R, the right-hand sides) is overwritten.
void solve_doubling_lyapunov(const MatrixXd& Tb, MatrixXd& X, const std::vector<Index>& params,
                             Index o, std::vector<MatrixXd>& dP) {
    const Index m = Tb.rows();
    const Index R = static_cast<Index>(params.size());
    MatrixXd Ak = Tb, Asq(m, m);
    MatrixXd AX(m, m * R), AXs(m * R, m), AXA(m * R, m), Xnew(m, m * R);
    std::vector<char> done(static_cast<std::size_t>(R), 0);
    Index remaining = R;
    for (int iter = 0; iter < kMaxDoublings && remaining > 0; ++iter) {
        AX.noalias() = Ak * X;  // [A·X_1 … A·X_R]
        for (Index j = 0; j < R; ++j) AXs.middleRows(j * m, m) = AX.middleCols(j * m, m);
        AXA.noalias() = AXs * Ak.transpose();  // [A·X_j·A'] stacked
        for (Index j = 0; j < R; ++j) Xnew.middleCols(j * m, m) = AXA.middleRows(j * m, m);
        Xnew += X;
        Asq.noalias() = Ak * Ak;
        Ak.swap(Asq);
        for (Index j = 0; j < R; ++j) {
            const auto uj = static_cast<std::size_t>(j);
            if (done[uj]) continue;
            const auto Xj = X.middleCols(j * m, m);
            const auto Nj = Xnew.middleCols(j * m, m);
            double normX = Xj.norm();
            if (std::isnan(normX)) normX = 1.0;
            if ((Nj - Xj).norm() < kDoublingTolerance * std::max(1.0, normX)) {
                done[uj] = 1;
                --remaining;
                if (!Nj.allFinite()) continue;
                const auto ui = static_cast<std::size_t>(params[uj]);
                dP[ui].block(o, o, m, m) = (Nj + Nj.transpose()) * 0.5;
            }
        }
        X.swap(Xnew);
    }
}

}  // namespace

// ∂P0 of the stationary block: the closed form of initialize_state
// differentiated along each parameter's change of the block's system (∂φ
// from ∂T in the companion column, ∂R, ∂Q), at O(m²) per parameter
// (arma_covariance.hpp). Where the closed form fails (it needs a stationary
// AR side, which a stationary initial state has, so only on rounding
// trouble) each derivative solves the differentiated Lyapunov equation by
// doubling instead (lyapunov_right_hand_sides), symmetrised as
// initialize_state symmetrises P0. The diffuse part does not depend on the
// parameters.
void initial_covariance_derivatives(const StateSpace& ss, const InitialState& init,
                                    const ScoreDerivatives& D, std::vector<MatrixXd>& dP) {
    if (init.kind != InitKind::StationaryBlock) return;
    const Index o = init.block_offset;
    const Index m = init.block_size;
    if (m <= 0) return;

    const std::vector<Index> params = covariance_parameters(D);
    const Index R = static_cast<Index>(params.size());
    if (R == 0) return;

    // The closed form initialize_state formed, when it belongs to this
    // system; otherwise formed here.
    const VectorXd phi = ss.transition.block(o, o, m, 1);
    const VectorXd Rb = ss.selection.segment(o, m);
    const double q = ss.state_cov(0, 0);
    ArmaStationaryCovariance local;
    const ArmaStationaryCovariance* closed = nullptr;
    if (init.block_covariance && init.block_covariance->computed_for(phi, Rb, q)) {
        closed = init.block_covariance.get();
    } else if (local.compute(phi, Rb, q)) {
        closed = &local;
    }
    if (closed) {
        VectorXd dphi(m), dm(m);
        MatrixXd block(m, m);
        for (const Index i : params) {
            const auto ui = static_cast<std::size_t>(i);
            dphi.setZero();
            dm.setZero();
            for (const auto& e : D.dT[ui])
                if (e.col == o && e.row >= o && e.row < o + m) dphi(e.row - o) += e.value;
            for (const auto& [idx, value] : D.dR[ui])
                if (idx >= o && idx < o + m) dm(idx - o) += value;
            closed->derivative(dphi, dm, D.dQ_scalar[ui], block);
            if (block.allFinite()) dP[ui].block(o, o, m, m) = block;
        }
        return;
    }

    const MatrixXd Tb = ss.transition.block(o, o, m, m);
    const MatrixXd P0b = init.P0.block(o, o, m, m);
    MatrixXd X = MatrixXd::Zero(m, m * R);
    lyapunov_right_hand_sides(Tb, P0b, D, params, o, X);
    solve_doubling_lyapunov(Tb, X, params, o, dP);
}

// The stationary block starts at its mean μ_b = (I − T_b)⁻¹·c_b, where c_b
// is the state intercept of time 0 (nonzero only in the block's first
// state, the constant of the trend). Differentiating (I − T_b)·μ_b = c_b
// gives
//   ∂μ_b/∂θ_i = (I − T_b)⁻¹·(∂c_b/∂θ_i + ∂T_b/∂θ_i·μ_b),
// nonzero for the trend's constant and, when μ_b ≠ 0, for the AR
// coefficients; all right-hand sides share one LU of I − T_b. Where
// initialize_state kept the mean at zero (a singular or non-finite solve)
// it does not move with the parameters, and neither does a mean without a
// constant term (c_b and with it μ_b zero for every θ).
//
// When the first observation comes after time 0 under a time trend, the
// mean was carried forward by m ← T_b·m + c_t·e_0 (arma_start_mean), and so
// is its derivative: ∂m ← ∂T_b·m + T_b·∂m + ∂c_t·e_0.
void initial_mean_derivatives(const StateSpace& ss, const InitialState& init,
                              const ScoreDerivatives& D, MatrixXd& da) {
    if (init.kind != InitKind::StationaryBlock) return;
    const Index o = init.block_offset;
    const Index m = init.block_size;
    if (m <= 0) return;
    const VectorXd& lead = ss.lead_intercept;
    const Index n_lead = lead.size();
    auto dc_at = [&](Index i, Index t) -> double {
        const auto ui = static_cast<std::size_t>(i);
        if (n_lead > 0) {
            const Vec& dl = D.dc_lead[ui];
            return dl.empty() ? 0.0 : dl[static_cast<std::size_t>(t)];
        }
        const Vec& dc = D.dc[ui];
        return dc.empty() ? 0.0 : dc[static_cast<std::size_t>(t)];
    };
    // Adds ∂T_b/∂θ_i·x to column i of out, for every i.
    auto add_dT_times = [&](const VectorXd& x, MatrixXd& out) {
        for (Index i = 0; i < D.k_params; ++i)
            for (const auto& e : D.dT[static_cast<std::size_t>(i)])
                if (e.row >= o && e.row < o + m && e.col >= o && e.col < o + m)
                    out(e.row - o, i) += e.value * x(e.col - o);
    };
    const MatrixXd Tb = ss.transition.block(o, o, m, m);
    const double c0 = n_lead > 0 ? lead(0) : (ss.state_intercept.size() > 0 ? ss.state_intercept(0) : 0.0);

    // Column i: ∂c_b/∂θ_i, then + ∂T_b/∂θ_i·μ_b.
    MatrixXd dmu = MatrixXd::Zero(m, D.k_params);
    MatrixXd rhs = MatrixXd::Zero(m, D.k_params);
    bool constant = false;
    for (Index i = 0; i < D.k_params; ++i) {
        const double dc0 = dc_at(i, 0);
        if (dc0 != 0.0) {
            rhs(0, i) = dc0;
            constant = true;
        }
    }
    VectorXd mu = stationary_block_mean(Tb, c0);
    if (constant && !(c0 != 0.0 && mu.isZero(0.0))) {
        add_dT_times(mu, rhs);
        const MatrixXd I_minus_T = MatrixXd::Identity(m, m) - Tb;
        MatrixXd solved = I_minus_T.partialPivLu().solve(rhs);
        if (solved.allFinite()) dmu = std::move(solved);
    }

    const bool moves = n_lead > 0 && (lead.array() != c0).any();
    if (moves) {
        MatrixXd next(m, D.k_params);
        VectorXd mu_next(m);
        for (Index t = 0; t < n_lead; ++t) {
            next.noalias() = Tb * dmu;
            add_dT_times(mu, next);
            for (Index i = 0; i < D.k_params; ++i) next(0, i) += dc_at(i, t);
            dmu.swap(next);
            mu_next.noalias() = Tb * mu;
            mu_next(0) += lead(t);
            mu.swap(mu_next);
        }
    }
    if (dmu.allFinite()) da.middleRows(o, m) = dmu;
}

}  // namespace velmora
