// The forecast recursion shared by the h-step forecast and the rolling-origin
// forecasts. It owns the products of the state space (sparse when T is) and
// every work buffer, so propagating from many origins allocates nothing per
// origin.
//
// Variances are not propagated as covariance matrices. With
// P_k = T^k·P_0·T'^k + Σ_{j<k} T^j·RQR'·T'^j and w_k = T'^k·Z',
//   Z·P_k·Z' = w_k'·P_0·w_k + Σ_{j<k} (w_j'·R)²·Q,
// so the directions w_k and the disturbance sums are computed once per
// horizon and each origin costs one k×k by k×h product instead of h
// covariance propagations.
#pragma once

#include <span>
#include <vector>

#include <Eigen/Dense>

#include "core/model/params.hpp"
#include "core/statespace/filter_kernels.hpp"
#include "core/util/error.hpp"

namespace velmora::detail {

// The regressors of the forecast periods as views: element k of view j is
// regressor j at forecast step k + 1 (a view may be longer than h).
using FutureView = std::vector<std::span<const double>>;

// The checks of the future regressors against the exogenous coefficients,
// in the order a caller sees them. `future` is null when none were given.
Status check_future_exog(const FutureView* future, std::size_t n_beta, u64 h);

// The deterministic trend entering the first ARMA state when the state of
// period t is propagated to t + 1: c0, t·c0 or c0 + t·c1.
double trend_value(TrendKind kind, const Vec& coeffs, double t);

class ForecastEngine {
public:
    explicit ForecastEngine(const StateSpace& ss);

    // Four output arrays of h values each. f multiplies Z·P·Z' (the
    // concentrated scale, or 1); z is the normal quantile of the interval.
    // The caller has checked the dimensions of a and P and the future views.
    struct Out {
        double* mean;
        double* variance;
        double* ci_lower;
        double* ci_upper;
    };
    void run(const Eigen::VectorXd& a0, const Eigen::MatrixXd& P0, double f, u64 h, double z,
             const FutureView* future, const Vec& beta, TrendKind trend, const Vec& trend_coeffs,
             u64 t0, Out out);

    // Variances only: Z·P·Z'·f for h steps from P0 (no state mean).
    void run_variance(const Eigen::MatrixXd& P0, double f, u64 h, double* variance);

    const StateSpace& system() const { return kern_.system(); }

private:
    // w_0..w_(h−1) as the columns of W_, and the disturbance sums, for h.
    void prepare_variance(u64 h);
    // variance[k] = f·(w_k'·P0·w_k + disturbance sum k), floored at 0.
    void variances(const Eigen::MatrixXd& P0, double f, u64 h, double* variance);

    FilterKernels kern_;
    Eigen::VectorXd a_, a_next_;
    Eigen::MatrixXd W_, PW_;
    Eigen::VectorXd disturbance_;
    u64 prepared_h_ = 0;
};

}  // namespace velmora::detail
