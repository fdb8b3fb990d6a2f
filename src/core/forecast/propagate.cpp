/*
 * Checks the forecast regressors and runs the forecast recursion for one origin at a time. run
 * first fills all h variances from P0, using the cached directions W_ and disturbance sums. It
 * then moves the state mean forward one transition per step, adding β·x and the trend, and writes
 * into arrays the caller owns. W_ and disturbance_ are rebuilt only when h changes, so origins
 * that share a horizon reuse them.
 */
#include "core/forecast/propagate.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace velmora::detail {

using Eigen::Index;

// Errors come in this order: a missing view when coefficients exist, then the column count, then
// each column's length and finiteness. With no view and either no coefficients or h = 0, nothing
// is required.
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
    // No coefficients means no trend, whatever the kind. ConstantLinear with a single coefficient
    // acts as a constant: coeffs {2} at t = 10 gives 2.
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
}

void ForecastEngine::prepare_variance(u64 h) {
    if (prepared_h_ == h) return;
    const StateSpace& ss = kern_.system();
    const Index k = ss.k_states;
    const Index cols = static_cast<Index>(h);
    W_.resize(k, cols);
    PW_.resize(k, cols);
    disturbance_.resize(cols);
    Eigen::VectorXd w = ss.design.transpose();
    // Q is read as one scalar and R as a vector. disturbance_(j) sums (w_i'·R)²·q over i < j, so
    // for h = 3 it holds 0, then one term, then two.
    const double q = ss.state_cov(0, 0);
    double acc = 0.0;
    for (Index j = 0; j < cols; ++j) {
        W_.col(j) = w;
        disturbance_(j) = acc;
        const double wr = w.dot(ss.selection);
        acc += wr * wr * q;
        if (j + 1 < cols) {
            Eigen::VectorXd next(k);
            kern_.transition_transpose_times(w, next);
            w.swap(next);
        }
    }
    prepared_h_ = h;
}

void ForecastEngine::variances(const Eigen::MatrixXd& P0, double f, u64 h, double* variance) {
    if (h == 0) return;
    prepare_variance(h);
    PW_.noalias() = P0 * W_;
    for (Index k = 0; k < static_cast<Index>(h); ++k) {
        const double var = (W_.col(k).dot(PW_.col(k)) + disturbance_(k)) * f;
        // Negative values are floored at 0; a NaN fails the comparison and is kept.
        variance[k] = var <= 0.0 ? 0.0 : var;
    }
}

void ForecastEngine::run(const Eigen::VectorXd& a0, const Eigen::MatrixXd& P0, double f, u64 h,
                         double z, const FutureView* future, const Vec& beta, TrendKind trend,
                         const Vec& trend_coeffs, u64 t0, Out out) {
    const bool has_trend = trend != TrendKind::None && !trend_coeffs.empty();
    const Index trend_row = kern_.system().k_diff;
    const std::size_t n_reg = future ? std::min(future->size(), beta.size()) : 0;
    // Variances come first because every interval half-width below reads them.
    variances(P0, f, h, out.variance);
    a_ = a0;
    for (u64 k = 0; k < h; ++k) {
        double mean = kern_.design_dot(a_);
        for (std::size_t j = 0; j < n_reg; ++j) mean += beta[j] * (*future)[j][k];
        const double half = z * std::sqrt(out.variance[k]);
        out.mean[k] = mean;
        out.ci_lower[k] = mean - half;
        out.ci_upper[k] = mean + half;
        if (k + 1 == h) break;  // the state after the last step is not needed

        // Moving from period t0 + k to the next adds the trend at t = t0 + k. With t0 = 100, the
        // first transition adds trend_value at t = 100.
        kern_.transition_times(a_, a_next_);
        if (has_trend)
            a_next_(trend_row) +=
                trend_value(trend, trend_coeffs, static_cast<double>(t0) + static_cast<double>(k));
        a_.swap(a_next_);
    }
}

void ForecastEngine::run_variance(const Eigen::MatrixXd& P0, double f, u64 h, double* variance) {
    variances(P0, f, h, variance);
}

}  // namespace velmora::detail
