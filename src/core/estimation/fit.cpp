#include "core/estimation/fit.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "core/estimation/css.hpp"
#include "core/estimation/default_runner.hpp"
#include "core/estimation/fit_checks.hpp"
#include "core/estimation/multistart.hpp"
#include "core/estimation/objective.hpp"
#include "core/estimation/roots.hpp"
#include "core/estimation/start_params.hpp"
#include "core/optimizer/lbfgsb.hpp"
#include "core/optimizer/nelder_mead.hpp"
#include "core/optimizer/quasi_newton.hpp"
#include "core/optimizer/trust_region.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"

namespace velmora {

namespace {

// Indices into kFitMethodNames.
enum class Method : std::size_t {
    Lbfgsb,
    LbfgsbMulti,
    LbfgsbAdaptive,
    LbfgsbHybrid,
    LbfgsbStrict,
    LbfgsbSingle,
    Lbfgs,
    Bfgs,
    TrustRegion,
    ProfileTrustRegion,
    NelderMead,
    Nm,
};

std::optional<Method> parse_method(std::string_view name) {
    for (std::size_t i = 0; i < kFitMethodNames.size(); ++i)
        if (kFitMethodNames[i] == name) return static_cast<Method>(i);
    return std::nullopt;
}

// Budgets of the two pre-fits, and the margins by which a pre-fit candidate
// must beat the start on the exact likelihood. Without seasonal terms the
// regression start is usually close already and the CSS optimum is biased
// by its zero pre-sample residuals, so a non-seasonal candidate must gain
// two log-likelihood units.
constexpr std::uint64_t kCssPrefitBudget = 300;
constexpr std::uint64_t kDifferencedPrefitBudget = 200;
constexpr double kSeasonalCssMargin = 0.0;
constexpr double kCssMargin = 2.0;
constexpr double kDifferencedPrefitMargin = 1.0;
// The differenced warm start pays for itself only once the differencing
// states make every filter step expensive.
constexpr u64 kDifferencedPrefitStates = 40;

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

const Columns* columns_of(const DifferencedData& data) { return data.exog ? &*data.exog : nullptr; }

// One filter pass on the prepared data at split parameters: state space,
// initial state, kalman_filter with the spec's scale flag.
Result<LoglikeValue> filter_at(const DifferencedData& data, const ModelSpec& spec, const SplitParams& split) {
    Result<StateSpace> ss = build_state_space(spec, split, data.y.size(), columns_of(data));
    if (!ss) return std::move(ss).error();
    const InitialState init = initialize_state(*ss, spec);
    Result<FilterRun> run =
        kalman_filter(data.y, *ss, init, FilterOptions{.concentrate_scale = spec.concentrate_scale});
    if (!run) return std::move(run).error();
    return LoglikeValue{run->output.loglike, run->output.scale};
}

FitResult make_result(const DifferencedData& data, const ModelSpec& spec, Vec params, std::string label,
                      LoglikeValue value, std::uint64_t n_iter, bool converged) {
    FitResult r;
    r.params = std::move(params);
    r.method = std::move(label);
    r.loglike = value.loglike;
    r.scale = value.scale;
    r.n_obs = data.y.size();
    r.n_params = reported_param_count(spec);
    r.n_iter = n_iter;
    const double k = static_cast<double>(r.n_params);
    r.aic = -2.0 * r.loglike + 2.0 * k;
    r.bic = -2.0 * r.loglike + k * std::log(static_cast<double>(r.n_obs));
    r.converged = converged;
    return r;
}

// A pure autoregression with a concentrated scale: its starting values are
// the conditional least-squares regression of the series on its own lags,
// which is returned as the estimate without optimising. Any failure hands
// the model back to the optimizer.
std::optional<FitResult> burg_direct(const DifferencedData& data, const ModelSpec& spec, const Vec& start) {
    Result<SplitParams> split = split_params(start, spec);
    if (!split) return std::nullopt;
    Result<LoglikeValue> value = filter_at(data, spec, *split);
    if (!value || !std::isfinite(value->loglike)) return std::nullopt;
    return make_result(data, spec, start, std::string(kBurgDirectLabel), *value, 0, true);
}

bool burg_direct_applies(const ModelSpec& spec, const Columns* exog, bool start_given, Method method) {
    return spec.trend == TrendKind::None && spec.p >= 3 && spec.q == 0 && spec.P == 0 && spec.Q == 0 &&
           spec.n_exog == 0 && (exog == nullptr || exog->empty()) && !start_given && spec.concentrate_scale &&
           method == Method::Lbfgsb;
}

// Starting values: the caller's vector, or the regression start computed on
// the raw series and columns. The observation count is checked first, on
// the raw length, then whether the series varies at all.
Result<Vec> initial_start(const Vec& y, const Columns* exog, const ModelSpec& spec,
                          const std::optional<Vec>& given) {
    const u64 n = y.size();
    const u64 required = spec.min_obs();
    if (n <= required) {
        return ModelError::data_error("Not enough observations: n=" + std::to_string(n) +
                                      " <= minimum required " + std::to_string(required) + " for model order");
    }
    if (auto varies = check_series_variation(y, spec, exog); !varies) return std::move(varies).error();
    if (given) return *given;
    return start_params(y, spec, exog);
}

// The pre-fits of a fit without a given start. Each candidate must beat the
// current start on the exact likelihood by its margin; a failure leaves the
// start as it was.
Vec prefit(const Vec& y, const Columns* exog, const DifferencedData& data, const ModelSpec& spec, Vec start) {
    const u64 m = spec.p + spec.q + spec.P + spec.Q;
    const bool seasonal = spec.P + spec.Q > 0 && spec.s >= 2;
    if (m >= 2 || (m == 1 && seasonal)) {
        if (std::optional<Vec> candidate = css_prefit(y, exog, spec, start, kCssPrefitBudget)) {
            const double margin = seasonal ? kSeasonalCssMargin : kCssMargin;
            if (candidate_loglike(data, spec, *candidate) > candidate_loglike(data, spec, start) + margin)
                start = std::move(*candidate);
        }
    }
    if (!spec.simple_differencing && spec.k_states() >= kDifferencedPrefitStates) {
        if (std::optional<Vec> candidate = differenced_prefit(y, exog, spec)) {
            if (candidate_loglike(data, spec, *candidate) >
                candidate_loglike(data, spec, start) + kDifferencedPrefitMargin)
                start = std::move(*candidate);
        }
    }
    return start;
}

Result<RunOutcome> labelled(TextResult<RunOutcome> run, std::string_view label) {
    if (!run) return ModelError::optimization_failed(std::move(run).error());
    run->label = std::string(label);
    return std::move(run).value();
}

Result<RunOutcome> wrapped(TextResult<RunOutcome> run) {
    if (!run) return ModelError::optimization_failed(std::move(run).error());
    return std::move(run).value();
}

// The runner of each method, on a context of its own.
Result<RunOutcome> dispatch(Method method, const DifferencedData& data, const ModelSpec& spec, const Vec& x0,
                            std::uint64_t maxiter, bool start_given) {
    ObjectiveContext ctx(data.y, data.exog, spec);
    const std::uint64_t extra = extra_starts(spec, x0.size());
    switch (method) {
        case Method::Lbfgsb:
            return wrapped(run_lbfgsb(ctx, x0, spec, maxiter));
        case Method::LbfgsbStrict:
        case Method::LbfgsbSingle:
            return labelled(run_lbfgsb_single(ctx, x0, lbfgsb_bounds(spec), maxiter), "lbfgsb-strict");
        case Method::LbfgsbMulti:
            return run_lbfgsb_multi(ctx, x0, spec, maxiter, extra);
        case Method::LbfgsbHybrid:
            return run_lbfgsb_hybrid(ctx, x0, spec, maxiter, extra);
        case Method::LbfgsbAdaptive:
            return run_lbfgsb_adaptive(ctx, x0, spec, maxiter, extra);
        case Method::Lbfgs:
            return run_lbfgs_multistart(ctx, x0, spec, maxiter, extra);
        case Method::Bfgs:
            return run_bfgs(ctx, x0, maxiter);
        case Method::TrustRegion:
            return run_trust_region(ctx, x0, spec, maxiter);
        case Method::ProfileTrustRegion:
            return run_profile_trust_region(ctx, x0, spec, maxiter, start_given);
        case Method::NelderMead:
        case Method::Nm:
            return labelled(run_nelder_mead(ctx, x0, maxiter), "nelder-mead");
    }
    __builtin_unreachable();  // every Method is handled above
}

}  // namespace

std::string unknown_method_message(std::string_view method) {
    std::string msg = "unknown method: '";
    msg += method;
    msg += "'. Valid methods: ";
    for (std::size_t i = 0; i < kFitMethodNames.size(); ++i) {
        if (i > 0) msg += ", ";
        msg += kFitMethodNames[i];
    }
    return msg;
}

std::string near_cancellation_warning(u64 p, u64 q) {
    return "near-cancellation detected in fitted ARMA(" + std::to_string(p) + "," + std::to_string(q) +
           ") parameters (min inverted-root distance < 0.05). Model may be non-identifiable.";
}

u64 reported_param_count(const ModelSpec& spec) {
    return spec.n_trend() + spec.n_exog + spec.p + spec.q + spec.P + spec.Q + 1;
}

double candidate_loglike(const DifferencedData& data, const ModelSpec& spec, const Vec& params) {
    Result<SplitParams> split = split_params(params, spec);
    if (!split) return kMinusInfinity;
    Result<StateSpace> ss = build_state_space(spec, *split, data.y.size(), columns_of(data));
    if (!ss) return kMinusInfinity;
    const InitialState init = initialize_state(*ss, spec);
    Result<FilterSummary> summary =
        filter_loglike(data.y, *ss, init, FilterOptions{.concentrate_scale = spec.concentrate_scale});
    if (!summary || !std::isfinite(summary->loglike)) return kMinusInfinity;
    return summary->loglike;
}

Result<FitResult> evaluate_at_start(const DifferencedData& data, const ModelSpec& spec, const Vec& params,
                                    std::string label) {
    Result<SplitParams> split = split_params(params, spec);
    if (!split) return std::move(split).error();
    Result<LoglikeValue> value = filter_at(data, spec, *split);
    if (!value) return std::move(value).error();
    return make_result(data, spec, params, std::move(label), *value, 0, spec.k_params() == 0);
}

Result<FitResult> finalize_fit(const DifferencedData& data, const ModelSpec& spec, RunOutcome outcome) {
    Result<Vec> params = transform_params(outcome.x, spec);
    if (!params) return std::move(params).error();
    Result<SplitParams> split = split_params(*params, spec);
    if (!split) return std::move(split).error();

    std::vector<std::string> warnings;
    if (spec.p > 0 && spec.q > 0 && !inverse_roots_separated(split->ar, split->ma, kCancellationThreshold))
        warnings.push_back(near_cancellation_warning(spec.p, spec.q));

    Result<LoglikeValue> value = filter_at(data, spec, *split);
    if (!value) return std::move(value).error();
    FitResult r = make_result(data, spec, std::move(params).value(), std::move(outcome.label), *value,
                              outcome.n_iter, outcome.converged);
    r.warnings = std::move(warnings);
    return r;
}

std::optional<Vec> differenced_prefit(const Vec& y, const Columns* exog, const ModelSpec& spec) {
    ModelSpec differenced = spec;
    differenced.simple_differencing = true;
    Result<DifferencedData> data = simple_difference(y, differenced, exog);
    if (!data) return std::nullopt;
    Result<Vec> start = initial_start(y, exog, differenced, std::nullopt);
    if (!start) return std::nullopt;

    if (spec.p + spec.q + spec.P + spec.Q > 0) {
        std::optional<Vec> candidate = css_prefit(y, exog, differenced, *start, kDifferencedPrefitBudget);
        if (candidate &&
            candidate_loglike(*data, differenced, *candidate) > candidate_loglike(*data, differenced, *start))
            *start = std::move(*candidate);
    }

    Result<Vec> x0 = untransform_params(*start, differenced);
    if (!x0) return std::nullopt;
    ObjectiveContext ctx(data->y, data->exog, differenced);
    TextResult<RunOutcome> run = run_lbfgsb(ctx, *x0, differenced, kDifferencedPrefitBudget);
    if (!run) return std::nullopt;
    Result<Vec> fitted = transform_params(run->x, differenced);
    if (!fitted) return std::nullopt;
    return std::move(fitted).value();
}

Result<FitResult> fit(const Vec& y, const ModelSpec& spec, const std::optional<Vec>& start_params,
                      std::optional<std::string_view> method_name, std::optional<std::uint64_t> maxiter_given,
                      const Columns* exog) {
    const std::uint64_t maxiter = maxiter_given.value_or(kDefaultFitMaxiter);
    const std::string_view name = method_name.value_or(kDefaultFitMethod);

    const std::optional<Method> method = parse_method(name);
    if (!method) return ModelError::optimization_failed(unknown_method_message(name));

    const u64 k_params = spec.k_params();
    if (start_params && start_params->size() != k_params) {
        return ModelError::invalid_input("start_params length mismatch: expected " + std::to_string(k_params) +
                                         ", got " + std::to_string(start_params->size()));
    }
    if (start_params) {
        if (auto valid = check_start_params(*start_params, spec); !valid) return std::move(valid).error();
    }

    Result<DifferencedData> prepared = simple_difference(y, spec, exog);
    if (!prepared) return std::move(prepared).error();
    const DifferencedData& data = *prepared;

    // Nothing to estimate: white noise with the scale concentrated out.
    if (k_params == 0) {
        if (auto varies = check_series_variation(y, spec, exog); !varies) return std::move(varies).error();
        return evaluate_at_start(data, spec, Vec{}, std::string(name));
    }

    Result<Vec> start = initial_start(y, exog, spec, start_params);
    if (!start) return std::move(start).error();

    if (burg_direct_applies(spec, exog, start_params.has_value(), *method)) {
        if (std::optional<FitResult> direct = burg_direct(data, spec, *start)) return std::move(*direct);
    }

    if (maxiter == 0) return evaluate_at_start(data, spec, *start, std::string(name));

    // The plain trust region starts from the regression start as it is; every
    // other method starts from the better of the pre-fits and the start.
    if (!start_params && *method != Method::TrustRegion)
        *start = prefit(y, exog, data, spec, std::move(start).value());

    Result<Vec> x0 = untransform_params(*start, spec);
    if (!x0) return std::move(x0).error();

    Result<RunOutcome> outcome = dispatch(*method, data, spec, *x0, maxiter, start_params.has_value());
    if (!outcome) return std::move(outcome).error();
    return finalize_fit(data, spec, std::move(outcome).value());
}

}  // namespace velmora
