// The score pass: one forward pass of the likelihood filter that carries,
// beside the filter's own recursions, the derivatives of the predicted state
// and covariance with respect to every parameter (Harvey 1989, section
// 3.4.6; Durbin and Koopman 2012, section 7.3.3). The derivatives of the
// system it differentiates are built in score_derivatives.cpp, those of the
// initial state in initial_derivatives.cpp.
#include "core/inference/score.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "core/inference/initial_derivatives.hpp"
#include "core/inference/score_derivatives.hpp"
#include "core/parallel/cancel.hpp"
#include "core/statespace/filter_kernels.hpp"
#include "core/statespace/likelihood.hpp"
#include "core/statespace/low_rank.hpp"
#include "core/statespace/missing.hpp"
#include "core/statespace/steady_state.hpp"

namespace velmora {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Two doubles as one vector register (the GCC and Clang vector extension;
// its arithmetic is elementwise IEEE double arithmetic, the operations of
// two scalar statements). The stacked loops over the k_params values of a
// row, unrolled from a compile-time count, are written in such pairs: with
// a per-row scalar broadcast into them the compilers leave those loops
// scalar.
using Pair = double __attribute__((vector_size(16)));
// A vector of V's width from p, and back (unaligned: the stacked rows start
// anywhere).
template <class V>
inline V load_vector(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
inline void store_vector(double* p, V v) {
    std::memcpy(p, &v, sizeof v);
}
inline Pair load_pair(const double* p) { return load_vector<Pair>(p); }
inline void store_pair(double* p, Pair v) { store_vector(p, v); }

// Four doubles, where the target has 256-bit registers (AVX): the stacked
// loops with an odd k_params take four rows' 4·k_params values as
// k_params quads, and within a row four parameters go as one quad, before
// the pairs take the rest: the same elementwise operations on twice the
// values per instruction.
#if defined(__AVX__)
#define VELMORA_STACKED_QUADS 1
using Quad = double __attribute__((vector_size(32)));
inline Quad load_quad(const double* p) { return load_vector<Quad>(p); }
inline void store_quad(double* p, Quad v) { store_vector(p, v); }
#else
#define VELMORA_STACKED_QUADS 0
#endif

// Sums of the total score.
struct TotalAccumulator {
    VectorXd A, B, C;
    explicit TotalAccumulator(Index kp)
        : A(VectorXd::Zero(kp)), B(VectorXd::Zero(kp)), C(VectorXd::Zero(kp)) {}
    void reset() {
        A.setZero();
        B.setZero();
        C.setZero();
    }
    void add(double v, double inv_F, const VectorXd& dv, const VectorXd& dF) {
        const double vf = v * inv_F;
        const double vf2 = vf * vf;
        const Index kp = A.size();
        for (Index i = 0; i < kp; ++i) {
            A(i) += dv(i) * vf;
            B(i) += dF(i) * vf2;
            C(i) += dF(i) * inv_F;
        }
    }
};

// The record (v, 1/F, dv, dF) of every counted observation.
struct ObservationAccumulator {
    VectorXd v, inv_F;
    MatrixXd dv, dF;  // k_params × n_eff
    Index j = 0;
    ObservationAccumulator(Index kp, Index n_eff)
        : v(n_eff), inv_F(n_eff), dv(kp, n_eff), dF(kp, n_eff) {}
    void reset() { j = 0; }
    void add(double vt, double inv_Ft, const VectorXd& dvt, const VectorXd& dFt) {
        v(j) = vt;
        inv_F(j) = inv_Ft;
        dv.col(j) = dvt;
        dF.col(j) = dFt;
        ++j;
    }
};

// One forward pass over y. The state and covariance recursions are those of
// filter_loglike, operation for operation (same kernels, same order, the
// same switches to the low-rank and the steady-state form), so v, F and the
// sums S and L equal the filter's; beside them the pass propagates the
// derivatives of the predicted state and covariance and hands
// (v, 1/F, dv, dF) of every counted observation to the accumulator.
//
// Derivative state, per parameter i (column i of the k × k_params matrices):
// da_i = ∂a; in the dense form dP_i = ∂P (k×k); in the low-rank form
// ∂g_i (= ∂(P·Z')), ∂W_i and ∂M_i of the factors ΔP = W·M·W'; in steady
// mode the frozen ∂g_i and ∂F_i. For a sparse T the dense form's ∂P and,
// with a rank-one factor, the low-rank form's ∂a, T·∂g and ∂W are held
// stacked instead (all parameters' values of one entry adjacent), so that
// each product with T serves all parameters at once; the steps keep the
// operations and their order entry by entry, and the results are those of
// the per-parameter recursions bit for bit.
//
// A step of the pass (step_innovation, then one of steady_step,
// low_rank_step and dense_step) differentiates
//   v_t = y_t − Z·a_t − d_t,  F_t = Z·P_t·Z',  g_t = P_t·Z',
//   a_(t+1) = T·(a_t + g_t·v_t/F_t) + c_t,
//   P_(t+1) = T·(P_t − g_t·g_t'/F_t)·T' + R·Q·R'
// (Durbin and Koopman 2012, section 4.3) term by term.
class ScorePass {
public:
    ScorePass(const Vec& y, const StateSpace& ss, const InitialState& init,
              const ScoreDerivatives& D, bool skip_missing)
        : skip_missing_(skip_missing),
          last_missing_(skip_missing ? static_cast<Index>(last_missing_index(y)) : -1),
          y_(y),
          ss_(ss),
          init_(init),
          D_(D),
          kern_(ss),
          n_(static_cast<Index>(y.size())),
          has_trend_(ss.state_intercept.size() == static_cast<Index>(y.size())) {
        const Index k = ss.k_states;
        // T's nonzero entries column by column, as the kernels found them.
        const std::vector<SparseEntry>& t_nz = kern_.nonzero_entries();
        for (Index i = 0; i < k; ++i)
            if (counts_as_nonzero(ss.design(i))) z_nz_.emplace_back(i, ss.design(i));
        for (const auto& list : D.dT) any_dT_ = any_dT_ || !list.empty();
        // T's nonzero entries (nonzero or NaN, as in the filter's products)
        // grouped by row, for the products formed here.
        t_row_begin_.assign(static_cast<std::size_t>(k) + 1, 0);
        for (const auto& e : t_nz) ++t_row_begin_[static_cast<std::size_t>(e.row) + 1];
        for (std::size_t r = 0; r < static_cast<std::size_t>(k); ++r)
            t_row_begin_[r + 1] += t_row_begin_[r];
        t_by_row_.resize(t_nz.size());
        std::vector<std::size_t> fill = t_row_begin_;
        for (const auto& e : t_nz) t_by_row_[fill[static_cast<std::size_t>(e.row)]++] = e;
        if (kern_.sparse()) prepare_symmetric_product();
        // The stacked forms' ∂T structures (only a sparse T uses them).
        for (Index i = 0; i < (kern_.sparse() ? D.k_params : 0); ++i)
            for (const auto& e : D.dT[static_cast<std::size_t>(i)])
                if (std::find(dT_cols_.begin(), dT_cols_.end(), e.col) == dT_cols_.end()) dT_cols_.push_back(e.col);
        for (Index i = 0; i < (kern_.sparse() ? D.k_params : 0); ++i) {
            const auto& dT = D.dT[static_cast<std::size_t>(i)];
            for (const auto& e : dT) {
                const auto at = std::find(dT_cols_.begin(), dT_cols_.end(), e.col) - dT_cols_.begin();
                dT_stacked_.push_back({i, e.row, e.col, e.row * D.k_params + i, static_cast<Index>(at), e.value});
            }
            for (std::size_t a = 0; a < dT.size(); ++a) {
                bool first = true;
                for (std::size_t b = 0; b < a; ++b) first = first && dT[b].row != dT[a].row;
                if (!first) continue;
                DTRow r{i, dT[a].row, dT_row_entries_.size(), 0};
                for (std::size_t b = a; b < dT.size(); ++b)
                    if (dT[b].row == dT[a].row) dT_row_entries_.push_back({dT[b].col, dT[b].value});
                r.end = dT_row_entries_.size();
                dT_rows_.push_back(r);
            }
        }
    }

private:
    struct PassState;

public:
    // The state of a pass and its buffers, which a caller may keep between
    // passes of one model (ScoreWorkspace).
    using State = PassState;

    // One pass; with low_rank the covariance recursion takes the
    // likelihood pass's low-rank form after the first counted observation,
    // and nullopt means that form met a prediction variance that is not
    // positive: the caller reruns the pass without it, as the filter does.
    // s is prepared by the pass; buffers already sized are reused.
    template <class Acc>
    std::optional<LikelihoodSums> run(Acc& acc, bool low_rank, PassState& s) const;

private:
    // out += a·x + b·y. The short vector loops of the pass are written as
    // functions of restrict-qualified parameters: on pointers declared inside
    // a loop body the compiler does not rely on the qualifier and guards
    // every short loop with run-time overlap tests.
    static void add_two_scaled(Index k, double a, const double* __restrict__ x, double b,
                               const double* __restrict__ y, double* __restrict__ out) {
        for (Index i = 0; i < k; ++i) out[i] += x[i] * a + y[i] * b;
    }
    // out = a·x.
    static void scaled(Index k, double a, const double* __restrict__ x, double* __restrict__ out) {
        for (Index i = 0; i < k; ++i) out[i] = a * x[i];
    }
    // out += a·x.
    static void add_scaled(Index k, double a, const double* __restrict__ x, double* __restrict__ out) {
        for (Index i = 0; i < k; ++i) out[i] += a * x[i];
    }
    // out += x.
    static void add(Index k, const double* __restrict__ x, double* __restrict__ out) {
        for (Index i = 0; i < k; ++i) out[i] += x[i];
    }
    // out = x.
    static void copy(Index k, const double* __restrict__ x, double* __restrict__ out) {
        for (Index i = 0; i < k; ++i) out[i] = x[i];
    }
    // The rows [0, n) of the stacked rank-two term: for every row q and
    // parameter i, out(q, i) = −(U(q, i)·a + b(q)·Uj(i)), the entries of
    // −(u_i·K' + K·u_i') in the column whose K entry is a and u_i entries Uj
    // (m values per row, parameters innermost).
    // M > 0 is m known at compile time (see propagate_cov_derivatives_stacked).
    // With Add, src (n·m values) is added to each entry as it is formed:
    // out = −(U·a + b·Uj) + src, the sum the caller would otherwise form in
    // a second pass over out.
    // One row's entries x .. x + w − 1 of minus_rank_two_stacked, w the
    // width of V (a quad, a pair or one double), Uj already offset to the
    // first of their parameters.
    template <class V, bool Add>
    static void rank_two_span(Index x, double a, double bq, const double* __restrict__ U,
                              const double* __restrict__ Uj, const double* __restrict__ src,
                              double* __restrict__ out) {
        V v = -(load_vector<V>(U + x) * a + bq * load_vector<V>(Uj));
        if constexpr (Add) v += load_vector<V>(src + x);
        store_vector(out + x, v);
    }
    // One row's entries x .. x + w − 1 of rank_one_factor_sweep_stacked,
    // parameters i .. i + w − 1.
    template <class V>
    static void factor_sweep_span(Index x, Index i, const double* __restrict__ TdW, double twq, double tgq,
                                  double w, const double* __restrict__ dw, double b1,
                                  const double* __restrict__ b2, double* __restrict__ Tdg,
                                  double* __restrict__ dW) {
        const V tdw = load_vector<V>(TdW + x);
        const V t = load_vector<V>(Tdg + x) + (tdw * w + twq * load_vector<V>(dw + i));
        store_vector(Tdg + x, t);
        store_vector(dW + x, tdw - t * b1 - tgq * load_vector<V>(b2 + i));
    }
    template <Index M, bool Add = false>
    static void minus_rank_two_stacked(Index n, Index m_run, const double* __restrict__ U, double a,
                                       const double* __restrict__ b, const double* __restrict__ Uj,
                                       double* __restrict__ out, const double* __restrict__ src = nullptr) {
        const Index m = M > 0 ? M : m_run;
        Index q0 = 0;
#if VELMORA_STACKED_QUADS
        if constexpr (M > 1 && M % 2 == 1)
            // Four rows' 4·M values as M quads, each lane taking its
            // factors from its own row and parameter.
            for (; q0 + 3 < n; q0 += 4)
                for (Index f = 0; f < 4 * M; f += 4) {
                    const Index x = q0 * M + f;
                    const Quad bq = {b[q0 + f / M], b[q0 + (f + 1) / M], b[q0 + (f + 2) / M], b[q0 + (f + 3) / M]};
                    const Quad uj = {Uj[f % M], Uj[(f + 1) % M], Uj[(f + 2) % M], Uj[(f + 3) % M]};
                    Quad v = -(load_quad(U + x) * a + bq * uj);
                    if constexpr (Add) v += load_quad(src + x);
                    store_quad(out + x, v);
                }
#endif
        if constexpr (M > 1 && M % 2 == 1)
            // With M odd, two rows' 2·M values as M pairs (a pair that
            // straddles the rows takes its factors from both).
            for (; q0 + 1 < n; q0 += 2)
                for (Index f = 0; f < 2 * M; f += 2) {
                    const Index x = q0 * M + f;
                    const Pair bq = {b[q0 + f / M], b[q0 + (f + 1) / M]};
                    const Pair uj = {Uj[f % M], Uj[(f + 1) % M]};
                    Pair v = -(load_pair(U + x) * a + bq * uj);
                    if constexpr (Add) v += load_pair(src + x);
                    store_pair(out + x, v);
                }
        for (Index q = q0; q < n; ++q) {
            const double bq = b[q];
            Index i = 0;
#if VELMORA_STACKED_QUADS
            if constexpr (M > 3)
                for (; i + 3 < M; i += 4) rank_two_span<Quad, Add>(q * m + i, a, bq, U, Uj + i, src, out);
#endif
            if constexpr (M > 1)
                for (; i + 1 < M; i += 2) rank_two_span<Pair, Add>(q * m + i, a, bq, U, Uj + i, src, out);
            for (; i < m; ++i) rank_two_span<double, Add>(q * m + i, a, bq, U, Uj + i, src, out);
        }
    }
    // Row j of the strict upper triangle of a stacked k×k symmetric array
    // (m values per entry, parameters innermost, column-major over the
    // entries) from column j of its lower one.
    template <Index M>
    static void mirror_column_stacked(Index k, Index m_run, Index j, double* __restrict__ s) {
        const Index m = M > 0 ? M : m_run;
        for (Index i = j + 1; i < k; ++i) copy(m, s + (j * k + i) * m, s + (i * k + j) * m);
    }
    // The rank-one factor step of one parameter in one sweep:
    // Tdg += TdW·w + TW·dw, then dW = TdW − Tdg·b1 − Tg·b2 with the new Tdg
    // (advance_gain_derivatives and advance_factor_derivatives written out
    // together, the same operations in the same order; with ∂T the caller
    // forms the rows of ∂T's entries again).
    static void rank_one_factor_sweep(Index k, const double* __restrict__ TdW, const double* __restrict__ TW,
                                      const double* __restrict__ Tg, double w, double dw, double b1, double b2,
                                      double* __restrict__ Tdg, double* __restrict__ dW) {
        for (Index i = 0; i < k; ++i) {
            const double t = Tdg[i] + (TdW[i] * w + TW[i] * dw);
            Tdg[i] = t;
            dW[i] = TdW[i] - t * b1 - Tg[i] * b2;
        }
    }
    // out = x − a·y − b·z.
    static void minus_two_scaled(Index k, const double* __restrict__ x, double a,
                                 const double* __restrict__ y, double b, const double* __restrict__ z,
                                 double* __restrict__ out) {
        for (Index i = 0; i < k; ++i) out[i] = x[i] - y[i] * a - z[i] * b;
    }
    double design_dot(const double* x) const {
        double acc = -0.0;
        for (const auto& [idx, z] : z_nz_) acc += z * x[idx];
        return acc;
    }
    // out = T·X for a k × m matrix X (out must not alias X): the products
    // of FilterKernels::transition_times_matrix, every entry receiving the
    // same operations in the same order, arranged for the narrow matrices of
    // the pass (m = k_params columns, or k_params times the rank of the
    // low-rank factors): T's entries other than its unit runs are applied
    // one entry to all columns at a time, with the column count a
    // compile-time constant for the usual widths, so that each is one
    // unrolled sequence instead of one loop pass per column.
    void times_transition(const MatrixXd& X, MatrixXd& out) const {
        if (!kern_.sparse()) {
            kern_.transition_times_matrix(X, out);
            return;
        }
        // For the usual widths the loop over the columns is unrolled.
        switch (X.cols()) {
            case 1: return times_transition_sparse<1>(X, out);
            case 2: return times_transition_sparse<2>(X, out);
            case 3: return times_transition_sparse<3>(X, out);
            case 4: return times_transition_sparse<4>(X, out);
            case 5: return times_transition_sparse<5>(X, out);
            case 6: return times_transition_sparse<6>(X, out);
            case 7: return times_transition_sparse<7>(X, out);
            case 8: return times_transition_sparse<8>(X, out);
            default: return times_transition_sparse<0>(X, out);
        }
    }
    template <Index M>
    void times_transition_sparse(const MatrixXd& X, MatrixXd& out) const {
        const Index k = X.rows(), m = M > 0 ? M : X.cols();
        for (Index j = 0; j < m; ++j) {
            const double* x = X.col(j).data();
            double* o = out.col(j).data();
            if (kern_.runs_disjoint()) {
                for (const auto& [first, last] : kern_.uncovered_rows())
                    for (Index i = first; i < last; ++i) o[i] = 0.0;
                for (const auto& r : kern_.unit_runs()) copy(r.len, x + r.col, o + r.row);
            } else {
                std::fill(o, o + k, 0.0);
                for (const auto& r : kern_.unit_runs()) add(r.len, x + r.col, o + r.row);
            }
        }
        const double* xd = X.data();
        double* od = out.data();
        for (const auto& e : kern_.other_entries()) {
            const double v = e.value;
            for (Index j = 0; j < m; ++j) od[j * k + e.row] += v * xd[j * k + e.col];
        }
    }
    // out = T·X for X held stacked, k rows of m values (parameters
    // innermost): a unit run of T is one block of len·m values and any other
    // entry one m-wide multiply-add. Every entry receives the operations of
    // times_transition (its run's entry, or zero, then the other entries in
    // order).
    template <Index M>
    void transition_times_stacked(Index m_run, const double* __restrict__ x, double* __restrict__ o) const {
        const Index k = ss_.k_states, m = M > 0 ? M : m_run;
        if (kern_.runs_disjoint()) {
            for (const auto& [first, last] : kern_.uncovered_rows()) std::fill(o + first * m, o + last * m, 0.0);
            for (const auto& r : kern_.unit_runs()) copy(r.len * m, x + r.col * m, o + r.row * m);
        } else {
            std::fill(o, o + k * m, 0.0);
            for (const auto& r : kern_.unit_runs()) add(r.len * m, x + r.col * m, o + r.row * m);
        }
        for (const auto& e : kern_.other_entries()) add_scaled_fixed<M>(m, e.value, x + e.col * m, o + e.row * m);
    }
    // out += a·x over m values, m = M when M > 0.
    template <Index M>
    static void add_scaled_fixed(Index m_run, double a, const double* __restrict__ x, double* __restrict__ out) {
        const Index m = M > 0 ? M : m_run;
        Index i = 0;
#if VELMORA_STACKED_QUADS
        if constexpr (M > 3)
            for (; i + 3 < M; i += 4) store_quad(out + i, load_quad(out + i) + a * load_quad(x + i));
#endif
        if constexpr (M > 1)
            for (; i + 1 < M; i += 2) store_pair(out + i, load_pair(out + i) + a * load_pair(x + i));
        for (; i < m; ++i) out[i] += a * x[i];
    }
    // What add_rows_two_terms adds its terms to: out itself, src, or zero.
    enum class Base { Out, Src, Zero };
    // Row q of out (m values) = base(q, ·) + (p(q, ·)·a + q_q·c): the update
    // term of the stacked mean derivatives, T·∂g·(v/F) + T·g·c.
    template <Index M, Base B = Base::Out>
    static void add_rows_two_terms(Index k, Index m_run, double a, const double* __restrict__ p,
                                   const double* __restrict__ qv, const double* __restrict__ c,
                                   double* __restrict__ out, const double* __restrict__ src = nullptr) {
        const Index m = M > 0 ? M : m_run;
        const auto base_pair = [&](Index x) -> Pair {
            if constexpr (B == Base::Out) return load_pair(out + x);
            if constexpr (B == Base::Src) return load_pair(src + x);
            return Pair{0.0, 0.0};
        };
#if VELMORA_STACKED_QUADS
        const auto base_quad = [&](Index x) -> Quad {
            if constexpr (B == Base::Out) return load_quad(out + x);
            if constexpr (B == Base::Src) return load_quad(src + x);
            return Quad{0.0, 0.0, 0.0, 0.0};
        };
#endif
        const auto base = [&](Index x) -> double {
            if constexpr (B == Base::Out) return out[x];
            if constexpr (B == Base::Src) return src[x];
            return 0.0;
        };
        Index q0 = 0;
#if VELMORA_STACKED_QUADS
        if constexpr (M > 1 && M % 2 == 1)
            // Four rows at a time, as in minus_rank_two_stacked.
            for (; q0 + 3 < k; q0 += 4)
                for (Index f = 0; f < 4 * M; f += 4) {
                    const Index x = q0 * M + f;
                    const Quad tq = {qv[q0 + f / M], qv[q0 + (f + 1) / M], qv[q0 + (f + 2) / M],
                                     qv[q0 + (f + 3) / M]};
                    const Quad cv = {c[f % M], c[(f + 1) % M], c[(f + 2) % M], c[(f + 3) % M]};
                    store_quad(out + x, base_quad(x) + (load_quad(p + x) * a + tq * cv));
                }
#endif
        if constexpr (M > 1 && M % 2 == 1)
            // Two rows' 2·M values as M pairs, a pair that straddles the
            // rows taking its factors from both.
            for (; q0 + 1 < k; q0 += 2)
                for (Index f = 0; f < 2 * M; f += 2) {
                    const Index x = q0 * M + f;
                    const Pair tq = {qv[q0 + f / M], qv[q0 + (f + 1) / M]};
                    const Pair cv = {c[f % M], c[(f + 1) % M]};
                    store_pair(out + x, base_pair(x) + (load_pair(p + x) * a + tq * cv));
                }
        for (Index q = q0; q < k; ++q) {
            const double tq = qv[q];
            Index i = 0;
#if VELMORA_STACKED_QUADS
            if constexpr (M > 3)
                for (; i + 3 < M; i += 4) {
                    const Index x = q * M + i;
                    store_quad(out + x, base_quad(x) + (load_quad(p + x) * a + tq * load_quad(c + i)));
                }
#endif
            if constexpr (M > 1)
                for (; i + 1 < M; i += 2) {
                    const Index x = q * M + i;
                    store_pair(out + x, base_pair(x) + (load_pair(p + x) * a + tq * load_pair(c + i)));
                }
            for (; i < m; ++i) out[q * m + i] = base(q * m + i) + (p[q * m + i] * a + tq * c[i]);
        }
    }
    // rank_one_factor_sweep for all parameters of the stacked arrays, with
    // dw and b2 per parameter.
    template <Index M>
    static void rank_one_factor_sweep_stacked(Index k, Index m_run, const double* __restrict__ TdW,
                                              const double* __restrict__ TW, const double* __restrict__ Tg,
                                              double w, const double* __restrict__ dw, double b1,
                                              const double* __restrict__ b2, double* __restrict__ Tdg,
                                              double* __restrict__ dW) {
        const Index m = M > 0 ? M : m_run;
        Index q0 = 0;
#if VELMORA_STACKED_QUADS
        if constexpr (M > 1 && M % 2 == 1)
            // Four rows at a time, as in minus_rank_two_stacked.
            for (; q0 + 3 < k; q0 += 4)
                for (Index f = 0; f < 4 * M; f += 4) {
                    const Index x = q0 * M + f;
                    const Index r0 = q0 + f / M, r1 = q0 + (f + 1) / M, r2 = q0 + (f + 2) / M,
                                r3 = q0 + (f + 3) / M;
                    const Quad twq = {TW[r0], TW[r1], TW[r2], TW[r3]}, tgq = {Tg[r0], Tg[r1], Tg[r2], Tg[r3]};
                    const Quad dwq = {dw[f % M], dw[(f + 1) % M], dw[(f + 2) % M], dw[(f + 3) % M]};
                    const Quad b2q = {b2[f % M], b2[(f + 1) % M], b2[(f + 2) % M], b2[(f + 3) % M]};
                    const Quad tdw = load_quad(TdW + x);
                    const Quad t = load_quad(Tdg + x) + (tdw * w + twq * dwq);
                    store_quad(Tdg + x, t);
                    store_quad(dW + x, tdw - t * b1 - tgq * b2q);
                }
#endif
        if constexpr (M > 1 && M % 2 == 1)
            // Two rows at a time, as in add_rows_two_terms.
            for (; q0 + 1 < k; q0 += 2)
                for (Index f = 0; f < 2 * M; f += 2) {
                    const Index x = q0 * M + f;
                    const Index r0 = q0 + f / M, r1 = q0 + (f + 1) / M;
                    const Pair twq = {TW[r0], TW[r1]}, tgq = {Tg[r0], Tg[r1]};
                    const Pair dwp = {dw[f % M], dw[(f + 1) % M]}, b2p = {b2[f % M], b2[(f + 1) % M]};
                    const Pair tdw = load_pair(TdW + x);
                    const Pair t = load_pair(Tdg + x) + (tdw * w + twq * dwp);
                    store_pair(Tdg + x, t);
                    store_pair(dW + x, tdw - t * b1 - tgq * b2p);
                }
        for (Index q = q0; q < k; ++q) {
            const double twq = TW[q], tgq = Tg[q];
            Index i = 0;
#if VELMORA_STACKED_QUADS
            if constexpr (M > 3)
                for (; i + 3 < M; i += 4) factor_sweep_span<Quad>(q * m + i, i, TdW, twq, tgq, w, dw, b1, b2, Tdg, dW);
#endif
            if constexpr (M > 1)
                for (; i + 1 < M; i += 2) factor_sweep_span<Pair>(q * m + i, i, TdW, twq, tgq, w, dw, b1, b2, Tdg, dW);
            for (; i < m; ++i) factor_sweep_span<double>(q * m + i, i, TdW, twq, tgq, w, dw, b1, b2, Tdg, dW);
        }
    }
    // Z·X(:, i) of a stacked X with m values a row.
    double design_dot_stacked(const double* x, Index m, Index i) const {
        double acc = -0.0;
        for (const auto& [idx, z] : z_nz_) acc += z * x[idx * m + i];
        return acc;
    }
    // out(i) = Z·X(:, i) for every i < m (design_dot_stacked of each, the
    // parameters in pairs).
    template <Index M>
    void design_dots_stacked(const double* __restrict__ x, Index m_run, double* __restrict__ out) const {
        const Index m = M > 0 ? M : m_run;
        Index i = 0;
#if VELMORA_STACKED_QUADS
        if constexpr (M > 3)
            for (; i + 3 < M; i += 4) {
                Quad acc = {-0.0, -0.0, -0.0, -0.0};
                for (const auto& [idx, z] : z_nz_) acc += z * load_quad(x + idx * M + i);
                store_quad(out + i, acc);
            }
#endif
        if constexpr (M > 1)
            for (; i + 1 < M; i += 2) {
                Pair acc = {-0.0, -0.0};
                for (const auto& [idx, z] : z_nz_) acc += z * load_pair(x + idx * M + i);
                store_pair(out + i, acc);
            }
        for (; i < m; ++i) out[i] = design_dot_stacked(x, m, i);
    }
    // A k × m matrix into the stacked form and back.
    static void stack_columns(const MatrixXd& A, VectorXd& S) {
        const Index k = A.rows(), m = A.cols();
        S.resize(k * m);
        for (Index i = 0; i < m; ++i)
            for (Index q = 0; q < k; ++q) S(q * m + i) = A(q, i);
    }
    static void unstack_columns(const VectorXd& S, MatrixXd& A) {
        const Index k = A.rows(), m = A.cols();
        for (Index i = 0; i < m; ++i)
            for (Index q = 0; q < k; ++q) A(q, i) = S(q * m + i);
    }
    // Z·X(:, i).
    double design_dot_column(const MatrixXd& X, Index i) const { return design_dot(X.col(i).data()); }
    // X ← T·X·T' − (u·K' + K·u') (no rank-two term when u is null), with
    // the filter's own covariance product; out is k×k scratch that ends up
    // holding the old X.
    void propagate_cov_derivative(MatrixXd& X, MatrixXd& work, MatrixXd& out, const double* u,
                                  const double* K) const {
        kern_.sandwich(X, work, out);
        if (u) {
            const Index k = ss_.k_states;
            const double* __restrict__ uu = u;
            const double* __restrict__ KK = K;
            for (Index j = 0; j < k; ++j) {
                const double Kj = KK[j], uj = uu[j];
                double* __restrict__ oj = out.data() + j * k;
                for (Index i = 0; i < k; ++i) oj[i] -= uu[i] * Kj + KK[i] * uj;
            }
        }
        X.swap(out);
    }
    // The structure the symmetric product below walks: T's entries other
    // than its unit runs ordered by row, with rest_from_[j] the first of
    // them in a row ≥ j, and need_from_[j] the smallest column that any row
    // ≥ j of T names (k when none does).
    void prepare_symmetric_product() {
        const Index k = ss_.k_states;
        const auto uk = static_cast<std::size_t>(k);
        sym_rest_ = kern_.other_entries();
        std::stable_sort(sym_rest_.begin(), sym_rest_.end(),
                         [](const SparseEntry& a, const SparseEntry& b) { return a.row < b.row; });
        rest_from_.assign(uk + 1, sym_rest_.size());
        for (std::size_t e = sym_rest_.size(); e-- > 0;)
            for (Index j = 0; j <= sym_rest_[e].row; ++j) rest_from_[static_cast<std::size_t>(j)] = e;
        // With disjoint unit runs every row of T is in one run or in an
        // uncovered range: together, in row order, they cover 0 .. k.
        row_segments_.clear();
        if (kern_.runs_disjoint()) {
            for (const auto& r : kern_.unit_runs()) row_segments_.push_back({r.row, r.len, r.col});
            for (const auto& [first, last] : kern_.uncovered_rows()) row_segments_.push_back({first, last - first, -1});
            std::sort(row_segments_.begin(), row_segments_.end(),
                      [](const RowSegment& a, const RowSegment& b) { return a.row < b.row; });
        }
        need_from_.assign(uk + 1, k);
        for (Index j = k - 1; j >= 0; --j) {
            Index lo = need_from_[static_cast<std::size_t>(j) + 1];
            for (std::size_t e = t_row_begin_[static_cast<std::size_t>(j)];
                 e < t_row_begin_[static_cast<std::size_t>(j) + 1]; ++e)
                lo = std::min(lo, t_by_row_[e].col);
            need_from_[static_cast<std::size_t>(j)] = lo;
        }
    }

    // The dense step's covariance-derivative prediction for a sparse T, all
    // parameters at once: for each parameter i
    //   X_i ← T·X_i·T' − (u_i·K' + K·u_i') + (E_i·Pf·T' + T·Pf·E_i')
    //         [+ ∂(R·Q·R')_i by the caller],
    // E_i the entries of ∂T_i and V = T·Pf. The result is symmetric, so only
    // its lower triangle is formed, each column mirrored once complete:
    // column j needs (T·y_j)(q) for q ≥ j with y_j = X_i·T'(:, j), which
    // reads y_j only from need_from_[j] on; of E·Pf·T' = E·V' the entry (q, j) is
    // Σ_(e: row q) e.value·V(j, e.col), and its transpose adds
    // e.value·V(:, e.col) to column e.row. Against the full product this
    // halves the second factor and skips the rows of the first that no
    // later row of T reads; the rank-two and system terms are written into
    // the column before the product is added, so nothing is cleared apart.
    //
    // The parameters are stacked: entry (q, c) of X_i is at (c·k + q)·m + i
    // (m = k_params), so that a column of all m matrices is one contiguous
    // block. Each entry of T then drives one vector operation over all
    // parameters (y_j over the rows lo .. k is one run of (k − lo)·m values,
    // a unit run of T one block addition) instead of one short loop per
    // parameter, and T's structure is walked once a step instead of m
    // times. With disjoint unit runs (every SARIMAX transition) each entry
    // takes the rank-two term and its unit run's entry of y_j in one pass
    // over the column, then the ∂T terms and T's other entries; otherwise
    // the rank-two term (or zero), the ∂T terms, the runs and the other
    // entries, as with one parameter at a time. Only the order of the
    // additions differs between the two, by rounding.
    // X: the stacked ∂P; out (k·k·m) ends up holding the old X; y is k·m
    // scratch; U the stacked rank-two vectors u_i (k rows of m), null for a
    // step without update; V null when no parameter has ∂T, else the
    // columns dT_cols_ of T·Pf (the others are not read).
    // The loops over the m parameters of one entry are short; for the
    // common model sizes m is a compile-time constant (M), so that they are
    // unrolled rather than run as loops with a vector body and a remainder.
    void propagate_cov_derivatives_stacked(VectorXd& X, VectorXd& out, double* y, const double* U,
                                           const double* K, const MatrixXd* V) const {
        switch (D_.k_params) {
            case 1: return propagate_stacked<1>(X, out, y, U, K, V);
            case 2: return propagate_stacked<2>(X, out, y, U, K, V);
            case 3: return propagate_stacked<3>(X, out, y, U, K, V);
            case 4: return propagate_stacked<4>(X, out, y, U, K, V);
            case 5: return propagate_stacked<5>(X, out, y, U, K, V);
            case 6: return propagate_stacked<6>(X, out, y, U, K, V);
            case 7: return propagate_stacked<7>(X, out, y, U, K, V);
            case 8: return propagate_stacked<8>(X, out, y, U, K, V);
            default: return propagate_stacked<0>(X, out, y, U, K, V);
        }
    }
    template <Index M>
    void propagate_stacked(VectorXd& X, VectorXd& out, double* __restrict__ y, const double* U,
                           const double* K, const MatrixXd* V) const {
        const Index k = ss_.k_states, m = M > 0 ? M : D_.k_params;
        const SparseEntry* rows = t_by_row_.data();
        const double* xd = X.data();
        const bool disjoint = kern_.runs_disjoint();
        for (Index j = 0; j < k; ++j) {
            const auto uj = static_cast<std::size_t>(j);
            const Index lo = need_from_[uj];
            const Index len = (k - lo) * m;
            std::size_t e = t_row_begin_[uj];
            const std::size_t end = t_row_begin_[uj + 1];
            // A row of T that is a single unit entry (most rows: the shifts
            // of both blocks) makes y_j a column of X (1·x = x exactly), so
            // the product reads that column in place.
            const double* yj = y;
            if (end == e + 1 && rows[e].value == 1.0) {
                yj = xd + rows[e].col * k * m;
            } else if (len > 0) {
                if (e == end) {
                    std::fill(y + lo * m, y + k * m, 0.0);
                } else {
                    scaled(len, rows[e].value, xd + (rows[e].col * k + lo) * m, y + lo * m);
                    for (++e; e < end; ++e)
                        add_scaled(len, rows[e].value, xd + (rows[e].col * k + lo) * m, y + lo * m);
                }
            }
            double* o = out.data() + j * k * m;
            if (disjoint) {
                // Rows j .. k in T's row segments: on a unit run's rows the
                // rank-two term and the run's entries of y_j in one pass.
                for (const auto& sg : row_segments_) {
                    const Index start = std::max(sg.row, j), stop = sg.row + sg.len;
                    if (start >= stop) continue;
                    const Index n = stop - start;
                    double* os = o + start * m;
                    const double* src = sg.col >= 0 ? yj + (sg.col + (start - sg.row)) * m : nullptr;
                    if (U && src) {
                        minus_rank_two_stacked<M, true>(n, m, U + start * m, K[j], K + start, U + j * m, os, src);
                    } else if (U) {
                        minus_rank_two_stacked<M>(n, m, U + start * m, K[j], K + start, U + j * m, os);
                    } else if (src) {
                        copy(n * m, src, os);
                    } else {
                        std::fill(os, os + n * m, 0.0);
                    }
                }
            } else if (U) {
                minus_rank_two_stacked<M>(k - j, m, U + j * m, K[j], K + j, U + j * m, o + j * m);
            } else {
                std::fill(o + j * m, o + k * m, 0.0);
            }
            if (V) {
                // dT_stacked_ lists every parameter's ∂T entries in order,
                // with row·m + i their slot.
                for (const auto& d : dT_stacked_) {
                    if (d.row >= j) o[d.slot] += d.value * (*V)(j, d.vcol);
                    if (d.row == j) {
                        const double* vc = V->col(d.vcol).data();
                        for (Index q = j; q < k; ++q) o[q * m + d.param] += d.value * vc[q];
                    }
                }
            }
            if (!disjoint)
                for (const auto& r : kern_.unit_runs()) {
                    const Index start = std::max(r.row, j);
                    const Index stop = r.row + r.len;
                    if (start < stop) add((stop - start) * m, yj + (r.col + (start - r.row)) * m, o + start * m);
                }
            for (std::size_t q = rest_from_[uj]; q < sym_rest_.size(); ++q)
                add_scaled_fixed<M>(m, sym_rest_[q].value, yj + sym_rest_[q].col * m, o + sym_rest_[q].row * m);
            // Column j is complete and nothing in the product reads out: its
            // mirror image is written while the column is still in cache.
            mirror_column_stacked<M>(k, m, j, out.data());
        }
        X.swap(out);
    }
    // The stacked array of the initial ∂P, which
    // initial_covariance_derivatives leaves zero outside the stationary
    // block of a StationaryBlock initialisation (and in full otherwise),
    // and back (of any per-parameter matrices).
    static void stack_initial(const InitialState& init, const std::vector<MatrixXd>& dP, VectorXd& out) {
        const auto m = static_cast<Index>(dP.size());
        if (m == 0) return;
        const Index k = dP[0].rows();
        out.setZero(k * k * m);
        if (init.kind != InitKind::StationaryBlock || init.block_size <= 0) return;
        const Index o = init.block_offset, b = init.block_size;
        for (Index i = 0; i < m; ++i) {
            const MatrixXd& X = dP[static_cast<std::size_t>(i)];
            for (Index c = o; c < o + b; ++c)
                for (Index q = o; q < o + b; ++q) out((c * k + q) * m + i) = X(q, c);
        }
    }
    static void unstack(const VectorXd& in, std::vector<MatrixXd>& dP) {
        const auto m = static_cast<Index>(dP.size());
        for (Index i = 0; i < m; ++i) {
            MatrixXd& X = dP[static_cast<std::size_t>(i)];
            double* x = X.data();
            for (Index q = 0; q < X.size(); ++q) x[q] = in(q * m + i);
        }
    }
    // design_products on the stacked array: acc (k·m scratch) = Σ_z z·X(:, idx)
    // for all parameters at once, added in the order of design_products.
    void design_products_stacked(const VectorXd& X, double* __restrict__ acc, MatrixXd& dM,
                                 VectorXd& dF) const {
        const Index k = ss_.k_states, m = D_.k_params;
        std::fill(acc, acc + k * m, 0.0);
        for (const auto& [idx, z] : z_nz_) add_scaled(k * m, z, X.data() + idx * k * m, acc);
        for (Index i = 0; i < m; ++i) {
            double* col = dM.col(i).data();
            for (Index q = 0; q < k; ++q) col[q] = acc[q * m + i];
            dF(i) = design_dot(col);
        }
    }
    // dM(:, i) = dP_i·Z' and dF_i = Z·dM(:, i).
    void design_products(const std::vector<MatrixXd>& dP, MatrixXd& dM, VectorXd& dF) const {
        for (Index i = 0; i < D_.k_params; ++i) {
            const MatrixXd& X = dP[static_cast<std::size_t>(i)];
            auto m = dM.col(i);
            if (!kern_.sparse()) {
                m.noalias() = X * ss_.design.transpose();
            } else {
                m.setZero();
                for (const auto& [idx, z] : z_nz_) m += z * X.col(idx);
            }
            dF(i) = design_dot(m.data());
        }
    }
    // ∂a_(t+1) = T·∂af + ∂T·af + ∂c_t, where ∂af = ∂a + ∂g·(v/F) + g·c is the
    // derivative of the updated mean af = a + g·v/F (c_i = ∂v_i/F −
    // v·∂F_i/F²), so that T·∂af = T·∂a + T·∂g·(v/F) + (T·g)·c with TdM = T·∂g
    // and Tg = T·g; without an update (an observation without information)
    // af = a and T·∂af = T·∂a. The result is formed in out, then swapped
    // with da.
    void predict_mean_derivatives(Index t, bool updated, const MatrixXd& TdM, const VectorXd& Tg,
                                  double ratio, const VectorXd& c, const VectorXd& af, MatrixXd& da,
                                  MatrixXd& out) const {
        const Index k = da.rows(), kp = da.cols();
        times_transition(da, out);
        const double* tg = Tg.data();
        for (Index i = 0; i < kp; ++i) {
            double* o = out.col(i).data();
            if (updated) add_two_scaled(k, ratio, TdM.col(i).data(), c(i), tg, o);
            const auto ui = static_cast<std::size_t>(i);
            for (const auto& e : D_.dT[ui]) o[e.row] += e.value * af(e.col);
            const Vec& dc = D_.dc[ui];
            if (!dc.empty() && static_cast<std::size_t>(t) < dc.size())
                o[ss_.k_diff] += dc[static_cast<std::size_t>(t)];
        }
        da.swap(out);
    }

    // The low-rank form (low_rank.hpp) carries ΔP_t = P_(t+1) − P_t as
    // W_t·M_t·W_t' and moves it on by
    //   u = Z·W_t,  w = M_t·u',  g_(t+1) = g_t + W_t·w,
    //   M_(t+1) = M_t + w·w'/F_t,  W_(t+1) = T·W_t − T·g_(t+1)·u/F_(t+1).
    // Their derivatives per parameter; ∂W_i is the k × r block of columns
    // i·r .. i·r + r − 1 of dW. Besides ∂g the pass carries T·∂g, by
    //   T·∂g_(t+1) = T·∂g_t + (T·∂W_t)·w + (T·W_t)·∂w,
    // with T·W_t = W_(t+1) + T·g_(t+1)·u/F_(t+1) known from the factor step,
    // so that a step needs T only on ∂a and ∂W.
    struct LowRank {
        Index r = 0;
        MatrixXd W_t, M_t;         // factors before the step
        MatrixXd TW_t;             // T·W_t
        MatrixXd dW, TdW;          // k × (k_params·r): ∂W_t and T·∂W_t
        std::vector<MatrixXd> dM;  // ∂M_i, r × r
        MatrixXd du, dw;           // r × k_params
        VectorXd dTg;              // ∂(T·g_(t+1)) of the parameter at hand
        VectorXd dF1;              // ∂F_(t+1)
        VectorXd b2;               // per parameter, the weight of T·g in ∂W_(t+1) (rank one)
    };

    void allocate_low_rank(LowRank& L, Index r) const {
        const Index k = ss_.k_states, kp = D_.k_params;
        L.r = r;
        L.W_t.resize(k, r);
        L.TW_t.resize(k, r);
        L.M_t.resize(r, r);
        L.dW.resize(k, kp * r);
        L.TdW.resize(k, kp * r);
        L.dM.assign(static_cast<std::size_t>(kp), MatrixXd::Zero(r, r));
        L.du.resize(r, kp);
        L.dw.resize(r, kp);
        L.dTg.resize(k);
        L.dF1.resize(kp);
        L.b2.resize(kp);
    }

    // ∂u = Z·∂W_t and ∂w = ∂M_t·u' + M_t·∂u' for every parameter.
    void factor_projection_derivatives(LowRank& L, const LowRankCovariance& lr) const {
        const Index r = L.r, kp = D_.k_params;
        for (Index i = 0; i < kp; ++i) {
            for (Index j = 0; j < r; ++j) L.du(j, i) = design_dot(L.dW.col(i * r + j).data());
            const MatrixXd& dMi = L.dM[static_cast<std::size_t>(i)];
            for (Index a = 0; a < r; ++a) {
                double acc = 0.0;
                for (Index b = 0; b < r; ++b) acc += dMi(a, b) * lr.u()(b) + L.M_t(a, b) * L.du(b, i);
                L.dw(a, i) = acc;
            }
        }
    }

    // ∂M_(t+1) and ∂W_(t+1) of parameter i, given T·∂W_t in L.TdW,
    // ∂g_(t+1) with T·∂g_(t+1) (TdMi), ∂F_t (dF0) and ∂F_(t+1) (L.dF1);
    // F0 = F_t, lr after the step.
    void advance_factor_derivatives(LowRank& L, const LowRankCovariance& lr, Index i, double F0,
                                    double dF0, const double* TdMi) const {
        const Index k = ss_.k_states, r = L.r;
        const VectorXd& w = lr.w();
        const VectorXd& uu = lr.u();
        const double* Tg = lr.Tg().data();
        const double F1 = lr.F();
        const auto ui = static_cast<std::size_t>(i);
        // ∂M += (∂w·w' + w·∂w')/F_t − w·w'·∂F_t/F_t².
        MatrixXd& dMi = L.dM[ui];
        for (Index b = 0; b < r; ++b)
            for (Index a = 0; a < r; ++a)
                dMi(a, b) += (L.dw(a, i) * w(b) + w(a) * L.dw(b, i)) / F0 - w(a) * w(b) * dF0 / (F0 * F0);
        // ∂(T·g_(t+1)) = T·∂g_(t+1) + ∂T·g_(t+1).
        const double* dTg = TdMi;
        if (!D_.dT[ui].empty()) {
            double* buf = L.dTg.data();
            std::copy(TdMi, TdMi + k, buf);
            for (const auto& e : D_.dT[ui]) buf[e.row] += e.value * lr.g()(e.col);
            dTg = buf;
        }
        // ∂W_(t+1) = T·∂W_t + ∂T·W_t − ∂(T·g)·u/F_(t+1)
        //            − T·g·(∂u/F_(t+1) − u·∂F_(t+1)/F_(t+1)²).
        for (Index j = 0; j < r; ++j) {
            const Index q = i * r + j;
            const double b1 = uu(j) / F1;
            const double b2 = L.du(j, i) / F1 - uu(j) * L.dF1(i) / (F1 * F1);
            double* x = L.dW.col(q).data();
            minus_two_scaled(k, L.TdW.col(q).data(), b1, dTg, b2, Tg, x);
            for (const auto& e : D_.dT[ui]) x[e.row] += e.value * L.W_t(e.col, j);
        }
    }

    // The state of one pass and its work buffers, sized by prepare() (and,
    // for the low-rank factors, at the switch): the steps themselves
    // allocate nothing. A state kept across passes of the same model
    // (ScoreWorkspace) keeps its buffers, so that prepare() then allocates
    // nothing either; it sets only what a pass reads before it writes it,
    // the rest being written by the steps before their first read.
    struct PassState {
        void prepare(const StateSpace& ss, const InitialState& init, const ScoreDerivatives& D,
                     bool low_rank, bool stacked, Index v_cols) {
            const Index k = ss.k_states, m = D.k_params;
            a = init.a0;
            P = init.P0;
            for (VectorXd* x : {&af, &a_next, &g, &gs, &g_new, &K_ss, &K, &u}) x->resize(k);
            for (MatrixXd* x : {&Pf, &P_next, &work, &work2}) x->resize(k, k);
            W.resize(k, v_cols);
            Pfc.resize(k, v_cols);
            // initial_covariance_derivatives writes at most the stationary
            // block, and only where its closed form or solve is finite; the
            // stacked form reads dP in that block alone (stack_initial), the
            // per-parameter form in full.
            dP.resize(static_cast<std::size_t>(m));
            for (MatrixXd& X : dP) {
                X.resize(k, k);
                if (!stacked) {
                    X.setZero();
                } else if (init.kind == InitKind::StationaryBlock && init.block_size > 0) {
                    X.block(init.block_offset, init.block_offset, init.block_size, init.block_size).setZero();
                }
            }
            da.setZero(k, m);
            for (MatrixXd* x : {&da_next, &dM, &TdM}) x->resize(k, m);
            for (VectorXd* x : {&dv, &dF, &c}) x->resize(m);
            no_dF.setZero(m);
            sums = LikelihoodSums{};
            detector.emplace(ss, init.burn, low_rank);
            in_low_rank = false;
            lr_stacked = false;
            initial_covariance_derivatives(ss, init, D, dP);
            initial_mean_derivatives(ss, init, D, da);
            if (stacked && m > 0) {
                stack_initial(init, dP, dPs);
                dPs_work.resize(k * k * m);
                ys.resize(k * m);
                Us.resize(k * m);
            }
        }

        // The filter: predicted mean a and covariance P, the updated ones af
        // and Pf, the gain g = P·Z' (gs scratch of the covariance update,
        // g_new that of the next step for the steady-state test), K = T·g
        // (K_ss frozen in steady mode), a_next and P_next the predictions
        // being formed, u, work and work2 scratch; W = Pf·T' for a dense T,
        // for a sparse one V = T·Pf in the columns dT_cols_ (Pfc those
        // columns of Pf).
        VectorXd a, af, a_next, g, gs, g_new, K_ss, K, u;
        MatrixXd P, Pf, P_next, work, work2, W, Pfc;
        // Their derivatives: dP[i] = ∂P (dense form; dP_prev that of the
        // step before the low-rank switch), da = ∂a (da_next the buffer it
        // is predicted into), dM = ∂g (dense form), TdM = T·∂g where a step needs it,
        // dv = ∂v, dF = ∂F, c = ∂(v/F) (see gain_weight_derivatives), no_dF
        // the zero ∂F of an observation without information.
        std::vector<MatrixXd> dP;
        std::vector<MatrixXd> dP_prev;
        // For a sparse T the dense form carries ∂P stacked instead (see
        // propagate_cov_derivatives_stacked): dPs, dPs_work the array the
        // next is formed in (the product swaps the two, so after a dense
        // step dPs_work holds the step's ∂P_t, which the low-rank switch
        // reads); ys (k·m) the product's and the design products' scratch,
        // Us (k·m) the stacked rank-two vectors. dP then holds ∂P only where
        // the low-rank switch unstacks it.
        VectorXd dPs, dPs_work, ys, Us;
        MatrixXd da, da_next, dM, TdM;
        VectorXd dv, dF, c;
        VectorXd no_dF;  // never written after prepare()

        LikelihoodSums sums;
        // The likelihood pass's mode switches (steady_state.hpp), taken at
        // the same steps: its steady-state test on the same gains, and its
        // low-rank covariance form (low_rank.hpp), entered and left where it
        // does.
        std::optional<SteadyStateDetector> detector;
        LowRankCovariance lr;
        bool in_low_rank = false;
        // In the low-rank form with a rank-one factor and a sparse T the
        // derivatives are carried stacked (low_rank_step_stacked): rows of
        // k_params values, parameters innermost, for ∂a (daS, daS_next the
        // buffer it is predicted into), T·∂g (TdgS), ∂W (dWS) and T·∂W
        // (TdWS); da, TdM and L.dW are then stale until the switch to
        // steady mode writes da and TdM back.
        bool lr_stacked = false;
        VectorXd daS, daS_next, TdgS, dWS, TdWS;
        LowRank L;
    };

    // Whether the dense form carries ∂P stacked (a sparse T with parameters).
    bool stacked() const { return kern_.sparse() && D_.k_params > 0; }
    // design_products on whichever form the pass carries ∂P in.
    void dense_design_products(PassState& s) const {
        if (stacked()) {
            design_products_stacked(s.dPs, s.ys.data(), s.dM, s.dF);
        } else {
            design_products(s.dP, s.dM, s.dF);
        }
    }

    // a(k_diff) += c_t: the state intercept, when the system has one.
    void add_state_intercept(Index t, VectorXd& a) const {
        if (has_trend_) a(ss_.k_diff) += ss_.state_intercept(t);
    }

    // v_t = y_t − Z·a_t − d_t, returned, and its derivatives into s.dv:
    //   ∂v_i = −∂d_t/∂θ_i − Z·∂a_i.
    double step_innovation(PassState& s, Index t) const;

    // c_i = ∂(v/F)/∂θ_i = ∂v_i/F − v·∂F_i/F², the weight of the gain in the
    // derivative of the updated mean a + g·v/F.
    // The divisions by F are multiplications by inv_F = 1/F, which the
    // caller forms once a step for this and its other terms: a division
    // costs several multiplications' time and these sit in every step of the
    // pass, once per parameter.
    void gain_weight_derivatives(PassState& s, double v, double inv_F) const {
        const double v_F2 = v * inv_F * inv_F;
        for (Index i = 0; i < D_.k_params; ++i) s.c(i) = s.dv(i) * inv_F - s.dF(i) * v_F2;
    }

    // What every parameter's rank-two term at an updating step is built
    // from: the gain weights c, K = T·g and T·∂M. Returns 1/F.
    double rank_two_setup(PassState& s, double v, double F) const {
        const double inv_F = 1.0 / F;
        gain_weight_derivatives(s, v, inv_F);
        kern_.transition_times(s.g, s.K);
        times_transition(s.dM, s.TdM);
        return inv_F;
    }

    // u = (T·∂M_i − ½·(∂F_i/F)·K)/F, the vector of parameter i's rank-two
    // term in the derivative of the predicted covariance.
    void rank_two_vector(PassState& s, Index i, double inv_F) const {
        const double h = 0.5 * s.dF(i) * inv_F;
        const double* dk = s.TdM.col(i).data();
        const Index k = s.K.size();
        for (Index q = 0; q < k; ++q) s.u(q) = (dk[q] - h * s.K(q)) * inv_F;
    }

    // At the switch to steady mode P, g and F freeze. The frozen F is
    // Z·g_new, so its derivatives are those of g_new, which the caller
    // leaves in dM, TdM and dF. True when the pass enters steady mode.
    template <class Settled>
    bool test_steady(PassState& s, Settled covariance_settled) const {
        if (!s.detector->test(s.g_new, covariance_settled)) return false;
        s.in_low_rank = false;
        s.g = s.g_new;
        kern_.transition_times(s.g_new, s.K_ss);
        return true;
    }

    // Steps of the three forms; each takes v_t (with s.dv set) and moves the
    // state and its derivatives to t + 1. counted: whether observation t
    // enters the likelihood (t ≥ burn).
    template <class Acc>
    void steady_step(PassState& s, Index t, double v, bool counted, Acc& acc) const;
    // False when the low-rank form meets a variance that is not positive.
    template <class Acc>
    bool low_rank_step(PassState& s, Index t, double v, bool counted, Acc& acc) const;
    template <Index M, class Acc>
    bool low_rank_step_stacked(PassState& s, Index t, double v, bool counted, Acc& acc) const;
    void enter_stacked_low_rank(PassState& s) const;
    template <class Acc>
    void dense_step(PassState& s, Index t, double v, bool counted, Acc& acc) const;
    void missing_step(PassState& s, Index t) const;

    // Pieces of the low-rank and the dense step.
    void advance_gain_derivatives(PassState& s, double F) const;
    void update_dense(PassState& s, Index t, double v, double F, bool informative,
                      bool counted) const;
    void predict_cov_derivatives(PassState& s, Index t, double v, double F,
                                 bool update_derivatives) const;
    void add_system_derivatives(PassState& s) const;
    void switch_dense_mode(PassState& s, Index t, double F, bool try_low_rank) const;
    // At the switch to the low-rank form: the derivatives of its starting
    // factors and of their first step. LowRankCovariance::start factors
    // ΔP = P_next − P by symmetric pivoting, w_j = E_j(:, p_j),
    // π_j = E_j(p_j, p_j), E_(j+1) = E_j − w_j·w_j'/π_j, M = diag(1/π_j); with
    // the pivots it chose held fixed the elimination differentiates step by
    // step, and the remainder it drops (rounding noise) is dropped with its
    // derivative. Then ∂g_(t+1) = ∂P_next·Z' and the factor step as above.
    // On return dM, TdM and dF hold ∂g_(t+1), T·∂g_(t+1) and ∂F_(t+1).
    //
    // The elimination's last step leaves only the dropped remainder, so it
    // is not taken; with one pivot p the factor thus reads ΔP and its
    // derivatives in column p alone, which are formed without the rest
    // (from the stacked ∂P when the pass carries it so).
    void start_factor_derivatives(PassState& s, double F0) const;

    const bool skip_missing_;
    const Index last_missing_;  // −1: none
    const Vec& y_;
    const StateSpace& ss_;
    const InitialState& init_;
    const ScoreDerivatives& D_;
    FilterKernels kern_;
    const Index n_;
    // Whether the system has a state intercept c_t (one value per step).
    const bool has_trend_;
    std::vector<SparseEntry> t_by_row_;
    std::vector<std::size_t> t_row_begin_;
    std::vector<std::pair<Index, double>> z_nz_;
    bool any_dT_ = false;
    // Every parameter's ∂T entries, parameter by parameter, with the slot
    // row·k_params + param of their row in the stacked array.
    // vcol is the entry's column among dT_cols_.
    struct StackedEntry {
        Index param = 0, row = 0, col = 0, slot = 0, vcol = 0;
        double value = 0.0;
    };
    std::vector<StackedEntry> dT_stacked_;
    // The columns that any parameter's ∂T names (sparse T only), in order of
    // first appearance: the dense step reads V = T·Pf only in these.
    std::vector<Index> dT_cols_;
    // The same entries grouped by (parameter, row), each row's entries in
    // their order in ∂T_i: dT_row_entries_[begin, end).
    struct DTRow {
        Index param = 0, row = 0;
        std::size_t begin = 0, end = 0;
    };
    struct DTRowEntry {
        Index col = 0;
        double value = 0.0;
    };
    std::vector<DTRow> dT_rows_;
    std::vector<DTRowEntry> dT_row_entries_;
    // prepare_symmetric_product's structure (sparse T only).
    // Rows row .. row + len of T: a unit run from column col, or (col < 0)
    // rows that no run covers.
    struct RowSegment {
        Index row = 0, len = 0, col = -1;
    };
    std::vector<RowSegment> row_segments_;
    std::vector<SparseEntry> sym_rest_;
    std::vector<std::size_t> rest_from_;
    std::vector<Index> need_from_;
};

double ScorePass::step_innovation(PassState& s, Index t) const {
    const auto ut = static_cast<std::size_t>(t);
    const double d_t = t < ss_.obs_intercept.size() ? ss_.obs_intercept(t) : 0.0;
    const double v = y_[ut] - kern_.design_dot(s.a) - d_t;
    if (s.lr_stacked) {
        switch (D_.k_params) {
            case 2: design_dots_stacked<2>(s.daS.data(), 2, s.dv.data()); break;
            case 3: design_dots_stacked<3>(s.daS.data(), 3, s.dv.data()); break;
            case 4: design_dots_stacked<4>(s.daS.data(), 4, s.dv.data()); break;
            case 5: design_dots_stacked<5>(s.daS.data(), 5, s.dv.data()); break;
            case 6: design_dots_stacked<6>(s.daS.data(), 6, s.dv.data()); break;
            case 7: design_dots_stacked<7>(s.daS.data(), 7, s.dv.data()); break;
            case 8: design_dots_stacked<8>(s.daS.data(), 8, s.dv.data()); break;
            default: design_dots_stacked<0>(s.daS.data(), D_.k_params, s.dv.data()); break;
        }
        for (Index i = 0; i < D_.k_params; ++i) {
            const Vec* dd = D_.dd[static_cast<std::size_t>(i)];
            const double ddt = (dd && ut < dd->size()) ? (*dd)[ut] : 0.0;
            s.dv(i) = -ddt - s.dv(i);
        }
        return v;
    }
    for (Index i = 0; i < D_.k_params; ++i) {
        const Vec* dd = D_.dd[static_cast<std::size_t>(i)];
        const double ddt = (dd && ut < dd->size()) ? (*dd)[ut] : 0.0;
        s.dv(i) = -ddt - design_dot_column(s.da, i);
    }
    return v;
}

// Steady mode: P, M = g, F and their derivatives are frozen; only the means
// and their derivatives move,
//   a_(t+1) = T·a_t + c_t + K_ss·v/F_ss,  ∂a_(t+1) as predict_mean_derivatives
// with ∂g and T·∂g frozen in dM and TdM.
template <class Acc>
void ScorePass::steady_step(PassState& s, Index t, double v, bool counted, Acc& acc) const {
    const double F_ss = s.detector->steady_variance();
    const double ratio = v / F_ss;
    s.af = s.a + s.g * ratio;
    kern_.transition_times(s.a, s.a_next);
    add_state_intercept(t, s.a_next);
    s.a_next += s.K_ss * ratio;
    s.a.swap(s.a_next);
    const double inv_F = 1.0 / F_ss;
    if (counted) {
        s.sums.add(v, F_ss, s.detector->steady_log_variance());
        acc.add(v, inv_F, s.dv, s.dF);
    }
    gain_weight_derivatives(s, v, inv_F);
    predict_mean_derivatives(t, true, s.TdM, s.K_ss, ratio, s.c, s.af, s.da, s.da_next);
}

// Low-rank form: g = lr.g(), F = lr.F(), T·g = lr.Tg(); dM, TdM and dF hold
// ∂g, T·∂g and ∂F. The means step as in the dense form, the covariance by
// the factor step of low_rank.hpp, and the factors' derivatives with it.
template <class Acc>
bool ScorePass::low_rank_step(PassState& s, Index t, double v, bool counted, Acc& acc) const {
    if (s.lr_stacked) {
        switch (D_.k_params) {
            case 1: return low_rank_step_stacked<1>(s, t, v, counted, acc);
            case 2: return low_rank_step_stacked<2>(s, t, v, counted, acc);
            case 3: return low_rank_step_stacked<3>(s, t, v, counted, acc);
            case 4: return low_rank_step_stacked<4>(s, t, v, counted, acc);
            case 5: return low_rank_step_stacked<5>(s, t, v, counted, acc);
            case 6: return low_rank_step_stacked<6>(s, t, v, counted, acc);
            case 7: return low_rank_step_stacked<7>(s, t, v, counted, acc);
            case 8: return low_rank_step_stacked<8>(s, t, v, counted, acc);
            default: return low_rank_step_stacked<0>(s, t, v, counted, acc);
        }
    }
    const double F = s.lr.F();
    if (!(F > 0.0) || !std::isfinite(F)) return false;
    const double ratio = v / F;
    const double inv_F = 1.0 / F;
    if (counted) acc.add(v, inv_F, s.dv, s.dF);
    gain_weight_derivatives(s, v, inv_F);
    s.af = s.a + s.lr.g() * ratio;
    times_transition(s.L.dW, s.L.TdW);
    predict_mean_derivatives(t, true, s.TdM, s.lr.Tg(), ratio, s.c, s.af, s.da, s.da_next);
    kern_.transition_times(s.af, s.a);
    add_state_intercept(t, s.a);
    if (counted) s.sums.add(v, F);
    s.L.W_t = s.lr.W();
    s.L.M_t = s.lr.M();
    s.lr.advance(kern_);
    factor_projection_derivatives(s.L, s.lr);
    advance_gain_derivatives(s, F);
    if (s.detector->tests_after(t)) {
        s.g_new = s.lr.g();
        test_steady(s, [&] {
            return SteadyStateDetector::change_settled(s.lr.change_norm(), s.lr.reference_norm());
        });
    }
    return true;
}

// At the switch to the low-rank form with a rank-one factor and a sparse T:
// the derivatives that the form's steps carry, stacked.
void ScorePass::enter_stacked_low_rank(PassState& s) const {
    const Index k = ss_.k_states, kp = D_.k_params;
    stack_columns(s.da, s.daS);
    stack_columns(s.TdM, s.TdgS);
    stack_columns(s.L.dW, s.dWS);
    s.daS_next.resize(k * kp);
    s.TdWS.resize(k * kp);
    s.lr_stacked = true;
}

// low_rank_step with a rank-one factor, all parameters at once on the
// stacked derivatives (PassState::lr_stacked): predict_mean_derivatives,
// factor_projection_derivatives and advance_gain_derivatives with their
// operations in their order for every entry, the loops over the k_params
// values of a row unrolled for the usual sizes (M = k_params, 0 when it is
// not a compile-time constant). The mean and factor derivatives of all
// parameters then pass through T in one product each.
template <Index M, class Acc>
bool ScorePass::low_rank_step_stacked(PassState& s, Index t, double v, bool counted, Acc& acc) const {
    const Index k = ss_.k_states, m = M > 0 ? M : D_.k_params;
    const double F = s.lr.F();
    if (!(F > 0.0) || !std::isfinite(F)) return false;
    const double ratio = v / F;
    const double inv_F = 1.0 / F;
    if (counted) acc.add(v, inv_F, s.dv, s.dF);
    gain_weight_derivatives(s, v, inv_F);
    {
        // af = a + g·(v/F), entry by entry.
        const double* a = s.a.data();
        const double* g = s.lr.g().data();
        double* af = s.af.data();
        for (Index q = 0; q < k; ++q) af[q] = a[q] + g[q] * ratio;
    }
    transition_times_stacked<M>(m, s.dWS.data(), s.TdWS.data());
    // ∂a_(t+1) = T·∂a + T·∂g·(v/F) + T·g·c + ∂T·af + ∂c_t.
    {
        double* o = s.daS_next.data();
        const double* x = s.daS.data();
        const double* p = s.TdgS.data();
        const double* tg = s.lr.Tg().data();
        if (kern_.runs_disjoint()) {
            // T·∂a on T's row segments with the update term added as each
            // row is formed, then T's other entries.
            for (const auto& sg : row_segments_) {
                const Index r0 = sg.row * m;
                if (sg.col >= 0) {
                    add_rows_two_terms<M, Base::Src>(sg.len, m, ratio, p + r0, tg + sg.row, s.c.data(), o + r0,
                                                     x + sg.col * m);
                } else {
                    add_rows_two_terms<M, Base::Zero>(sg.len, m, ratio, p + r0, tg + sg.row, s.c.data(), o + r0);
                }
            }
            for (const auto& e : kern_.other_entries())
                add_scaled_fixed<M>(m, e.value, x + e.col * m, o + e.row * m);
        } else {
            transition_times_stacked<M>(m, x, o);
            add_rows_two_terms<M>(k, m, ratio, p, tg, s.c.data(), o);
        }
        for (Index i = 0; i < m; ++i) {
            const auto ui = static_cast<std::size_t>(i);
            for (const auto& e : D_.dT[ui]) o[e.row * m + i] += e.value * s.af(e.col);
            const Vec& dc = D_.dc[ui];
            if (!dc.empty() && static_cast<std::size_t>(t) < dc.size())
                o[ss_.k_diff * m + i] += dc[static_cast<std::size_t>(t)];
        }
        s.daS.swap(s.daS_next);
    }
    if (counted) s.sums.add(v, F);
    LowRank& L = s.L;
    // M_t, read before the factor step moves it; W_t is the factor step's
    // previous_W(). The step and the mean's T·af as the likelihood pass
    // takes them (advance_with_mean: the values of transition_times and
    // advance, with T's structure walked once).
    const double M_t = s.lr.M()(0, 0);
    s.lr.advance_with_mean(kern_, s.af, s.a);
    add_state_intercept(t, s.a);
    const LowRankCovariance& lr = s.lr;
    const MatrixXd& W_t = lr.previous_W();
    // ∂u = Z·∂W_t, ∂w = ∂M_t·u + M_t·∂u.
    design_dots_stacked<M>(s.dWS.data(), m, L.du.data());
    for (Index i = 0; i < m; ++i) {
        double a = 0.0;
        a += L.dM[static_cast<std::size_t>(i)](0, 0) * lr.u()(0) + M_t * L.du(0, i);
        L.dw(0, i) = a;
    }
    // The factor step's derivatives (advance_gain_derivatives, rank one).
    const double* Tg1 = lr.Tg().data();
    const double inv_F1 = 1.0 / lr.F();
    {
        const double uj = lr.u()(0) * inv_F1;
        const double* W1 = lr.W().col(0).data();
        double* tw = L.TW_t.col(0).data();
        for (Index q = 0; q < k; ++q) tw[q] = W1[q] + Tg1[q] * uj;
    }
    const double w0 = lr.w()(0), u0 = lr.u()(0);
    // Divisions by F_t and F_(t+1) as multiplications by their reciprocals,
    // as in gain_weight_derivatives.
    const double b1 = u0 * inv_F1;
    const double w0sq_F2 = w0 * w0 * inv_F * inv_F, u0_F12 = u0 * inv_F1 * inv_F1;
    for (Index i = 0; i < m; ++i) {
        const double dw0 = L.dw(0, i), du0 = L.du(0, i);
        const double dF0 = s.dF(i);
        const double dF1 = dF0 + (du0 * w0 + u0 * dw0);
        L.dF1(i) = dF1;
        double& dM = L.dM[static_cast<std::size_t>(i)](0, 0);
        dM += (dw0 * w0 + w0 * dw0) * inv_F - dF0 * w0sq_F2;
        L.b2(i) = du0 * inv_F1 - dF1 * u0_F12;
    }
    rank_one_factor_sweep_stacked<M>(k, m, s.TdWS.data(), L.TW_t.data(), Tg1, w0, L.dw.data(), b1, L.b2.data(),
                                     s.TdgS.data(), s.dWS.data());
    // With ∂T the sweep took T·∂g for ∂(T·g) = T·∂g + ∂T·g: the rows of
    // ∂T's entries are formed again with their ∂T·g terms, then ∂T·W_t is
    // added (as advance_factor_derivatives does).
    const double* g1 = lr.g().data();
    for (const auto& r : dT_rows_) {
        const Index x = r.row * m + r.param;
        double d = s.TdgS(x);
        for (std::size_t e = r.begin; e < r.end; ++e) d += dT_row_entries_[e].value * g1[dT_row_entries_[e].col];
        s.dWS(x) = s.TdWS(x) - d * b1 - Tg1[r.row] * L.b2(r.param);
    }
    for (const auto& d : dT_stacked_) s.dWS(d.row * m + d.param) += d.value * W_t(d.col, 0);
    // ∂F_(t+1) into dF; L.dF1 is written in full at the next step.
    s.dF.swap(L.dF1);
    if (s.detector->tests_after(t)) {
        s.g_new = s.lr.g();
        const bool switched = test_steady(s, [&] {
            return SteadyStateDetector::change_settled(s.lr.change_norm(), s.lr.reference_norm());
        });
        if (switched) {
            // Steady mode reads ∂a and the frozen T·∂g by column.
            unstack_columns(s.daS, s.da);
            unstack_columns(s.TdgS, s.TdM);
            s.lr_stacked = false;
        }
    }
    return true;
}

// After the factor step of the low-rank form, with u, w and the new g, T·g
// in s.lr and ∂u, ∂w in s.L: from ∂g_(t+1) = ∂g_t + ∂W_t·w + W_t·∂w,
//   T·∂g_(t+1) = T·∂g_t + T·∂W_t·w + (W_(t+1) + T·g_(t+1)·u/F_(t+1))·∂w,
// in place in TdM, and
//   ∂F_(t+1) = Z·∂g_(t+1) = ∂F_t + ∂u·w + u·∂w,
// since u = Z·W_t and ∂u = Z·∂W_t; then the factors' derivatives of the
// next step, and dF = ∂F_(t+1). F: F_t. ∂g itself is not formed: in the
// low-rank and the steady form the steps read it only through T·∂g and ∂F,
// so dM is left as it was at the switch.
void ScorePass::advance_gain_derivatives(PassState& s, double F) const {
    const Index k = ss_.k_states;
    LowRank& L = s.L;
    const LowRankCovariance& lr = s.lr;
    const Index r = L.r;
    const double* Tg1 = lr.Tg().data();
    const double inv_F1 = 1.0 / lr.F();
    // T·W_t = W_(t+1) + T·g_(t+1)·u/F_(t+1), the same for every parameter.
    for (Index j = 0; j < r; ++j) {
        const double uj = lr.u()(j) * inv_F1;
        const double* W1 = lr.W().col(j).data();
        double* tw = L.TW_t.col(j).data();
        for (Index q = 0; q < k; ++q) tw[q] = W1[q] + Tg1[q] * uj;
    }
    const double F1 = lr.F();
    for (Index i = 0; i < D_.k_params; ++i) {
        double* Tdg = s.TdM.col(i).data();
        if (r == 1) {
            const double w0 = lr.w()(0), dw0 = L.dw(0, i), u0 = lr.u()(0), du0 = L.du(0, i);
            const double dF0 = s.dF(i);
            const double dF1 = dF0 + (du0 * w0 + u0 * dw0);
            L.dF1(i) = dF1;
            double& dM = L.dM[static_cast<std::size_t>(i)](0, 0);
            dM += (dw0 * w0 + w0 * dw0) / F - w0 * w0 * dF0 / (F * F);
            const double b1 = u0 / F1, b2 = du0 / F1 - u0 * dF1 / (F1 * F1);
            double* dW = L.dW.col(i).data();
            rank_one_factor_sweep(k, L.TdW.col(i).data(), L.TW_t.col(0).data(), Tg1, w0, dw0, b1, b2, Tdg, dW);
            // With ∂T the sweep took T·∂g for ∂(T·g) = T·∂g + ∂T·g: the rows
            // of ∂T's entries are formed again with their ∂T·g terms (as
            // advance_factor_derivatives forms them), then ∂T·W_t is added.
            const auto& dT = D_.dT[static_cast<std::size_t>(i)];
            for (std::size_t a = 0; a < dT.size(); ++a) {
                const Index row = dT[a].row;
                bool first = true;
                for (std::size_t b = 0; b < a; ++b) first = first && dT[b].row != row;
                if (!first) continue;
                double d = Tdg[row];
                for (std::size_t b = a; b < dT.size(); ++b)
                    if (dT[b].row == row) d += dT[b].value * lr.g()(dT[b].col);
                dW[row] = L.TdW(row, i) - d * b1 - Tg1[row] * b2;
            }
            for (const auto& e : dT) dW[e.row] += e.value * L.W_t(e.col, 0);
            continue;
        }
        double dF1 = s.dF(i);
        for (Index j = 0; j < r; ++j) {
            const double wj = lr.w()(j);
            const double dwj = L.dw(j, i);
            dF1 += L.du(j, i) * wj + lr.u()(j) * dwj;
            add_two_scaled(k, wj, L.TdW.col(i * r + j).data(), dwj, L.TW_t.col(j).data(), Tdg);
        }
        L.dF1(i) = dF1;
        advance_factor_derivatives(L, lr, i, F, s.dF(i), Tdg);
    }
    s.dF = L.dF1;
}

// A missing observation: the dense step without information and without a
// charge, af = a and Pf = P, a_(t+1) = T·a + c_t, P_(t+1) = T·P·T' + R·Q·R',
// and their derivatives without the update terms. Only the dense form meets
// one: the fast forms are held back until the last missing step has passed.
void ScorePass::missing_step(PassState& s, Index t) const {
    update_dense(s, t, 0.0, 0.0, false, false);
    predict_cov_derivatives(s, t, 0.0, 0.0, false);
    add_system_derivatives(s);
    s.P.swap(s.P_next);
}

// Dense form: F = Z·P·Z' from g = P·Z', the update and prediction of the
// mean and covariance as in the filter, the prediction of their
// derivatives, then the filter's mode switches.
template <class Acc>
void ScorePass::dense_step(PassState& s, Index t, double v, bool counted, Acc& acc) const {
    kern_.cov_times_design(s.P, s.g);
    const double F = kern_.design_dot(s.g);
    // The filter updates only on F > 0; a NaN F is differentiated as a
    // normal step, which makes the score NaN, while the state track
    // follows the filter.
    const bool informative = F > 0.0;
    const bool update_derivatives = informative || std::isnan(F);
    if (update_derivatives) {
        dense_design_products(s);
        if (counted) acc.add(v, 1.0 / F, s.dv, s.dF);
    } else if (counted) {
        // No information: charged as an observation of variance 1e10
        // that does not depend on the parameters.
        acc.add(v, 1.0 / kNoInfoVariance, s.dv, s.no_dF);
    }
    // The filter tries its low-rank form once, after this step, when
    // it is the first counted one; the factorisation's derivative then
    // needs ∂P of this step as well as of the next (the stacked
    // product leaves the former in dPs_work).
    const bool try_low_rank = informative && s.detector->low_rank_due(t, n_);
    if (try_low_rank && !stacked()) s.dP_prev = s.dP;

    update_dense(s, t, v, F, informative, counted);
    predict_cov_derivatives(s, t, v, F, update_derivatives);
    add_system_derivatives(s);
    if (informative) switch_dense_mode(s, t, F, try_low_rank);
    s.P.swap(s.P_next);
}

// The filter's step in the dense form: with information
//   af = a + g·v/F,  Pf = P − g·g'/F,  a_(t+1) = T·af + c_t,
//   P_(t+1) = T·Pf·T' + R·Q·R';
// without it af = a and Pf = P.
//
// Pf itself is read only by the derivatives' ∂T terms: in full for a dense
// T (W = Pf·T'), and for a sparse T only in the columns ∂T names (V = T·Pf
// there, formed here). Otherwise the prediction forms each entry of Pf
// where it reads it (predict_updated_cov, the likelihood pass's product,
// the same P_(t+1) bit for bit).
void ScorePass::update_dense(PassState& s, Index t, double v, double F, bool informative,
                             bool counted) const {
    const bool full_Pf = any_dT_ && !kern_.sparse();
    if (informative) {
        const double ratio = v / F;
        s.af = s.a + s.g * ratio;
        kern_.transition_times(s.af, s.a);
        add_state_intercept(t, s.a);
        if (full_Pf) {
            rank_one_update(s.P, s.g, F, s.gs, s.Pf);
            kern_.predict_cov_lower(s.Pf, s.work, s.P_next);
        } else {
            kern_.predict_updated_cov(s.P, s.g, F, s.gs, s.Pf, s.work, s.P_next);
        }
        if (counted) s.sums.add(v, F);
    } else {
        s.af = s.a;
        kern_.transition_times(s.a, s.a_next);
        add_state_intercept(t, s.a_next);
        s.a.swap(s.a_next);
        if (full_Pf) s.Pf = s.P;
        kern_.predict_cov_lower(s.P, s.work, s.P_next);
        if (counted) s.sums.add_uninformative(v);
    }
    if (any_dT_ && kern_.sparse()) {
        // The columns of Pf that ∂T names, as rank_one_update forms them
        // (gs = g/F as predict_updated_cov leaves it), then V = T·Pf on
        // them: the product works column by column, so these columns are
        // those of the full product.
        const Index k = ss_.k_states;
        for (std::size_t c = 0; c < dT_cols_.size(); ++c) {
            const double* p = s.P.col(dT_cols_[c]).data();
            double* o = s.Pfc.col(static_cast<Index>(c)).data();
            if (informative) {
                kernel_detail::subtract_scaled(k, s.gs(dT_cols_[c]), p, s.g.data(), o);
            } else {
                copy(k, p, o);
            }
        }
        times_transition(s.Pfc, s.W);
    }
}

// Derivatives of the prediction with T held fixed. With K = T·M (M = g),
// dK_i = T·dM_i, the updated covariance's derivative
//   dPf_i = dP_i − (dM_i·M' + M·dM_i')/F + dF_i·M·M'/F²
// carried through T gives
//   T·dPf_i·T' = T·dP_i·T' − (u_i·K' + K·u_i'),  u_i = (dK_i − ½·(dF_i/F)·K)/F,
// so the rank-one terms are applied after the product, on k-vectors; the
// means by predict_mean_derivatives. Without an update (F = 0) dPf = dP and
// ∂af = ∂a. W = Pf·T' is formed here for add_system_derivatives.
void ScorePass::predict_cov_derivatives(PassState& s, Index t, double v, double F,
                                        bool update_derivatives) const {
    const Index k = ss_.k_states;
    const Index kp = D_.k_params;
    if (kern_.sparse()) {
        // The symmetric product for all parameters, with the system's ∂T
        // terms folded in (add_system_derivatives then adds only ∂(R·Q·R')).
        // V = T·Pf in the columns dT_cols_ was formed by update_dense.
        const MatrixXd* V = any_dT_ ? &s.W : nullptr;
        if (update_derivatives) {
            const double ratio = v / F;
            const double inv_F = rank_two_setup(s, v, F);
            // The rank-two vectors of rank_two_vector, stacked.
            double* U = s.Us.data();
            const double* K = s.K.data();
            for (Index i = 0; i < kp; ++i) {
                const double h = 0.5 * s.dF(i) * inv_F;
                const double* dk = s.TdM.col(i).data();
                for (Index q = 0; q < k; ++q) U[q * kp + i] = (dk[q] - h * K[q]) * inv_F;
            }
            propagate_cov_derivatives_stacked(s.dPs, s.dPs_work, s.ys.data(), U, s.K.data(), V);
            predict_mean_derivatives(t, true, s.TdM, s.K, ratio, s.c, s.af, s.da, s.da_next);
        } else {
            propagate_cov_derivatives_stacked(s.dPs, s.dPs_work, s.ys.data(), nullptr, nullptr, V);
            predict_mean_derivatives(t, false, s.TdM, s.K, 0.0, s.c, s.af, s.da, s.da_next);
        }
        return;
    }
    // A dense T: the filter's full product, then the rank-two terms, and
    // the ∂T terms from W = Pf·T' in add_system_derivatives.
    if (any_dT_) s.W.noalias() = s.Pf * ss_.transition.transpose();
    if (update_derivatives) {
        const double ratio = v / F;
        const double inv_F = rank_two_setup(s, v, F);
        for (Index i = 0; i < kp; ++i) {
            rank_two_vector(s, i, inv_F);
            propagate_cov_derivative(s.dP[static_cast<std::size_t>(i)], s.work, s.work2, s.u.data(),
                                     s.K.data());
        }
        predict_mean_derivatives(t, true, s.TdM, s.K, ratio, s.c, s.af, s.da, s.da_next);
    } else {
        for (Index i = 0; i < kp; ++i)
            propagate_cov_derivative(s.dP[static_cast<std::size_t>(i)], s.work, s.work2, nullptr,
                                     nullptr);
        predict_mean_derivatives(t, false, s.TdM, s.K, 0.0, s.c, s.af, s.da, s.da_next);
    }
}

// The system's own derivatives in P_(t+1) = T·Pf·T' + R·Q·R':
//   ∂T_i·Pf·T' + (∂T_i·Pf·T')' + ∂(R·Q·R')_i,
// the first two from W = Pf·T' on the few entries of ∂T_i (for a sparse T
// the symmetric product has added them already).
void ScorePass::add_system_derivatives(PassState& s) const {
    if (stacked()) {
        // SymmetricRankTwo::add_to on the stacked array, entry for entry.
        const Index k = ss_.k_states, m = D_.k_params;
        double* X = s.dPs.data();
        for (Index i = 0; i < m; ++i) {
            const auto& dQ = D_.dQ[static_cast<std::size_t>(i)];
            if (!dQ) continue;
            for (Index j : dQ->w_nz) {
                const double wj = dQ->w(j);
                for (Index q : dQ->u_nz) X[(j * k + q) * m + i] += dQ->u(q) * wj;
            }
            for (Index j : dQ->u_nz) {
                const double uj = dQ->u(j);
                for (Index q : dQ->w_nz) X[(j * k + q) * m + i] += dQ->w(q) * uj;
            }
        }
        return;
    }
    for (Index i = 0; i < D_.k_params; ++i) {
        const auto ui = static_cast<std::size_t>(i);
        MatrixXd& X = s.dP[ui];
        if (!kern_.sparse()) {
            for (const auto& e : D_.dT[ui]) {
                X.row(e.row) += e.value * s.W.row(e.col);
                X.col(e.row) += e.value * s.W.row(e.col).transpose();
            }
        }
        if (D_.dQ[ui]) D_.dQ[ui]->add_to(X);
    }
}

// After an informative dense step, the filter's switches: the steady-state
// test on g_new = P_(t+1)·Z' (entering steady mode freezes ∂g_new with it),
// then the one attempt at the low-rank form, whose starting factors need
// the derivatives of P_t and P_(t+1) (start_factor_derivatives). P is still
// P_t here, P_next P_(t+1), and dP already ∂P_(t+1).
void ScorePass::switch_dense_mode(PassState& s, Index t, double F, bool try_low_rank) const {
    if (s.detector->tests_after(t)) {
        kern_.cov_times_design(s.P_next, s.g_new);
        const bool switched =
            test_steady(s, [&] { return SteadyStateDetector::covariance_settled(s.P_next, s.P); });
        if (switched) {
            dense_design_products(s);
            times_transition(s.dM, s.TdM);
        }
    }
    if (try_low_rank && !s.detector->steady()) {
        s.detector->mark_low_rank_tried();
        s.in_low_rank = s.lr.start(s.P, s.P_next, F, init_.P0.cwiseAbs().maxCoeff(), kern_,
                                   low_rank_max_rank(ss_.k_states));
        if (s.in_low_rank && stacked() && s.lr.pivot_indices().size() > 1) {
            // With more than one pivot the factorisation's derivatives are
            // formed per parameter from the matrices.
            unstack(s.dPs, s.dP);
            s.dP_prev.resize(s.dP.size());
            for (MatrixXd& X : s.dP_prev) X.resize(ss_.k_states, ss_.k_states);
            unstack(s.dPs_work, s.dP_prev);
        }
        if (s.in_low_rank) {
            start_factor_derivatives(s, F);
            if (s.L.r == 1 && stacked()) enter_stacked_low_rank(s);
        }
    }
}

void ScorePass::start_factor_derivatives(PassState& s, double F0) const {
    const Index k = ss_.k_states, kp = D_.k_params;
    LowRank& L = s.L;
    const LowRankCovariance& lr = s.lr;
    const auto& pivots = lr.pivot_indices();
    const Index r = static_cast<Index>(pivots.size());
    allocate_low_rank(L, r);
    VectorXd piv(r);
    L.M_t.setZero();
    if (r == 1) {
        const Index p = pivots[0];
        L.W_t.col(0) = s.P_next.col(p) - s.P.col(p);
        piv(0) = L.W_t(p, 0);
        L.M_t(0, 0) = 1.0 / piv(0);
    } else if (r > 1) {
        MatrixXd E = s.P_next - s.P;
        for (Index j = 0; j < r; ++j) {
            const Index p = pivots[static_cast<std::size_t>(j)];
            piv(j) = E(p, p);
            L.W_t.col(j) = E.col(p);
            if (j + 1 < r) E.noalias() -= (L.W_t.col(j) / piv(j)) * L.W_t.col(j).transpose();
            L.M_t(j, j) = 1.0 / piv(j);
        }
    }
    if (r == 1) {
        const Index p = pivots[0];
        const double pj = piv(0);
        for (Index i = 0; i < kp; ++i) {
            // Column p of ∂ΔP_i = ∂P_next,i − ∂P_i.
            double* dwj = L.dW.col(i).data();
            if (stacked()) {
                const double* x = s.dPs.data() + p * k * kp + i;
                const double* x0 = s.dPs_work.data() + p * k * kp + i;
                for (Index q = 0; q < k; ++q) dwj[q] = x[q * kp] - x0[q * kp];
            } else {
                const auto ui = static_cast<std::size_t>(i);
                const double* x = s.dP[ui].col(p).data();
                const double* x0 = s.dP_prev[ui].col(p).data();
                for (Index q = 0; q < k; ++q) dwj[q] = x[q] - x0[q];
            }
            L.dM[static_cast<std::size_t>(i)](0, 0) = -dwj[p] / (pj * pj);
        }
    } else if (r > 1) {
        MatrixXd dE(k, k);
        VectorXd dwj(k);
        for (Index i = 0; i < kp; ++i) {
            const auto ui = static_cast<std::size_t>(i);
            dE = s.dP[ui] - s.dP_prev[ui];
            for (Index j = 0; j < r; ++j) {
                const Index p = pivots[static_cast<std::size_t>(j)];
                const auto wj = L.W_t.col(j);
                dwj = dE.col(p);
                const double dpiv = dE(p, p);
                const double pj = piv(j);
                if (j + 1 < r) {
                    dE.noalias() -= (dwj / pj) * wj.transpose();
                    dE.noalias() -= (wj / pj) * dwj.transpose();
                    dE.noalias() += (wj * (dpiv / (pj * pj))) * wj.transpose();
                }
                L.dW.col(i * r + j) = dwj;
                L.dM[ui](j, j) = -dpiv / (pj * pj);
            }
        }
    }
    const VectorXd dF0 = s.dF;
    dense_design_products(s);  // ∂g_(t+1) and ∂F_(t+1) from ∂P_next
    L.dF1 = s.dF;
    times_transition(s.dM, s.TdM);
    times_transition(L.dW, L.TdW);
    factor_projection_derivatives(L, lr);
    for (Index i = 0; i < kp; ++i) advance_factor_derivatives(L, lr, i, F0, dF0(i), s.TdM.col(i).data());
}

template <class Acc>
std::optional<LikelihoodSums> ScorePass::run(Acc& acc, bool low_rank, PassState& s) const {
    acc.reset();
    s.prepare(ss_, init_, D_, low_rank, stacked(),
              kern_.sparse() ? static_cast<Index>(dT_cols_.size()) : ss_.k_states);
    // A cancelled call ends the pass where it is: its caller discards
    // whatever the partial sums give.
    s.detector->hold_fast_forms_through(last_missing_);
    const parallel::CancelWatch cancel;
    for (Index t = 0; t < n_ && !cancel.requested(); ++t) {
        if (skip_missing_ && t <= last_missing_ && is_missing(y_[static_cast<std::size_t>(t)])) {
            missing_step(s, t);
            continue;
        }
        const double v = step_innovation(s, t);
        const bool counted = t >= init_.burn;
        if (s.detector->steady()) {
            steady_step(s, t, v, counted, acc);
        } else if (s.in_low_rank) {
            if (!low_rank_step(s, t, v, counted, acc)) return std::nullopt;
        } else {
            dense_step(s, t, v, counted, acc);
        }
    }
    return s.sums;
}

// The pass as filter_loglike runs it: with the low-rank covariance form,
// and again without it when that form meets a variance that is not positive.
// state: the pass's buffers, null for ones of its own.
template <class Acc>
LikelihoodSums run_pass(const Vec& y, const StateSpace& ss, const InitialState& init,
                        const ScoreDerivatives& D, bool skip_missing, Acc& acc, ScorePass::State* state) {
    const ScorePass pass(y, ss, init, D, skip_missing);
    std::optional<ScorePass::State> own;
    ScorePass::State& s = state ? *state : own.emplace();
    if (auto sums = pass.run(acc, true, s)) return *sums;
    return *pass.run(acc, false, s);
}

// The filter's checks, and the columns the regression derivatives read
// checked as build_state_space checks them.
Status check_inputs(const Vec& y, const StateSpace& ss, const InitialState& init,
                    const ModelSpec& spec, const Columns* exog) {
    if (auto pass = check_pass(y.size(), ss, init); !pass) return pass;
    return check_exog_columns(spec, y.size(), exog);
}

// What one score pass leaves for an entry point's final formulas.
template <class Acc>
struct ScoreRun {
    Acc acc;
    LikelihoodSums sums;
    std::uint64_t n_eff = 0;
    // S/n_eff under a concentrated scale, else 1.
    double sigma2 = 1.0;
    // The model has no parameters: the pass may not have run, and the
    // scale was not checked.
    bool no_params = false;
};

// The arguments every entry point takes.
struct ScoreInputs {
    const Vec& y;
    const StateSpace& ss;
    const InitialState& init;
    const ModelSpec& spec;
    const SplitParams& params;
    const FilterOptions& options;
    const Columns* exog;
};

// The set-up and the pass every entry point shares, in this order: the
// filter's checks and the regression columns'; the derivative structure;
// without parameters, a stop before the pass (unless always_run: the
// likelihood needs the pass); the pass with the accumulator make_acc(k_params,
// n_eff) builds; after_pass(sums, n_eff), whose failure comes next (the
// likelihood's own); and, with parameters, the check of the concentrated
// scale, failing with "concentrated sigma^2 <= 0 in <computation>
// computation".
template <class Acc, class MakeAcc, class AfterPass>
Result<ScoreRun<Acc>> run_score(const ScoreInputs& in, const char* computation, bool always_run,
                                MakeAcc&& make_acc, AfterPass&& after_pass,
                                ScorePass::State* state = nullptr) {
    if (auto ok = check_inputs(in.y, in.ss, in.init, in.spec, in.exog); !ok)
        return std::move(ok).error();
    const ScoreDerivatives D = build_score_derivatives(in.spec, in.params, in.ss, in.exog, in.y.size());
    const std::uint64_t n_eff = counted_observations(in.y, in.init.burn, in.options.skip_missing);
    if (n_eff == 0) return no_observed_values(in.y.size(), in.init.burn);
    ScoreRun<Acc> run{make_acc(D.k_params, static_cast<Index>(n_eff)), {}, n_eff, 1.0,
                      D.k_params == 0};
    if (run.no_params && !always_run) return run;
    run.sums = run_pass(in.y, in.ss, in.init, D, in.options.skip_missing, run.acc, state);
    if (auto ok = after_pass(run.sums, n_eff); !ok) return std::move(ok).error();
    if (run.no_params) return run;
    if (in.options.concentrate_scale) {
        run.sigma2 = run.sums.S / static_cast<double>(n_eff);
        if (run.sigma2 <= 0.0)
            return ModelError::data_error(std::string("concentrated sigma^2 <= 0 in ") + computation +
                                          " computation");
    }
    return run;
}

Status nothing_after_pass(const LikelihoodSums&, std::uint64_t) { return ok_status(); }

TotalAccumulator total_accumulator(Index kp, Index) { return TotalAccumulator(kp); }
ObservationAccumulator observation_accumulator(Index kp, Index n_eff) {
    return ObservationAccumulator(kp, n_eff);
}

// ∂σ̂²/∂θ of the concentrated scale σ̂² = S/n_eff from the recorded
// (v, 1/F, dv, dF), as the filter's S is formed:
//   (1/n_eff)·Σ_u (2·v_u·dv_u/F_u − v_u²·dF_u/F_u²).
VectorXd concentrated_scale_derivative(const ObservationAccumulator& acc) {
    const Index rows = acc.v.size();
    VectorXd d = VectorXd::Zero(acc.dv.rows());
    for (Index j = 0; j < rows; ++j) {
        const double v = acc.v(j);
        const double f = acc.inv_F(j);
        d += (2.0 * v * f) * acc.dv.col(j) - (v * v * f * f) * acc.dF.col(j);
    }
    return d / static_cast<double>(rows);
}

Vec finish_score(const TotalAccumulator& acc, double sigma2) {
    const Index kp = acc.A.size();
    Vec g(static_cast<std::size_t>(kp));
    for (Index i = 0; i < kp; ++i)
        g[static_cast<std::size_t>(i)] = -acc.A(i) / sigma2 + 0.5 * acc.B(i) / sigma2 - 0.5 * acc.C(i);
    return g;
}

// Row j, entry i: the contribution of observation burn + j to ∂ℓ/∂θ_i,
//   ½·(v²·dF_i/(σ²·F²) − dF_i/F) − v·dv_i/(σ²·F),
// with σ² held at the given value.
MatrixXd observation_scores(const ObservationAccumulator& acc, double sigma2) {
    const Index rows = acc.v.size();
    const Index k = acc.dv.rows();
    MatrixXd out(rows, k);
    for (Index j = 0; j < rows; ++j) {
        const double v = acc.v(j);
        const double f = acc.inv_F(j);
        for (Index i = 0; i < k; ++i) {
            const double dFi = acc.dF(i, j);
            out(j, i) = 0.5 * (v * v * f * f * dFi / sigma2 - f * dFi) - f * v * acc.dv(i, j) / sigma2;
        }
    }
    return out;
}

}  // namespace

struct ScoreWorkspace::Buffers {
    ScorePass::State pass;
};

ScoreWorkspace::ScoreWorkspace() = default;
ScoreWorkspace::~ScoreWorkspace() = default;
ScoreWorkspace::ScoreWorkspace(ScoreWorkspace&&) noexcept = default;
ScoreWorkspace& ScoreWorkspace::operator=(ScoreWorkspace&&) noexcept = default;

ScoreWorkspace::Buffers& ScoreWorkspace::buffers() {
    if (!buffers_) buffers_ = std::make_unique<Buffers>();
    return *buffers_;
}

Result<Vec> score(const Vec& y, const StateSpace& ss, const InitialState& init,
                  const ModelSpec& spec, const SplitParams& params, const FilterOptions& options,
                  const Columns* exog) {
    auto run = run_score<TotalAccumulator>({y, ss, init, spec, params, options, exog}, "score", false,
                                           total_accumulator, nothing_after_pass);
    if (!run) return std::move(run).error();
    if (run->no_params) return Vec{};
    return finish_score(run->acc, run->sigma2);
}

Result<MatrixXd> score_obs(const Vec& y, const StateSpace& ss, const InitialState& init,
                           const ModelSpec& spec, const SplitParams& params,
                           const FilterOptions& options, const Columns* exog) {
    auto run = run_score<ObservationAccumulator>({y, ss, init, spec, params, options, exog},
                                                 "score_obs", false, observation_accumulator,
                                                 nothing_after_pass);
    if (!run) return std::move(run).error();
    if (run->no_params) return MatrixXd(static_cast<Index>(run->n_eff), 0);
    return observation_scores(run->acc, run->sigma2);
}

Result<LoglikeScore> loglike_and_score(const Vec& y, const StateSpace& ss,
                                       const InitialState& init, const ModelSpec& spec,
                                       const SplitParams& params, const FilterOptions& options,
                                       const Columns* exog, ScoreWorkspace* workspace) {
    LoglikeScore out;
    auto likelihood = [&](const LikelihoodSums& sums, std::uint64_t n_eff) -> Status {
        if (!sums.finite()) return non_finite_statistics(y, ss, init);
        auto value = loglike_from_sums(sums, n_eff, options.concentrate_scale, ss.state_cov(0, 0));
        if (!value) return std::move(value).error();
        out.loglike = value->loglike;
        out.scale = value->scale;
        out.n_eff = n_eff;
        return ok_status();
    };
    auto run = run_score<TotalAccumulator>({y, ss, init, spec, params, options, exog}, "score", true,
                                           total_accumulator, likelihood,
                                           workspace ? &workspace->buffers().pass : nullptr);
    if (!run) return std::move(run).error();
    if (!run->no_params) out.gradient = finish_score(run->acc, run->sigma2);
    return out;
}

Result<MatrixXd> information_oim_pass(const Vec& y, const StateSpace& ss, const InitialState& init,
                                      const ModelSpec& spec, const SplitParams& params,
                                      const FilterOptions& options, const Columns* exog) {
    auto run = run_score<ObservationAccumulator>({y, ss, init, spec, params, options, exog}, "oim", false,
                                                 observation_accumulator, nothing_after_pass);
    if (!run) return std::move(run).error();
    if (run->no_params) return MatrixXd(0, 0);
    const ObservationAccumulator& acc = run->acc;
    const Index rows = acc.v.size();
    const Index kp = acc.dv.rows();
    const double sigma2 = run->sigma2;
    // Under a concentrated scale the variance of v_t is σ̂²(θ)·F_t with
    // σ̂² = S/n_eff moving with θ: ∂ln(σ̂²F_t)/∂θ = dF_t/F_t + dσ̂²/σ̂², with
    // ∂σ̂²/∂θ = (1/n_eff)·Σ_u (2·v_u·dv_u/F_u − v_u²·dF_u/F_u²).
    const VectorXd dlog_sigma2 =
        options.concentrate_scale ? VectorXd(concentrated_scale_derivative(acc) / sigma2) : VectorXd::Zero(kp);
    // Columns weighted so that I = Wf·Wfᵀ + Wv·Wvᵀ: (dF/F + dσ̂²/σ̂²)/√2 and
    // dv/√(σ²·F).
    MatrixXd wf(kp, rows), wv(kp, rows);
    for (Index j = 0; j < rows; ++j) {
        const double f = acc.inv_F(j);
        wf.col(j) = (acc.dF.col(j) * f + dlog_sigma2) * std::sqrt(0.5);
        wv.col(j) = acc.dv.col(j) * std::sqrt(f / sigma2);
    }
    MatrixXd info = MatrixXd::Zero(kp, kp);
    info.selfadjointView<Eigen::Lower>().rankUpdate(wf);
    info.selfadjointView<Eigen::Lower>().rankUpdate(wv);
    return MatrixXd(info.selfadjointView<Eigen::Lower>());
}

Result<MatrixXd> score_obs_profile(const Vec& y, const StateSpace& ss, const InitialState& init,
                                   const ModelSpec& spec, const SplitParams& params,
                                   const FilterOptions& options, const Columns* exog) {
    if (!options.concentrate_scale) return score_obs(y, ss, init, spec, params, options, exog);
    auto run = run_score<ObservationAccumulator>({y, ss, init, spec, params, options, exog},
                                                 "score_obs", false, observation_accumulator,
                                                 nothing_after_pass);
    if (!run) return std::move(run).error();
    const auto rows = static_cast<Index>(run->n_eff);
    if (run->no_params) return MatrixXd(rows, 0);
    const ObservationAccumulator& acc = run->acc;
    const double sigma2 = run->sigma2;
    const Index kp = acc.dv.rows();
    const VectorXd dsigma2 = concentrated_scale_derivative(acc);
    MatrixXd out = observation_scores(acc, sigma2);
    for (Index j = 0; j < rows; ++j) {
        const double v = acc.v(j);
        const double f = acc.inv_F(j);
        const double dl_dsigma2 = -(1.0 - v * v * f / sigma2) / (2.0 * sigma2);
        for (Index i = 0; i < kp; ++i) out(j, i) += dl_dsigma2 * dsigma2(i);
    }
    return out;
}

}  // namespace velmora
