#include "core/inference/score.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/model/polynomial.hpp"
#include "core/statespace/kalman.hpp"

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
void initial_covariance_derivatives(const StateSpace& ss, const InitialState& init,
                                    const ScoreDerivatives& D, std::vector<MatrixXd>& dP) {
    if (init.kind != InitKind::StationaryBlock) return;
    const Index o = init.block_offset;
    const Index m = init.block_size;
    if (m <= 0) return;
    const MatrixXd Tb = ss.transition.block(o, o, m, m);
    const MatrixXd P0b = init.P0.block(o, o, m, m);
    MatrixXd Y(m, m), X(m, m), rhs(m, m);
    for (Index i = 0; i < D.k_params; ++i) {
        const auto ui = static_cast<std::size_t>(i);
        if (D.dT[ui].empty() && !D.dQ[ui]) continue;
        Y.setZero();
        bool any = false;
        for (const auto& e : D.dT[ui]) {
            if (e.row < o || e.row >= o + m || e.col < o || e.col >= o + m) continue;
            Y.row(e.row - o) += e.value * P0b.row(e.col - o);
            any = true;
        }
        if (any) {
            X.noalias() = Y * Tb.transpose();
            rhs = X + X.transpose();
        } else {
            rhs.setZero();
        }
        if (D.dQ[ui]) rhs += D.dQ[ui]->dense().block(o, o, m, m);
        auto solved = solve_discrete_lyapunov(Tb, rhs);
        if (!solved) continue;  // that parameter's initial derivative stays zero
        dP[ui].block(o, o, m, m) = (*solved + solved->transpose()) * 0.5;
    }
}

// Sums of the total score.
struct TotalAccumulator {
    VectorXd A, B, C;
    explicit TotalAccumulator(Index kp)
        : A(VectorXd::Zero(kp)), B(VectorXd::Zero(kp)), C(VectorXd::Zero(kp)) {}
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
    void add(double vt, double inv_Ft, const VectorXd& dvt, const VectorXd& dFt) {
        v(j) = vt;
        inv_F(j) = inv_Ft;
        dv.col(j) = dvt;
        dF.col(j) = dFt;
        ++j;
    }
};

struct PassSums {
    double S = 0.0;  // Σ v²/F as the filter forms it
    double L = 0.0;  // Σ ln F as the filter forms it
};

// One forward pass over y. The state and covariance recursions are the
// filter's, operation for operation (same kernels, same order), so v, F and
// the sums S and L equal those of kalman_filter; beside them the pass
// propagates da_i and dP_i and hands (v, 1/F, dv, dF) of every counted
// observation to the accumulator.
class ScorePass {
public:
    ScorePass(const Vec& y, const StateSpace& ss, const InitialState& init,
              const ScoreDerivatives& D)
        : y_(y), ss_(ss), init_(init), D_(D), kern_(ss) {
        const Index k = ss.k_states;
        for (Index c = 0; c < k; ++c)
            for (Index r = 0; r < k; ++r)
                if (counts(ss.transition(r, c))) t_nz_.push_back({r, c, ss.transition(r, c)});
        for (Index i = 0; i < k; ++i)
            if (counts(ss.design(i))) z_nz_.emplace_back(i, ss.design(i));
        for (const auto& list : D.dT) any_dT_ = any_dT_ || !list.empty();
        // T's entries grouped by row, for the lower-triangle product.
        t_row_begin_.assign(static_cast<std::size_t>(k) + 1, 0);
        for (const auto& e : t_nz_) ++t_row_begin_[static_cast<std::size_t>(e.row) + 1];
        for (std::size_t r = 0; r < static_cast<std::size_t>(k); ++r)
            t_row_begin_[r + 1] += t_row_begin_[r];
        t_by_row_.resize(t_nz_.size());
        std::vector<std::size_t> fill = t_row_begin_;
        for (const auto& e : t_nz_) t_by_row_[fill[static_cast<std::size_t>(e.row)]++] = e;
    }

    template <class Acc>
    PassSums run(Acc& acc);

private:
    // out = T·x for vectors given by their data.
    void t_times(const double* x, double* out) const {
        const Index k = ss_.k_states;
        if (!kern_.sparse()) {
            Eigen::Map<VectorXd>(out, k).noalias() =
                ss_.transition * Eigen::Map<const VectorXd>(x, k);
            return;
        }
        std::fill(out, out + k, 0.0);
        for (const auto& e : t_nz_) out[e.row] += e.value * x[e.col];
    }
    // out = X·T' for a k×k X: column r of out gathers T(r,c)·X(:,c), so on
    // the sparse path every term is a contiguous column update.
    void times_t_transpose(const double* X, double* out) const {
        const Index k = ss_.k_states;
        std::fill(out, out + k * k, 0.0);
        for (const auto& e : t_nz_) axpy(k, e.value, X + e.col * k, out + e.row * k);
    }
    // X ← T·X·T' − (u·K' + K·u') for a symmetric X (no rank-two term when u
    // is null); w1, w2 are k×k scratch. On the sparse path the product is
    // formed as ((X·T')')·T' so that both sparse products are contiguous
    // column updates, and only its lower triangle is computed, with the
    // rank-two term applied to each column while it is in cache; the upper
    // triangle is then mirrored from it.
    void sandwich_symmetric(MatrixXd& X, MatrixXd& w1, MatrixXd& w2, const double* u,
                            const double* K) const {
        const Index k = ss_.k_states;
        if (!kern_.sparse()) {
            w1.noalias() = ss_.transition * X;
            X.noalias() = w1 * ss_.transition.transpose();
            if (u) {
                double* x = X.data();
                for (Index j = 0; j < k; ++j)
                    for (Index r = 0; r < k; ++r) x[j * k + r] -= u[r] * K[j] + K[r] * u[j];
            }
            return;
        }
        times_t_transpose(X.data(), w1.data());         // w1 = X·T'
        transpose_into(k, w1.data(), w2.data());        // w2 = T·X
        double* x = X.data();
        const double* w = w2.data();
        for (Index r = 0; r < k; ++r) {
            // Column r of w2·T' below the diagonal: Σ over T's row r.
            double* xr = x + r * k;
            std::fill(xr + r, xr + k, 0.0);
            for (std::size_t e = t_row_begin_[static_cast<std::size_t>(r)];
                 e < t_row_begin_[static_cast<std::size_t>(r) + 1]; ++e) {
                const SparseEntry& te = t_by_row_[e];
                axpy(k - r, te.value, w + te.col * k + r, xr + r);
            }
            if (u) {
                const double Kr = K[r], ur = u[r];
                for (Index i = r; i < k; ++i) xr[i] -= u[i] * Kr + K[i] * ur;
            }
        }
        for (Index j = 0; j < k; ++j)
            for (Index i = j + 1; i < k; ++i) x[i * k + j] = x[j * k + i];
    }
    static void axpy(Index k, double a, const double* x, double* y) {
        for (Index i = 0; i < k; ++i) y[i] += a * x[i];
    }
    static void transpose_into(Index k, const double* in, double* out) {
        for (Index j = 0; j < k; ++j)
            for (Index i = 0; i < k; ++i) out[i * k + j] = in[j * k + i];
    }
    // dM_i = dP_i·Z' and dF_i = Z·dM_i.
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
            double acc = -0.0;
            for (const auto& [idx, z] : z_nz_) acc += z * m(idx);
            dF(i) = acc;
        }
    }

    const Vec& y_;
    const StateSpace& ss_;
    const InitialState& init_;
    const ScoreDerivatives& D_;
    FilterKernels kern_;
    std::vector<SparseEntry> t_nz_;
    std::vector<SparseEntry> t_by_row_;
    std::vector<std::size_t> t_row_begin_;
    std::vector<std::pair<Index, double>> z_nz_;
    bool any_dT_ = false;
};

template <class Acc>
PassSums ScorePass::run(Acc& acc) {
    const Index n = static_cast<Index>(y_.size());
    const Index k = ss_.k_states;
    const Index kp = D_.k_params;
    const Index burn = init_.burn;
    const bool has_trend = ss_.state_intercept.size() == n;
    const Index trend_row = ss_.k_diff;

    // Work state, all allocated here: the loop below allocates nothing.
    VectorXd a = init_.a0;
    MatrixXd P = init_.P0;
    VectorXd af(k), a_next(k), g(k), gs(k), g_prev = VectorXd::Zero(k), g_new(k), K_ss(k), K(k),
        dK(k), u(k);
    MatrixXd Pf(k, k), P_next(k, k), work(k, k), work2(k, k), W(k, k);
    std::vector<MatrixXd> dP(static_cast<std::size_t>(kp), MatrixXd::Zero(k, k));
    initial_covariance_derivatives(ss_, init_, D_, dP);
    MatrixXd da = MatrixXd::Zero(k, kp), daf(k, kp), dM(k, kp);
    VectorXd dv(kp), dF(kp);
    const VectorXd no_dF = VectorXd::Zero(kp);

    int steady_hits = 0;
    bool steady = false;
    double F_ss = 0.0, lnF_ss = 0.0;
    PassSums sums;

    // da_i ← T·daf_i + ∂T_i·af + ∂c_i(t).
    auto predict_state_derivatives = [&](Index t) {
        for (Index i = 0; i < kp; ++i) {
            const auto ui = static_cast<std::size_t>(i);
            t_times(daf.col(i).data(), da.col(i).data());
            for (const auto& e : D_.dT[ui]) da(e.row, i) += e.value * af(e.col);
            const Vec& dc = D_.dc[ui];
            if (!dc.empty() && static_cast<std::size_t>(t) < dc.size())
                da(trend_row, i) += dc[static_cast<std::size_t>(t)];
        }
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
            double zda = -0.0;
            for (const auto& [idx, z] : z_nz_) zda += z * da(idx, i);
            dv(i) = -ddt - zda;
        }

        if (steady) {
            // P, M = g, F and every dP_i, dM_i, dF_i are frozen; only the
            // means and their derivatives move.
            const double ratio = v / F_ss;
            if (any_dT_) af = a + g * ratio;
            kern_.transition_times(a, a_next);
            if (has_trend) a_next(trend_row) += ss_.state_intercept(t);
            a_next += K_ss * ratio;
            a.swap(a_next);
            if (counted) {
                sums.S += v * v / F_ss;
                sums.L += lnF_ss;
                acc.add(v, 1.0 / F_ss, dv, dF);
            }
            for (Index i = 0; i < kp; ++i) {
                const double ci = dv(i) / F_ss - v * dF(i) / (F_ss * F_ss);
                daf.col(i) = da.col(i) + dM.col(i) * ratio + g * ci;
            }
            predict_state_derivatives(t);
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

        if (informative) {
            const double ratio = v / F;
            af = a + g * ratio;
            gs = g / F;
            for (Index j = 0; j < k; ++j) {
                const double gj = gs(j);
                const double* src = P.col(j).data();
                double* dst = Pf.col(j).data();
                for (Index i = 0; i < k; ++i) dst[i] = src[i] - g(i) * gj;
            }
            kern_.transition_times(af, a);
            if (has_trend) a(trend_row) += ss_.state_intercept(t);
            kern_.predict_cov(Pf, work, P_next);
            if (counted) {
                sums.S += v * v / F;
                sums.L += std::log(F);
            }
        } else {
            af = a;
            kern_.transition_times(a, a_next);
            if (has_trend) a_next(trend_row) += ss_.state_intercept(t);
            a.swap(a_next);
            Pf = P;
            kern_.predict_cov(P, work, P_next);
            if (counted) {
                sums.S += v * v / kNoInfoVariance;
                sums.L += std::log(kNoInfoVariance);
            }
        }

        // Derivatives of the prediction. With K = T·M, dK_i = T·dM_i, the
        // updated covariance's derivative
        //   dPf_i = dP_i − (dM_i·M' + M·dM_i')/F + dF_i·M·M'/F²
        // carried through T gives
        //   T·dPf_i·T' = T·dP_i·T' − (u_i·K' + K·u_i'),  u_i = (dK_i − ½·(dF_i/F)·K)/F,
        // so the rank-one terms are applied after the sandwich, on k-vectors.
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
            t_times(g.data(), K.data());
            const double* Kp = K.data();
            const double* up = u.data();
            for (Index i = 0; i < kp; ++i) {
                const double ci = dv(i) / F - v * dF(i) / (F * F);
                daf.col(i) = da.col(i) + dM.col(i) * ratio + g * ci;
                t_times(dM.col(i).data(), dK.data());
                u = (dK - (0.5 * dF(i) / F) * K) / F;
                sandwich_symmetric(dP[static_cast<std::size_t>(i)], work, work2, up, Kp);
            }
        } else {
            daf = da;
            for (Index i = 0; i < kp; ++i)
                sandwich_symmetric(dP[static_cast<std::size_t>(i)], work, work2, nullptr, nullptr);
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
        predict_state_derivatives(t);

        if (informative && t >= burn + 5) {
            // The filter's steady-state test on the newly predicted P, with
            // its g_prev (zero until the first test, so that test never
            // passes), counter and thresholds, and its condition that the
            // whole covariance has settled, not the gain alone: the switch
            // comes at the same step as in kalman_filter, and the pass
            // differentiates exactly the likelihood that filter computes.
            kern_.cov_times_design(P_next, g_new);
            const double denom = std::max(g_prev.norm(), 1e-15);
            const double rho = (g_new - g_prev).norm() / denom;
            const bool hit = rho < kSteadyTolerance &&
                             (P_next - P).norm() < kSteadyTolerance * std::max(P.norm(), 1e-15);
            steady_hits = hit ? steady_hits + 1 : 0;
            if (hit && steady_hits >= kSteadyHitsRequired) {
                const double Fs = ss_.design.dot(g_new);
                if (std::isfinite(Fs) && Fs > 0.0) {
                    steady = true;
                    F_ss = Fs;
                    lnF_ss = std::log(Fs);
                    g = g_new;
                    kern_.transition_times(g_new, K_ss);
                    // The frozen F is Z·P·Z' of this newly predicted P, so
                    // its derivatives come from the newly predicted dP_i.
                    design_products(dP, dM, dF);
                }
            }
            g_prev = g_new;
        }
        P.swap(P_next);
    }
    return sums;
}

Result<Unit> check_burn(const Vec& y, const InitialState& init) {
    if (static_cast<std::uint64_t>(init.burn) >= y.size())
        return not_enough_observations(y.size(), init.burn);
    return Unit{};
}

double score_scale(const PassSums& sums, std::uint64_t n_eff, bool concentrate_scale) {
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
    if (auto ok = check_burn(y, init); !ok) return std::move(ok).error();
    const ScoreDerivatives D = build_score_derivatives(spec, params, ss, exog, y.size());
    if (D.k_params == 0) return Vec{};
    TotalAccumulator acc(D.k_params);
    const PassSums sums = ScorePass(y, ss, init, D).run(acc);
    const std::uint64_t n_eff = y.size() - static_cast<std::uint64_t>(init.burn);
    const double sigma2 = score_scale(sums, n_eff, concentrate_scale);
    if (concentrate_scale && sigma2 <= 0.0)
        return ModelError::data_error("concentrated sigma^2 <= 0 in score computation");
    return finish_score(acc, sigma2);
}

Result<MatrixXd> score_obs(const Vec& y, const StateSpace& ss, const InitialState& init,
                           const ModelSpec& spec, const SplitParams& params,
                           bool concentrate_scale, const Columns* exog) {
    if (auto ok = check_burn(y, init); !ok) return std::move(ok).error();
    const ScoreDerivatives D = build_score_derivatives(spec, params, ss, exog, y.size());
    const std::uint64_t n_eff = y.size() - static_cast<std::uint64_t>(init.burn);
    const auto rows = static_cast<Index>(n_eff);
    if (D.k_params == 0) return MatrixXd(rows, 0);
    ObservationAccumulator acc(D.k_params, rows);
    const PassSums sums = ScorePass(y, ss, init, D).run(acc);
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
    if (auto ok = check_burn(y, init); !ok) return std::move(ok).error();
    const ScoreDerivatives D = build_score_derivatives(spec, params, ss, exog, y.size());
    TotalAccumulator acc(D.k_params);
    const PassSums sums = ScorePass(y, ss, init, D).run(acc);
    const std::uint64_t n_eff = y.size() - static_cast<std::uint64_t>(init.burn);
    auto value = loglike_from_sums(sums.S, sums.L, n_eff, concentrate_scale, ss.state_cov(0, 0));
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

}  // namespace velmora
