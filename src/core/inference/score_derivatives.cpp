#include "core/inference/score_derivatives.hpp"

#include <cmath>
#include <cstddef>
#include <utility>

#include "core/model/polynomial.hpp"

namespace velmora {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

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
        if (counts_as_nonzero(x(i))) idx.push_back(i);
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

// The reduced AR polynomial A(L) = φ(L)·Φ(L^s) = 1 + A_1·L + … fills the
// companion column of the ARMA block: T[k_diff+m][k_diff] = −A[m+1]. So
// ∂T/∂θ has the entries −∂A[m+1]/∂θ in that column, m < r (r = k_arma).
std::vector<SparseEntry> companion_column_derivative(const Vec& dA, Index k_diff, Index r) {
    std::vector<SparseEntry> list;
    for (Index m = 0; m < r; ++m) {
        const auto lag = static_cast<std::size_t>(m + 1);
        if (lag < dA.size() && std::abs(dA[lag]) > kCoefficientFloor)
            list.push_back({k_diff + m, k_diff, -dA[lag]});
    }
    return list;
}

// The reduced MA polynomial M(L) = θ(L)·Θ(L^s) fills the selection vector:
// R[k_diff+m] = M[m]. With Q = q a scalar, ∂(R·q·R')/∂θ = q·(R·∂R' + ∂R·R'),
// the symmetric rank-two matrix of the factors q·R and ∂R; the nonzero
// entries of ∂R go to dR_entries.
SymmetricRankTwo disturbance_cov_derivative(const Vec& dM, const StateSpace& ss,
                                            std::vector<std::pair<Index, double>>& dR_entries) {
    const Index k = ss.k_states;
    const Index k_diff = ss.k_diff;
    const Index r = k - k_diff;
    VectorXd dR = VectorXd::Zero(k);
    for (Index m = 0; m < r; ++m) {
        const auto lag = static_cast<std::size_t>(m);
        if (lag < dM.size() && std::abs(dM[lag]) > kCoefficientFloor) {
            dR(k_diff + m) = dM[lag];
            dR_entries.emplace_back(k_diff + m, dM[lag]);
        }
    }
    return rank_two(ss.state_cov(0, 0) * ss.selection, std::move(dR));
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
    D.dR.resize(ukp);
    D.dQ_scalar.assign(ukp, 0.0);
    D.dd.assign(ukp, nullptr);
    D.dc.resize(ukp);

    const Index r = ss.k_states - ss.k_diff;
    std::size_t i = 0;

    // Trend: c_t[k_diff] is c0, c0·t or c0 + c1·t, so its derivative is the
    // regressor 1 or t (t from 0 at the first observation of the series as
    // given, time_offset steps before the first one the system is built for).
    D.dc_lead.resize(ukp);
    const u64 offset = ss.lead_intercept.size() > 0 ? spec.time_offset : 0;
    for (u64 j = 0; j < spec.n_trend(); ++j, ++i) {
        const bool slope = spec.trend == TrendKind::Linear ||
                           (spec.trend == TrendKind::ConstantLinear && j == 1);
        Vec dc(n);
        for (u64 t = 0; t < n; ++t) dc[t] = slope ? static_cast<double>(t + spec.time_offset) : 1.0;
        D.dc[i] = std::move(dc);
        if (offset > 0) {
            Vec lead(offset);
            for (u64 t = 0; t < offset; ++t) lead[t] = slope ? static_cast<double>(t) : 1.0;
            D.dc_lead[i] = std::move(lead);
        }
    }
    // Regression coefficients: d_t = Σ_j β_j·x_j[t], so ∂d_t/∂β_j = x_j[t].
    for (u64 j = 0; j < spec.n_exog; ++j, ++i)
        if (exog) D.dd[i] = &(*exog)[j];

    const Vec ar = floored(ar_polynomial(params.ar));
    const Vec sar = floored(seasonal_ar_polynomial(params.seasonal_ar, spec.s));
    const Vec ma = floored(ma_polynomial(params.ma));
    const Vec sma = floored(seasonal_ma_polynomial(params.seasonal_ma, spec.s));

    // With φ(L) = 1 − Σ φ_j·L^j and Φ(L^s) = 1 − Σ Φ_j·L^(s·j), the product
    // rule gives ∂A/∂φ_j = −L^j·Φ(L^s) and ∂A/∂Φ_j = −L^(s·j)·φ(L); with
    // θ(L) = 1 + Σ θ_j·L^j and Θ(L^s) likewise, ∂M/∂θ_j = L^j·Θ(L^s) and
    // ∂M/∂Θ_j = L^(s·j)·θ(L).
    for (u64 j = 1; j <= spec.p; ++j, ++i)
        D.dT[i] = companion_column_derivative(poly_mul(monomial(j, -1.0), sar), ss.k_diff, r);
    for (u64 j = 1; j <= spec.q; ++j, ++i)
        D.dQ[i] = disturbance_cov_derivative(poly_mul(monomial(j, 1.0), sma), ss, D.dR[i]);
    for (u64 j = 1; j <= spec.P; ++j, ++i)
        D.dT[i] = companion_column_derivative(poly_mul(monomial(spec.s * j, -1.0), ar), ss.k_diff, r);
    for (u64 j = 1; j <= spec.Q; ++j, ++i)
        D.dQ[i] = disturbance_cov_derivative(poly_mul(monomial(spec.s * j, 1.0), ma), ss, D.dR[i]);
    // sigma2: ∂(R·sigma2·R')/∂sigma2 = R·R' = R·(R/2)' + (R/2)·R'.
    if (!spec.concentrate_scale) {
        D.dQ_scalar[i] = 1.0;
        D.dQ[i++] = rank_two(ss.selection, 0.5 * ss.selection);
    }
    return D;
}

}  // namespace velmora
