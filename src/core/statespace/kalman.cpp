/*
 * Runs the Kalman filter over a univariate series and turns its innovations into the Gaussian
 * log-likelihood, together with the error messages and pre-pass checks that the passes share.
 * filter_pass is the single loop behind every entry point. At each step it picks one of four
 * modes: predict-only for a skipped missing value, a frozen steady-state gain that propagates only
 * the mean, a low-rank covariance form, or the dense update. kalman_filter and
 * kalman_filter_visiting run it densely, with optional origin snapshots. filter_loglike first
 * tries the low-rank form and reruns densely when that attempt returns nullopt. loglike_series and
 * loglike_unconstrained build the parameters, the state space and the initial state in front of
 * filter_loglike.
 */
#include "core/statespace/kalman.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/parallel/cancel.hpp"
#include "core/statespace/filter_kernels.hpp"
#include "core/statespace/low_rank.hpp"
#include "core/statespace/missing.hpp"
#include "core/statespace/steady_state.hpp"
#include "core/util/format.hpp"

namespace velmora {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

ModelError not_enough_observations(std::uint64_t n, Index burn) {
    return ModelError::data_error("Not enough observations: n=" + std::to_string(n) +
                                  " <= burn=" + std::to_string(burn));
}

ModelError non_finite_statistics(const Vec& y, const StateSpace& ss, const InitialState& init) {
    // Every input the pass reads is tested, so the message can tell finite values that overflowed
    // from NaN or Inf handed in; a NaN in y marks the inputs non-finite even when missing values
    // are skipped.
    const bool finite = std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); }) &&
                        ss.transition.allFinite() && ss.design.allFinite() && ss.selection.allFinite() &&
                        ss.state_cov.allFinite() && ss.obs_intercept.allFinite() &&
                        ss.state_intercept.allFinite() && init.a0.allFinite() && init.P0.allFinite();
    if (finite)
        return ModelError::data_error(
            "non-finite Kalman statistics encountered (finite inputs overflowed: the series, regressors "
            "or parameters are too large in magnitude for double precision)");
    return ModelError::data_error("non-finite Kalman statistics encountered (possible NaN/Inf in inputs)");
}

ModelError no_observed_values(std::uint64_t n, Index burn) {
    return ModelError::data_error("Not enough observations: every observation after burn=" +
                                  std::to_string(burn) + " is missing (n=" + std::to_string(n) + ")");
}

// Missing values before burn are not subtracted. With n=10, burn=3 and NaNs at t=5 and t=8 under
// skip_missing, this gives 10−3−2 = 5; without skip_missing it gives 7.
std::uint64_t counted_observations(const Vec& y, Index burn, bool skip_missing) {
    const std::uint64_t n = y.size();
    // A negative burn counts from the first observation.
    const auto from = static_cast<std::uint64_t>(std::max<Index>(burn, 0));
    if (from >= n) return 0;
    std::uint64_t counted = n - from;
    if (skip_missing)
        for (std::uint64_t t = from; t < n; ++t) counted -= is_missing(y[t]) ? 1 : 0;
    return counted;
}

Status check_pass(std::uint64_t n, const StateSpace& ss, const InitialState& init) {
    // The length check comes first, so a mismatched system is reported as invalid input even when
    // burn would also exceed n.
    if (static_cast<std::uint64_t>(ss.n) != n)
        return ModelError::invalid_input("series has " + std::to_string(n) +
                                         " observations but the state space was built for n=" +
                                         std::to_string(ss.n));
    if (static_cast<std::uint64_t>(init.burn) >= n) return not_enough_observations(n, init.burn);
    return ok_status();
}

namespace {

// How the covariance recursion may run: densely throughout (P is then kept at
// every step, as the stored outputs and the snapshots need), or in low-rank
// form after the first counted observation where that is cheaper.
enum class CovarianceForm { Dense, LowRankWhenCheaper };

// One pass of the filter. Under CovarianceForm::LowRankWhenCheaper (allowed
// only when neither the per-step outputs nor snapshots are wanted, since P
// is then not kept), nullopt means that the low-rank form met a
// non-positive or non-finite prediction variance and the caller must rerun
// the pass densely.
std::optional<Result<FilterRun>> filter_pass(const Vec& y, const StateSpace& ss,
                                             const InitialState& init, const FilterOptions& options,
                                             CovarianceForm form,
                                             const std::vector<std::uint64_t>* origins = nullptr,
                                             const OriginVisitor* visit = nullptr) {
    const std::uint64_t n = y.size();
    if (auto checked = check_pass(n, ss, init); !checked) return std::move(checked).error();
    const Index burn = init.burn;
    const bool store = options.store;

    const Index k = ss.k_states;
    FilterKernels kern(ss);
    // The state intercept is applied as a per-step trend only when it has exactly n entries;
    // otherwise the loop adds no state intercept at all. The trend enters row k_diff, the first
    // state of the ARMA block.
    const bool has_trend = ss.state_intercept.size() == static_cast<Index>(n);
    const Index trend_row = ss.k_diff;

    FilterRun run;
    FilterOutput& out = run.output;
    out.innovations.resize(n);
    if (store) out.variances.resize(n);
    // The low-rank form runs only for the likelihood, which keeps neither.
    if (form == CovarianceForm::Dense) {
        out.filtered_state = VectorXd::Zero(k);
        out.filtered_cov = MatrixXd::Zero(k, k);
    }

    VectorXd a = init.a0;
    MatrixXd P = init.P0;
    VectorXd af(k), a_next(k), g(k), gs(k), g_new(k), K_ss(k);
    MatrixXd work(k, k), P_next(k, k);
    // The filtered covariance is formed only when it is stored or when the
    // kernels cannot fuse the update into the prediction.
    MatrixXd Pf;
    if (store || !kern.sparse() || !kern.runs_disjoint()) Pf.resize(k, k);
    SteadyStateDetector detector(ss, burn, form == CovarianceForm::LowRankWhenCheaper);
    const bool skip_missing = options.skip_missing;
    // Holding the fast forms back through the last missing index keeps P dense wherever a missing
    // step has to predict it.
    if (skip_missing) detector.hold_fast_forms_through(static_cast<Index>(last_missing_index(y)));
    LowRankCovariance lr;
    bool in_low_rank = false;
    // A value of n means the steady mode never began; test_steady overwrites it with the step
    // after the switch.
    out.steady_from = n;

    LikelihoodSums sums;
    std::size_t next_origin = 0;
    // Called at the top of a step, before its observation, so origin t receives the predicted a_t
    // and P_t. Equal origins each get their own snapshot. An out-of-order origin stalls
    // next_origin: with origins {5, 3}, 5 is taken at t=5, 3 never matches, and the check after
    // the loop fails.
    auto take_snapshots = [&](std::uint64_t t) {
        if (!origins) return;
        while (next_origin < origins->size() && (*origins)[next_origin] == t) {
            if (visit) {
                (*visit)(t, a, P);
            } else {
                run.snapshots.push_back(OriginSnapshot{t, a, P});
            }
            ++next_origin;
        }
    };

    // From the step after the switch on, P is frozen and only the state mean
    // is propagated, with g_ss = g_new and K_ss = T·g_new, g_new being the
    // newly predicted gain (the low-rank form's own, read in place).
    auto test_steady = [&](std::uint64_t t, const VectorXd& gain, auto covariance_settled) {
        if (!detector.test(gain, covariance_settled)) return;
        // Clearing in_low_rank matters little for branching, since the steady branch is tested
        // before the low-rank one; it leaves the low-rank state inactive.
        in_low_rank = false;
        out.steady_from = t + 1;
        g = gain;
        kern.transition_times(gain, K_ss);
    };

    // A pass with a large state vector takes seconds; a cancelled call must
    // not wait for it to end.
    const parallel::CancelWatch cancel;
    for (std::uint64_t t = 0; t < n; ++t) {
        if (cancel.requested()) return parallel::cancelled_error();
        take_snapshots(t);
        const Index ti = static_cast<Index>(t);
        // An obs_intercept shorter than the series contributes zero from its end on.
        const double d_t = ti < ss.obs_intercept.size() ? ss.obs_intercept(ti) : 0.0;
        // The innovation is formed before the missing test, so a missing step stores v = NaN.
        const double v = y[t] - kern.design_dot(a) - d_t;
        out.innovations[t] = v;
        // Steps before burn still update the state but add nothing to the likelihood sums.
        const bool counted = ti >= burn;

        if (skip_missing && is_missing(y[t])) {
            // Before the last missing step the pass is dense (the detector
            // holds the fast forms back), so P is at hand: prediction only.
            if (store) {
                kern.cov_times_design(P, g);
                out.variances[t] = kern.design_dot(g);
                out.filtered_state = a;
                out.filtered_cov = P;
            }
            kern.transition_times(a, a_next);
            if (has_trend) a_next(trend_row) += ss.state_intercept(ti);
            a.swap(a_next);
            kern.predict_cov_lower(P, work, P_next);
            P.swap(P_next);
            continue;
        }

        if (detector.steady()) {
            const double F_ss = detector.steady_variance();
            // The steady branch does no covariance work: the gain g and K_ss = T·g fixed at the
            // switch give the filtered and predicted means from v/F_ss alone.
            const double ratio = v / F_ss;
            if (store) {
                out.variances[t] = F_ss;
                out.filtered_state = a + g * ratio;
            }
            kern.transition_times(a, a_next);
            if (has_trend) a_next(trend_row) += ss.state_intercept(ti);
            a_next += K_ss * ratio;
            a.swap(a_next);
            if (counted) sums.add(v, F_ss, detector.steady_log_variance());
            continue;
        }

        if (in_low_rank) {
            const double F = lr.F();
            // The negated comparison also catches a NaN F. nullopt makes filter_loglike discard
            // this pass and run the whole series again densely.
            if (!(F > 0.0) || !std::isfinite(F)) return std::nullopt;
            const double ratio = v / F;
            af = a + lr.g() * ratio;
            // The low-rank state advances its covariance factors and writes the predicted mean
            // T·af into a in one call.
            lr.advance_with_mean(kern, af, a);
            if (has_trend) a(trend_row) += ss.state_intercept(ti);
            if (counted) sums.add(v, F);
            if (detector.tests_after(ti)) {
                test_steady(t, lr.g(), [&] {
                    return SteadyStateDetector::change_settled(lr.change_norm(), lr.reference_norm());
                });
            }
            continue;
        }

        kern.cov_times_design(P, g);
        const double F = kern.design_dot(g);
        if (store) out.variances[t] = F;

        // A NaN F also fails this test and takes the uninformative branch below.
        if (F > 0.0) {
            const double ratio = v / F;
            af = a + g * ratio;
            // Without storage the filtered covariance need not be formed:
            // the fused step gives the same P_next.
            if (store) {
                // With storage, Pf is formed explicitly so it can be kept as filtered_cov; the
                // fused kernel below reaches the same P_next without keeping it.
                rank_one_update(P, g, F, gs, Pf);
                kern.predict_cov_lower(Pf, work, P_next);
            } else {
                kern.predict_updated_cov(P, g, F, gs, Pf, work, P_next);
            }
            if (store) {
                out.filtered_state = af;
                out.filtered_cov = Pf;
            }
            kern.transition_times(af, a);
            if (has_trend) a(trend_row) += ss.state_intercept(ti);
            if (counted) sums.add(v, F);
            // The settling test compares the new P_next with the old P, so it, and the low-rank
            // start after it, must run before the swap.
            if (detector.tests_after(ti)) {
                kern.cov_times_design(P_next, g_new);
                test_steady(t, g_new, [&] { return SteadyStateDetector::covariance_settled(P_next, P); });
            }
            if (detector.low_rank_due(ti, static_cast<Index>(n))) {
                // The attempt is marked before it is made, whether or not lr.start succeeds; when
                // it fails, in_low_rank stays false and the dense update carries on.
                detector.mark_low_rank_tried();
                // The largest absolute entry of P0 is handed to lr.start as a scale of the initial
                // covariance.
                in_low_rank = lr.start(P, P_next, F, init.P0.cwiseAbs().maxCoeff(), kern,
                                       low_rank_max_rank(k));
            }
            P.swap(P_next);
        } else {
            // No information in this observation: predict without update and
            // charge it as an observation of variance 1e10.
            if (store) {
                out.filtered_state = a;
                out.filtered_cov = P;
            }
            kern.transition_times(a, a_next);
            if (has_trend) a_next(trend_row) += ss.state_intercept(ti);
            a.swap(a_next);
            kern.predict_cov_lower(P, work, P_next);
            P.swap(P_next);
            // The step's likelihood term is charged as an observation of variance 1e10.
            if (counted) sums.add_uninformative(v);
        }
    }
    // Origin n receives the prediction after the last observation.
    take_snapshots(n);
    if (origins && next_origin < origins->size())
        return ModelError::invalid_input("snapshot origins must be sorted ascending and <= n=" +
                                         std::to_string(n) + ", got " + format_index_list(*origins));

    // n_eff is recounted from y and burn rather than tallied in the loop, so a series missing
    // everything after burn fails here before the sums are used.
    out.n_eff = counted_observations(y, burn, skip_missing);
    if (out.n_eff == 0) return no_observed_values(n, burn);
    if (!sums.finite()) return non_finite_statistics(y, ss, init);
    // The scale is concentrated out or taken from Q(0,0), depending on options.concentrate_scale.
    auto value = loglike_from_sums(sums, out.n_eff, options.concentrate_scale, ss.state_cov(0, 0));
    if (!value) return std::move(value).error();
    out.loglike = value->loglike;
    out.scale = value->scale;
    out.predicted_state = std::move(a);
    out.predicted_cov = std::move(P);
    return run;
}

}  // namespace

Result<FilterRun> kalman_filter(const Vec& y, const StateSpace& ss, const InitialState& init,
                                const FilterOptions& options,
                                const std::vector<std::uint64_t>* origins) {
    // filter_pass returns nullopt only from its low-rank branch, which a Dense pass is meant not
    // to reach, so the optional is dereferenced directly.
    return *filter_pass(y, ss, init, options, CovarianceForm::Dense, origins);
}

Result<FilterRun> kalman_filter_visiting(const Vec& y, const StateSpace& ss,
                                         const InitialState& init, const FilterOptions& options,
                                         const std::vector<std::uint64_t>& origins,
                                         const OriginVisitor& visit) {
    return *filter_pass(y, ss, init, options, CovarianceForm::Dense, &origins, &visit);
}

Result<FilterSummary> filter_loglike(const Vec& y, const StateSpace& ss, const InitialState& init,
                                     const FilterOptions& options) {
    FilterOptions summary_only = options;
    summary_only.store = false;
    // A failed low-rank attempt costs a full extra pass, because the dense rerun starts again from
    // t=0.
    auto pass = filter_pass(y, ss, init, summary_only, CovarianceForm::LowRankWhenCheaper);
    if (!pass) pass = filter_pass(y, ss, init, summary_only, CovarianceForm::Dense);
    Result<FilterRun>& run = *pass;
    if (!run) return std::move(run).error();
    FilterOutput& o = run->output;
    return FilterSummary{std::move(o.innovations), o.loglike, o.scale, o.n_eff};
}

Result<FilterSummary> loglike_series(const Vec& y, const SplitParams& params,
                                     const ModelSpec& spec, const Columns* exog) {
    // The variance is validated before any state space is built.
    if (auto st = check_variance(params); !st) return std::move(st).error();
    auto evaluate = [&](const Vec& series, const Columns* cols) -> Result<FilterSummary> {
        auto ss = build_state_space(spec, params, series.size(), cols);
        if (!ss) return std::move(ss).error();
        const InitialState init = initialize_state(*ss, spec);
        return filter_loglike(series, *ss, init, filter_options(spec));
    };
    // Under simple differencing, the state space is built for the length of the differenced
    // series, which is what check_pass compares against.
    if (!spec.simple_differencing) return evaluate(y, exog);
    auto diffed = simple_difference(y, spec, exog);
    if (!diffed) return std::move(diffed).error();
    return evaluate(diffed->y, diffed->exog ? &*diffed->exog : nullptr);
}

Result<double> loglike_unconstrained(const Vec& u, const ModelSpec& spec, const Vec& y,
                                     const Columns* exog) {
    auto c = transform_params(u, spec);
    if (!c) return std::move(c).error();
    auto split = split_params(*c, spec);
    if (!split) return std::move(split).error();
    auto summary = loglike_series(y, *split, spec, exog);
    if (!summary) return std::move(summary).error();
    // A finite-status summary can still carry an infinite or NaN loglike; it is turned into an
    // error here so that callers optimising over u receive only finite values.
    if (!std::isfinite(summary->loglike)) return ModelError::data_error("non-finite loglike");
    return summary->loglike;
}

}  // namespace velmora
