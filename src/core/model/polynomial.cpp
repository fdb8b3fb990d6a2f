#include "core/model/polynomial.hpp"

#include <cmath>

namespace velmora {

Vec ar_polynomial(const Vec& phi) {
    Vec out(phi.size() + 1);
    out[0] = 1.0;
    for (std::size_t i = 0; i < phi.size(); ++i) out[i + 1] = -phi[i];
    return out;
}

Vec ma_polynomial(const Vec& theta) {
    Vec out(theta.size() + 1);
    out[0] = 1.0;
    for (std::size_t i = 0; i < theta.size(); ++i) out[i + 1] = theta[i];
    return out;
}

Vec seasonal_ar_polynomial(const Vec& Phi, u64 s) {
    if (Phi.empty()) return {1.0};
    Vec out(s * Phi.size() + 1, 0.0);
    out[0] = 1.0;
    for (std::size_t j = 0; j < Phi.size(); ++j) out[s * (j + 1)] = -Phi[j];
    return out;
}

Vec seasonal_ma_polynomial(const Vec& Theta, u64 s) {
    if (Theta.empty()) return {1.0};
    Vec out(s * Theta.size() + 1, 0.0);
    out[0] = 1.0;
    for (std::size_t j = 0; j < Theta.size(); ++j) out[s * (j + 1)] = Theta[j];
    return out;
}

Vec poly_mul(const Vec& a, const Vec& b) {
    if (a.empty() || b.empty()) return {};
    Vec c(a.size() + b.size() - 1, 0.0);
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j) c[i + j] += a[i] * b[j];
    return c;
}

Vec full_ar_polynomial(const SplitParams& params, const ModelSpec& spec) {
    return poly_mul(ar_polynomial(params.ar), seasonal_ar_polynomial(params.seasonal_ar, spec.s));
}

Vec full_ma_polynomial(const SplitParams& params, const ModelSpec& spec) {
    return poly_mul(ma_polynomial(params.ma), seasonal_ma_polynomial(params.seasonal_ma, spec.s));
}

// The step-down (Schur–Cohn) recursion, the Durbin–Levinson recursion run
// backwards: with k = a_m the last coefficient of A_m(z) = 1 + a_1·z + … +
// a_m·z^m and Ã_m(z) = z^m·A_m(1/z) its reverse,
//   A_(m−1)(z) = (A_m(z) − k·Ã_m(z)) / (1 − k²)
// has degree m − 1, and A_m has all its roots outside the unit circle
// exactly when |k| < 1 and A_(m−1) has. The k are the partial
// autocorrelations of the AR process; the test fails at the first |k| ≥ 1
// (or NaN), which a root on or inside the unit circle brings about.
bool is_stationary_polynomial(const Vec& A) {
    std::size_t m = A.size();
    while (m > 1 && A[m - 1] == 0.0) --m;  // degree m − 1; NaN is not zero
    if (m <= 1) return true;
    Vec a(A.begin(), A.begin() + static_cast<std::ptrdiff_t>(m));
    for (std::size_t deg = m - 1; deg >= 1; --deg) {
        const double k = a[deg];
        if (!(std::abs(k) < 1.0)) return false;
        const double den = 1.0 - k * k;
        // a_j ← (a_j − k·a_(deg−j)) / den for j = 1..deg−1, in pairs.
        for (std::size_t j = 1, l = deg - 1; j <= l; ++j, --l) {
            const double aj = a[j], al = a[l];
            a[j] = (aj - k * al) / den;
            if (l != j) a[l] = (al - k * aj) / den;
        }
    }
    return true;
}

Vec lag_difference(const Vec& x, u64 lag) {
    if (x.size() <= lag) return {};
    Vec out(x.size() - lag);
    for (std::size_t t = lag; t < x.size(); ++t) out[t - lag] = x[t] - x[t - lag];
    return out;
}

Vec difference_series(const Vec& x, const ModelSpec& spec) {
    Vec cur = x;
    for (u64 round = 0; round < spec.D; ++round) {
        if (spec.s == 0 || spec.s >= cur.size()) break;
        cur = lag_difference(cur, spec.s);
    }
    for (u64 round = 0; round < spec.d; ++round) {
        if (cur.size() <= 1) break;
        cur = lag_difference(cur, 1);
    }
    return cur;
}

}  // namespace velmora
