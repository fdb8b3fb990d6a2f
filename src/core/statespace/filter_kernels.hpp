// The products of one filter step, on the nonzero entries of T and Z when T
// is sparse enough to gain from it. A SARIMAX transition holds a companion
// column, a superdiagonal and the differencing structure, so it is sparse for
// all but the smallest models. Shared by every pass over a state space
// (likelihood, batched filter, score, forecasts).
#pragma once

#include <cmath>
#include <vector>

#include <Eigen/Dense>

#include "core/statespace/state_space.hpp"

namespace velmora {

// T(row + i, col + i) = 1 for i < len.
struct UnitRun {
    Eigen::Index row = 0;
    Eigen::Index col = 0;
    Eigen::Index len = 0;
};

// An entry counts as nonzero when it differs from 0 or is NaN, so that NaN
// parameters propagate through the sparse products exactly as through the
// dense ones. A NaN compares unequal to everything, 0 included, so the one
// comparison covers both.
inline bool counts_as_nonzero(double x) { return x != 0.0; }

struct SparseEntry {
    Eigen::Index row = 0;
    Eigen::Index col = 0;
    double value = 0.0;
};

namespace kernel_detail {
// dst[i] = src[i] − g[i]·a, i < n. Restrict-qualified parameters let the
// compiler vectorise the loop without run-time overlap tests.
inline void subtract_scaled(Eigen::Index n, double a, const double* __restrict__ src,
                            const double* __restrict__ g, double* __restrict__ dst) {
    for (Eigen::Index i = 0; i < n; ++i) dst[i] = src[i] - g[i] * a;
}
}  // namespace kernel_detail

// The measurement update of the covariance, P_(t|t) = P − g·g'/F with
// g = P·Z'. gs (k values) is scratch: scaling g once keeps divisions out of
// the k² loop. Pf must not alias P.
inline void rank_one_update(const Eigen::MatrixXd& P, const Eigen::VectorXd& g, double F,
                            Eigen::VectorXd& gs, Eigen::MatrixXd& Pf) {
    const Eigen::Index k = P.rows();
    gs = g / F;
    for (Eigen::Index j = 0; j < k; ++j)
        kernel_detail::subtract_scaled(k, gs(j), P.col(j).data(), g.data(), Pf.col(j).data());
}

class FilterKernels {
public:
    explicit FilterKernels(const StateSpace& ss);

    bool sparse() const { return sparse_; }
    const StateSpace& system() const { return ss_; }

    // Z·x over Z's nonzero entries, summed from −0.0.
    double design_dot(const Eigen::VectorXd& x) const {
        double acc = -0.0;
        for (const auto& [i, z] : z_nz_) acc += z * x(i);
        return acc;
    }
    // Z·X(:, j).
    double design_dot_col(const Eigen::MatrixXd& X, Eigen::Index j) const {
        double acc = -0.0;
        const double* x = X.col(j).data();
        for (const auto& [i, z] : z_nz_) acc += z * x[i];
        return acc;
    }
    // out = T'·x (out must not alias x).
    void transition_transpose_times(const Eigen::VectorXd& x, Eigen::VectorXd& out) const;
    // out = T·X for a k×m matrix X (out must not alias X).
    void transition_times_matrix(const Eigen::MatrixXd& X, Eigen::MatrixXd& out) const;
    // g = P·Z'.
    void cov_times_design(const Eigen::MatrixXd& P, Eigen::VectorXd& g) const;
    // out = T·x (out must not alias x).
    void transition_times(const Eigen::VectorXd& x, Eigen::VectorXd& out) const;
    // o[v] = T·x[v] for v < m, k values each (no o[v] may overlap any x[w]
    // or another o[w]): the values of m calls of transition_times, with
    // T's structure walked once for all m vectors.
    void transition_times_each(int m, const double* const* x, double* const* o) const;
    // out = T·M·T' + R·Q·R', made exactly symmetric by replacing each pair
    // of mirror entries with its average; work is a k×k scratch matrix
    // (none may alias).
    void predict_cov(const Eigen::MatrixXd& M, Eigen::MatrixXd& work, Eigen::MatrixXd& out) const;
    // The same prediction for a covariance M, made exactly symmetric by
    // forming T·M·T' + R·Q·R' on and below the diagonal only and mirroring
    // it: the two triangles differ by rounding only, either one is as
    // accurate as their average, and one costs half the product and none of
    // the averaging sweep. Every pass of the filter predicts through this
    // (or predict_updated_cov), so that all of them carry the same P. For a
    // T without disjoint unit runs it is predict_cov.
    void predict_cov_lower(const Eigen::MatrixXd& M, Eigen::MatrixXd& work, Eigen::MatrixXd& out) const;
    // The measurement update and the prediction in one: predict_cov_lower
    // of Pf = P − g·g'/F, bit for bit, with gs = g/F as rank_one_update
    // leaves it. With disjoint unit runs Pf is never formed (Pf is then
    // untouched): each entry of Pf the product reads is formed where it is
    // read, so the k² pass that writes Pf and the copies that read it back
    // become one. Otherwise rank_one_update into Pf, then predict_cov.
    void predict_updated_cov(const Eigen::MatrixXd& P, const Eigen::VectorXd& g, double F,
                             Eigen::VectorXd& gs, Eigen::MatrixXd& Pf, Eigen::MatrixXd& work,
                             Eigen::MatrixXd& out) const;
    // out = T·M·T' without the disturbance term.
    void sandwich(const Eigen::MatrixXd& M, Eigen::MatrixXd& work, Eigen::MatrixXd& out) const;
    // out += R·Q·R'.
    void add_disturbance(Eigen::MatrixXd& out) const;

    // R·Q·R', formed on each call (the products keep only the entries of
    // R's nonzero rows and columns, or the whole matrix for a dense T).
    Eigen::MatrixXd rqr() const { return ss_.selection * ss_.state_cov(0, 0) * ss_.selection.transpose(); }

    // The sparse form's split of T (only when sparse()): the unit-diagonal
    // runs and the remaining entries, as the products above apply them.
    const std::vector<UnitRun>& unit_runs() const { return runs_; }
    // Every entry of T that counts as nonzero, column by column and down
    // each column (whether or not T is sparse enough for the structured
    // products).
    const std::vector<SparseEntry>& nonzero_entries() const { return t_nz_; }
    const std::vector<SparseEntry>& other_entries() const { return rest_; }
    // Whether no two unit runs share a row, and then the rows no run covers
    // as [first, last) ranges: a product with T may assign the runs' rows
    // and clear only these.
    bool runs_disjoint() const { return runs_disjoint_; }
    const std::vector<std::pair<Eigen::Index, Eigen::Index>>& uncovered_rows() const { return uncovered_; }

private:
    // o = T·x for the sparse form, x and o k values each (not overlapping).
    void apply_sparse(const double* __restrict__ x, double* __restrict__ o) const;
    // predict_cov's form for disjoint unit runs, on X = M or X = P − g·gs'.
    template <class Columns>
    void lower_predict(const Columns& x, double* u, Eigen::MatrixXd& out) const;
    template <class AssignRun, class Read>
    void apply_lower(Eigen::Index j0, const AssignRun& assign_run, const Read& read,
                     double* __restrict__ o) const;
    static void mirror_lower(Eigen::MatrixXd& out);
    static void average_triangles(Eigen::MatrixXd& out);
    // Splits the nonzero entries of T into unit-diagonal runs and the rest.
    void split_unit_runs();
    // Lists those entries again by row, for the sandwich product.
    void group_by_row();
    // Shorter unit diagonals are cheaper entry by entry.
    static constexpr Eigen::Index kMinRun = 4;

    const StateSpace& ss_;
    bool sparse_ = false;
    std::vector<SparseEntry> t_nz_;
    std::vector<UnitRun> runs_;
    std::vector<SparseEntry> rest_;
    // When no two unit runs share a row: the rows no run covers, as
    // [first, last) ranges. transition_times_matrix then assigns the runs'
    // rows and clears only these, instead of clearing every row and adding.
    bool runs_disjoint_ = false;
    std::vector<std::pair<Eigen::Index, Eigen::Index>> uncovered_;
    // Row j of T: row_entries_[row_begin_[j] .. row_begin_[j+1]).
    struct RowEntry {
        Eigen::Index col = 0;
        double value = 0.0;
        bool unit = false;  // from a unit run
    };
    std::vector<RowEntry> row_entries_;
    std::vector<std::size_t> row_begin_;
    // rest_ stably sorted by row, and the runs of one row in it
    // ([rest_row_begin_[g], rest_row_begin_[g+1]) for the g-th row that
    // has such entries): each row still receives its terms in rest_ order,
    // but summed in a register rather than through memory.
    std::vector<SparseEntry> rest_by_row_;
    std::vector<std::size_t> rest_row_begin_;
    // With disjoint runs: the rows that neither a run nor another entry
    // writes (cleared by the vector products), and per group of rest_by_row_
    // whether its row is one no run covers, whose sum then starts from a
    // zero in a register instead of a cleared entry (0 + x and the sum from
    // zero give the same values).
    std::vector<Eigen::Index> cleared_rows_;
    std::vector<char> rest_from_zero_;
    std::vector<std::pair<Eigen::Index, double>> z_nz_;
    std::vector<Eigen::Index> r_nz_;
    // R·Q·R': whole for a dense T; otherwise only at R's nonzero rows and
    // columns, rqr_(a, b) for rows r_nz_[a], r_nz_[b] (the same products).
    Eigen::MatrixXd rqr_;
};

}  // namespace velmora
