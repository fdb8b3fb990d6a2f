#include "core/estimation/coordinates.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <Eigen/SVD>

#include "core/estimation/start_params.hpp"

namespace velmora {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// The regression coefficients are searched in units of ten standard errors.
constexpr double kScaleMultiple = 10.0;
// Singular values at most this large (relative to the largest) are left out
// of the standard errors: a column that is (nearly) a combination of the
// others has no standard error of its own.
constexpr double kRelativeSingularFloor = 1e-12;

struct Offsets {
    std::size_t trend, exog, ar, ma, sar;
};

Offsets offsets_of(const ModelSpec& spec) {
    Offsets o{};
    o.trend = 0;
    o.exog = spec.n_trend();
    o.ar = o.exog + spec.n_exog;
    o.ma = o.ar + spec.p;
    o.sar = o.ma + spec.q;
    return o;
}

Vec slice(const Vec& v, std::size_t from, std::size_t len) {
    return Vec(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + len));
}

// A(1) and K of the constrained AR polynomials read from the transformed AR
// blocks of an unconstrained vector (mean form implies enforced
// stationarity, so the blocks go through constrain_ar).
ArLevel level_of(const ModelSpec& spec, const Vec& u) {
    const Offsets o = offsets_of(spec);
    return ar_level(constrain_ar(slice(u, o.ar, spec.p)), constrain_ar(slice(u, o.sar, spec.P)), spec.s);
}

}  // namespace

ArLevel ar_level(const Vec& ar, const Vec& seasonal_ar, u64 s) {
    // φ(1) = 1 − Σ φ_j and φ′(1) = −Σ j·φ_j; likewise for Φ. With
    // A(z) = φ(z)·Φ(z^s): A(1) = φ(1)·Φ(1), A′(1) = φ′(1)·Φ(1) + s·φ(1)·Φ′(1).
    double phi1 = 1.0, dphi1 = 0.0, Phi1 = 1.0, dPhi1 = 0.0;
    for (std::size_t j = 0; j < ar.size(); ++j) {
        phi1 -= ar[j];
        dphi1 -= static_cast<double>(j + 1) * ar[j];
    }
    for (std::size_t j = 0; j < seasonal_ar.size(); ++j) {
        Phi1 -= seasonal_ar[j];
        dPhi1 -= static_cast<double>(j + 1) * seasonal_ar[j];
    }
    const double a_prime = dphi1 * Phi1 + static_cast<double>(s) * phi1 * dPhi1;
    return ArLevel{phi1 * Phi1, -a_prime};
}

Vec trend_from_mean_form(TrendKind trend, const Vec& v, ArLevel level) {
    switch (trend) {
        case TrendKind::Constant:
        case TrendKind::Linear:
            return {level.a1 * v[0]};
        case TrendKind::ConstantLinear:
            return {level.a1 * v[0] + level.k * v[1], level.a1 * v[1]};
        case TrendKind::None:
            break;
    }
    return {};
}

Vec trend_to_mean_form(TrendKind trend, const Vec& c, ArLevel level) {
    if (!(level.a1 != 0.0) || !std::isfinite(level.a1)) return c;
    switch (trend) {
        case TrendKind::Constant:
        case TrendKind::Linear:
            return {c[0] / level.a1};
        case TrendKind::ConstantLinear: {
            const double beta = c[1] / level.a1;
            return {(c[0] - level.k * beta) / level.a1, beta};
        }
        case TrendKind::None:
            break;
    }
    return {};
}

double mean_form_time(std::size_t raw_position, const ModelSpec& spec) {
    // Positions count the series as given; the trend's clock starts at its
    // first observation, or at the first difference under simple
    // differencing (time_offset then puts it back for an exact diffuse start).
    const double offset = spec.simple_differencing
                              ? static_cast<double>(spec.d + spec.s * spec.D) - static_cast<double>(spec.time_offset)
                              : 0.0;
    return static_cast<double>(raw_position) - offset - 1.0;
}

SearchCoordinates identity_coordinates(const ModelSpec& spec) {
    return SearchCoordinates{false, Vec(spec.k_params(), 1.0)};
}

SearchCoordinates search_coordinates(const Vec& y, const ModelSpec& spec, const Columns* exog) {
    SearchCoordinates coords = identity_coordinates(spec);
    const u64 n_trend = spec.n_trend();
    coords.mean_form = n_trend > 0 && spec.enforce_stationarity;
    const bool scale_trend = coords.mean_form;
    const bool scale_exog = spec.n_exog > 0 && exog && exog->size() == spec.n_exog;
    if (!scale_trend && !scale_exog) return coords;

    // The regression of the differenced series on the mean-form trend
    // columns (ones; t − 1 with t the position in the prepared series) and
    // on the differenced exogenous columns: the trend and the regression
    // removed together, as the model has them.
    const Vec w = difference_for_start(y, spec);
    const std::size_t raw_offset = y.size() - w.size();
    Columns design;
    std::vector<std::size_t> target;  // coordinate of each design column
    if (scale_trend) {
        if (spec.trend == TrendKind::Constant || spec.trend == TrendKind::ConstantLinear) {
            design.emplace_back(w.size(), 1.0);
            target.push_back(0);
        }
        if (spec.trend == TrendKind::Linear || spec.trend == TrendKind::ConstantLinear) {
            Vec time(w.size());
            for (std::size_t i = 0; i < w.size(); ++i) time[i] = mean_form_time(raw_offset + i, spec);
            design.push_back(std::move(time));
            target.push_back(n_trend - 1);
        }
    }
    std::size_t rows = w.size();
    if (scale_exog) {
        for (std::size_t j = 0; j < exog->size(); ++j) {
            design.push_back(difference_for_start((*exog)[j], spec));
            rows = std::min(rows, design.back().size());
            target.push_back(n_trend + j);
        }
    }
    const std::size_t k = design.size();
    // The rows without a missing value (all of them unless some are).
    std::vector<std::size_t> used;
    used.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i)
        if (!std::isnan(w[i])) used.push_back(i);
    rows = used.size();
    if (rows <= k) return coords;

    MatrixXd X(static_cast<Index>(rows), static_cast<Index>(k));
    VectorXd z(static_cast<Index>(rows));
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t i = used[r];
        z(static_cast<Index>(r)) = w[i];
        for (std::size_t j = 0; j < k; ++j) X(static_cast<Index>(r), static_cast<Index>(j)) = design[j][i];
    }
    if (!X.allFinite() || !z.allFinite()) return coords;
    Eigen::JacobiSVD<MatrixXd> svd(X, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const VectorXd& sv = svd.singularValues();
    if (sv.size() == 0 || !(sv(0) > 0.0)) return coords;
    const double floor = sv(0) * kRelativeSingularFloor;
    VectorXd proj = svd.matrixU().transpose() * z;
    for (Index i = 0; i < sv.size(); ++i) proj(i) = sv(i) > floor ? proj(i) / sv(i) : 0.0;
    const VectorXd beta = svd.matrixV() * proj;
    const double rss = (z - X * beta).squaredNorm();
    const double s2 = rss / static_cast<double>(rows - k);
    // Var(β̂_j) = s²·[(XᵀX)⁺]_jj = s²·Σ_i V_ji² / σ_i².
    for (std::size_t j = 0; j < k; ++j) {
        double var = 0.0;
        for (Index i = 0; i < sv.size(); ++i)
            if (sv(i) > floor) {
                const double vji = svd.matrixV()(static_cast<Index>(j), i);
                var += vji * vji / (sv(i) * sv(i));
            }
        const double se = std::sqrt(s2 * var);
        if (std::isfinite(se) && se > 0.0) coords.scale[target[j]] = kScaleMultiple * se;
    }
    return coords;
}

Vec keep_trend_mean(const ModelSpec& spec, const Vec& from, Vec to) {
    const std::size_t n_trend = spec.n_trend();
    if (n_trend == 0 || from.size() != spec.k_params() || to.size() != spec.k_params()) return to;
    const Offsets o = offsets_of(spec);
    const ArLevel from_level = ar_level(slice(from, o.ar, spec.p), slice(from, o.sar, spec.P), spec.s);
    const ArLevel to_level = ar_level(slice(to, o.ar, spec.p), slice(to, o.sar, spec.P), spec.s);
    if (!(from_level.a1 != 0.0) || !std::isfinite(from_level.a1)) return to;
    const Vec mean_form = trend_to_mean_form(spec.trend, slice(from, 0, n_trend), from_level);
    const Vec c = trend_from_mean_form(spec.trend, mean_form, to_level);
    for (std::size_t i = 0; i < n_trend; ++i) to[i] = c[i];
    return to;
}

Vec to_public(const SearchCoordinates& coords, const ModelSpec& spec, const Vec& z) {
    Vec u = z;
    const std::size_t n_reg = spec.n_trend() + spec.n_exog;
    for (std::size_t i = 0; i < n_reg && i < u.size(); ++i) u[i] = coords.scale[i] * z[i];
    if (coords.mean_form && u.size() == spec.k_params()) {
        const Vec v = slice(u, 0, spec.n_trend());
        const Vec c = trend_from_mean_form(spec.trend, v, level_of(spec, z));
        for (std::size_t i = 0; i < c.size(); ++i) u[i] = c[i];
    }
    return u;
}

Vec from_public(const SearchCoordinates& coords, const ModelSpec& spec, const Vec& u) {
    Vec z = u;
    if (coords.mean_form && u.size() == spec.k_params()) {
        const Vec c = slice(u, 0, spec.n_trend());
        const Vec v = trend_to_mean_form(spec.trend, c, level_of(spec, u));
        for (std::size_t i = 0; i < v.size(); ++i) z[i] = v[i];
    }
    const std::size_t n_reg = spec.n_trend() + spec.n_exog;
    for (std::size_t i = 0; i < n_reg && i < z.size(); ++i) z[i] /= coords.scale[i];
    return z;
}

Vec gradient_to_search(const SearchCoordinates& coords, const ModelSpec& spec, const Vec& z, const Vec& g_u,
                       const Vec& g_c) {
    Vec g = g_u;
    const std::size_t n_trend = spec.n_trend();
    const std::size_t n_reg = n_trend + spec.n_exog;
    if (!coords.mean_form || z.size() != spec.k_params() || g_c.size() != z.size()) {
        for (std::size_t i = 0; i < n_reg && i < g.size(); ++i) g[i] = coords.scale[i] * g_u[i];
        return g;
    }

    Vec v(n_trend);
    for (std::size_t i = 0; i < n_trend; ++i) v[i] = coords.scale[i] * z[i];
    const ArLevel level = level_of(spec, z);
    // ∂c/∂v is the linear map of trend_from_mean_form: A(1) on the diagonal
    // and, for 'ct', K in the (c_0, β) place. The trend is not transformed,
    // so g_u and g_c agree on it.
    if (spec.trend == TrendKind::ConstantLinear) {
        g[0] = coords.scale[0] * level.a1 * g_c[0];
        g[1] = coords.scale[1] * (level.k * g_c[0] + level.a1 * g_c[1]);
    } else {
        g[0] = coords.scale[0] * level.a1 * g_c[0];
    }
    for (std::size_t i = n_trend; i < n_reg; ++i) g[i] = coords.scale[i] * g_u[i];

    // g_{a_j} = Σ_i g_φ_i·∂φ_i/∂a_j + Σ_k g_c_k·∂c_k/∂a_j for every AR
    // coordinate of the non-seasonal block and of the seasonal block.
    const Offsets o = offsets_of(spec);
    Vec zs = z;
    auto chain_block = [&](std::size_t from, std::size_t len) {
        for (std::size_t j = from; j < from + len; ++j) {
            const double h = 1e-5 * std::max(1.0, std::abs(z[j]));
            zs[j] = z[j] + h;
            const Vec phi_plus = constrain_ar(slice(zs, from, len));
            const Vec c_plus = trend_from_mean_form(spec.trend, v, level_of(spec, zs));
            zs[j] = z[j] - h;
            const Vec phi_minus = constrain_ar(slice(zs, from, len));
            const Vec c_minus = trend_from_mean_form(spec.trend, v, level_of(spec, zs));
            zs[j] = z[j];
            double acc = 0.0;
            for (std::size_t i = 0; i < len; ++i) acc += g_c[from + i] * (phi_plus[i] - phi_minus[i]);
            for (std::size_t k = 0; k < n_trend; ++k) acc += g_c[k] * (c_plus[k] - c_minus[k]);
            g[j] = acc / (2.0 * h);
        }
    };
    chain_block(o.ar, spec.p);
    chain_block(o.sar, spec.P);
    return g;
}

}  // namespace velmora
