#include "core/statespace/filter_kernels.hpp"

#include <cmath>

namespace velmora {

using Eigen::Index;

namespace {
// An entry counts as nonzero when it differs from 0 or is NaN, so that NaN
// parameters propagate exactly as in the dense products.
bool counts(double x) { return x != 0.0 || std::isnan(x); }
}  // namespace

FilterKernels::FilterKernels(const StateSpace& ss) : ss_(ss) {
    const Index k = ss.k_states;
    for (Index i = 0; i < k; ++i)
        if (counts(ss.design(i))) z_nz_.emplace_back(i, ss.design(i));
    for (Index c = 0; c < k; ++c)
        for (Index r = 0; r < k; ++r)
            if (counts(ss.transition(r, c))) t_nz_.push_back({r, c, ss.transition(r, c)});
    const Index half = (k * k) / 2;
    sparse_ = static_cast<Index>(t_nz_.size()) < half;
    for (Index i = 0; i < k; ++i)
        if (counts(ss.selection(i))) r_nz_.push_back(i);
    rqr_ = ss.selection * ss.state_cov(0, 0) * ss.selection.transpose();
}

void FilterKernels::cov_times_design(const Eigen::MatrixXd& P, Eigen::VectorXd& g) const {
    if (!sparse_) {
        g.noalias() = P * ss_.design.transpose();
        return;
    }
    g.setZero();
    for (const auto& [i, z] : z_nz_) g += z * P.col(i);
}

void FilterKernels::transition_times(const Eigen::VectorXd& x, Eigen::VectorXd& out) const {
    if (!sparse_) {
        out.noalias() = ss_.transition * x;
        return;
    }
    out.setZero();
    for (const auto& e : t_nz_) out(e.row) += e.value * x(e.col);
}

void FilterKernels::transition_transpose_times(const Eigen::VectorXd& x,
                                               Eigen::VectorXd& out) const {
    if (!sparse_) {
        out.noalias() = ss_.transition.transpose() * x;
        return;
    }
    out.setZero();
    for (const auto& e : t_nz_) out(e.col) += e.value * x(e.row);
}

void FilterKernels::transition_times_matrix(const Eigen::MatrixXd& X, Eigen::MatrixXd& out) const {
    if (!sparse_) {
        out.noalias() = ss_.transition * X;
        return;
    }
    out.setZero();
    for (Index j = 0; j < X.cols(); ++j) {
        const double* x = X.col(j).data();
        double* o = out.col(j).data();
        for (const auto& e : t_nz_) o[e.row] += e.value * x[e.col];
    }
}

void FilterKernels::sandwich(const Eigen::MatrixXd& M, Eigen::MatrixXd& work,
                             Eigen::MatrixXd& out) const {
    if (!sparse_) {
        work.noalias() = ss_.transition * M;
        out.noalias() = work * ss_.transition.transpose();
        return;
    }
    // Both products are taken as X·T', whose column r gathers T(r,c)·X(:,c):
    // contiguous, vectorised column updates instead of strided row updates.
    // With U = M·T', T·M·T' = (T·U) = U'·T' when M is symmetric, which every
    // covariance the filter propagates is (up to rounding).
    right_multiply_transpose(M, out);
    work = out.transpose();
    right_multiply_transpose(work, out);
}

void FilterKernels::right_multiply_transpose(const Eigen::MatrixXd& X, Eigen::MatrixXd& out) const {
    // Raw column loops: at the sizes of SARIMAX states (tens of entries per
    // column) the set-up of an expression per column costs more than the
    // arithmetic.
    const Index k = ss_.k_states;
    out.setZero();
    const double* x = X.data();
    double* o = out.data();
    for (const auto& e : t_nz_) {
        const double* src = x + e.col * k;
        double* dst = o + e.row * k;
        const double v = e.value;
        if (v == 1.0) {
            for (Index i = 0; i < k; ++i) dst[i] += src[i];
        } else {
            for (Index i = 0; i < k; ++i) dst[i] += v * src[i];
        }
    }
}

void FilterKernels::add_disturbance(Eigen::MatrixXd& out) const {
    if (!sparse_) {
        out += rqr_;
        return;
    }
    for (Index j : r_nz_)
        for (Index i : r_nz_) out(i, j) += rqr_(i, j);
}

void FilterKernels::predict_cov(const Eigen::MatrixXd& M, Eigen::MatrixXd& work,
                                Eigen::MatrixXd& out) const {
    sandwich(M, work, out);
    add_disturbance(out);
    // The products leave rounding asymmetry in P. Left alone it accumulates
    // through the 1e6 start of the diffuse states and costs up to 5e-8 of
    // the likelihood (against a long-double filter); averaging the two
    // triangles each step keeps the recursion as accurate as a symmetric
    // one, as statsmodels does by forcing symmetry.
    const Index k = out.rows();
    for (Index j = 0; j < k; ++j)
        for (Index i = j + 1; i < k; ++i) {
            const double v = 0.5 * (out(i, j) + out(j, i));
            out(i, j) = v;
            out(j, i) = v;
        }
}

}  // namespace velmora
