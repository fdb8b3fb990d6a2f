// Chandrasekhar-type recursions for the covariance of a time-invariant
// filter (Morf, Sidhu and Kailath 1974; Herbst 2015, "Using the Chandrasekhar
// recursions for likelihood evaluation of DSGE models").
//
// With ΔP_t = P_(t+1) − P_t = W_t·M_t·W_t', g_t = P_t·Z', F_t = Z·g_t and no
// observation noise, the Riccati recursion P_(t+1) = T·P_t·T' + RQR' −
// T·g_t·g_t'·T'/F_t is equivalent to
//   g_(t+1) = g_t + W_t·M_t·W_t'·Z',          F_(t+1) = Z·g_(t+1),
//   M_(t+1) = M_t + M_t·W_t'·Z'·Z·W_t·M_t / F_t,
//   W_(t+1) = (T − K_(t+1)·Z)·W_t,            K_(t+1) = T·g_(t+1) / F_(t+1),
// which costs O(k·r) per step for a rank r of ΔP instead of O(k²). Once the
// differencing states of a SARIMAX model are known, ΔP has rank one or two
// whatever the size of the state, so after the first counted observations the
// likelihood pass switches to this form.
#pragma once

#include <vector>

#include <Eigen/Dense>

#include "core/statespace/filter_kernels.hpp"

namespace velmora {

// A component of ΔP counts as zero when it is below this fraction of the
// largest entry of P, or below this many units of eps·max|P0| (the rounding
// noise of the dense recursion that came before).
inline constexpr double kLowRankTolerance = 1e-9;
inline constexpr double kLowRankNoiseUnits = 4.0;

class LowRankCovariance {
public:
    // Factors ΔP_t = P_next − P_prev by symmetric pivoting, F_prev being
    // Z·P_prev·Z' and p0_max_abs the largest entry of the initial P; false when its numerical rank exceeds max_rank (the dense
    // recursion is then cheaper) or the factorisation breaks down. On
    // success g() and F() describe P_next = P_(t+1).
    bool start(const Eigen::MatrixXd& P_prev, const Eigen::MatrixXd& P_next, double F_prev,
               double p0_max_abs, const FilterKernels& kern, Eigen::Index max_rank);

    const Eigen::VectorXd& g() const { return g_; }
    double F() const { return F_; }

    // ‖ΔP‖_F of the current factors, ‖W·M·W'‖_F² = trace(G·M·G·M) with
    // G = W'·W, in O(k·r²).
    double change_norm();
    // ‖P‖_F at the switch, the scale that change_norm() is compared with.
    double reference_norm() const { return p_norm_; }

    // Moves from step t to t + 1; F_t is the current F().
    void advance(const FilterKernels& kern);
    // advance() together with the filter's mean prediction a_next = T·af,
    // bit for bit the values of kern.transition_times(af, a_next) and
    // advance(kern): with disjoint unit runs in T the two products of the
    // step (T·af, T·W) are one walk of T's structure.
    void advance_with_mean(const FilterKernels& kern, const Eigen::VectorXd& af, Eigen::VectorXd& a_next);

    // Read access for the analytic score, which differentiates these
    // recursions: the factors W and M, u = Z·W and w = M·u' of the last
    // step (taken from the factors before it), T·g of the current g, and
    // the pivot indices chosen by start(), in order.
    const Eigen::MatrixXd& W() const { return W_; }
    const Eigen::MatrixXd& M() const { return M_; }
    const Eigen::VectorXd& u() const { return u_; }
    const Eigen::VectorXd& w() const { return w_; }
    const Eigen::VectorXd& Tg() const { return Tg_; }
    const std::vector<Eigen::Index>& pivot_indices() const { return pivots_; }
    // After advance() or advance_with_mean(): W before that step (the
    // buffer the step formed the new W in holds it until the next step).
    const Eigen::MatrixXd& previous_W() const { return W_next_; }

private:
    // M and W from ΔP_t to ΔP_(t+1), given u = Z·W_t, w = M_t·u', the new g
    // and F, and F_t.
    void update_factors(const FilterKernels& kern, double F_old);
    // The steps of advance() around the products with T: u, w, the new g
    // and F (returning F_t); M; and W ← T·W − T·g·u/F from T·g and T·W.
    double update_gain(const FilterKernels& kern);
    void update_M(double F_old);
    // advance_with_mean for rank one.
    void advance_rank_one(const FilterKernels& kern, const Eigen::VectorXd& af, Eigen::VectorXd& a_next);
    // T·g for the new g from the old T·g and T·W (in W_next_), with w.
    void advance_gain_product();
    void finish_W();
    // u = Z·W and w = M·u' for the current factors.
    void project(const FilterKernels& kern);

    Eigen::MatrixXd W_, W_next_;
    Eigen::MatrixXd G_, GM_;  // scratch of change_norm()
    Eigen::MatrixXd M_;
    Eigen::VectorXd g_, u_, w_, Tg_;
    double F_ = 0.0;
    double p_norm_ = 0.0;
    std::vector<Eigen::Index> pivots_;
};

}  // namespace velmora
