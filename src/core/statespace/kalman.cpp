#include "core/statespace/kalman.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/statespace/filter_kernels.hpp"
#include "core/statespace/low_rank.hpp"
#include "core/util/format.hpp"

namespace velmora {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

ModelError not_enough_observations(std::uint64_t n, Index burn) {
    return ModelError::data_error("Not enough observations: n=" + std::to_string(n) +
                                  " <= burn=" + std::to_string(burn));
}

Result<LoglikeValue> loglike_from_sums(double S, double L, std::uint64_t n_eff,
                                       bool concentrate_scale, double state_variance) {
    if (!std::isfinite(S) || !std::isfinite(L))
        return ModelError::data_error(
            "non-finite Kalman statistics encountered (possible NaN/Inf in inputs)");
    const double ne = static_cast<double>(n_eff);
    LoglikeValue out;
    if (concentrate_scale) {
        const double sigma2_hat = S / ne;
        out.loglike = -0.5 * ne * kLog2Pi - 0.5 * ne * std::log(std::max(sigma2_hat, 1e-300)) -
                      0.5 * ne - 0.5 * L;
        out.scale = sigma2_hat;
    } else {
        out.loglike = -0.5 * ne * kLog2Pi - 0.5 * L - 0.5 * S;
        out.scale = state_variance;
    }
    if (!std::isfinite(out.loglike) || !std::isfinite(out.scale))
        return ModelError::data_error("non-finite loglike/scale produced by Kalman filter");
    return out;
}

namespace {

// One pass of the filter. With low_rank set (allowed only when neither the
// per-step outputs nor snapshots are wanted, since P is then not kept), the
// covariance recursion moves to its low-rank form after the first counted
// observation; nullopt means that form met a non-positive or non-finite
// prediction variance and the caller must rerun the pass densely.
std::optional<Result<FilterRun>> filter_pass(const Vec& y, const StateSpace& ss,
                                             const InitialState& init, bool concentrate_scale,
                                             bool store, const std::vector<std::uint64_t>* origins,
                                             bool low_rank, const OriginVisitor* visit = nullptr) {
    const std::uint64_t n = y.size();
    const Index burn = init.burn;
    if (static_cast<std::uint64_t>(burn) >= n) return not_enough_observations(n, burn);

    const Index k = ss.k_states;
    FilterKernels kern(ss);
    const bool has_trend = ss.state_intercept.size() == static_cast<Index>(n);
    const Index trend_row = ss.k_diff;

    FilterRun run;
    FilterOutput& out = run.output;
    out.innovations.resize(n);
    if (store) out.variances.resize(n);
    out.filtered_state = VectorXd::Zero(k);
    out.filtered_cov = MatrixXd::Zero(k, k);

    VectorXd a = init.a0;
    MatrixXd P = init.P0;
    VectorXd af(k), a_next(k), g(k), gs(k), g_prev = VectorXd::Zero(k), g_new(k), K_ss(k);
    MatrixXd Pf(k, k), work(k, k), P_next(k, k);
    int steady_hits = 0;
    bool steady = false;
    LowRankCovariance lr;
    bool in_low_rank = false;
    bool low_rank_tried = !low_rank || k < 4;
    double F_ss = 0.0, lnF_ss = 0.0;
    out.steady_from = n;

    double S = 0.0, L = 0.0;
    std::size_t next_origin = 0;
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

    // The gain has settled once g = P·Z' stops changing relative to its size
    // for several consecutive steps; from then on P is frozen and only the
    // state mean is propagated. g_new holds the newly predicted P·Z'.
    //
    // A settled gain alone is not enough: with a seasonal period s the
    // observation carries nothing about the seasonal part of the state until
    // s observations have been seen, so g can stand still for dozens of
    // steps while the rest of P is still moving, and freezing P there gives
    // a plainly wrong likelihood. A step therefore counts only when the
    // whole covariance has stopped changing too (cov_settled, evaluated
    // only when the gain test passes).
    auto steady_test = [&](std::uint64_t t, auto cov_settled) {
        const double denom = std::max(g_prev.norm(), 1e-15);
        const double rho = (g_new - g_prev).norm() / denom;
        const bool hit = rho < kSteadyTolerance && cov_settled();
        steady_hits = hit ? steady_hits + 1 : 0;
        if (hit && steady_hits >= kSteadyHitsRequired) {
            const double Fs = ss.design.dot(g_new);
            if (std::isfinite(Fs) && Fs > 0.0) {
                steady = true;
                in_low_rank = false;
                out.steady_from = t + 1;
                F_ss = Fs;
                lnF_ss = std::log(Fs);
                g = g_new;
                kern.transition_times(g_new, K_ss);
            }
        }
        g_prev = g_new;
    };

    for (std::uint64_t t = 0; t < n; ++t) {
        take_snapshots(t);
        const Index ti = static_cast<Index>(t);
        const double d_t = ti < ss.obs_intercept.size() ? ss.obs_intercept(ti) : 0.0;
        const double v = y[t] - kern.design_dot(a) - d_t;
        out.innovations[t] = v;
        const bool counted = ti >= burn;

        if (steady) {
            const double ratio = v / F_ss;
            if (store) {
                out.variances[t] = F_ss;
                out.filtered_state = a + g * ratio;
            }
            kern.transition_times(a, a_next);
            if (has_trend) a_next(trend_row) += ss.state_intercept(ti);
            a_next += K_ss * ratio;
            a.swap(a_next);
            if (counted) {
                S += v * v / F_ss;
                L += lnF_ss;
            }
            continue;
        }

        if (in_low_rank) {
            const double F = lr.F();
            if (!(F > 0.0) || !std::isfinite(F)) return std::nullopt;
            const double ratio = v / F;
            af = a + lr.g() * ratio;
            kern.transition_times(af, a);
            if (has_trend) a(trend_row) += ss.state_intercept(ti);
            if (counted) {
                S += v * v / F;
                L += std::log(F);
            }
            lr.advance(kern);
            if (ti >= burn + 5) {
                g_new = lr.g();
                steady_test(t, [&] { return lr.change_norm() < kSteadyTolerance * lr.reference_norm(); });
            }
            continue;
        }

        kern.cov_times_design(P, g);
        const double F = kern.design_dot(g);
        if (store) out.variances[t] = F;

        if (F > 0.0) {
            const double ratio = v / F;
            af = a + g * ratio;
            rank_one_update(P, g, F, gs, Pf);
            if (store) {
                out.filtered_state = af;
                out.filtered_cov = Pf;
            }
            kern.transition_times(af, a);
            if (has_trend) a(trend_row) += ss.state_intercept(ti);
            kern.predict_cov(Pf, work, P_next);
            if (counted) {
                S += v * v / F;
                L += std::log(F);
            }
            if (ti >= burn + 5) {
                kern.cov_times_design(P_next, g_new);
                steady_test(t, [&] {
                    return (P_next - P).norm() < kSteadyTolerance * std::max(P.norm(), 1e-15);
                });
            }
            if (!low_rank_tried && ti >= burn && !steady && t + 1 < n) {
                low_rank_tried = true;
                in_low_rank = lr.start(P, P_next, F, init.P0.cwiseAbs().maxCoeff(), kern,
                                       std::max<Index>(1, k / 2));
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
            kern.predict_cov(P, work, P_next);
            P.swap(P_next);
            if (counted) {
                S += v * v / kNoInfoVariance;
                L += std::log(kNoInfoVariance);
            }
        }
    }
    take_snapshots(n);
    if (origins && next_origin < origins->size())
        return ModelError::invalid_input("snapshot origins must be sorted ascending and <= n=" +
                                         std::to_string(n) + ", got " + format_index_list(*origins));

    out.n_eff = n - static_cast<std::uint64_t>(burn);
    auto value = loglike_from_sums(S, L, out.n_eff, concentrate_scale, ss.state_cov(0, 0));
    if (!value) return std::move(value).error();
    out.loglike = value->loglike;
    out.scale = value->scale;
    out.predicted_state = std::move(a);
    out.predicted_cov = std::move(P);
    return run;
}

}  // namespace

Result<FilterRun> kalman_filter(const Vec& y, const StateSpace& ss, const InitialState& init,
                                bool concentrate_scale, bool store,
                                const std::vector<std::uint64_t>* origins) {
    return *filter_pass(y, ss, init, concentrate_scale, store, origins, false);
}

Result<FilterRun> kalman_filter_visiting(const Vec& y, const StateSpace& ss,
                                         const InitialState& init, bool concentrate_scale,
                                         const std::vector<std::uint64_t>& origins,
                                         const OriginVisitor& visit) {
    return *filter_pass(y, ss, init, concentrate_scale, false, &origins, false, &visit);
}

Result<FilterSummary> filter_loglike(const Vec& y, const StateSpace& ss, const InitialState& init,
                                     bool concentrate_scale) {
    auto pass = filter_pass(y, ss, init, concentrate_scale, false, nullptr, true);
    if (!pass) pass = filter_pass(y, ss, init, concentrate_scale, false, nullptr, false);
    Result<FilterRun>& run = *pass;
    if (!run) return std::move(run).error();
    FilterOutput& o = run->output;
    return FilterSummary{std::move(o.innovations), o.loglike, o.scale, o.n_eff};
}

Result<FilterSummary> loglike_series(const Vec& y, const SplitParams& params,
                                     const ModelSpec& spec, const Columns* exog) {
    if (auto st = check_variance(params); !st) return std::move(st).error();
    auto evaluate = [&](const Vec& series, const Columns* cols) -> Result<FilterSummary> {
        auto ss = build_state_space(spec, params, series.size(), cols);
        if (!ss) return std::move(ss).error();
        const InitialState init = initialize_state(*ss, spec);
        return filter_loglike(series, *ss, init, spec.concentrate_scale);
    };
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
    if (!std::isfinite(summary->loglike)) return ModelError::data_error("non-finite loglike");
    return summary->loglike;
}

}  // namespace velmora
