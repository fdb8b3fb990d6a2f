#include "core/statespace/filter_kernels.hpp"

#include <cmath>

namespace velmora {

using Eigen::Index;

FilterKernels::FilterKernels(const StateSpace& ss) : ss_(ss) {
    const Index k = ss.k_states;
    for (Index i = 0; i < k; ++i)
        if (counts_as_nonzero(ss.design(i))) z_nz_.emplace_back(i, ss.design(i));
    for (Index c = 0; c < k; ++c)
        for (Index r = 0; r < k; ++r)
            if (counts_as_nonzero(ss.transition(r, c))) t_nz_.push_back({r, c, ss.transition(r, c)});
    const Index half = (k * k) / 2;
    sparse_ = static_cast<Index>(t_nz_.size()) < half;
    if (sparse_) split_unit_runs();
    for (Index i = 0; i < k; ++i)
        if (counts_as_nonzero(ss.selection(i))) r_nz_.push_back(i);
    rqr_ = ss.selection * ss.state_cov(0, 0) * ss.selection.transpose();
}

// Most of a SARIMAX transition is unit diagonals: the superdiagonal of the
// ARMA block and the cyclic shift of the seasonal differencing states.
// A run T(row+i, col+i) = 1, i < len, acts on a vector as one contiguous
// block addition and on a column-major matrix as one block of columns, so
// runs are applied as blocks and only the remaining entries one by one.
void FilterKernels::split_unit_runs() {
    const auto& T = ss_.transition;
    const Index k = ss_.k_states;
    auto unit = [&](Index r, Index c) { return r >= 0 && c >= 0 && r < k && c < k && T(r, c) == 1.0; };
    for (const auto& e : t_nz_) {
        if (!unit(e.row, e.col)) {
            rest_.push_back(e);
            continue;
        }
        if (unit(e.row - 1, e.col - 1)) continue;  // inside a run started earlier
        Index len = 1;
        while (unit(e.row + len, e.col + len)) ++len;
        if (len >= kMinRun) {
            runs_.push_back({e.row, e.col, len});
        } else {
            for (Index i = 0; i < len; ++i) rest_.push_back({e.row + i, e.col + i, 1.0});
        }
    }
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
    for (const auto& r : runs_) out.segment(r.row, r.len) += x.segment(r.col, r.len);
    for (const auto& e : rest_) out(e.row) += e.value * x(e.col);
}

void FilterKernels::transition_transpose_times(const Eigen::VectorXd& x,
                                               Eigen::VectorXd& out) const {
    if (!sparse_) {
        out.noalias() = ss_.transition.transpose() * x;
        return;
    }
    out.setZero();
    for (const auto& r : runs_) out.segment(r.col, r.len) += x.segment(r.row, r.len);
    for (const auto& e : rest_) out(e.col) += e.value * x(e.row);
}

void FilterKernels::transition_times_matrix(const Eigen::MatrixXd& X, Eigen::MatrixXd& out) const {
    if (!sparse_) {
        out.noalias() = ss_.transition * X;
        return;
    }
    out.setZero();
    for (const auto& r : runs_) out.middleRows(r.row, r.len) += X.middleRows(r.col, r.len);
    for (const auto& e : rest_) out.row(e.row) += e.value * X.row(e.col);
}

void FilterKernels::sandwich(const Eigen::MatrixXd& M, Eigen::MatrixXd& work,
                             Eigen::MatrixXd& out) const {
    if (!sparse_) {
        work.noalias() = ss_.transition * M;
        out.noalias() = work * ss_.transition.transpose();
        return;
    }
    // U = M·T' by columns, then T·U by rows; the unit runs of T make both
    // block operations.
    right_multiply_transpose(M, work);
    transition_times_matrix(work, out);
}

void FilterKernels::right_multiply_transpose(const Eigen::MatrixXd& X, Eigen::MatrixXd& out) const {
    // Column r of X·T' gathers T(r,c)·X(:,c); a unit run moves a contiguous
    // block of columns at once.
    out.setZero();
    for (const auto& r : runs_) out.middleCols(r.row, r.len) += X.middleCols(r.col, r.len);
    for (const auto& e : rest_) out.col(e.row) += e.value * X.col(e.col);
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
