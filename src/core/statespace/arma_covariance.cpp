#include "core/statespace/arma_covariance.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/statespace/filter_kernels.hpp"

namespace velmora {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

bool ArmaStationaryCovariance::compute(const VectorXd& phi, const VectorXd& m, double q) {
    const Index r = phi.size();
    r_ = r;
    q_ = q;
    phi_ = phi;
    m_ = m;
    p_ = 0;
    for (Index i = 0; i < r; ++i)
        if (counts_as_nonzero(phi(i))) p_ = i + 1;
    const Index p = p_;
    P_.resize(r, r);
    if (r == 0) return true;

    // 1. ψ_0..ψ_(r−1).
    psi_.resize(r);
    for (Index k = 0; k < r; ++k) {
        double s = m(k);
        for (Index i = 1; i <= std::min(k, p); ++i) s += phi(i - 1) * psi_(k - i);
        psi_(k) = s;
    }
    // 2. b_h = q·Σ_(j≥h) m_j·ψ_(j−h), h = 0..r (b_r = 0), then γ(0..p) from
    // the system of order p + 1 and γ(p+1..r) by the recursion.
    VectorXd b = VectorXd::Zero(r + 1);
    for (Index h = 0; h < r; ++h) {
        double s = 0.0;
        for (Index j = h; j < r; ++j) s += m(j) * psi_(j - h);
        b(h) = q * s;
    }
    MatrixXd A = MatrixXd::Identity(p + 1, p + 1);
    for (Index h = 0; h <= p; ++h)
        for (Index i = 1; i <= p; ++i) A(h, std::abs(h - i)) -= phi(i - 1);
    lu_.compute(A);
    solve_autocovariance_system(b, gamma_);
    // 3. The first row.
    P_(0, 0) = gamma_(0);
    for (Index j = 1; j < r; ++j) {
        double s = 0.0;
        for (Index h = 1; h <= r - j; ++h)
            s += phi(j + h - 1) * gamma_(h) + q * m(j + h - 1) * psi_(h - 1);
        P_(0, j) = s;
        P_(j, 0) = s;
    }
    // 4. The rest along the diagonals, from the bottom right corner.
    const double g0 = gamma_(0);
    for (Index i = r - 1; i >= 1; --i)
        for (Index j = r - 1; j >= i; --j) {
            double v = phi(i) * phi(j) * g0 + q * m(i) * m(j);
            if (j + 1 < r) v += phi(i) * P_(0, j + 1) + P_(i + 1, j + 1);
            if (i + 1 < r) v += phi(j) * P_(i + 1, 0);
            P_(i, j) = v;
            P_(j, i) = v;
        }
    // A singular system (a unit root) shows as an infinity or NaN.
    return gamma_.allFinite() && P_.allFinite();
}

bool ArmaStationaryCovariance::computed_for(const VectorXd& phi, const VectorXd& m, double q) const {
    // Exact comparison: the derivatives belong to this system and no other.
    return phi.size() == phi_.size() && m.size() == m_.size() && q == q_ && phi == phi_ && m == m_;
}

void ArmaStationaryCovariance::solve_autocovariance_system(const VectorXd& rhs, VectorXd& x) const {
    const Index r = r_, p = p_;
    x.resize(r + 1);
    x.head(p + 1) = lu_.solve(rhs.head(p + 1));
    for (Index h = p + 1; h <= r; ++h) {
        double s = rhs(h);
        for (Index i = 1; i <= p; ++i) s += phi_(i - 1) * x(h - i);
        x(h) = s;
    }
}

void ArmaStationaryCovariance::derivative(const VectorXd& dphi, const VectorXd& dm, double dq,
                                          MatrixXd& out) const {
    out.resize(r_, r_);
    if (r_ == 0) return;
    // A parameter moves either the AR side or the MA side and the variance,
    // so one of the two families of terms is zero throughout; leaving it out
    // changes no value (the factors it multiplies are finite) and halves the
    // work for most parameters.
    const bool ar = !dphi.isZero(0.0);
    const bool ma = dq != 0.0 || !dm.isZero(0.0);
    if (ar && ma) return derivative_terms<true, true>(dphi, dm, dq, out);
    if (ar) return derivative_terms<true, false>(dphi, dm, dq, out);
    if (ma) return derivative_terms<false, true>(dphi, dm, dq, out);
    out.setZero();
}

template <bool AR, bool MA>
void ArmaStationaryCovariance::derivative_terms(const VectorXd& dphi, const VectorXd& dm, double dq,
                                                MatrixXd& out) const {
    const Index r = r_, p = p_;
    const double q = q_;
    const VectorXd& phi = phi_;
    const VectorXd& m = m_;
    VectorXd dpsi(r);
    for (Index k = 0; k < r; ++k) {
        double s = MA ? dm(k) : 0.0;
        if constexpr (AR)
            for (Index i = 1; i <= k; ++i) s += dphi(i - 1) * psi_(k - i);
        for (Index i = 1; i <= std::min(k, p); ++i) s += phi(i - 1) * dpsi(k - i);
        dpsi(k) = s;
    }
    // Differentiating γ(h) − Σ_i φ_i·γ(|h − i|) = b_h:
    //   ∂γ(h) − Σ_i φ_i·∂γ(|h − i|) = ∂b_h + Σ_i ∂φ_i·γ(|h − i|),
    // where ∂φ_i may be nonzero beyond p.
    VectorXd rhs(r + 1);
    for (Index h = 0; h <= r; ++h) {
        double s = 0.0;
        for (Index j = h; j < r; ++j) {
            double t = q * m(j) * dpsi(j - h);
            if constexpr (MA) t = (dq * m(j) + q * dm(j)) * psi_(j - h) + t;
            s += t;
        }
        if constexpr (AR)
            for (Index i = 1; i <= r; ++i) s += dphi(i - 1) * gamma_(std::abs(h - i));
        rhs(h) = s;
    }
    VectorXd dgamma;
    solve_autocovariance_system(rhs, dgamma);
    out(0, 0) = dgamma(0);
    for (Index j = 1; j < r; ++j) {
        double s = 0.0;
        for (Index h = 1; h <= r - j; ++h) {
            const Index c = j + h - 1;
            double t = phi(c) * dgamma(h);
            if constexpr (AR) t = dphi(c) * gamma_(h) + t;
            if constexpr (MA) t += (dq * m(c) + q * dm(c)) * psi_(h - 1);
            s += t + q * m(c) * dpsi(h - 1);
        }
        out(0, j) = s;
        out(j, 0) = s;
    }
    const double g0 = gamma_(0), dg0 = dgamma(0);
    for (Index i = r - 1; i >= 1; --i)
        for (Index j = r - 1; j >= i; --j) {
            double v = phi(i) * phi(j) * dg0;
            if constexpr (AR) v = (dphi(i) * phi(j) + phi(i) * dphi(j)) * g0 + v;
            if constexpr (MA) {
                v += dq * m(i) * m(j);
                v += q * (dm(i) * m(j) + m(i) * dm(j));
            }
            if (j + 1 < r) {
                double w = phi(i) * out(0, j + 1);
                if constexpr (AR) w = dphi(i) * P_(0, j + 1) + w;
                v += w + out(i + 1, j + 1);
            }
            if (i + 1 < r) {
                double w = phi(j) * out(i + 1, 0);
                if constexpr (AR) w = dphi(j) * P_(i + 1, 0) + w;
                v += w;
            }
            out(i, j) = v;
            out(j, i) = v;
        }
}

}  // namespace velmora
