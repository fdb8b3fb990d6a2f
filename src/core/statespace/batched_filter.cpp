/*
 * Runs every series through one state-space system in a single time loop, with one state mean per
 * series but one shared covariance P, gain vector g and variance F. Each step takes one of three
 * paths: a missing step of series 0 (predict only), steady mode with a frozen gain K_ss and
 * variance F_ss, or the full update. The full update splits on whether F is positive. Steady mode
 * is entered only from the positive-F branch, and P stops being propagated from then on.
 */
#include "core/statespace/batched_filter.hpp"

#include <limits>
#include <string>
#include <utility>

#include "core/parallel/cancel.hpp"
#include "core/statespace/filter_kernels.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/missing.hpp"
#include "core/statespace/steady_state.hpp"

namespace velmora {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

Result<BatchedFilterOutput> kalman_filter_batched(const std::vector<Vec>& series,
                                                  const StateSpace& ss, const InitialState& init,
                                                  bool skip_missing) {
    if (series.empty())
        return ModelError::data_error(
            "kalman_filter_batched: observations must contain at least one series");
    // Every series must match the length of series 0. The first one that does not is reported with
    // both lengths.
    const std::uint64_t n = series[0].size();
    for (std::size_t m = 0; m < series.size(); ++m)
        if (series[m].size() != n)
            return ModelError::data_error("kalman_filter_batched: series " + std::to_string(m) +
                                          " has length " + std::to_string(series[m].size()) +
                                          " but series 0 has length " + std::to_string(n));
    // Any error from check_pass is returned as it is, before any output is allocated.
    if (auto checked = check_pass(n, ss, init); !checked) return std::move(checked).error();
    const Index burn = init.burn;

    const Index k = ss.k_states;
    const std::size_t M = series.size();
    FilterKernels kern(ss);
    // A trend term applies only when state_intercept has exactly one entry per step. It is then
    // added to row k_diff of the predicted state alone.
    const bool has_trend = ss.state_intercept.size() == static_cast<Index>(n);
    const Index trend_row = ss.k_diff;

    BatchedFilterOutput out;
    out.innovations.assign(M, Vec(n));
    out.variances.resize(n);
    // Stays n unless the detector settles during the loop.
    out.steady_from = n;

    // The per-series steps below are those of kalman_filter, operation for
    // operation, so each series gets exactly the innovations it would get
    // alone.
    std::vector<VectorXd> a(M, init.a0);
    // One covariance serves all series, since its recursion never reads the data.
    MatrixXd P = init.P0;
    VectorXd af(k), a_next(k), g(k), gs(k), g_new(k), K_ss(k);
    MatrixXd Pf(k, k), P_next(k, k), work(k, k);
    SteadyStateDetector detector(ss, burn, false);
    // Series 0 decides which steps are missing for every series, so the detector is given its last
    // missing index.
    if (skip_missing) detector.hold_fast_forms_through(static_cast<Index>(last_missing_index(series[0])));
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // Cancellation is checked once per step, before any series is touched.
    const parallel::CancelWatch cancel;
    for (std::uint64_t t = 0; t < n; ++t) {
        if (cancel.requested()) return parallel::cancelled_error();
        const Index ti = static_cast<Index>(t);
        // If obs_intercept is shorter than n, the later steps use zero.
        const double d_t = ti < ss.obs_intercept.size() ? ss.obs_intercept(ti) : 0.0;
        const double c_t = has_trend ? ss.state_intercept(ti) : 0.0;

        // On a missing step, g and F are still computed so that variances[t] holds the prediction
        // variance. Means and P are only predicted, never updated.
        if (skip_missing && is_missing(series[0][t])) {
            kern.cov_times_design(P, g);
            out.variances[t] = kern.design_dot(g);
            for (std::size_t m = 0; m < M; ++m) {
                out.innovations[m][t] = nan;
                kern.transition_times(a[m], a_next);
                if (has_trend) a_next(trend_row) += c_t;
                a[m].swap(a_next);
            }
            kern.predict_cov_lower(P, work, P_next);
            P.swap(P_next);
            continue;
        }

        // Once steady, P is no longer advanced. K_ss is already carried through the transition, so
        // it is added after T·a: a ← T·a + c + K_ss·v/F_ss.
        if (detector.steady()) {
            const double F_ss = detector.steady_variance();
            out.variances[t] = F_ss;
            for (std::size_t m = 0; m < M; ++m) {
                const double v = series[m][t] - kern.design_dot(a[m]) - d_t;
                out.innovations[m][t] = v;
                const double ratio = v / F_ss;
                kern.transition_times(a[m], a_next);
                if (has_trend) a_next(trend_row) += c_t;
                a_next += K_ss * ratio;
                a[m].swap(a_next);
            }
            continue;
        }

        kern.cov_times_design(P, g);
        const double F = kern.design_dot(g);
        out.variances[t] = F;

        // With F ≤ 0 the innovation and F are still recorded, but no mean is corrected and P is
        // only predicted.
        if (F > 0.0) {
            for (std::size_t m = 0; m < M; ++m) {
                const double v = series[m][t] - kern.design_dot(a[m]) - d_t;
                out.innovations[m][t] = v;
                // For example, v = 2 and F = 4 move the mean by 0.5·g before the transition.
                const double ratio = v / F;
                af = a[m] + g * ratio;
                kern.transition_times(af, a[m]);
                if (has_trend) a[m](trend_row) += c_t;
            }
            kern.predict_updated_cov(P, g, F, gs, Pf, work, P_next);
            // The steady test needs both P_next and the old P, so the swap of P must come after
            // it.
            if (detector.tests_after(ti)) {
                kern.cov_times_design(P_next, g_new);
                if (detector.test(g_new, [&] { return SteadyStateDetector::covariance_settled(P_next, P); })) {
                    out.steady_from = t + 1;
                    // K_ss = T·g_new is the gain in predicted form that the steady branch adds
                    // after the transition.
                    kern.transition_times(g_new, K_ss);
                }
            }
            P.swap(P_next);
        } else {
            for (std::size_t m = 0; m < M; ++m) {
                const double v = series[m][t] - kern.design_dot(a[m]) - d_t;
                out.innovations[m][t] = v;
                kern.transition_times(a[m], a_next);
                if (has_trend) a_next(trend_row) += c_t;
                a[m].swap(a_next);
            }
            kern.predict_cov_lower(P, work, P_next);
            P.swap(P_next);
        }
    }
    // Only series 0 is counted, which is enough because every series skips the same steps.
    out.n_eff = counted_observations(series[0], burn, skip_missing);
    return out;
}

}  // namespace velmora
