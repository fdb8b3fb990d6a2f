// The stationary covariance of the ARMA block of the state, and its
// derivatives, in closed form.
//
// The block is in companion form: T_b has the reduced AR coefficients
// φ_1..φ_r in its first column and ones on its superdiagonal, R_b holds the
// reduced MA weights m_0..m_(r−1) (m_0 = 1 in a SARIMAX model) and Q = q.
// Its stationary covariance P solves P = T_b·P·T_b' + q·R_b·R_b'. Instead of
// iterating on that equation (doubling, O(r³) per step) the solution is
// assembled from the second moments of the scalar process the block carries
// (Gardner, Harvey and Phillips 1980; Harvey 1989, section 3.3.3):
//
//   x_t = Σ_(i=1..p) φ_i·x_(t−i) + Σ_(j=0..r−1) m_j·ε_(t−j),  Var ε = q,
//
// the first state, with p the highest lag of a nonzero φ_i.
//
//  1. ψ-weights x_t = Σ_k ψ_k·ε_(t−k): ψ_k = m_k + Σ_i φ_i·ψ_(k−i).
//  2. Autocovariances γ(h) = Cov(x_t, x_(t−h)), h = 0..r: multiplying the
//     recursion by x_(t−h) gives γ(h) − Σ_i φ_i·γ(|h − i|) = b_h with
//     b_h = q·Σ_(j≥h) m_j·ψ_(j−h); the equations h = 0..p are a linear system
//     of order p + 1 in γ(0..p), the rest a forward recursion.
//  3. The first row of P. State j (from 0) is
//     α_j,t = Σ_(h=1..r−j) [φ_(j+h−1)·x_(t−h) + m_(j+h−1)·ε_(t−h+1)], so
//     P(0, j) = Σ_h [φ_(j+h−1)·γ(h) + q·m_(j+h−1)·ψ_(h−1)], P(0, 0) = γ(0).
//  4. The rest from the equation itself: T_b is a shift plus one column, so
//     entry (i, j) of P = T_b·P·T_b' + q·R_b·R_b' reads
//       P(i, j) = φ_i·φ_j·γ(0) + φ_i·P(0, j+1) + φ_j·P(i+1, 0) + P(i+1, j+1)
//                 + q·m_i·m_j
//     (φ_i here the coefficient in row i, index r counting as zero), which
//     fills P along its diagonals from the bottom right corner.
//
// Each step is linear in the unknowns of the next, so the derivative along
// a change (∂φ, ∂m, ∂q) of the system follows the same four steps with one
// solve against the same factorised system: O(r·p + p²) per direction
// against the O(r³·log) of a doubling solve per parameter.
//
// The closed form needs the process to be stationary (the system of step 2
// is singular at a unit root); callers test the AR polynomial first.
#pragma once

#include <Eigen/Dense>

namespace velmora {

class ArmaStationaryCovariance {
public:
    // phi: the first column of T_b (r values); m: R_b (r values); q: Q.
    // False when the autocovariance system is singular or the result not
    // finite; the covariance is then not to be used.
    bool compute(const Eigen::VectorXd& phi, const Eigen::VectorXd& m, double q);

    // Whether compute() was last called with exactly these arguments (and
    // succeeded, when the caller keeps only successful ones).
    bool computed_for(const Eigen::VectorXd& phi, const Eigen::VectorXd& m, double q) const;

    // The r×r stationary covariance, exactly symmetric.
    const Eigen::MatrixXd& covariance() const { return P_; }

    // The derivative of the covariance along a change dphi, dm (r values
    // each) and dq of the system, into out (r×r, exactly symmetric). Only
    // after a successful compute().
    void derivative(const Eigen::VectorXd& dphi, const Eigen::VectorXd& dm, double dq,
                    Eigen::MatrixXd& out) const;

private:
    Eigen::Index r_ = 0;
    Eigen::Index p_ = 0;  // highest lag with a nonzero φ
    double q_ = 0.0;
    Eigen::VectorXd phi_, m_, psi_, gamma_;
    Eigen::PartialPivLU<Eigen::MatrixXd> lu_;

    // The solution x(0..r) of x(h) − Σ_{i≤p} φ_i·x(|h − i|) = rhs(h): the
    // first p + 1 from the factored system, the rest by the recursion. The
    // autocovariances solve it, and so do their derivatives.
    void solve_autocovariance_system(const Eigen::VectorXd& rhs, Eigen::VectorXd& x) const;
    // derivative() with the terms of ∂φ (AR) and of ∂m, ∂q (MA) each
    // present or known to be zero.
    template <bool AR, bool MA>
    void derivative_terms(const Eigen::VectorXd& dphi, const Eigen::VectorXd& dm, double dq,
                          Eigen::MatrixXd& out) const;
    Eigen::MatrixXd P_;
};

}  // namespace velmora
