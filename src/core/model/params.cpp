/*
 * Cuts the flat parameter vector into its blocks and maps it between the unconstrained space the
 * optimizers search and the constrained model space. split_params, transform_params and
 * untransform_params all check the length against spec.k_params() first. layout() gives each
 * block's offset in the order split_params reads them, and map_block rewrites one block in place.
 * transform_gradient differentiates transform_params numerically to carry a constrained gradient
 * back to unconstrained space.
 */
#include "core/model/params.hpp"

#include <algorithm>
#include <cmath>

#include "core/util/format.hpp"

namespace velmora {

namespace {

ModelError non_positive_variance(double s2) {
    return ModelError::data_error("variance sigma2 must be positive, got " + format_double(s2));
}

}  // namespace

Status check_variance(const SplitParams& params) {
    // A NaN sigma2 fails the <= comparison, so it passes here.
    if (params.sigma2 && *params.sigma2 <= 0.0) return non_positive_variance(*params.sigma2);
    return ok_status();
}

Result<SplitParams> split_params(const Vec& params, const ModelSpec& spec) {
    const u64 expected = spec.k_params();
    if (params.size() != expected) return ModelError::param_length_mismatch(expected, params.size());
    SplitParams out;
    auto it = params.begin();
    // Each call copies the next len values and advances the shared iterator, so the calls below
    // must stay in block order.
    auto take = [&it](u64 len) {
        Vec block(it, it + static_cast<std::ptrdiff_t>(len));
        it += static_cast<std::ptrdiff_t>(len);
        return block;
    };
    out.trend = take(spec.n_trend());
    out.exog = take(spec.n_exog);
    out.ar = take(spec.p);
    out.ma = take(spec.q);
    out.seasonal_ar = take(spec.P);
    out.seasonal_ma = take(spec.Q);
    // The length check guarantees that, with a free scale, exactly one value is left here and it
    // is the last one.
    if (!spec.concentrate_scale) out.sigma2 = *it;
    return out;
}

// Row k of the Durbin–Levinson table holds the AR(k+1) coefficients (with
// negated sign) whose last partial autocorrelation is r_k. The table is one
// flat n×n array.
Vec constrain_ar(const Vec& x) {
    const std::size_t n = x.size();
    if (n == 0) return {};
    Vec y(n * n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        // Maps any real x into (−1, 1); for example x = 1 gives r = 1/√2 ≈ 0.7071.
        const double r = x[k] / std::sqrt(1.0 + x[k] * x[k]);
        for (std::size_t i = 0; i < k; ++i)
            y[k * n + i] = y[(k - 1) * n + i] + r * y[(k - 1) * n + (k - 1 - i)];
        y[k * n + k] = r;
    }
    Vec out(n);
    // Only the last row matters, and its sign is flipped; for example n = 1 and x = [1] give
    // [−0.7071].
    for (std::size_t i = 0; i < n; ++i) out[i] = -y[(n - 1) * n + i];
    return out;
}

Vec unconstrain_ar(const Vec& c) {
    const std::size_t n = c.size();
    if (n == 0) return {};
    Vec y(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) y[(n - 1) * n + i] = -c[i];
    // The floor replaces a denominator that is zero, negative or NaN, so that
    // coefficients outside the stationary region give large finite values.
    auto floored = [](double v) { return (v > 1e-15) ? v : 1e-15; };
    for (std::size_t k = n - 1; k >= 1; --k) {
        const double a = y[k * n + k];
        const double den = floored(1.0 - a * a);
        for (std::size_t i = 0; i < k; ++i)
            y[(k - 1) * n + i] = (y[k * n + i] - a * y[k * n + (k - 1 - i)]) / den;
    }
    Vec out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double r = y[i * n + i];
        // Inverts r = x/√(1+x²); for example r = 0.7071 gives back 1.
        out[i] = r / std::sqrt(floored(1.0 - r * r));
    }
    return out;
}

namespace {

struct BlockLayout {
    std::size_t ar, ma, sar, sma, end;
};

BlockLayout layout(const ModelSpec& spec) {
    // The trend and exog blocks come first, and b.end is the sigma2 slot when the scale is not
    // concentrated.
    BlockLayout b{};
    b.ar = spec.n_trend() + spec.n_exog;
    b.ma = b.ar + spec.p;
    b.sar = b.ma + spec.q;
    b.sma = b.sar + spec.P;
    b.end = b.sma + spec.Q;
    return b;
}

template <class Fn>
void map_block(const Vec& in, Vec& out, std::size_t begin, std::size_t len, Fn fn) {
    // An empty block leaves out untouched, so the copied values stand.
    if (len == 0) return;
    Vec block(in.begin() + static_cast<std::ptrdiff_t>(begin),
              in.begin() + static_cast<std::ptrdiff_t>(begin + len));
    Vec mapped = fn(block);
    std::copy(mapped.begin(), mapped.end(), out.begin() + static_cast<std::ptrdiff_t>(begin));
}

Vec negated(Vec v) {
    for (double& x : v) x = -x;
    return v;
}

}  // namespace

Result<Vec> transform_params(const Vec& u, const ModelSpec& spec) {
    if (u.size() != spec.k_params()) return ModelError::param_length_mismatch(spec.k_params(), u.size());
    Vec c = u;  // trend and exog blocks pass through unchanged
    const BlockLayout b = layout(spec);
    // MA blocks are invertible exactly when their negation is a stationary AR
    // polynomial, so the same map serves both sides.
    auto ma_map = [](const Vec& x) { return negated(constrain_ar(x)); };
    if (spec.enforce_stationarity) {
        map_block(u, c, b.ar, spec.p, constrain_ar);
        map_block(u, c, b.sar, spec.P, constrain_ar);
    }
    if (spec.enforce_invertibility) {
        map_block(u, c, b.ma, spec.q, ma_map);
        map_block(u, c, b.sma, spec.Q, ma_map);
    }
    // exp keeps sigma2 positive for any real u.
    if (!spec.concentrate_scale) c[b.end] = std::exp(u[b.end]);
    return c;
}

Result<Vec> untransform_params(const Vec& c, const ModelSpec& spec) {
    if (c.size() != spec.k_params()) return ModelError::param_length_mismatch(spec.k_params(), c.size());
    Vec u = c;
    const BlockLayout b = layout(spec);
    auto ma_map = [](const Vec& x) { return unconstrain_ar(negated(x)); };
    if (spec.enforce_stationarity) {
        map_block(c, u, b.ar, spec.p, unconstrain_ar);
        map_block(c, u, b.sar, spec.P, unconstrain_ar);
    }
    if (spec.enforce_invertibility) {
        map_block(c, u, b.ma, spec.q, ma_map);
        map_block(c, u, b.sma, spec.Q, ma_map);
    }
    if (!spec.concentrate_scale) {
        const double s2 = c[b.end];
        // Rejected before log, which would otherwise give NaN or −inf.
        if (s2 <= 0.0) return non_positive_variance(s2);
        u[b.end] = std::log(s2);  // NaN stays NaN
    }
    return u;
}

Result<Vec> transform_gradient(const Vec& u, const Vec& g, const ModelSpec& spec) {
    constexpr double h = 1e-7;
    auto c0 = transform_params(u, spec);
    if (!c0) return c0.error();
    // The length of u is validated inside transform_params before the length of g is compared
    // against it.
    if (g.size() != u.size()) return ModelError::param_length_mismatch(u.size(), g.size());
    Vec gu(u.size(), 0.0);
    Vec up = u;
    for (std::size_t i = 0; i < u.size(); ++i) {
        up[i] = u[i] + h;
        auto c1 = transform_params(up, spec);
        // up is restored before the error return, so every later step perturbs only one
        // coordinate.
        up[i] = u[i];
        if (!c1) return c1.error();
        double acc = 0.0;
        // gu_i ≈ Σ_j ∂c_j/∂u_i · g_j, the transposed Jacobian applied to g. This costs k_params +
        // 1 calls to transform_params.
        for (std::size_t j = 0; j < g.size(); ++j) acc += ((*c1)[j] - (*c0)[j]) * g[j];
        gu[i] = acc / h;
    }
    return gu;
}

}  // namespace velmora
