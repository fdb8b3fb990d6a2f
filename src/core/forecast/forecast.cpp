#include "core/forecast/forecast.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/forecast/propagate.hpp"
#include "core/model/polynomial.hpp"
#include "core/statespace/exact_start.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/missing.hpp"
#include "core/util/distributions.hpp"

namespace velmora {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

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

// Under an exact diffuse start with missing values the forecasts come from
// the filter of the levels started exactly (exact_start.hpp): it carries the
// missing values among the last levels, from which the differenced
// forecasts would have to be integrated, as predictions with their
// uncertainty, and it uses the observed values whose differences a missing
// value removed from the likelihood.
Result<ForecastResult> forecast_levels_exact(const Vec& y, const ModelSpec& spec, const SplitParams& params,
                                             u64 h, double alpha, const Columns* exog,
                                             const Columns* future_exog) {
    auto started = exact_start(y, spec, params, exog);
    if (!started) return std::move(started).error();
    const ExactStart& es = *started;
    auto run = kalman_filter(es.y, es.ss, es.init, filter_options(es.spec));
    if (!run) return std::move(run).error();
    const FilterOutput& out = run->output;
    return forecast_from_state(es.ss, out.predicted_state, out.predicted_cov, out.scale, h, alpha, future_exog,
                               params.exog, spec.trend, params.trend, y.size(), spec.concentrate_scale);
}

// Whether one of the last d + s·D values, from which the differenced
// forecasts are integrated, is missing.
bool integration_base_missing(const Vec& y, const ModelSpec& spec) {
    const std::size_t k = static_cast<std::size_t>(spec.d + spec.s * spec.D);
    for (std::size_t i = 0; i < k && i < y.size(); ++i)
        if (is_missing(y[y.size() - 1 - i])) return true;
    return false;
}

Result<ForecastResult> forecast_simple_differenced(const Vec& y, const ModelSpec& spec,
                                                   const SplitParams& params, u64 h, double alpha,
                                                   const Columns* exog,
                                                   const Columns* future_exog) {
    const std::size_t n = y.size();
    if (spec.skip_missing && has_missing(y)) {
        if (spec.exact_diffuse) {
            auto levels = forecast_levels_exact(y, spec, params, h, alpha, exog, future_exog);
            if (levels || integration_base_missing(y, spec)) return levels;
        } else if (integration_base_missing(y, spec)) {
            return ModelError::data_error(
                "simple_differencing cannot integrate the forecasts back to levels: one of the last d + s*D = " +
                std::to_string(spec.d + spec.s * spec.D) + " values of the series is missing");
        }
    }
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
    auto run = kalman_filter(diffed->y, *ss, init, filter_options(spec));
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
                                       params.exog, spec.trend, params.trend, m + spec.time_offset,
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
    full.exact_diffuse = false;
    full.time_offset = 0;
    if (!integrates_seasonally(spec, n)) full.D = 0;
    auto full_ss = build_state_space(full, params, 0, nullptr);
    if (!full_ss) return std::move(full_ss).error();
    const Index k_diff = full_ss->k_diff;
    const Index k_arma = full_ss->k_states - k_diff;
    MatrixXd P0 = MatrixXd::Zero(full_ss->k_states, full_ss->k_states);
    P0.block(k_diff, k_diff, k_arma, k_arma) = out.predicted_cov;
    detail::ForecastEngine engine(*full_ss);
    engine.run_variance(P0, spec.concentrate_scale ? out.scale : 1.0, h, r.variance.data());

    fill_intervals(r, distributions::interval_quantile(alpha));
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
    const double z = distributions::interval_quantile(alpha);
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
    auto run = kalman_filter(y, *ss, init, filter_options(spec));
    if (!run) return std::move(run).error();
    const FilterOutput& out = run->output;
    return forecast_from_state(*ss, out.predicted_state, out.predicted_cov, out.scale, h, alpha,
                               future_exog, params.exog, spec.trend, params.trend, y.size(),
                               spec.concentrate_scale);
}

}  // namespace velmora
