#include "core/statespace/filter_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora {

using Eigen::Index;

namespace {

// dst[i] += src[i] and dst[i] += a·src[i], i < n. As functions of
// restrict-qualified parameters: on pointers declared inside a loop body
// the compiler does not rely on the qualifier and guards every short loop
// with run-time overlap tests.
inline void add_into(Index n, const double* __restrict__ src, double* __restrict__ dst) {
    for (Index i = 0; i < n; ++i) dst[i] += src[i];
}
inline void add_scaled_into(Index n, double a, const double* __restrict__ src, double* __restrict__ dst) {
    for (Index i = 0; i < n; ++i) dst[i] += a * src[i];
}
// The same with src = p − g·s, the entries of a column of P − g·gs'
// formed as rank_one_update forms them, and its plain assignment.
inline void assign_updated(Index n, double s, const double* __restrict__ p, const double* __restrict__ g,
                           double* __restrict__ dst) {
    for (Index i = 0; i < n; ++i) dst[i] = p[i] - g[i] * s;
}
inline void add_updated_into(Index n, double s, const double* __restrict__ p, const double* __restrict__ g,
                             double* __restrict__ dst) {
    for (Index i = 0; i < n; ++i) dst[i] += p[i] - g[i] * s;
}
inline void add_scaled_updated_into(Index n, double a, double s, const double* __restrict__ p,
                                    const double* __restrict__ g, double* __restrict__ dst) {
    for (Index i = 0; i < n; ++i) dst[i] += a * (p[i] - g[i] * s);
}

// Below this many states the structured products are used whatever T's
// density.
constexpr Index kAlwaysStructured = 8;

// The runs and gaps apply_sparse copies and clears are a few to a few dozen
// values long, so it keeps its loops inline: turned into calls of memcpy
// and memset (as GCC does with such loops), each costs more in the call
// than in the copy.
#if defined(__GNUC__) && !defined(__clang__)
#define VELMORA_INLINE_COPY_LOOPS __attribute__((optimize("no-tree-loop-distribute-patterns")))
#else
#define VELMORA_INLINE_COPY_LOOPS
#endif

}  // namespace

// The kernels are built once per pass, and for a short series that is a
// noticeable part of it: every list is sized before it is filled, and the
// sorting and grouping below work in place, so that building takes one
// allocation per list.
FilterKernels::FilterKernels(const StateSpace& ss) : ss_(ss) {
    const Index k = ss.k_states;
    const auto ks = static_cast<std::size_t>(k);
    const auto& T = ss.transition;
    // A SARIMAX transition has O(k) nonzero entries (a few per state), so
    // this reservation is nearly always enough.
    t_nz_.reserve(4 * ks);
    for (Index c = 0; c < k; ++c) {
        const double* col = T.col(c).data();
        for (Index r = 0; r < k; ++r)
            if (counts_as_nonzero(col[r])) t_nz_.push_back({r, c, col[r]});
    }
    const std::size_t nnz = t_nz_.size();
    z_nz_.reserve(ks);
    r_nz_.reserve(ks);
    for (Index i = 0; i < k; ++i)
        if (counts_as_nonzero(ss.design(i))) z_nz_.emplace_back(i, ss.design(i));
    // The structured products cost O(k·nonzeros) against the library's
    // O(k³), so they win up to half the entries, and for small systems at
    // any density: the small models of the automatic search ((1,1,1) with a
    // drift: T is 3×3 with 4 entries; AR(2): 2×2 with 3) paid about 1,200
    // instructions per dynamic-size library sandwich against some 150 on
    // the entries, half the cost of their fits.
    const Index half = (k * k) / 2;
    sparse_ = static_cast<Index>(nnz) <= half || k <= kAlwaysStructured;
    if (sparse_) {
        split_unit_runs();
        group_by_row();
        // rest_ stably sorted by row: an insertion sort, in place (the list
        // is short: the entries of T off its unit runs).
        rest_by_row_ = rest_;
        for (std::size_t e = 1; e < rest_by_row_.size(); ++e) {
            const SparseEntry x = rest_by_row_[e];
            std::size_t f = e;
            for (; f > 0 && rest_by_row_[f - 1].row > x.row; --f) rest_by_row_[f] = rest_by_row_[f - 1];
            rest_by_row_[f] = x;
        }
        std::size_t groups = 0;
        for (std::size_t e = 0; e < rest_by_row_.size(); ++e)
            if (e == 0 || rest_by_row_[e].row != rest_by_row_[e - 1].row) ++groups;
        rest_row_begin_.reserve(groups + 1);
        for (std::size_t e = 0; e < rest_by_row_.size(); ++e)
            if (e == 0 || rest_by_row_[e].row != rest_by_row_[e - 1].row) rest_row_begin_.push_back(e);
        rest_row_begin_.push_back(rest_by_row_.size());
        // The runs covering each row are its unit entries in row_entries_.
        auto cover = [&](std::size_t i) {
            std::size_t n = 0;
            for (std::size_t e = row_begin_[i]; e < row_begin_[i + 1]; ++e) n += row_entries_[e].unit ? 1 : 0;
            return n;
        };
        runs_disjoint_ = true;
        std::size_t gaps = 0;
        for (std::size_t i = 0; i < ks; ++i) {
            const std::size_t n = cover(i);
            if (n > 1) runs_disjoint_ = false;
            if (n == 0 && (i == 0 || cover(i - 1) != 0)) ++gaps;
        }
        uncovered_.reserve(gaps);
        for (Index i = 0; i < k;) {
            if (cover(static_cast<std::size_t>(i)) != 0) {
                ++i;
                continue;
            }
            Index j = i;
            while (j < k && cover(static_cast<std::size_t>(j)) == 0) ++j;
            uncovered_.emplace_back(i, j);
            i = j;
        }
        // For the vector products with disjoint runs: a row no run covers
        // starts its sum from zero in a register when it has other entries,
        // and is cleared in memory only when it has none.
        auto others = [&](std::size_t i) { return row_begin_[i + 1] - row_begin_[i] - cover(i); };
        std::size_t cleared = 0;
        for (std::size_t i = 0; i < ks; ++i) cleared += (cover(i) == 0 && others(i) == 0) ? 1 : 0;
        cleared_rows_.reserve(cleared);
        for (std::size_t i = 0; i < ks; ++i)
            if (cover(i) == 0 && others(i) == 0) cleared_rows_.push_back(static_cast<Index>(i));
        rest_from_zero_.reserve(groups);
        for (std::size_t g = 0; g < groups; ++g)
            rest_from_zero_.push_back(cover(static_cast<std::size_t>(rest_by_row_[rest_row_begin_[g]].row)) == 0);
    }
    for (Index i = 0; i < k; ++i)
        if (counts_as_nonzero(ss.selection(i))) r_nz_.push_back(i);
    if (!sparse_) {
        rqr_ = ss.selection * ss.state_cov(0, 0) * ss.selection.transpose();
    } else {
        // The entries of the whole product, (R(i)·Q)·R(j), without its zeros.
        const double q = ss.state_cov(0, 0);
        const auto n = static_cast<Index>(r_nz_.size());
        rqr_.resize(n, n);
        for (Index b = 0; b < n; ++b)
            for (Index a = 0; a < n; ++a)
                rqr_(a, b) = ss.selection(r_nz_[static_cast<std::size_t>(b)]) *
                             (ss.selection(r_nz_[static_cast<std::size_t>(a)]) * q);
    }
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
    // At most one run per nonzero entry, and as many other entries.
    std::size_t n_runs = 0;
    for (const auto& e : t_nz_)
        if (unit(e.row, e.col) && !unit(e.row - 1, e.col - 1)) ++n_runs;
    runs_.reserve(n_runs);
    rest_.reserve(t_nz_.size());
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

// The entries of each row of T, those of the unit runs (in run order) first,
// then the others. row_begin_[r + 1] serves as row r's fill position and
// ends as its end, which is row r + 1's beginning.
void FilterKernels::group_by_row() {
    const auto k = static_cast<std::size_t>(ss_.k_states);
    row_begin_.assign(k + 1, 0);
    for (const auto& r : runs_)
        for (Index i = 0; i < r.len; ++i) ++row_begin_[static_cast<std::size_t>(r.row + i) + 1];
    for (const auto& e : rest_) ++row_begin_[static_cast<std::size_t>(e.row) + 1];
    // Exclusive sums shifted by one: row_begin_[r + 1] = start of row r.
    std::size_t total = 0;
    for (std::size_t r = 0; r < k; ++r) {
        const std::size_t n = row_begin_[r + 1];
        row_begin_[r + 1] = total;
        total += n;
    }
    row_entries_.resize(total);
    for (const auto& r : runs_)
        for (Index i = 0; i < r.len; ++i)
            row_entries_[row_begin_[static_cast<std::size_t>(r.row + i) + 1]++] = {r.col + i, 1.0, true};
    for (const auto& e : rest_)
        row_entries_[row_begin_[static_cast<std::size_t>(e.row) + 1]++] = {e.col, e.value, false};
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
    apply_sparse(x.data(), out.data());
}

VELMORA_INLINE_COPY_LOOPS
void FilterKernels::transition_times_each(int m, const double* const* x, double* const* o) const {
    if (!sparse_ || !runs_disjoint_) {
        const Index k = ss_.k_states;
        for (int v = 0; v < m; ++v) {
            if (sparse_) {
                apply_sparse(x[v], o[v]);
            } else {
                Eigen::Map<Eigen::VectorXd>(o[v], k).noalias() =
                    ss_.transition * Eigen::Map<const Eigen::VectorXd>(x[v], k);
            }
        }
        return;
    }
    // apply_sparse's steps for disjoint runs, each applied to every vector.
    for (const Index i : cleared_rows_)
        for (int v = 0; v < m; ++v) o[v][i] = 0.0;
    for (const auto& r : runs_)
        for (int v = 0; v < m; ++v)
            std::memcpy(o[v] + r.row, x[v] + r.col, static_cast<std::size_t>(r.len) * sizeof(double));
    const SparseEntry* rest = rest_by_row_.data();
    for (std::size_t grp = 0; grp + 1 < rest_row_begin_.size(); ++grp) {
        const std::size_t first = rest_row_begin_[grp], last = rest_row_begin_[grp + 1];
        const Index row = rest[first].row;
        const bool from_zero = rest_from_zero_[grp];
        for (int v = 0; v < m; ++v) {
            const double* xv = x[v];
            double acc = from_zero ? 0.0 : o[v][row];
            for (std::size_t e = first; e < last; ++e) acc += rest[e].value * xv[rest[e].col];
            o[v][row] = acc;
        }
    }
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
    // Column by column, as transition_times applies T to one vector: the
    // matrices are column-major, so every access runs along a contiguous
    // column (a row-wise update would stride by the column length), and
    // each entry of the result receives the same additions in the same
    // order as in transition_times.
    for (Index j = 0; j < X.cols(); ++j) apply_sparse(X.col(j).data(), out.col(j).data());
}

// Every entry of o receives the terms of its row of T in one fixed order:
// the unit runs' terms first, in run order, then the other entries in
// rest_ order, all added to zero. With disjoint runs, a run's rows receive
// their run's entry first (0 + x = x, so assigning it gives the same
// values); a row no run covers sums its other entries from a zero held in
// a register, and only a row with no entry at all is cleared in memory.
VELMORA_INLINE_COPY_LOOPS
void FilterKernels::apply_sparse(const double* __restrict__ x, double* __restrict__ o) const {
    if (runs_disjoint_) {
        for (const Index i : cleared_rows_) o[i] = 0.0;
        for (const auto& r : runs_) {
            const double* __restrict__ src = x + r.col;
            double* __restrict__ dst = o + r.row;
            for (Index i = 0; i < r.len; ++i) dst[i] = src[i];
        }
    } else {
        std::fill(o, o + ss_.k_states, 0.0);
        for (const auto& r : runs_) add_into(r.len, x + r.col, o + r.row);
    }
    // The other entries row by row: the additions into one row form a
    // chain, which runs through a register here instead of a store and a
    // reload per term. Rows do not interact, so the values are those of
    // adding the terms in rest_ order.
    const SparseEntry* rest = rest_by_row_.data();
    for (std::size_t g = 0; g + 1 < rest_row_begin_.size(); ++g) {
        const std::size_t first = rest_row_begin_[g], last = rest_row_begin_[g + 1];
        const Index row = rest[first].row;
        double acc = runs_disjoint_ && rest_from_zero_[g] ? 0.0 : o[row];
        for (std::size_t e = first; e < last; ++e) acc += rest[e].value * x[rest[e].col];
        o[row] = acc;
    }
}

void FilterKernels::sandwich(const Eigen::MatrixXd& M, Eigen::MatrixXd& work,
                             Eigen::MatrixXd& out) const {
    if (!sparse_) {
        work.noalias() = ss_.transition * M;
        out.noalias() = work * ss_.transition.transpose();
        return;
    }
    // Column j of T·M·T' is T·u_j with u_j = M·T'(:, j) = Σ_c T(j,c)·M(:,c),
    // the few columns of M that row j of T names. Both factors are formed
    // one column at a time in a k-vector (the first column of work), so the
    // product streams through M and out once each, with no k×k
    // intermediate: O(k·nonzeros) work and O(k) scratch. Each u_j receives
    // the terms of T's row j in a fixed order (unit runs first, then the
    // other entries), as the batched filter and the score pass, which share
    // this product, require.
    // A row of T that holds a single unit entry, T(j, c) = 1 (every row of
    // the differencing shift and of the ARMA superdiagonal), gives
    // u_j = 0 + M(:, c) = M(:, c), which is read in place.
    const Index k = ss_.k_states;
    double* u = work.col(0).data();
    for (Index j = 0; j < k; ++j) {
        const std::size_t first = row_begin_[static_cast<std::size_t>(j)];
        const std::size_t last = row_begin_[static_cast<std::size_t>(j) + 1];
        const double* uj = u;
        if (last == first + 1 && row_entries_[first].unit) {
            uj = M.col(row_entries_[first].col).data();
        } else {
            std::fill(u, u + k, 0.0);
            for (std::size_t e = first; e < last; ++e) {
                const double* x = M.col(row_entries_[e].col).data();
                if (row_entries_[e].unit) {
                    add_into(k, x, u);
                } else {
                    add_scaled_into(k, row_entries_[e].value, x, u);
                }
            }
        }
        apply_sparse(uj, out.col(j).data());
    }
}

void FilterKernels::add_disturbance(Eigen::MatrixXd& out) const {
    if (!sparse_) {
        out += rqr_;
        return;
    }
    const auto n = static_cast<Index>(r_nz_.size());
    for (Index b = 0; b < n; ++b)
        for (Index a = 0; a < n; ++a)
            out(r_nz_[static_cast<std::size_t>(a)], r_nz_[static_cast<std::size_t>(b)]) += rqr_(a, b);
}

namespace {

// The two forms of the matrix that predict_cov multiplies, column by column:
// M itself, or Pf = P − g·gs' read from P, g and gs, each entry formed as
// rank_one_update forms it (so that both give the same values).
struct PlainColumns {
    const double* m;
    Index k;
    const double* col(Index c) const { return m + c * k; }
    double at(Index r, Index c) const { return col(c)[r]; }
    void assign(Index c, Index n, Index from, double* dst) const {
        const double* __restrict__ src = col(c) + from;
        for (Index i = 0; i < n; ++i) dst[i] = src[i];
    }
    void add(Index c, double* u) const { add_into(k, col(c), u); }
    void add_scaled(Index c, double a, double* u) const { add_scaled_into(k, a, col(c), u); }
};

struct UpdatedColumns {
    const double* p;
    const double* g;
    const double* gs;
    Index k;
    const double* col(Index c) const { return p + c * k; }
    double at(Index r, Index c) const { return col(c)[r] - g[r] * gs[c]; }
    void assign(Index c, Index n, Index from, double* dst) const {
        assign_updated(n, gs[c], col(c) + from, g + from, dst);
    }
    void add(Index c, double* u) const { add_updated_into(k, gs[c], col(c), g, u); }
    void add_scaled(Index c, double a, double* u) const { add_scaled_updated_into(k, a, gs[c], col(c), g, u); }
};

}  // namespace

// The rows i ≥ j0 of o = T·x, with the operations of apply_sparse (disjoint
// runs) on those rows: x(from + i) for the rows of a run, by assign_run(n,
// from, dst); x(r) for the other entries, by read(r).
template <class AssignRun, class Read>
VELMORA_INLINE_COPY_LOOPS void FilterKernels::apply_lower(Index j0, const AssignRun& assign_run,
                                                          const Read& read, double* __restrict__ o) const {
    for (const Index i : cleared_rows_)
        if (i >= j0) o[i] = 0.0;
    for (const auto& r : runs_) {
        const Index skip = std::max<Index>(0, j0 - r.row);
        if (skip < r.len) assign_run(r.len - skip, r.col + skip, o + r.row + skip);
    }
    const SparseEntry* rest = rest_by_row_.data();
    for (std::size_t grp = 0; grp + 1 < rest_row_begin_.size(); ++grp) {
        const std::size_t first = rest_row_begin_[grp], last = rest_row_begin_[grp + 1];
        const Index row = rest[first].row;
        if (row < j0) continue;
        double acc = rest_from_zero_[grp] ? 0.0 : o[row];
        for (std::size_t e = first; e < last; ++e) acc += rest[e].value * read(rest[e].col);
        o[row] = acc;
    }
}

// T·X·T' + R·Q·R' on and below the diagonal, mirrored above it. Column j of
// T·X·T' is T·u_j with u_j = X·T'(:, j) = Σ_c T(j, c)·X(:, c); only its rows
// i ≥ j are formed. A row of T with the single unit entry T(j, c) = 1 (the
// differencing shift, the ARMA superdiagonal) gives u_j = X(:, c), read
// where it lies; other rows form u_j in scratch (the terms of T's row j in
// row_entries_ order, added to zero).
template <class Columns>
void FilterKernels::lower_predict(const Columns& x, double* u, Eigen::MatrixXd& out) const {
    const Index k = ss_.k_states;
    for (Index j = 0; j < k; ++j) {
        const std::size_t first = row_begin_[static_cast<std::size_t>(j)];
        const std::size_t last = row_begin_[static_cast<std::size_t>(j) + 1];
        double* o = out.col(j).data();
        if (last == first + 1 && row_entries_[first].unit) {
            const Index c = row_entries_[first].col;
            apply_lower(
                j, [&](Index n, Index from, double* dst) { x.assign(c, n, from, dst); },
                [&](Index r) { return x.at(r, c); }, o);
            continue;
        }
        std::fill(u, u + k, 0.0);
        for (std::size_t e = first; e < last; ++e) {
            const Index c = row_entries_[e].col;
            if (row_entries_[e].unit) {
                x.add(c, u);
            } else {
                x.add_scaled(c, row_entries_[e].value, u);
            }
        }
        const PlainColumns uj{u, k};
        apply_lower(
            j, [&](Index n, Index from, double* dst) { uj.assign(0, n, from, dst); },
            [&](Index r) { return u[r]; }, o);
    }
    for (std::size_t b = 0; b < r_nz_.size(); ++b) {
        const Index j = r_nz_[b];
        for (std::size_t a = b; a < r_nz_.size(); ++a)
            out(r_nz_[a], j) += rqr_(static_cast<Index>(a), static_cast<Index>(b));
    }
    mirror_lower(out);
}

// out(j, i) = out(i, j) for i > j, in 2×2 tiles of two columns j, j+1 against
// two rows i, i+1, whose mirror images lie in two contiguous pairs.
void FilterKernels::mirror_lower(Eigen::MatrixXd& out) {
    const Index k = out.rows();
    double* o = out.data();
    for (Index j = 0; j + 1 < k; j += 2) {
        const double* c0 = o + j * k;  // columns j and j + 1
        const double* c1 = c0 + k;
        o[(j + 1) * k + j] = c0[j + 1];
        Index i = j + 2;
        for (; i + 1 < k; i += 2) {
            double* r0 = o + i * k;  // columns i and i + 1
            double* r1 = r0 + k;
            const double a00 = c0[i], a10 = c0[i + 1], a01 = c1[i], a11 = c1[i + 1];
            r0[j] = a00;
            r0[j + 1] = a01;
            r1[j] = a10;
            r1[j + 1] = a11;
        }
        if (i < k) {
            o[i * k + j] = c0[i];
            o[i * k + j + 1] = c1[i];
        }
    }
}

void FilterKernels::predict_cov(const Eigen::MatrixXd& M, Eigen::MatrixXd& work,
                                Eigen::MatrixXd& out) const {
    sandwich(M, work, out);
    add_disturbance(out);
    average_triangles(out);
}

void FilterKernels::predict_cov_lower(const Eigen::MatrixXd& M, Eigen::MatrixXd& work,
                                      Eigen::MatrixXd& out) const {
    if (!sparse_ || !runs_disjoint_) {
        predict_cov(M, work, out);
        return;
    }
    lower_predict(PlainColumns{M.data(), M.rows()}, work.col(0).data(), out);
}

void FilterKernels::predict_updated_cov(const Eigen::MatrixXd& P, const Eigen::VectorXd& g, double F,
                                        Eigen::VectorXd& gs, Eigen::MatrixXd& Pf, Eigen::MatrixXd& work,
                                        Eigen::MatrixXd& out) const {
    if (!sparse_ || !runs_disjoint_) {
        rank_one_update(P, g, F, gs, Pf);
        predict_cov(Pf, work, out);
        return;
    }
    gs = g / F;
    lower_predict(UpdatedColumns{P.data(), g.data(), gs.data(), P.rows()}, work.col(0).data(), out);
}

// The products leave rounding asymmetry in P. Left alone it accumulates
// through the 1e6 start of the diffuse states and costs up to 5e-8 of
// the likelihood (against a long-double filter); averaging the two
// triangles each step keeps the recursion as accurate as a symmetric
// one, as statsmodels does by forcing symmetry.
// Every pair i > j becomes 0.5·(out(i, j) + out(j, i)) in both places.
// The pairs are taken in 2×2 tiles of two columns j, j+1 against two
// rows i, i+1: the tile's four entries lie in two contiguous pairs of
// two columns and so do their mirror images, where entry by entry the
// mirror image is a load at a stride of k.
void FilterKernels::average_triangles(Eigen::MatrixXd& out) {
    const Index k = out.rows();
    double* o = out.data();
    auto average = [](double& x, double& y) {
        const double v = 0.5 * (x + y);
        x = v;
        y = v;
    };
    Index j = 0;
    for (; j + 1 < k; j += 2) {
        double* c0 = o + j * k;  // columns j and j + 1
        double* c1 = c0 + k;
        average(c0[j + 1], c1[j]);
        Index i = j + 2;
        for (; i + 1 < k; i += 2) {
            double* r0 = o + i * k;  // columns i and i + 1
            double* r1 = r0 + k;
            const double a00 = c0[i], a10 = c0[i + 1], a01 = c1[i], a11 = c1[i + 1];
            const double b00 = r0[j], b01 = r0[j + 1], b10 = r1[j], b11 = r1[j + 1];
            const double v00 = 0.5 * (a00 + b00), v10 = 0.5 * (a10 + b10);
            const double v01 = 0.5 * (a01 + b01), v11 = 0.5 * (a11 + b11);
            c0[i] = v00;
            c0[i + 1] = v10;
            c1[i] = v01;
            c1[i + 1] = v11;
            r0[j] = v00;
            r0[j + 1] = v01;
            r1[j] = v10;
            r1[j + 1] = v11;
        }
        if (i < k) {
            average(c0[i], o[i * k + j]);
            average(c1[i], o[i * k + j + 1]);
        }
    }
}

}  // namespace velmora
