#include "core/estimation/start_params.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <Eigen/SVD>

#include "core/estimation/coordinates.hpp"
#include "core/estimation/roots.hpp"
#include "core/model/polynomial.hpp"
#include "core/statespace/missing.hpp"

namespace velmora {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Singular values of at most this magnitude are treated as zero, which makes
// the solve the minimum-norm one on a rank-deficient design.
constexpr double kSingularFloor = 1e-12;
// A block with a coefficient of larger magnitude is not a plausible start.
constexpr double kPlausibleMagnitude = 0.99;
constexpr double kVarianceFloor = 1e-6;

// x_{t−lag} for t = from..to−1, zero before the start of the series.
Vec lagged(const Vec& x, std::size_t lag, std::size_t from, std::size_t to) {
    Vec col(to - from, 0.0);
    for (std::size_t t = from; t < to; ++t)
        if (t >= lag) col[t - from] = x[t - lag];
    return col;
}

// Population variance: mean removed, divided by the count; of the values
// that are not NaN (those a missing observation touched).
double population_variance(const Vec& all) {
    const Vec e = observed_values(all);
    if (e.empty()) return 0.0;
    double mean = 0.0;
    for (double v : e) mean += v;
    mean /= static_cast<double>(e.size());
    double ss = 0.0;
    for (double v : e) ss += (v - mean) * (v - mean);
    return ss / static_cast<double>(e.size());
}

std::vector<std::size_t> lag_list(u64 order, u64 step) {
    std::vector<std::size_t> lags(order);
    for (u64 j = 0; j < order; ++j) lags[j] = (j + 1) * step;
    return lags;
}

// Every coefficient of the block becomes zero when the block's polynomial has
// an inverse root of modulus above the plausible magnitude (a root of exactly
// 0.99 is still plausible). For a single coefficient that is its magnitude.
// The roots, not the coefficients, are the measure because a stationary
// AR(2) such as (1.37, −0.74) is an ordinary start while a block of small
// coefficients can still be non-invertible: (0.6, 0.5, 0.4, 0.3) has a
// reciprocal root outside the circle. A start outside the region would
// hand the search the image of a point it cannot represent.
void reset_implausible(Vec& block, LagSide side) {
    if (block.empty()) return;
    bool implausible = std::any_of(block.begin(), block.end(), [](double c) { return !std::isfinite(c); });
    if (!implausible) {
        const std::vector<Complex> roots = inverse_roots(block, side);
        implausible = roots.size() != block.size() ||
                      std::any_of(roots.begin(), roots.end(),
                                  [](const Complex& r) { return std::abs(r) > kPlausibleMagnitude; });
    }
    if (implausible) std::fill(block.begin(), block.end(), 0.0);
}

}  // namespace

Vec difference_for_start(Vec x, const ModelSpec& spec) {
    for (u64 round = 0; round < spec.d && !x.empty(); ++round) x = lag_difference(x, 1);
    for (u64 round = 0; round < spec.D && !x.empty(); ++round) x = lag_difference(x, spec.s);
    return x;
}

std::optional<Vec> least_squares(const Columns& X, const Vec& z) {
    const std::size_t k = X.size();
    std::size_t rows = z.size();
    for (const Vec& col : X) rows = std::min(rows, col.size());
    if (k == 0 || rows == 0) return Vec(k, 0.0);
    if (rows < k) return std::nullopt;

    MatrixXd A(static_cast<Index>(rows), static_cast<Index>(k));
    VectorXd b(static_cast<Index>(rows));
    for (std::size_t j = 0; j < k; ++j)
        for (std::size_t i = 0; i < rows; ++i) A(static_cast<Index>(i), static_cast<Index>(j)) = X[j][i];
    for (std::size_t i = 0; i < rows; ++i) b(static_cast<Index>(i)) = z[i];

    // β = V·Σ⁺·Uᵀ·z, Σ⁺ inverting only the singular values above the floor.
    Eigen::BDCSVD<MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (svd.info() != Eigen::Success) return std::nullopt;
    const VectorXd& sv = svd.singularValues();
    VectorXd proj = svd.matrixU().transpose() * b;
    for (Index i = 0; i < sv.size(); ++i) proj(i) = std::abs(sv(i)) > kSingularFloor ? proj(i) / sv(i) : 0.0;
    const VectorXd beta = svd.matrixV() * proj;

    Vec out(k);
    for (std::size_t j = 0; j < k; ++j) out[j] = beta(static_cast<Index>(j));
    return out;
}

std::optional<Vec> least_squares_observed(const Columns& X, const Vec& z) {
    std::size_t rows = z.size();
    for (const Vec& col : X) rows = std::min(rows, col.size());
    std::vector<std::size_t> used;
    used.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        bool complete = !std::isnan(z[i]);
        for (std::size_t j = 0; j < X.size() && complete; ++j) complete = !std::isnan(X[j][i]);
        if (complete) used.push_back(i);
    }
    if (used.size() == rows) return least_squares(X, z);
    Columns Xs(X.size(), Vec(used.size()));
    Vec zs(used.size());
    for (std::size_t r = 0; r < used.size(); ++r) {
        zs[r] = z[used[r]];
        for (std::size_t j = 0; j < X.size(); ++j) Xs[j][r] = X[j][used[r]];
    }
    return least_squares(Xs, zs);
}

std::optional<HannanRissanen> hannan_rissanen(const Vec& x, const std::vector<std::size_t>& ar_lags,
                                              const std::vector<std::size_t>& ma_lags, bool skip_missing) {
    const auto solve = [skip_missing](const Columns& X, const Vec& z) {
        return skip_missing ? least_squares_observed(X, z) : least_squares(X, z);
    };
    const std::size_t n = x.size();
    const std::size_t m_ma = ma_lags.empty() ? 0 : *std::max_element(ma_lags.begin(), ma_lags.end());
    const std::size_t m_ar = ar_lags.empty() ? 0 : *std::max_element(ar_lags.begin(), ar_lags.end());

    // Stage 1: innovations from a long autoregression of order k = 2·m_ma.
    const std::size_t k = 2 * m_ma;
    Vec r(n, 0.0);
    if (!ma_lags.empty() && k > 0) {
        if (n <= k + 2) return std::nullopt;
        Columns design(k);
        for (std::size_t j = 1; j <= k; ++j) design[j - 1] = lagged(x, j, k, n);
        const Vec response(x.begin() + static_cast<std::ptrdiff_t>(k), x.end());
        const auto pi = solve(design, response);
        if (!pi) return std::nullopt;
        for (std::size_t t = k; t < n; ++t) {
            double fit = 0.0;
            for (std::size_t j = 1; j <= k; ++j) fit += (*pi)[j - 1] * x[t - j];
            // Unknown where a missing value enters: zero, as before k.
            const double rt = x[t] - fit;
            r[t] = skip_missing && std::isnan(rt) ? 0.0 : rt;
        }
    }

    // Stage 2: x_t on its own lags and the lagged innovations, from a start
    // late enough that every r_{t−L} comes from the long autoregression.
    const std::size_t t0 = std::max(3 * m_ma, m_ar);
    if (n <= t0 + 2) return std::nullopt;
    Columns design;
    design.reserve(ar_lags.size() + ma_lags.size());
    for (std::size_t lag : ar_lags) design.push_back(lagged(x, lag, t0, n));
    for (std::size_t lag : ma_lags) design.push_back(lagged(r, lag, t0, n));
    const Vec response(x.begin() + static_cast<std::ptrdiff_t>(t0), x.end());
    const auto coef = solve(design, response);
    if (!coef) return std::nullopt;

    const std::size_t N = response.size();
    Vec e(N);
    for (std::size_t i = 0; i < N; ++i) {
        double fit = 0.0;
        for (std::size_t j = 0; j < design.size(); ++j) fit += (*coef)[j] * design[j][i];
        e[i] = response[i] - fit;
    }
    // The first |M| residuals are dropped from the variance: their lagged
    // innovations are the least reliable.
    const std::size_t n_ma = ma_lags.size();
    double variance = 0.0;
    std::size_t counted = 0;
    for (std::size_t i = n_ma; i < N; ++i) counted += std::isnan(e[i]) ? 0 : 1;
    if (counted > 0) {
        double ss = 0.0;
        for (std::size_t i = n_ma; i < N; ++i)
            if (!std::isnan(e[i])) ss += e[i] * e[i];
        variance = ss / static_cast<double>(counted);
    } else {
        variance = population_variance(e);
    }

    HannanRissanen out;
    out.ar.assign(coef->begin(), coef->begin() + static_cast<std::ptrdiff_t>(ar_lags.size()));
    out.ma.assign(coef->begin() + static_cast<std::ptrdiff_t>(ar_lags.size()), coef->end());
    out.variance = std::max(variance, kVarianceFloor);
    return out;
}

Result<Vec> start_params(const Vec& y, const ModelSpec& spec, const Columns* exog) {
    const std::size_t n = y.size();
    // With missing values the regressions use the rows they leave complete.
    const auto solve = [&spec](const Columns& X, const Vec& z) {
        return spec.skip_missing ? least_squares_observed(X, z) : least_squares(X, z);
    };
    Vec w = difference_for_start(y, spec);
    if (w.size() <= 2) return Vec(spec.k_params(), 0.0);

    // Trend: ones and/or τ_i = n − len(w) + i, the position in the raw series.
    Vec trend;
    const u64 n_trend = spec.n_trend();
    if (n_trend > 0) {
        const std::size_t offset = n - w.size();
        Columns design;
        if (spec.trend == TrendKind::Constant || spec.trend == TrendKind::ConstantLinear)
            design.emplace_back(w.size(), 1.0);
        if (spec.trend == TrendKind::Linear || spec.trend == TrendKind::ConstantLinear) {
            Vec tau(w.size());
            for (std::size_t i = 0; i < w.size(); ++i) tau[i] = static_cast<double>(offset + i);
            design.push_back(std::move(tau));
        }
        if (auto beta = solve(design, w)) {
            trend = std::move(*beta);
            for (std::size_t i = 0; i < w.size(); ++i) {
                double fit = 0.0;
                for (std::size_t j = 0; j < design.size(); ++j) fit += trend[j] * design[j][i];
                w[i] -= fit;
            }
        } else {
            const Vec seen = observed_values(w);
            double mean = 0.0;
            for (double v : seen) mean += v;
            trend.assign(n_trend, 0.0);
            trend[0] = seen.empty() ? 0.0 : mean / static_cast<double>(seen.size());
        }
    }

    // Regression on the exogenous columns, differenced like the series.
    Vec beta;
    if (spec.n_exog > 0) {
        if (!exog) {
            beta.assign(spec.n_exog, 0.0);
        } else {
            Columns xd;
            xd.reserve(exog->size());
            std::size_t m = w.size();
            for (const Vec& col : *exog) {
                xd.push_back(difference_for_start(col, spec));
                m = std::min(m, xd.back().size());
            }
            // least_squares uses the first m rows of w and of every column.
            std::optional<Vec> solved;
            if (m > 0) solved = solve(xd, w);
            beta = solved ? std::move(*solved) : Vec(xd.size(), 0.0);
            for (std::size_t t = 0; t < m; ++t)
                for (std::size_t i = 0; i < xd.size(); ++i) w[t] -= beta[i] * xd[i][t];
        }
    }

    Vec ar(spec.p, 0.0), ma(spec.q, 0.0), sar(spec.P, 0.0), sma(spec.Q, 0.0);
    std::optional<double> hr_variance;
    if (spec.p + spec.q > 0) {
        if (auto hr = hannan_rissanen(w, lag_list(spec.p, 1), lag_list(spec.q, 1), spec.skip_missing)) {
            ar = std::move(hr->ar);
            ma = std::move(hr->ma);
            hr_variance = hr->variance;
        }
    }
    if (spec.P + spec.Q > 0 && spec.s > 0) {
        if (auto hr = hannan_rissanen(w, lag_list(spec.P, spec.s), lag_list(spec.Q, spec.s), spec.skip_missing)) {
            sar = std::move(hr->ar);
            sma = std::move(hr->ma);
            if (!hr_variance) hr_variance = hr->variance;
        }
    }
    reset_implausible(ar, LagSide::Ar);
    reset_implausible(ma, LagSide::Ma);
    reset_implausible(sar, LagSide::Ar);
    reset_implausible(sma, LagSide::Ma);

    // The regression gives the mean of the differenced series, a + b·τ with
    // τ the raw position; the model carries it as the state intercept that
    // keeps that mean under the start's AR polynomial. Left as a level, the
    // intercept would imply a mean of a/φ*(1), far from the data whenever
    // the AR start is persistent. With t = τ − (d + s·D) the prepared
    // position under simple differencing (t = τ otherwise), the mean form of
    // coordinates.hpp is α = a + b·(1 + τ − t), β = b.
    if (!trend.empty() && trend.size() == n_trend) {
        const ArLevel level = ar_level(ar, sar, spec.s);
        Vec mean_form = trend;
        if (spec.trend == TrendKind::ConstantLinear) mean_form[0] = trend[0] - trend[1] * mean_form_time(0, spec);
        trend = trend_from_mean_form(spec.trend, mean_form, level);
    }

    Vec out;
    out.reserve(spec.k_params());
    for (const Vec* block : {&trend, &beta, &ar, &ma, &sar, &sma}) out.insert(out.end(), block->begin(), block->end());

    if (!spec.concentrate_scale) {
        double variance = 0.0;
        if (hr_variance) {
            variance = *hr_variance;
        } else {
            // Residuals of the (reset) AR filters: e_t = w_t − Σ φ_j·w_{t−j},
            // then e′_t = e_t − Σ Φ_j·e_{t−j·s}.
            Vec e;
            for (std::size_t t = ar.size(); t < w.size(); ++t) {
                double v = w[t];
                for (std::size_t j = 1; j <= ar.size(); ++j) v -= ar[j - 1] * w[t - j];
                e.push_back(v);
            }
            if (spec.P > 0 && spec.s > 0) {
                const std::size_t span = spec.P * spec.s;
                Vec es;
                for (std::size_t t = span; t < e.size(); ++t) {
                    double v = e[t];
                    for (std::size_t j = 1; j <= sar.size(); ++j) v -= sar[j - 1] * e[t - j * spec.s];
                    es.push_back(v);
                }
                e = std::move(es);
            }
            variance = e.empty() ? kVarianceFloor : std::max(population_variance(e), kVarianceFloor);
        }
        out.push_back(variance);
    }

    if (out.size() != spec.k_params())
        return ModelError::data_error("failed to build start params: expected length " +
                                      std::to_string(spec.k_params()) + ", got " + std::to_string(out.size()));
    return out;
}

}  // namespace velmora
