#include "core/forecast/propagate.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace velmora::detail {

using Eigen::Index;

Status check_future_exog(const FutureView* future, std::size_t n_beta, u64 h) {
    if (n_beta > 0 && h > 0 && !future)
        return ModelError::invalid_input(
            "model has exogenous variables: future_exog is required for forecasting");
    if (!future) return ok_status();
    if (future->size() != n_beta)
        return ModelError::invalid_input("future_exog column count mismatch: expected " +
                                         std::to_string(n_beta) + ", got " +
                                         std::to_string(future->size()));
    for (std::size_t j = 0; j < future->size(); ++j) {
        const auto col = (*future)[j];
        if (col.size() < h)
            return ModelError::invalid_input("future_exog column " + std::to_string(j) + " has " +
                                             std::to_string(col.size()) + " rows but " +
                                             std::to_string(h) + " forecast steps requested");
        // Every row counts, also those beyond h that never enter a mean.
        for (double x : col)
            if (!std::isfinite(x))
                return ModelError::invalid_input("future_exog column " + std::to_string(j) +
                                                 " contains NaN or Inf values");
    }
    return ok_status();
}

double trend_value(TrendKind kind, const Vec& coeffs, double t) {
    if (coeffs.empty()) return 0.0;
    switch (kind) {
        case TrendKind::Constant: return coeffs[0];
        case TrendKind::Linear: return t * coeffs[0];
        case TrendKind::ConstantLinear: return coeffs[0] + t * (coeffs.size() > 1 ? coeffs[1] : 0.0);
        case TrendKind::None: break;
    }
    return 0.0;
}

ForecastEngine::ForecastEngine(const StateSpace& ss) : kern_(ss) {
    const Index k = ss.k_states;
    a_.setZero(k);
    a_next_.setZero(k);
    g_.setZero(k);
    P_.setZero(k, k);
    P_next_.setZero(k, k);
    work_.setZero(k, k);
}

void ForecastEngine::run(const Eigen::VectorXd& a0, const Eigen::MatrixXd& P0, double f, u64 h,
                         double z, const FutureView* future, const Vec& beta, TrendKind trend,
                         const Vec& trend_coeffs, u64 t0, Out out) {
    const bool has_trend = trend != TrendKind::None && !trend_coeffs.empty();
    const Index trend_row = kern_.system().k_diff;
    const std::size_t n_reg = future ? std::min(future->size(), beta.size()) : 0;
    a_ = a0;
    P_ = P0;
    for (u64 k = 0; k < h; ++k) {
        double mean = kern_.design_dot(a_);
        for (std::size_t j = 0; j < n_reg; ++j) mean += beta[j] * (*future)[j][k];
        kern_.cov_times_design(P_, g_);
        double var = kern_.design_dot(g_) * f;
        if (var <= 0.0) var = 0.0;
        const double half = z * std::sqrt(var);
        out.mean[k] = mean;
        out.variance[k] = var;
        out.ci_lower[k] = mean - half;
        out.ci_upper[k] = mean + half;
        if (k + 1 == h) break;  // the state after the last step is not needed

        kern_.transition_times(a_, a_next_);
        if (has_trend)
            a_next_(trend_row) +=
                trend_value(trend, trend_coeffs, static_cast<double>(t0) + static_cast<double>(k));
        a_.swap(a_next_);
        kern_.predict_cov(P_, work_, P_next_);
        P_.swap(P_next_);
    }
}

void ForecastEngine::run_variance(const Eigen::MatrixXd& P0, double f, u64 h, double* variance) {
    P_ = P0;
    for (u64 k = 0; k < h; ++k) {
        kern_.cov_times_design(P_, g_);
        const double var = kern_.design_dot(g_) * f;
        variance[k] = var <= 0.0 ? 0.0 : var;
        if (k + 1 == h) break;
        kern_.predict_cov(P_, work_, P_next_);
        P_.swap(P_next_);
    }
}

}  // namespace velmora::detail
