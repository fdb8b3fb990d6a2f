#include "core/statespace/low_rank.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace velmora {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// dst[i] += a·src[i] and dst[i] −= a·src[i], i < n, on restrict-qualified
// parameters so that the loops vectorise without overlap tests.
inline void add_scaled(Index n, double a, const double* __restrict__ src, double* __restrict__ dst) {
    for (Index i = 0; i < n; ++i) dst[i] += src[i] * a;
}
inline void subtract_scaled(Index n, double a, const double* __restrict__ src, double* __restrict__ dst) {
    for (Index i = 0; i < n; ++i) dst[i] -= src[i] * a;
}

}  // namespace

bool LowRankCovariance::start(const MatrixXd& P_prev, const MatrixXd& P_next, double F_prev,
                              double p0_max_abs, const FilterKernels& kern, Index max_rank) {
    const Index k = P_next.rows();
    MatrixXd E = P_next - P_prev;
    // Every entry of P has passed through magnitudes up to max|P0| (the
    // 1e6 of the differencing states, cancelled down to the scale of the
    // data), so the dense recursion leaves rounding noise of a few units of
    // eps·max|P0| in P and in ΔP. Components below that noise floor, or
    // below 1e-9 of P itself, are not structure; dropping them keeps the
    // likelihood as accurate as the dense recursion (checked against a
    // long-double evaluation). When the noise is spread over many
    // directions the rank comes out high and the pass stays dense.
    const double tol =
        std::max(kLowRankTolerance * std::max(P_next.cwiseAbs().maxCoeff(), P_prev.cwiseAbs().maxCoeff()),
                 kLowRankNoiseUnits * std::numeric_limits<double>::epsilon() * p0_max_abs);
    if (!std::isfinite(tol)) return false;
    // The pivot columns go straight into W_, sized for the largest rank
    // accepted, so that the attempt allocates nothing per pivot.
    W_.resize(k, max_rank);
    VectorXd scaled(k), pivots(max_rank);
    Index r = 0;
    pivots_.clear();
    for (;;) {
        Index p = 0;
        const double dmax = E.diagonal().cwiseAbs().maxCoeff(&p);
        if (!(dmax > tol)) {
            // Done only if the remainder is negligible everywhere; an
            // indefinite remainder with a vanishing diagonal needs 2×2
            // pivots, and the dense recursion handles that case instead.
            if (E.cwiseAbs().maxCoeff() > tol) return false;
            break;
        }
        if (r >= max_rank) return false;
        const double piv = E(p, p);
        double* w = W_.col(r).data();
        const double* e = E.col(p).data();
        for (Index i = 0; i < k; ++i) w[i] = e[i];
        // E ← E − (w/piv)·w', column by column as the library's outer
        // product forms it: E(i, j) − w(j)·(w(i)/piv).
        for (Index i = 0; i < k; ++i) scaled(i) = w[i] / piv;
        for (Index j = 0; j < k; ++j) {
            const double wj = w[j];
            double* ej = E.col(j).data();
            for (Index i = 0; i < k; ++i) ej[i] -= wj * scaled(i);
        }
        pivots(r) = piv;
        pivots_.push_back(p);
        ++r;
    }
    W_.conservativeResize(k, r);
    M_ = MatrixXd::Zero(r, r);
    for (Index j = 0; j < r; ++j) M_(j, j) = 1.0 / pivots(j);
    W_next_.resize(k, r);
    G_.resize(r, r);
    GM_.resize(r, r);
    p_norm_ = std::max(P_next.norm(), 1e-15);
    g_.resize(k);
    u_.resize(r);
    w_.resize(r);
    Tg_.resize(k);
    // The factors describe ΔP_t; bring them to ΔP_(t+1) alongside g and F.
    kern.cov_times_design(P_next, g_);
    F_ = kern.design_dot(g_);
    project(kern);
    // The gain was formed from P_next, so T·g is formed from it too; later
    // steps carry T·g forward with the factors (advance_gain_product).
    update_M(F_prev);
    kern.transition_times(g_, Tg_);
    kern.transition_times_matrix(W_, W_next_);
    finish_W();
    return true;
}

double LowRankCovariance::change_norm() {
    // Into buffers sized once, at the switch: this runs inside the step loop.
    G_.noalias() = W_.transpose() * W_;
    GM_.noalias() = G_ * M_;
    // trace(GM·GM) = Σ_ij GM(i,j)·GM(j,i).
    return std::sqrt(std::max(0.0, GM_.cwiseProduct(GM_.transpose()).sum()));
}

void LowRankCovariance::advance(const FilterKernels& kern) {
    update_factors(kern, update_gain(kern));
}

double LowRankCovariance::update_gain(const FilterKernels& kern) {
    const double F_old = F_;
    project(kern);
    // g ← g + W·w.
    const Index k = W_.rows(), r = W_.cols();
    for (Index j = 0; j < r; ++j) add_scaled(k, w_(j), W_.col(j).data(), g_.data());
    F_ = kern.design_dot(g_);
    return F_old;
}

void LowRankCovariance::advance_with_mean(const FilterKernels& kern, const VectorXd& af, VectorXd& a_next) {
    // The rank is one or two in practice; a larger one takes the products
    // one by one. T·g needs no product of its own (advance_gain_product).
    constexpr Index kMaxFused = 4;
    const Index r = W_.cols();
    if (!kern.sparse() || !kern.runs_disjoint() || r > kMaxFused) {
        kern.transition_times(af, a_next);
        advance(kern);
        return;
    }
    if (r == 1) {
        advance_rank_one(kern, af, a_next);
        return;
    }
    const double F_old = update_gain(kern);
    update_M(F_old);
    const double* x[1 + kMaxFused] = {af.data()};
    double* o[1 + kMaxFused] = {a_next.data()};
    for (Index j = 0; j < r; ++j) {
        x[1 + j] = W_.col(j).data();
        o[1 + j] = W_next_.col(j).data();
    }
    kern.transition_times_each(static_cast<int>(1 + r), x, o);
    advance_gain_product();
    finish_W();
}

// The steps of the general path for r = 1, in the same operations on each
// value, with the loops over the rank gone and the last two passes over k
// (T·g forward, then W ← T·W − T·g·u/F) made one: rank one is the common
// case, and at k of a few dozen the loop and call overhead of the general
// path cost as much as its arithmetic.
void LowRankCovariance::advance_rank_one(const FilterKernels& kern, const VectorXd& af, VectorXd& a_next) {
    const Index k = W_.rows();
    const double F_old = F_;
    // project(): u = Z·W, w = M·u' (summed from 0 as there).
    const double u = kern.design_dot_col(W_, 0);
    double w = 0.0;
    w += M_(0, 0) * u;
    u_(0) = u;
    w_(0) = w;
    add_scaled(k, w, W_.data(), g_.data());
    F_ = kern.design_dot(g_);
    M_(0, 0) += w * (w / F_old);
    const double* x[2] = {af.data(), W_.data()};
    double* o[2] = {a_next.data(), W_next_.data()};
    kern.transition_times_each(2, x, o);
    const double s = u / F_;
    double* __restrict__ tg = Tg_.data();
    double* __restrict__ wn = W_next_.data();
    for (Index i = 0; i < k; ++i) {
        tg[i] += wn[i] * w;
        wn[i] -= tg[i] * s;
    }
    W_.swap(W_next_);
}

void LowRankCovariance::project(const FilterKernels& kern) {
    // u = Z·W, w = M·u'. The rank is one or two in practice, so plain loops
    // beat the set-up of a general product.
    const Index r = W_.cols();
    for (Index j = 0; j < r; ++j) u_(j) = kern.design_dot_col(W_, j);
    for (Index i = 0; i < r; ++i) {
        double acc = 0.0;
        for (Index j = 0; j < r; ++j) acc += M_(i, j) * u_(j);
        w_(i) = acc;
    }
}

void LowRankCovariance::update_M(double F_old) {
    const Index r = W_.cols();
    for (Index j = 0; j < r; ++j)
        for (Index i = 0; i < r; ++i) M_(i, j) += w_(i) * (w_(j) / F_old);
}

void LowRankCovariance::finish_W() {
    // W ← T·W − K·(Z·W) with K = T·g/F and Z·W the old u.
    const Index k = W_.rows(), r = W_.cols();
    for (Index j = 0; j < r; ++j) subtract_scaled(k, u_(j) / F_, Tg_.data(), W_next_.col(j).data());
    W_.swap(W_next_);
}

void LowRankCovariance::advance_gain_product() {
    // g_(t+1) = g_t + W_t·w, so T·g_(t+1) = T·g_t + (T·W_t)·w: the k×r
    // product W_next = T·W_t that the factor step forms anyway brings T·g
    // forward in O(k·r), in place of a product with T. It is summed in the
    // order update_gain sums g.
    const Index k = W_next_.rows(), r = W_next_.cols();
    for (Index j = 0; j < r; ++j) add_scaled(k, w_(j), W_next_.col(j).data(), Tg_.data());
}

void LowRankCovariance::update_factors(const FilterKernels& kern, double F_old) {
    update_M(F_old);
    kern.transition_times_matrix(W_, W_next_);
    advance_gain_product();
    finish_W();
}

}  // namespace velmora
