#include "core/forecast/forecast.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/forecast/propagate.hpp"
#include "core/model/polynomial.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"

namespace velmora {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Acklam's coefficients: central region in r = (x − ½)², tails in
// q = √(−2·ln(tail probability)).
constexpr double kAcklamC[] = {-0.007784894002430293, -0.3223964580411365, -2.400758277161838,
                               -2.549732539343734,    4.374664141464968,   2.938163982698783};
constexpr double kAcklamD[] = {0.007784695709041462, 0.3224671290700398, 2.445134137142996,
                               3.754408661907416};

// The lower tail, Φ⁻¹(p) for p below 0.02425, in q = √(−2·ln p).
double acklam_lower_tail(double q) {
    const double* c = kAcklamC;
    const double* d = kAcklamD;
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
}

}  // namespace

double normal_quantile(double x) {
    static constexpr double a[] = {-39.69683028665376, 220.9460984245205, -275.9285104469687,
                                   138.357751867269,   -30.66479806614716, 2.506628277459239};
    static constexpr double b[] = {-54.47609879822406, 161.5858368580409, -155.6989798598866,
                                   66.80131188771972,  -13.28068155288572};
    constexpr double kLow = 0.02425;
    constexpr double kHigh = 1.0 - kLow;
    constexpr double inf = std::numeric_limits<double>::infinity();

    if (x <= 0.0) return -inf;
    if (x >= 1.0) return inf;
    if (std::abs(x - 0.5) < 1e-15) return 0.0;
    if (x < kLow) return acklam_lower_tail(std::sqrt(-2.0 * std::log(x)));
    if (x <= kHigh) {
        const double q = x - 0.5;
        const double r = q * q;
        return q * (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) /
               (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
    }
    return -acklam_lower_tail(std::sqrt(-2.0 * std::log(1.0 - x)));
}

// z = Φ⁻¹(1 − α/2) = −Φ⁻¹(α/2) by the symmetry of the normal law. The
// second form keeps the tail probability as given: 1 − α/2 rounds to 1 for
// α below about 1.1e-16 (Φ⁻¹(1) = ∞ would give infinite limits, and NaN
// where the variance is 0), while α/2 is exact down to the subnormals.
// Elsewhere the two agree up to the rounding of 1 − α/2. Only the smallest
// subnormal α has α/2 = 0; its tail variable √(−2·ln(α/2)) is formed from
// ln α − ln 2 instead.
double interval_quantile(double alpha) {
    const double p = alpha / 2.0;
    if (p > 0.0 || !(alpha > 0.0)) return -normal_quantile(p);
    return -acklam_lower_tail(std::sqrt(-2.0 * (std::log(alpha) - std::log(2.0))));
}

namespace {

detail::FutureView view_of(const Columns& cols) {
    detail::FutureView v;
    v.reserve(cols.size());
    for (const Vec& c : cols) v.emplace_back(c.data(), c.size());
    return v;
}

ForecastResult sized_result(u64 h) {
    ForecastResult r;
    r.mean.resize(h);
    r.variance.resize(h);
    r.ci_lower.resize(h);
    r.ci_upper.resize(h);
    return r;
}

// The checks of the predicted state that the propagation relies on. The
// trend check is the one a caller can meet; the dimension check only guards
// against a state that does not belong to the system.
Status check_state(const StateSpace& ss, const VectorXd& a, const MatrixXd& P, TrendKind trend,
                   const Vec& trend_coeffs) {
    if (trend != TrendKind::None && !trend_coeffs.empty() && ss.k_diff >= a.size())
        return ModelError::state_space_failed("trend state index " + std::to_string(ss.k_diff) +
                                              " out of bounds (state dim=" +
                                              std::to_string(ss.k_states) + ")");
    if (a.size() != ss.k_states || P.rows() != ss.k_states || P.cols() != ss.k_states)
        return ModelError::invalid_input(
            "predicted state of dimension " + std::to_string(a.size()) + " with a " +
            std::to_string(P.rows()) + "x" + std::to_string(P.cols()) +
            " covariance does not match a state space of dimension " +
            std::to_string(ss.k_states));
    return ok_status();
}

void fill_intervals(ForecastResult& r, double z) {
    for (std::size_t k = 0; k < r.mean.size(); ++k) {
        const double half = z * std::sqrt(std::max(r.variance[k], 0.0));
        r.ci_lower[k] = r.mean[k] - half;
        r.ci_upper[k] = r.mean[k] + half;
    }
}

// Differences one future regressor the way the observed ones are: the
// concatenation [observed; future rows 0..h−1] is differenced like the
// series and its last h values kept, so that the first forecast period is
// differenced against the last observed values.
Vec difference_future(const Vec& observed, std::span<const double> future, u64 h,
                      const ModelSpec& spec) {
    Vec joined;
    joined.reserve(observed.size() + h);
    joined.insert(joined.end(), observed.begin(), observed.end());
    joined.insert(joined.end(), future.begin(), future.begin() + static_cast<std::ptrdiff_t>(h));
    Vec diffed = difference_series(joined, spec);
    if (diffed.size() <= h) return diffed;
    return Vec(diffed.end() - static_cast<std::ptrdiff_t>(h), diffed.end());
}

// Under simple differencing the means of the differenced series are
// integrated back to levels: d regular rounds (a running sum started at the
// last level of each lower-order difference), then one seasonal round
// (adding the value s periods earlier, observed or forecast).
void integrate_means(Vec& mean, const Vec& y, const ModelSpec& spec) {
    const std::size_t h = mean.size();
    const std::size_t s = spec.s;
    if (spec.d > 0) {
        Vec x = y;
        for (u64 round = 0; round < spec.D; ++round) {
            if (s > 0 && s < x.size()) {
                Vec next(x.size() - s);
                for (std::size_t i = 0; i < next.size(); ++i) next[i] = x[i + s] - x[i];
                x.swap(next);
            }
        }
        // levels[r] is the last value of the r-th regular difference of x.
        Vec levels{x.empty() ? 0.0 : x.back()};
        Vec w = x;
        for (u64 round = 1; round < spec.d; ++round) {
            if (w.size() < 2) {
                levels.push_back(0.0);
                continue;
            }
            Vec next(w.size() - 1);
            for (std::size_t i = 0; i < next.size(); ++i) next[i] = w[i + 1] - w[i];
            w.swap(next);
            levels.push_back(w.back());
        }
        for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
            double acc = *it;
            for (std::size_t k = 0; k < h; ++k) {
                acc += mean[k];
                mean[k] = acc;
            }
        }
    }
    const std::size_t n = y.size();
    if (s > 0 && s < n && spec.D > 0) {
        for (std::size_t k = 0; k < h; ++k) {
            const double base = k < s ? y[n - s + k] : mean[k - s];
            mean[k] = base + mean[k];
        }
    }
}

// Whether the seasonal round of the integration above takes place.
bool integrates_seasonally(const ModelSpec& spec, std::size_t n) {
    return spec.s > 0 && spec.s < n && spec.D > 0;
}

Result<ForecastResult> forecast_simple_differenced(const Vec& y, const ModelSpec& spec,
                                                   const SplitParams& params, u64 h, double alpha,
                                                   const Columns* exog,
                                                   const Columns* future_exog) {
    const std::size_t n = y.size();
    const std::size_t m = difference_series(y, spec).size();
    const std::size_t drop = n - m;
    if (exog) {
        for (std::size_t j = 0; j < exog->size(); ++j)
            if ((*exog)[j].size() < drop)
                return ModelError::invalid_input(
                    "exog column " + std::to_string(j) + " has " +
                    std::to_string((*exog)[j].size()) +
                    " rows, but simple_differencing requires dropping " + std::to_string(drop) +
                    " rows");
    }
    // The regressors enter differenced, exactly as in the likelihood: the
    // model that was estimated is Δy_t = β'·Δx_t + ARMA.
    auto diffed = simple_difference(y, spec, exog);
    if (!diffed) return std::move(diffed).error();
    const Columns* dx = diffed->exog ? &*diffed->exog : nullptr;

    auto ss = build_state_space(spec, params, m, dx);
    if (!ss) return std::move(ss).error();
    const InitialState init = initialize_state(*ss, spec);
    auto run = kalman_filter(diffed->y, *ss, init, {.concentrate_scale = spec.concentrate_scale});
    if (!run) return std::move(run).error();
    const FilterOutput& out = run->output;

    // The future regressors are checked as given (in levels), then
    // differenced behind the observed ones.
    std::optional<detail::FutureView> given;
    if (future_exog) given = view_of(*future_exog);
    if (auto st = detail::check_future_exog(given ? &*given : nullptr, params.exog.size(), h); !st)
        return std::move(st).error();
    std::optional<Columns> future_diffed;
    if (future_exog) {
        Columns cols;
        cols.reserve(future_exog->size());
        for (std::size_t j = 0; j < future_exog->size(); ++j) {
            const Vec empty;
            const Vec& observed = (exog && j < exog->size()) ? (*exog)[j] : empty;
            if (observed.size() < drop)
                return ModelError::invalid_input(
                    "exog column " + std::to_string(j) + " has " +
                    std::to_string(observed.size()) +
                    " rows, but simple_differencing requires dropping " + std::to_string(drop) +
                    " rows");
            cols.push_back(difference_future(observed, (*future_exog)[j], h, spec));
        }
        future_diffed = std::move(cols);
    }

    auto diff_fc = forecast_from_state(*ss, out.predicted_state, out.predicted_cov, out.scale, h,
                                       alpha, future_diffed ? &*future_diffed : nullptr,
                                       params.exog, spec.trend, params.trend, m,
                                       spec.concentrate_scale);
    if (!diff_fc) return std::move(diff_fc).error();
    ForecastResult r = std::move(diff_fc).value();
    if (h == 0) return r;

    integrate_means(r.mean, y, spec);

    // The variance of the integrated forecast is that of the model with its
    // differencing states: at the origin those states are functions of the
    // observed y, so they start with zero covariance, and the ARMA block
    // starts from the filter's predicted covariance. A running sum of the
    // differenced variances would ignore the correlation of the step errors
    // (right only for a random walk).
    ModelSpec full = spec;
    full.simple_differencing = false;
    if (!integrates_seasonally(spec, n)) full.D = 0;
    auto full_ss = build_state_space(full, params, 0, nullptr);
    if (!full_ss) return std::move(full_ss).error();
    const Index k_diff = full_ss->k_diff;
    const Index k_arma = full_ss->k_states - k_diff;
    MatrixXd P0 = MatrixXd::Zero(full_ss->k_states, full_ss->k_states);
    P0.block(k_diff, k_diff, k_arma, k_arma) = out.predicted_cov;
    detail::ForecastEngine engine(*full_ss);
    engine.run_variance(P0, spec.concentrate_scale ? out.scale : 1.0, h, r.variance.data());

    fill_intervals(r, interval_quantile(alpha));
    return r;
}

}  // namespace

Result<ForecastResult> forecast_from_state(const StateSpace& ss, const VectorXd& a,
                                           const MatrixXd& P, double scale, u64 h, double alpha,
                                           const Columns* future_exog, const Vec& beta,
                                           TrendKind trend, const Vec& trend_coeffs, u64 t0,
                                           bool concentrate_scale) {
    std::optional<detail::FutureView> future;
    if (future_exog) future = view_of(*future_exog);
    const detail::FutureView* fv = future ? &*future : nullptr;
    if (auto st = detail::check_future_exog(fv, beta.size(), h); !st) return std::move(st).error();
    if (h == 0) return ForecastResult{};
    if (auto st = check_state(ss, a, P, trend, trend_coeffs); !st) return std::move(st).error();

    ForecastResult r = sized_result(h);
    const double z = interval_quantile(alpha);
    const double f = concentrate_scale ? scale : 1.0;
    detail::ForecastEngine engine(ss);
    engine.run(a, P, f, h, z, fv, beta, trend, trend_coeffs, t0,
               {r.mean.data(), r.variance.data(), r.ci_lower.data(), r.ci_upper.data()});
    return r;
}

Result<ForecastResult> forecast(const Vec& y, const ModelSpec& spec, const SplitParams& params,
                                u64 h, double alpha, const Columns* exog,
                                const Columns* future_exog) {
    if (auto st = check_variance(params); !st) return std::move(st).error();
    if (spec.simple_differencing)
        return forecast_simple_differenced(y, spec, params, h, alpha, exog, future_exog);
    auto ss = build_state_space(spec, params, y.size(), exog);
    if (!ss) return std::move(ss).error();
    const InitialState init = initialize_state(*ss, spec);
    auto run = kalman_filter(y, *ss, init, {.concentrate_scale = spec.concentrate_scale});
    if (!run) return std::move(run).error();
    const FilterOutput& out = run->output;
    return forecast_from_state(*ss, out.predicted_state, out.predicted_cov, out.scale, h, alpha,
                               future_exog, params.exog, spec.trend, params.trend, y.size(),
                               spec.concentrate_scale);
}

}  // namespace velmora
