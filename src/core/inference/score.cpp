#include "core/inference/score.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/model/polynomial.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/low_rank.hpp"
#include "core/statespace/steady_state.hpp"

namespace velmora {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// An entry counts as nonzero when it differs from 0 or is NaN, as in the
// filter's products, so NaN parameters reach the result.
bool counts(double x) { return x != 0.0 || std::isnan(x); }

// Polynomial coefficients this small are treated as exact zeros when the
// derivative structure is built, so that a coefficient that is zero up to
// rounding adds no entries.
constexpr double kCoefficientFloor = 1e-15;

Vec floored(Vec poly) {
    for (double& c : poly)
        if (!(std::abs(c) > kCoefficientFloor)) c = 0.0;
    return poly;
}

// sign·L^lag.
Vec monomial(u64 lag, double sign) {
    Vec m(lag + 1, 0.0);
    m[lag] = sign;
    return m;
}

std::vector<Index> nonzero_indices(const VectorXd& x) {
    std::vector<Index> idx;
    for (Index i = 0; i < x.size(); ++i)
        if (counts(x(i))) idx.push_back(i);
    return idx;
}

SymmetricRankTwo rank_two(VectorXd u, VectorXd w) {
    SymmetricRankTwo m;
    m.u_nz = nonzero_indices(u);
    m.w_nz = nonzero_indices(w);
    m.u = std::move(u);
    m.w = std::move(w);
    return m;
}

}  // namespace

void SymmetricRankTwo::add_to(MatrixXd& out) const {
    for (Index j : w_nz) {
        const double wj = w(j);
        for (Index i : u_nz) out(i, j) += u(i) * wj;
    }
    for (Index j : u_nz) {
        const double uj = u(j);
        for (Index i : w_nz) out(i, j) += w(i) * uj;
    }
}

MatrixXd SymmetricRankTwo::dense() const {
    MatrixXd m = MatrixXd::Zero(u.size(), u.size());
    add_to(m);
    return m;
}

ScoreDerivatives build_score_derivatives(const ModelSpec& spec, const SplitParams& params,
                                         const StateSpace& ss, const Columns* exog, u64 n) {
    ScoreDerivatives D;
    const Index kp = static_cast<Index>(spec.k_params());
    D.k_params = kp;
    const auto ukp = static_cast<std::size_t>(kp);
    D.dT.resize(ukp);
    D.dQ.resize(ukp);
    D.dd.assign(ukp, nullptr);
    D.dc.resize(ukp);

    const Index k = ss.k_states;
    const Index k0 = ss.k_diff;
    const Index r = k - k0;
    std::size_t i = 0;

    // Trend: c_t[k_diff] is c0, c0·t or c0 + c1·t, so its derivative is the
    // regressor 1 or t (t from 0).
    for (u64 j = 0; j < spec.n_trend(); ++j, ++i) {
        const bool slope = spec.trend == TrendKind::Linear ||
                           (spec.trend == TrendKind::ConstantLinear && j == 1);
        Vec dc(n);
        for (u64 t = 0; t < n; ++t) dc[t] = slope ? static_cast<double>(t) : 1.0;
        D.dc[i] = std::move(dc);
    }
    // Regression coefficients: ∂d_t/∂β_j = x_j[t].
    for (u64 j = 0; j < spec.n_exog; ++j, ++i)
        if (exog && j < exog->size()) D.dd[i] = &(*exog)[j];

    const Vec ar = floored(ar_polynomial(params.ar));
    const Vec sar = floored(seasonal_ar_polynomial(params.seasonal_ar, spec.s));
    const Vec ma = floored(ma_polynomial(params.ma));
    const Vec sma = floored(seasonal_ma_polynomial(params.seasonal_ma, spec.s));

    // T[k_diff+m][k_diff] = −A[m+1] with A the reduced AR polynomial, so
    // ∂T/∂θ has the entries −∂A[m+1]/∂θ in the companion column.
    auto ar_entries = [&](const Vec& dA) {
        std::vector<SparseEntry> list;
        for (Index m = 0; m < r; ++m) {
            const auto lag = static_cast<std::size_t>(m + 1);
            if (lag < dA.size() && std::abs(dA[lag]) > kCoefficientFloor)
                list.push_back({k0 + m, k0, -dA[lag]});
        }
        return list;
    };
    // R[k_diff+m] = M[m] with M the reduced MA polynomial; R·Q·R' then has
    // the derivative q·(R·dR' + dR·R').
    const double q = ss.state_cov(0, 0);
    auto ma_cov = [&](const Vec& dM) {
        VectorXd dR = VectorXd::Zero(k);
        for (Index m = 0; m < r; ++m) {
            const auto lag = static_cast<std::size_t>(m);
            if (lag < dM.size() && std::abs(dM[lag]) > kCoefficientFloor) dR(k0 + m) = dM[lag];
        }
        return rank_two(q * ss.selection, std::move(dR));
    };

    for (u64 j = 1; j <= spec.p; ++j, ++i) D.dT[i] = ar_entries(poly_mul(monomial(j, -1.0), sar));
    for (u64 j = 1; j <= spec.q; ++j, ++i) D.dQ[i] = ma_cov(poly_mul(monomial(j, 1.0), sma));
    for (u64 j = 1; j <= spec.P; ++j, ++i)
        D.dT[i] = ar_entries(poly_mul(monomial(spec.s * j, -1.0), ar));
    for (u64 j = 1; j <= spec.Q; ++j, ++i)
        D.dQ[i] = ma_cov(poly_mul(monomial(spec.s * j, 1.0), ma));
    // sigma2: ∂(R·sigma2·R')/∂sigma2 = R·R' = R·(R/2)' + (R/2)·R'.
    if (!spec.concentrate_scale) D.dQ[i++] = rank_two(ss.selection, 0.5 * ss.selection);
    return D;
}

namespace {

// The initial covariance of the stationary block solves
//   P0 = T_b·P0·T_b' + R_b·Q·R_b',
// so its derivative solves the same Lyapunov equation with right-hand side
//   ∂T_b·P0·T_b' + T_b·P0·∂T_b' + ∂(R_b·Q·R_b').
// The diffuse part does not depend on the parameters.
//
// All parameters share T_b, so their equations are solved together by the
// doubling iteration of solve_discrete_lyapunov, X ← X + A_k·X·A_k',
// A_k ← A_k², with the powers formed once and the products of all
// right-hand sides stacked into two larger ones; each right-hand side stops
// by that solver's own test, and one that fails (no convergence within 100
// doublings, or a non-finite solution) leaves its derivative at zero. A
// block without AR terms has the exact finite-sum solution instead, as in
// initialize_state.
void initial_covariance_derivatives(const StateSpace& ss, const InitialState& init,
                                    const ScoreDerivatives& D, std::vector<MatrixXd>& dP) {
    if (init.kind != InitKind::StationaryBlock) return;
    const Index o = init.block_offset;
    const Index m = init.block_size;
    if (m <= 0) return;
    const MatrixXd Tb = ss.transition.block(o, o, m, m);
    const MatrixXd P0b = init.P0.block(o, o, m, m);

    std::vector<Index> params;
    for (Index i = 0; i < D.k_params; ++i) {
        const auto ui = static_cast<std::size_t>(i);
        if (!D.dT[ui].empty() || D.dQ[ui]) params.push_back(i);
    }
    const Index R = static_cast<Index>(params.size());
    if (R == 0) return;

    // X = [X_1 … X_R] side by side.
    MatrixXd X = MatrixXd::Zero(m, m * R);
    MatrixXd Y(m, m);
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

    if (Tb.col(0).isZero(0.0)) {
        // Without AR terms T_b is the shift S (ones on the superdiagonal),
        // nilpotent of index m, and the solution is the finite sum
        // Σ_j S^j·C·S'^j, whose (i, l) entry sums C along its diagonal:
        // Σ_j C(i + j, l + j). It is what the doubling converges to.
        for (Index j = 0; j < R; ++j) {
            const auto C = X.middleCols(j * m, m);
            MatrixXd S(m, m);
            for (Index l = 0; l < m; ++l)
                for (Index i = 0; i < m; ++i) {
                    double acc = 0.0;
                    for (Index q = 0; i + q < m && l + q < m; ++q) acc += C(i + q, l + q);
                    S(i, l) = acc;
                }
            const auto ui = static_cast<std::size_t>(params[static_cast<std::size_t>(j)]);
            if (S.allFinite()) dP[ui].block(o, o, m, m) = (S + S.transpose()) * 0.5;
        }
        return;
    }

    MatrixXd Ak = Tb, Asq(m, m);
    MatrixXd AX(m, m * R), AXs(m * R, m), AXA(m * R, m), Xnew(m, m * R);
    std::vector<char> done(static_cast<std::size_t>(R), 0);
    Index remaining = R;
    for (int iter = 0; iter < 100 && remaining > 0; ++iter) {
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
            if ((Nj - Xj).norm() < 1e-14 * std::max(1.0, normX)) {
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

// The stationary block starts at its mean μ_b = (I − T_b)⁻¹·c_b, where c_b
// is the state intercept added when α_1 is predicted (nonzero only in the
// block's first state, the constant of the trend). Differentiating
// (I − T_b)·μ_b = c_b gives
//   ∂μ_b/∂θ_i = (I − T_b)⁻¹·(∂c_b/∂θ_i + ∂T_b/∂θ_i·μ_b),
// nonzero for the trend's constant and, when μ_b ≠ 0, for the AR
// coefficients; all right-hand sides share one LU of I − T_b. Where
// initialize_state kept the mean at zero (a singular or non-finite solve)
// it does not move with the parameters, and neither does a mean without a
// constant term (c_b and with it μ_b zero for every θ).
void initial_mean_derivatives(const StateSpace& ss, const InitialState& init,
                              const ScoreDerivatives& D, MatrixXd& da) {
    if (init.kind != InitKind::StationaryBlock) return;
    const Index o = init.block_offset;
    const Index m = init.block_size;
    if (m <= 0) return;
    MatrixXd rhs = MatrixXd::Zero(m, D.k_params);
    bool constant = false;
    for (Index i = 0; i < D.k_params; ++i) {
        const Vec& dc = D.dc[static_cast<std::size_t>(i)];
        if (!dc.empty() && dc[0] != 0.0) {
            rhs(0, i) = dc[0];
            constant = true;
        }
    }
    if (!constant) return;
    const VectorXd mu = init.a0.segment(o, m);
    const double c0 = ss.state_intercept.size() > 0 ? ss.state_intercept(0) : 0.0;
    if (c0 != 0.0 && mu.isZero(0.0)) return;
    for (Index i = 0; i < D.k_params; ++i)
        for (const auto& e : D.dT[static_cast<std::size_t>(i)])
            if (e.row >= o && e.row < o + m && e.col >= o && e.col < o + m)
                rhs(e.row - o, i) += e.value * mu(e.col - o);
    const MatrixXd I_minus_T = MatrixXd::Identity(m, m) - ss.transition.block(o, o, m, m);
    const MatrixXd dmu = I_minus_T.partialPivLu().solve(rhs);
    if (dmu.allFinite()) da.middleRows(o, m) = dmu;
}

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
        A += dv * vf;
        B += dF * (vf * vf);
        C += dF * inv_F;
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
// mode the frozen ∂g_i and ∂F_i.
class ScorePass {
public:
    ScorePass(const Vec& y, const StateSpace& ss, const InitialState& init,
              const ScoreDerivatives& D)
        : y_(y), ss_(ss), init_(init), D_(D), kern_(ss) {
        const Index k = ss.k_states;
        std::vector<SparseEntry> t_nz;
        for (Index c = 0; c < k; ++c)
            for (Index r = 0; r < k; ++r)
                if (counts(ss.transition(r, c))) t_nz.push_back({r, c, ss.transition(r, c)});
        for (Index i = 0; i < k; ++i)
            if (counts(ss.design(i))) z_nz_.emplace_back(i, ss.design(i));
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
    }

    // One pass; with low_rank the covariance recursion takes the
    // likelihood pass's low-rank form after the first counted observation,
    // and nullopt means that form met a prediction variance that is not
    // positive: the caller reruns the pass without it, as the filter does.
    template <class Acc>
    std::optional<LikelihoodSums> run(Acc& acc, bool low_rank);

private:
    static void axpy(Index k, double a, const double* x, double* y) {
        for (Index i = 0; i < k; ++i) y[i] += a * x[i];
    }
    double design_dot(const double* x) const {
        double acc = -0.0;
        for (const auto& [idx, z] : z_nz_) acc += z * x[idx];
        return acc;
    }
    // Z·X(:, i).
    double design_dot_column(const MatrixXd& X, Index i) const { return design_dot(X.col(i).data()); }
    // Segment r of out (length m, at out + r·m) = Σ over T's row r of
    // T(r,c)·(segment c of x): the first entry of the row is assigned, the
    // others added, and a row without entries is cleared, so out needs no
    // clearing beforehand. With m = k this is X·T' for a k×k X (column r
    // gathers T(r,c)·X(:,c), contiguous column updates).
    void gather_segments(Index m, const double* x, double* out) const {
        const Index k = ss_.k_states;
        const SparseEntry* entries = t_by_row_.data();
        const std::size_t* begin = t_row_begin_.data();
        for (Index r = 0; r < k; ++r) {
            double* o = out + r * m;
            std::size_t e = begin[r];
            const std::size_t end = begin[r + 1];
            if (e == end) {
                std::fill(o, o + m, 0.0);
                continue;
            }
            const double v0 = entries[e].value;
            const double* x0 = x + entries[e].col * m;
            for (Index i = 0; i < m; ++i) o[i] = v0 * x0[i];
            for (++e; e < end; ++e) axpy(m, entries[e].value, x + entries[e].col * m, o);
        }
    }
    // out = X·T' for a k×k X.
    void times_t_transpose(const double* X, double* out) const {
        gather_segments(ss_.k_states, X, out);
    }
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
        kern_.transition_times_matrix(da, out);
        const double* tg = Tg.data();
        for (Index i = 0; i < kp; ++i) {
            double* o = out.col(i).data();
            if (updated) {
                const double* y = TdM.col(i).data();
                const double ci = c(i);
                for (Index s = 0; s < k; ++s) o[s] += ratio * y[s] + tg[s] * ci;
            }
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
        MatrixXd dW, TdW;          // k × (k_params·r): ∂W_t and T·∂W_t
        std::vector<MatrixXd> dM;  // ∂M_i, r × r
        MatrixXd du, dw;           // r × k_params
        VectorXd dTg;              // ∂(T·g_(t+1)) of the parameter at hand
        VectorXd dF1;              // ∂F_(t+1)
    };

    void allocate_low_rank(LowRank& L, Index r) const {
        const Index k = ss_.k_states, kp = D_.k_params;
        L.r = r;
        L.W_t.resize(k, r);
        L.M_t.resize(r, r);
        L.dW.resize(k, kp * r);
        L.TdW.resize(k, kp * r);
        L.dM.assign(static_cast<std::size_t>(kp), MatrixXd::Zero(r, r));
        L.du.resize(r, kp);
        L.dw.resize(r, kp);
        L.dTg.resize(k);
        L.dF1.resize(kp);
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
        double* dTg = L.dTg.data();
        for (Index s = 0; s < k; ++s) dTg[s] = TdMi[s];
        for (const auto& e : D_.dT[ui]) dTg[e.row] += e.value * lr.g()(e.col);
        // ∂W_(t+1) = T·∂W_t + ∂T·W_t − ∂(T·g)·u/F_(t+1)
        //            − T·g·(∂u/F_(t+1) − u·∂F_(t+1)/F_(t+1)²).
        for (Index j = 0; j < r; ++j) {
            const Index q = i * r + j;
            const double b1 = uu(j) / F1;
            const double b2 = L.du(j, i) / F1 - uu(j) * L.dF1(i) / (F1 * F1);
            const double* __restrict__ y = L.TdW.col(q).data();
            double* __restrict__ x = L.dW.col(q).data();
            const double* __restrict__ dtg = dTg;
            for (Index s = 0; s < k; ++s) x[s] = y[s] - dtg[s] * b1 - Tg[s] * b2;
            for (const auto& e : D_.dT[ui]) x[e.row] += e.value * L.W_t(e.col, j);
        }
    }

    // At the switch to the low-rank form: the derivatives of its starting
    // factors and of their first step. LowRankCovariance::start factors
    // ΔP = P_next − P by symmetric pivoting, w_j = E_j(:, p_j),
    // π_j = E_j(p_j, p_j), E_(j+1) = E_j − w_j·w_j'/π_j, M = diag(1/π_j); with
    // the pivots it chose held fixed the elimination differentiates step by
    // step, and the remainder it drops (rounding noise) is dropped with its
    // derivative. Then ∂g_(t+1) = ∂P_next·Z' and the factor step as above.
    // On return dM, TdM and dF hold ∂g_(t+1), T·∂g_(t+1) and ∂F_(t+1).
    void start_factor_derivatives(LowRank& L, const LowRankCovariance& lr, const MatrixXd& P,
                                  const MatrixXd& P_next, double F0,
                                  const std::vector<MatrixXd>& dP_prev,
                                  const std::vector<MatrixXd>& dP, MatrixXd& dM, MatrixXd& TdM,
                                  VectorXd& dF) const {
        const Index k = ss_.k_states, kp = D_.k_params;
        const auto& pivots = lr.pivot_indices();
        const Index r = static_cast<Index>(pivots.size());
        allocate_low_rank(L, r);
        VectorXd piv(r);
        MatrixXd E = P_next - P;
        L.M_t.setZero();
        for (Index j = 0; j < r; ++j) {
            const Index p = pivots[static_cast<std::size_t>(j)];
            piv(j) = E(p, p);
            L.W_t.col(j) = E.col(p);
            E.noalias() -= (L.W_t.col(j) / piv(j)) * L.W_t.col(j).transpose();
            L.M_t(j, j) = 1.0 / piv(j);
        }
        MatrixXd dE(k, k);
        VectorXd dwj(k);
        for (Index i = 0; i < kp; ++i) {
            const auto ui = static_cast<std::size_t>(i);
            dE = dP[ui] - dP_prev[ui];
            for (Index j = 0; j < r; ++j) {
                const Index p = pivots[static_cast<std::size_t>(j)];
                const auto wj = L.W_t.col(j);
                dwj = dE.col(p);
                const double dpiv = dE(p, p);
                const double pj = piv(j);
                dE.noalias() -= (dwj / pj) * wj.transpose();
                dE.noalias() -= (wj / pj) * dwj.transpose();
                dE.noalias() += (wj * (dpiv / (pj * pj))) * wj.transpose();
                L.dW.col(i * r + j) = dwj;
                L.dM[ui](j, j) = -dpiv / (pj * pj);
            }
        }
        const VectorXd dF0 = dF;
        design_products(dP, dM, dF);  // ∂g_(t+1) and ∂F_(t+1) from ∂P_next
        L.dF1 = dF;
        kern_.transition_times_matrix(dM, TdM);
        kern_.transition_times_matrix(L.dW, L.TdW);
        factor_projection_derivatives(L, lr);
        for (Index i = 0; i < kp; ++i) advance_factor_derivatives(L, lr, i, F0, dF0(i), TdM.col(i).data());
    }

    const Vec& y_;
    const StateSpace& ss_;
    const InitialState& init_;
    const ScoreDerivatives& D_;
    FilterKernels kern_;
    std::vector<SparseEntry> t_by_row_;
    std::vector<std::size_t> t_row_begin_;
    std::vector<std::pair<Index, double>> z_nz_;
    bool any_dT_ = false;
};

template <class Acc>
std::optional<LikelihoodSums> ScorePass::run(Acc& acc, bool low_rank) {
    const Index n = static_cast<Index>(y_.size());
    const Index k = ss_.k_states;
    const Index kp = D_.k_params;
    const Index burn = init_.burn;
    const bool has_trend = ss_.state_intercept.size() == n;
    const Index trend_row = ss_.k_diff;
    acc.reset();

    // Work state, allocated here (and, for the low-rank factors, once at the
    // switch): the steps themselves allocate nothing.
    VectorXd a = init_.a0;
    MatrixXd P = init_.P0;
    VectorXd af(k), a_next(k), g(k), gs(k), g_new(k), K_ss(k), K(k), u(k);
    MatrixXd Pf(k, k), P_next(k, k), work(k, k), work2(k, k), W(k, k);
    std::vector<MatrixXd> dP(static_cast<std::size_t>(kp), MatrixXd::Zero(k, k));
    initial_covariance_derivatives(ss_, init_, D_, dP);
    // da = ∂a (da_next: the buffer it is predicted into); dM = ∂(P·Z') (∂g);
    // TdM = T·dM where a step needs it.
    MatrixXd da = MatrixXd::Zero(k, kp), da_next(k, kp), dM(k, kp), TdM(k, kp);
    initial_mean_derivatives(ss_, init_, D_, da);
    VectorXd dv(kp), dF(kp), c(kp);
    const VectorXd no_dF = VectorXd::Zero(kp);

    LikelihoodSums sums;

    // The likelihood pass's mode switches (steady_state.hpp), taken at the
    // same steps: its steady-state test on the same gains, and its low-rank
    // covariance form (low_rank.hpp), entered and left where it does.
    SteadyStateDetector detector(ss_, burn, low_rank);
    LowRankCovariance lr;
    bool in_low_rank = false;
    std::vector<MatrixXd> dP_prev;
    LowRank L;

    // At the switch to steady mode P, g and F freeze. The frozen F is
    // Z·g_new, so its derivatives are those of g_new, which the caller
    // leaves in dM, TdM and dF.
    auto test_steady = [&](auto covariance_settled) {
        if (!detector.test(g_new, covariance_settled)) return false;
        in_low_rank = false;
        g = g_new;
        kern_.transition_times(g_new, K_ss);
        return true;
    };

    for (Index t = 0; t < n; ++t) {
        const auto ut = static_cast<std::size_t>(t);
        const double d_t = t < ss_.obs_intercept.size() ? ss_.obs_intercept(t) : 0.0;
        const double v = y_[ut] - kern_.design_dot(a) - d_t;
        const bool counted = t >= burn;
        // dv_i = −∂d_t/∂θ_i − Z·da_i.
        for (Index i = 0; i < kp; ++i) {
            const Vec* dd = D_.dd[static_cast<std::size_t>(i)];
            const double ddt = (dd && ut < dd->size()) ? (*dd)[ut] : 0.0;
            dv(i) = -ddt - design_dot_column(da, i);
        }

        if (detector.steady()) {
            // P, M = g, F and their derivatives are frozen; only the means
            // and their derivatives move.
            const double F_ss = detector.steady_variance();
            const double ratio = v / F_ss;
            af = a + g * ratio;
            kern_.transition_times(a, a_next);
            if (has_trend) a_next(trend_row) += ss_.state_intercept(t);
            a_next += K_ss * ratio;
            a.swap(a_next);
            if (counted) {
                sums.add(v, F_ss, detector.steady_log_variance());
                acc.add(v, 1.0 / F_ss, dv, dF);
            }
            for (Index i = 0; i < kp; ++i) c(i) = dv(i) / F_ss - v * dF(i) / (F_ss * F_ss);
            predict_mean_derivatives(t, true, TdM, K_ss, ratio, c, af, da, da_next);
            continue;
        }

        if (in_low_rank) {
            // g = lr.g(), F = lr.F(), T·g = lr.Tg(); dM, TdM and dF hold ∂g,
            // T·∂g and ∂F.
            const double F = lr.F();
            if (!(F > 0.0) || !std::isfinite(F)) return std::nullopt;
            const double ratio = v / F;
            if (counted) acc.add(v, 1.0 / F, dv, dF);
            for (Index i = 0; i < kp; ++i) c(i) = dv(i) / F - v * dF(i) / (F * F);
            af = a + lr.g() * ratio;
            kern_.transition_times_matrix(L.dW, L.TdW);
            predict_mean_derivatives(t, true, TdM, lr.Tg(), ratio, c, af, da, da_next);
            kern_.transition_times(af, a);
            if (has_trend) a(trend_row) += ss_.state_intercept(t);
            if (counted) sums.add(v, F);
            L.W_t = lr.W();
            L.M_t = lr.M();
            lr.advance(kern_);
            factor_projection_derivatives(L, lr);
            // ∂g_(t+1) = ∂g_t + ∂W_t·w + W_t·∂w and
            // T·∂g_(t+1) = T·∂g_t + T·∂W_t·w + (W_(t+1) + T·g_(t+1)·u/F_(t+1))·∂w.
            const Index r = L.r;
            const double* Tg1 = lr.Tg().data();
            const double inv_F1 = 1.0 / lr.F();
            for (Index i = 0; i < kp; ++i) {
                double* __restrict__ dg = dM.col(i).data();
                double* __restrict__ Tdg = TdM.col(i).data();
                for (Index j = 0; j < r; ++j) {
                    const double wj = lr.w()(j);
                    const double dwj = L.dw(j, i);
                    const double uj = lr.u()(j) * inv_F1;
                    const double* __restrict__ dWj = L.dW.col(i * r + j).data();
                    const double* __restrict__ TdWj = L.TdW.col(i * r + j).data();
                    const double* __restrict__ Wt = L.W_t.col(j).data();
                    const double* __restrict__ W1 = lr.W().col(j).data();
                    const double* __restrict__ Tg1r = Tg1;
                    for (Index s = 0; s < k; ++s) {
                        dg[s] += dWj[s] * wj + Wt[s] * dwj;
                        Tdg[s] += TdWj[s] * wj + (W1[s] + Tg1r[s] * uj) * dwj;
                    }
                }
                L.dF1(i) = design_dot(dg);
                advance_factor_derivatives(L, lr, i, F, dF(i), Tdg);
            }
            dF = L.dF1;
            if (detector.tests_after(t)) {
                g_new = lr.g();
                test_steady([&] {
                    return SteadyStateDetector::change_settled(lr.change_norm(), lr.reference_norm());
                });
            }
            continue;
        }

        kern_.cov_times_design(P, g);
        const double F = kern_.design_dot(g);
        // The filter updates only on F > 0; a NaN F is differentiated as a
        // normal step, which makes the score NaN, while the state track
        // follows the filter.
        const bool informative = F > 0.0;
        const bool update_derivatives = informative || std::isnan(F);
        if (update_derivatives) {
            design_products(dP, dM, dF);
            if (counted) acc.add(v, 1.0 / F, dv, dF);
        } else if (counted) {
            // No information: charged as an observation of variance 1e10
            // that does not depend on the parameters.
            acc.add(v, 1.0 / kNoInfoVariance, dv, no_dF);
        }
        // The filter tries its low-rank form once, after this step, when
        // it is the first counted one; the factorisation's derivative then
        // needs ∂P of this step as well as of the next.
        const bool try_low_rank = informative && detector.low_rank_due(t, n);
        if (try_low_rank) dP_prev = dP;

        if (informative) {
            const double ratio = v / F;
            af = a + g * ratio;
            rank_one_update(P, g, F, gs, Pf);
            kern_.transition_times(af, a);
            if (has_trend) a(trend_row) += ss_.state_intercept(t);
            kern_.predict_cov(Pf, work, P_next);
            if (counted) sums.add(v, F);
        } else {
            af = a;
            kern_.transition_times(a, a_next);
            if (has_trend) a_next(trend_row) += ss_.state_intercept(t);
            a.swap(a_next);
            Pf = P;
            kern_.predict_cov(P, work, P_next);
            if (counted) sums.add_uninformative(v);
        }

        // Derivatives of the prediction. With K = T·M, dK_i = T·dM_i, the
        // updated covariance's derivative
        //   dPf_i = dP_i − (dM_i·M' + M·dM_i')/F + dF_i·M·M'/F²
        // carried through T gives
        //   T·dPf_i·T' = T·dP_i·T' − (u_i·K' + K·u_i'),  u_i = (dK_i − ½·(dF_i/F)·K)/F,
        // so the rank-one terms are applied after the product, on k-vectors.
        // The transition's own derivative adds ∂T_i·Pf·T' + (∂T_i·Pf·T')'.
        if (any_dT_) {
            if (kern_.sparse()) {
                times_t_transpose(Pf.data(), W.data());
            } else {
                W.noalias() = Pf * ss_.transition.transpose();
            }
        }
        if (update_derivatives) {
            const double ratio = v / F;
            for (Index i = 0; i < kp; ++i) c(i) = dv(i) / F - v * dF(i) / (F * F);
            kern_.transition_times(g, K);
            kern_.transition_times_matrix(dM, TdM);
            const double inv_F = 1.0 / F;
            for (Index i = 0; i < kp; ++i) {
                const double h = 0.5 * dF(i) * inv_F;
                const double* dk = TdM.col(i).data();
                for (Index s = 0; s < k; ++s) u(s) = (dk[s] - h * K(s)) * inv_F;
                propagate_cov_derivative(dP[static_cast<std::size_t>(i)], work, work2, u.data(), K.data());
            }
            predict_mean_derivatives(t, true, TdM, K, ratio, c, af, da, da_next);
        } else {
            for (Index i = 0; i < kp; ++i)
                propagate_cov_derivative(dP[static_cast<std::size_t>(i)], work, work2, nullptr, nullptr);
            predict_mean_derivatives(t, false, TdM, K, 0.0, c, af, da, da_next);
        }
        for (Index i = 0; i < kp; ++i) {
            const auto ui = static_cast<std::size_t>(i);
            MatrixXd& X = dP[ui];
            for (const auto& e : D_.dT[ui]) {
                X.row(e.row) += e.value * W.row(e.col);
                X.col(e.row) += e.value * W.row(e.col).transpose();
            }
            if (D_.dQ[ui]) D_.dQ[ui]->add_to(X);
        }

        if (informative) {
            if (detector.tests_after(t)) {
                kern_.cov_times_design(P_next, g_new);
                const bool switched =
                    test_steady([&] { return SteadyStateDetector::covariance_settled(P_next, P); });
                if (switched) {
                    design_products(dP, dM, dF);
                    kern_.transition_times_matrix(dM, TdM);
                }
            }
            if (try_low_rank && !detector.steady()) {
                detector.mark_low_rank_tried();
                in_low_rank = lr.start(P, P_next, F, init_.P0.cwiseAbs().maxCoeff(), kern_,
                                       low_rank_max_rank(k));
                if (in_low_rank)
                    start_factor_derivatives(L, lr, P, P_next, F, dP_prev, dP, dM, TdM, dF);
            }
        }
        P.swap(P_next);
    }
    return sums;
}

// The pass as filter_loglike runs it: with the low-rank covariance form,
// and again without it when that form meets a variance that is not positive.
template <class Acc>
LikelihoodSums run_pass(const Vec& y, const StateSpace& ss, const InitialState& init,
                        const ScoreDerivatives& D, Acc& acc) {
    ScorePass pass(y, ss, init, D);
    if (auto sums = pass.run(acc, true)) return *sums;
    return *pass.run(acc, false);
}

// The filter's checks, and the columns the regression derivatives read
// checked as build_state_space checks them.
Status check_inputs(const Vec& y, const StateSpace& ss, const InitialState& init,
                    const ModelSpec& spec, const Columns* exog) {
    if (auto pass = check_pass(y.size(), ss, init); !pass) return pass;
    return check_exog_columns(spec, y.size(), exog);
}

double score_scale(const LikelihoodSums& sums, std::uint64_t n_eff, bool concentrate_scale) {
    return concentrate_scale ? sums.S / static_cast<double>(n_eff) : 1.0;
}

Vec finish_score(const TotalAccumulator& acc, double sigma2) {
    const Index kp = acc.A.size();
    Vec g(static_cast<std::size_t>(kp));
    for (Index i = 0; i < kp; ++i)
        g[static_cast<std::size_t>(i)] = -acc.A(i) / sigma2 + 0.5 * acc.B(i) / sigma2 - 0.5 * acc.C(i);
    return g;
}

}  // namespace

Result<Vec> score(const Vec& y, const StateSpace& ss, const InitialState& init,
                  const ModelSpec& spec, const SplitParams& params, bool concentrate_scale,
                  const Columns* exog) {
    if (auto ok = check_inputs(y, ss, init, spec, exog); !ok) return std::move(ok).error();
    const ScoreDerivatives D = build_score_derivatives(spec, params, ss, exog, y.size());
    if (D.k_params == 0) return Vec{};
    TotalAccumulator acc(D.k_params);
    const LikelihoodSums sums = run_pass(y, ss, init, D, acc);
    const std::uint64_t n_eff = y.size() - static_cast<std::uint64_t>(init.burn);
    const double sigma2 = score_scale(sums, n_eff, concentrate_scale);
    if (concentrate_scale && sigma2 <= 0.0)
        return ModelError::data_error("concentrated sigma^2 <= 0 in score computation");
    return finish_score(acc, sigma2);
}

Result<MatrixXd> score_obs(const Vec& y, const StateSpace& ss, const InitialState& init,
                           const ModelSpec& spec, const SplitParams& params,
                           bool concentrate_scale, const Columns* exog) {
    if (auto ok = check_inputs(y, ss, init, spec, exog); !ok) return std::move(ok).error();
    const ScoreDerivatives D = build_score_derivatives(spec, params, ss, exog, y.size());
    const std::uint64_t n_eff = y.size() - static_cast<std::uint64_t>(init.burn);
    const auto rows = static_cast<Index>(n_eff);
    if (D.k_params == 0) return MatrixXd(rows, 0);
    ObservationAccumulator acc(D.k_params, rows);
    const LikelihoodSums sums = run_pass(y, ss, init, D, acc);
    const double sigma2 = score_scale(sums, n_eff, concentrate_scale);
    if (concentrate_scale && sigma2 <= 0.0)
        return ModelError::data_error("concentrated sigma^2 <= 0 in score_obs computation");
    MatrixXd out(rows, D.k_params);
    for (Index j = 0; j < rows; ++j) {
        const double v = acc.v(j);
        const double f = acc.inv_F(j);
        for (Index i = 0; i < D.k_params; ++i) {
            const double dFi = acc.dF(i, j);
            out(j, i) = 0.5 * (v * v * f * f * dFi / sigma2 - f * dFi) - f * v * acc.dv(i, j) / sigma2;
        }
    }
    return out;
}

Result<LoglikeScore> loglike_and_score(const Vec& y, const StateSpace& ss,
                                       const InitialState& init, const ModelSpec& spec,
                                       const SplitParams& params, bool concentrate_scale,
                                       const Columns* exog) {
    if (auto ok = check_inputs(y, ss, init, spec, exog); !ok) return std::move(ok).error();
    const ScoreDerivatives D = build_score_derivatives(spec, params, ss, exog, y.size());
    TotalAccumulator acc(D.k_params);
    const LikelihoodSums sums = run_pass(y, ss, init, D, acc);
    const std::uint64_t n_eff = y.size() - static_cast<std::uint64_t>(init.burn);
    auto value = loglike_from_sums(sums, n_eff, concentrate_scale, ss.state_cov(0, 0));
    if (!value) return std::move(value).error();
    LoglikeScore out;
    out.loglike = value->loglike;
    out.scale = value->scale;
    out.n_eff = n_eff;
    if (D.k_params == 0) return out;
    const double sigma2 = score_scale(sums, n_eff, concentrate_scale);
    if (concentrate_scale && sigma2 <= 0.0)
        return ModelError::data_error("concentrated sigma^2 <= 0 in score computation");
    out.gradient = finish_score(acc, sigma2);
    return out;
}

Result<MatrixXd> score_obs_profile(const Vec& y, const StateSpace& ss, const InitialState& init,
                                   const ModelSpec& spec, const SplitParams& params,
                                   bool concentrate_scale, const Columns* exog) {
    if (!concentrate_scale) return score_obs(y, ss, init, spec, params, false, exog);
    if (auto ok = check_inputs(y, ss, init, spec, exog); !ok) return std::move(ok).error();
    const ScoreDerivatives D = build_score_derivatives(spec, params, ss, exog, y.size());
    const std::uint64_t n_eff = y.size() - static_cast<std::uint64_t>(init.burn);
    const auto rows = static_cast<Index>(n_eff);
    if (D.k_params == 0) return MatrixXd(rows, 0);
    ObservationAccumulator acc(D.k_params, rows);
    const LikelihoodSums sums = run_pass(y, ss, init, D, acc);
    const double sigma2 = score_scale(sums, n_eff, true);
    if (sigma2 <= 0.0)
        return ModelError::data_error("concentrated sigma^2 <= 0 in score_obs computation");
    // ∂σ̂²/∂θ from the recorded (v, 1/F, dv, dF), as the filter's S is formed.
    VectorXd dsigma2 = VectorXd::Zero(D.k_params);
    for (Index j = 0; j < rows; ++j) {
        const double v = acc.v(j);
        const double f = acc.inv_F(j);
        dsigma2 += (2.0 * v * f) * acc.dv.col(j) - (v * v * f * f) * acc.dF.col(j);
    }
    dsigma2 /= static_cast<double>(n_eff);
    MatrixXd out(rows, D.k_params);
    for (Index j = 0; j < rows; ++j) {
        const double v = acc.v(j);
        const double f = acc.inv_F(j);
        const double dl_dsigma2 = -(1.0 - v * v * f / sigma2) / (2.0 * sigma2);
        for (Index i = 0; i < D.k_params; ++i) {
            const double dFi = acc.dF(i, j);
            out(j, i) = 0.5 * (v * v * f * f * dFi / sigma2 - f * dFi) - f * v * acc.dv(i, j) / sigma2 +
                        dl_dsigma2 * dsigma2(i);
        }
    }
    return out;
}

}  // namespace velmora
