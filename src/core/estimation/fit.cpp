#include "core/estimation/fit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "core/estimation/coordinates.hpp"
#include "core/estimation/css.hpp"
#include "core/estimation/default_runner.hpp"
#include "core/estimation/fit_checks.hpp"
#include "core/estimation/objective.hpp"
#include "core/estimation/roots.hpp"
#include "core/estimation/runners.hpp"
#include "core/estimation/start_params.hpp"
#include "core/estimation/lbfgsb_runner.hpp"
#include "core/estimation/stationary_point.hpp"
#include "core/model/polynomial.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/missing.hpp"

namespace velmora {

namespace {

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
        kalman_filter(data.y, *ss, init, filter_options(spec));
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
    // Under an exact diffuse start the data are the differenced series, but
    // the observations are those of the series as given.
    r.n_obs = data.y.size() + (spec.exact_diffuse ? spec.time_offset : 0);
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
// which is returned as the estimate without optimising when it passes the
// stationarity check every fit's estimate must pass (one gradient, and a
// Newton test where that gradient is not small). The regression is the
// exact maximum only asymptotically: on LakeHuron (6,0,0) it ends 0.25 below
// the maximum, on Nile 0.15, and reporting it as converged there was wrong.
// Where it fails the check, or anything fails, the fit goes on from it with
// the optimizer.
std::optional<FitResult> burg_direct(const Vec& y, const Columns* exog, const DifferencedData& data,
                                     const ModelSpec& spec, const Vec& start) {
    Result<SplitParams> split = split_params(start, spec);
    if (!split) return std::nullopt;
    Result<LoglikeValue> value = filter_at(data, spec, *split);
    if (!value || !std::isfinite(value->loglike)) return std::nullopt;
    Result<Vec> u = untransform_params(start, spec);
    if (!u) return std::nullopt;
    if (!check_stationary_point(data, spec, search_coordinates(y, spec, exog), *u).stationary) return std::nullopt;
    return make_result(data, spec, start, std::string(kBurgDirectLabel), *value, 0, true);
}

bool burg_direct_applies(const ModelSpec& spec, const Columns* exog, bool start_given, FitMethod method) {
    return spec.trend == TrendKind::None && spec.p >= 3 && spec.q == 0 && spec.P == 0 && spec.Q == 0 &&
           spec.n_exog == 0 && (exog == nullptr || exog->empty()) && !start_given && spec.concentrate_scale &&
           method == FitMethod::Lbfgsb;
}

// Starting values: the caller's vector, or the regression start computed on
// the raw series and columns. The observation count is checked first, on
// the raw length, then whether the series varies at all.
Result<Vec> initial_start(const Vec& y, const Columns* exog, const ModelSpec& spec,
                          const std::optional<Vec>& given) {
    // Missing values are no observations.
    const u64 n = spec.skip_missing ? count_observed(y) : y.size();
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
// start as it was. The conditional sum of squares does not use the trend
// (and clips it to its box), so its candidate takes the intercepts that keep
// the start's mean under the candidate's AR polynomials: a persistent AR
// candidate with the start's intercept would put the mean far from the data.
Vec prefit(const Vec& y, const Columns* exog, const DifferencedData& data, const ModelSpec& spec, Vec start) {
    const u64 m = spec.p + spec.q + spec.P + spec.Q;
    const bool seasonal = spec.P + spec.Q > 0 && spec.s >= 2;
    if (m >= 2 || (m == 1 && seasonal)) {
        if (std::optional<Vec> candidate = css_prefit(y, exog, spec, start, kCssPrefitBudget)) {
            *candidate = keep_trend_mean(spec, start, std::move(*candidate));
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

// The trust-region methods build their quadratic models and profile the
// regression coefficients on the public vector; every other runner
// searches in the mean-form, scaled coordinates.
bool searches_public_vector(FitMethod method) {
    return method == FitMethod::TrustRegion || method == FitMethod::ProfileTrustRegion;
}

// The near-cancellation warning for the seasonal factors of a seasonal
// ARMA(P, Q) with season s.
std::string seasonal_near_cancellation_warning(u64 P, u64 Q, u64 s) {
    return "near-cancellation detected in fitted seasonal ARMA(" + std::to_string(P) + "," + std::to_string(Q) +
           ")[" + std::to_string(s) + "] parameters (min inverted-root distance < 0.05). Model may be " +
           "non-identifiable.";
}

}  // namespace

std::string maxiter_zero_warning() {
    return "maxiter=0: nothing was fitted; no optimizer iteration ran and the parameters are the start values, "
           "not estimates (sarimax_loglike evaluates given parameters)";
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
    if (stationary_start_lost(init, spec.enforce_stationarity)) return kMinusInfinity;
    Result<FilterSummary> summary =
        filter_loglike(data.y, *ss, init, filter_options(spec));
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

namespace {

// In mean form the intercept is A(1)·α. Where the fit ends with A(1) near
// zero (an AR factor at the edge of the unit circle, as a trend fitted with
// a persistent seasonal AR to co2), the mean is no longer identified and α
// moves the intercept only by A(1) per unit: the search cannot adjust it. A
// run in the public (intercept) coordinates from that point finishes the
// job; its result is kept when it is better.
constexpr double kMeanFormLevelFloor = 1e-2;

void intercept_polish(const DifferencedData& data, const ModelSpec& spec, const SearchCoordinates& coords,
                      RunOutcome& outcome, std::uint64_t maxiter) {
    if (!coords.mean_form) return;
    auto constrained = transform_params(outcome.x, spec);
    if (!constrained) return;
    auto split = split_params(*constrained, spec);
    if (!split) return;
    if (ar_level(split->ar, split->seasonal_ar, spec.s).a1 >= kMeanFormLevelFloor) return;
    ObjectiveContext ctx(data.y, data.exog, spec);
    TextResult<RunOutcome> run = run_lbfgsb_single(ctx, outcome.x, lbfgsb_bounds(spec), maxiter);
    if (!run || !(run->value < outcome.value)) return;
    outcome.x = std::move(run->x);
    outcome.value = run->value;
    outcome.converged = run->converged;
    outcome.n_iter += run->n_iter;
}

// Newton steps from the runner's point, where the stationarity check formed
// a positive definite Hessian, each taken when it raises the likelihood: the
// factr rule of a quasi-Newton run (a relative change of 2.2e-9 of a cost
// that is not divided by n) stops a little short of the maximum on a flat
// direction of a long series, and two or three Newton steps there gain what
// is left. A run that spent its whole budget is judged as it stands: the
// budget is the caller's.
constexpr int kPolishSteps = 4;

// The default method's last resort where its quasi-Newton run and the Newton
// steps leave a point that is not stationary: a trust-region run from there,
// on what is left of the budget. Such points sit in narrow curved valleys (a
// slope fitted with two AR factors at the edge of the unit circle, as
// co2 (1,0,0)(1,0,1,12) "ct"), where the line searches of a quasi-Newton
// method make no headway and the trust region's exact Hessian model does;
// well-posed fits pass the stationarity check and never pay for it. Where
// the valley floor is too flat for the trust region to move from that point
// either (its model there is dominated by rounding), it runs once more from
// the fit's start, on what is then left.
//
// The run stops as soon as its point passes the fit's gradient test: its own
// rule (‖g‖ < 1e-5 in the public coordinates) never fires where the valley
// runs on towards a boundary, as a seasonal AR factor at 0.99998 does, and
// the run would spend the whole budget there gaining rounding-sized amounts.
// The test costs one gradient, so it is made every kFinishCheckEvery
// accepted steps: a trust-region iteration costs 2·k_params likelihoods.
constexpr std::uint64_t kFinishCheckEvery = 5;

void trust_region_finish(const DifferencedData& data, const ModelSpec& spec, const SearchCoordinates& coords,
                         RunOutcome& outcome, std::uint64_t budget, const Vec& restart) {
    auto end = transform_params(outcome.x, spec);
    if (!end) return;
    double best = candidate_loglike(data, spec, *end);
    bool gained = false;
    const Vec end_point = outcome.x;
    const EarlyStop stop{[&](const Vec& u) { return check_stationary_point(data, spec, coords, u, false).stationary; },
                         kFinishCheckEvery};
    for (const Vec* from : {&end_point, &restart}) {
        if (gained || from->empty() || outcome.n_iter >= budget) break;
        ObjectiveContext ctx(data.y, data.exog, spec);
        Result<RunOutcome> run = run_trust_region(ctx, *from, spec, budget - outcome.n_iter, &stop);
        if (!run) continue;
        outcome.n_iter += run->n_iter;
        if (!(-run->value > best)) continue;
        best = -run->value;
        outcome.x = std::move(run->x);
        outcome.value = run->value;
        gained = true;
    }
    if (gained) outcome.label += " (trust-region finish)";
}

StationarityCheck polish(const DifferencedData& data, const ModelSpec& spec, const SearchCoordinates& coords,
                         RunOutcome& outcome, bool budget_spent, std::uint64_t finish_budget,
                         const Vec& restart) {
    StationarityCheck check = check_stationary_point(data, spec, coords, outcome.x, !budget_spent);
    for (int step = 0; step < kPolishSteps && !check.newton_point.empty(); ++step) {
        auto before = transform_params(outcome.x, spec);
        auto after = transform_params(check.newton_point, spec);
        if (!before || !after) break;
        if (!(candidate_loglike(data, spec, *after) > candidate_loglike(data, spec, *before))) break;
        outcome.x = std::move(check.newton_point);
        const bool was_stationary = check.stationary;
        check = check_stationary_point(data, spec, coords, outcome.x);
        // A point called stationary stays so after a step that gained.
        check.stationary = check.stationary || was_stationary;
    }
    if (!check.stationary && !budget_spent && finish_budget > outcome.n_iter) {
        const std::uint64_t used = outcome.n_iter;
        trust_region_finish(data, spec, coords, outcome, finish_budget, restart);
        if (outcome.n_iter != used) check = check_stationary_point(data, spec, coords, outcome.x, true);
    }
    return check;
}

}  // namespace

Result<FitResult> finalize_fit(const DifferencedData& data, const ModelSpec& spec, RunOutcome outcome,
                               const SearchCoordinates& coords, bool budget_spent, std::uint64_t finish_budget,
                               const Vec& restart) {
    const StationarityCheck check = polish(data, spec, coords, outcome, budget_spent, finish_budget, restart);
    Result<Vec> params = transform_params(outcome.x, spec);
    if (!params) return std::move(params).error();
    Result<SplitParams> split = split_params(*params, spec);
    if (!split) return std::move(split).error();

    std::vector<std::string> warnings;
    if (spec.p > 0 && spec.q > 0 && !inverse_roots_separated(split->ar, split->ma, kCancellationThreshold))
        warnings.push_back(near_cancellation_warning(spec.p, spec.q));
    // The seasonal factors Φ(L^s) and Θ(L^s) cancel the same way, factor by
    // factor in the seasonal lag.
    if (spec.P > 0 && spec.Q > 0 &&
        !inverse_roots_separated(split->seasonal_ar, split->seasonal_ma, kCancellationThreshold))
        warnings.push_back(seasonal_near_cancellation_warning(spec.P, spec.Q, spec.s));
    if (!check.stationary) warnings.push_back(not_stationary_warning(spec, check));

    Result<LoglikeValue> value = filter_at(data, spec, *split);
    if (!value) return std::move(value).error();
    FitResult r = make_result(data, spec, std::move(params).value(), std::move(outcome.label), *value,
                              outcome.n_iter, check.stationary);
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
        if (candidate) *candidate = keep_trend_mean(differenced, *start, std::move(*candidate));
        if (candidate &&
            candidate_loglike(*data, differenced, *candidate) > candidate_loglike(*data, differenced, *start))
            *start = std::move(*candidate);
    }

    Result<Vec> u0 = untransform_params(*start, differenced);
    if (!u0) return std::nullopt;
    ObjectiveContext ctx(data->y, data->exog, differenced);
    ctx.coords = search_coordinates(y, differenced, exog);
    // A warm start only: the fit it starts escalates on the orders itself.
    TextResult<RunOutcome> run = run_lbfgsb(ctx, from_public(*ctx.coords, differenced, *u0), differenced,
                                            kDifferencedPrefitBudget, DefaultRunnerOptions{.order_escalation = false});
    if (!run) return std::nullopt;
    Result<Vec> fitted = transform_params(to_public(*ctx.coords, differenced, run->x), differenced);
    if (!fitted) return std::nullopt;
    return std::move(fitted).value();
}

Result<FitResult> fit(const Vec& y, const ModelSpec& spec, const std::optional<Vec>& start_params,
                      std::optional<std::string_view> method_name, std::optional<std::uint64_t> maxiter_given,
                      const Columns* exog) {
    Result<FitMethod> method = parse_fit_method(method_name);
    if (!method) return std::move(method).error();
    return fit(y, spec, start_params, *method, maxiter_given, exog);
}

namespace {

Result<FitResult> fit_as_given(const Vec& y, const ModelSpec& spec, const std::optional<Vec>& start_params,
                               FitMethod method, std::optional<std::uint64_t> maxiter_given, const Columns* exog,
                               const FitControls& controls);

// The spread of the differences about their mean: positive and finite, or
// nothing (fewer than two differences, no variation, differences that
// overflowed). Where the sum of squares leaves the double range with full
// precision (data at 1e-160 or 1e160), it is formed on the deviations
// divided by the largest of them. Differences that a missing value touches
// are left out.
std::optional<double> spread_of(const Vec& y, const ModelSpec& spec) {
    const Vec z = spec.skip_missing ? observed_values(difference_series(y, spec)) : difference_series(y, spec);
    if (z.size() < 2) return std::nullopt;
    const double n = static_cast<double>(z.size());
    double mean = 0.0;
    for (double v : z) mean += v;
    mean /= n;
    double ss = 0.0;
    for (double v : z) ss += (v - mean) * (v - mean);
    double sd = std::sqrt(ss / n);
    constexpr double kFullPrecisionSquares = std::numeric_limits<double>::min() / std::numeric_limits<double>::epsilon();
    if (!(ss > kFullPrecisionSquares) || !std::isfinite(ss)) {
        mean = 0.0;
        for (std::size_t i = 0; i < z.size(); ++i) mean += (z[i] - mean) / static_cast<double>(i + 1);
        double largest = 0.0;
        for (double v : z) largest = std::max(largest, std::abs(v - mean));
        if (!std::isfinite(largest) || !(largest > 0.0)) return std::nullopt;
        double scaled = 0.0;
        for (double v : z) scaled += ((v - mean) / largest) * ((v - mean) / largest);
        sd = largest * std::sqrt(scaled / n);
    }
    if (!std::isfinite(sd) || !(sd > 0.0)) return std::nullopt;
    return sd;
}

// Outside these spreads the optimizer's steps in the variance and the
// filter's products of variances leave the double range or its precision:
// an AR(1) series times 1e-50 was fitted with ar.L1 = 0 and a variance 1e78
// times too large, and reported converged. Where the likelihood is exactly
// equivariant in the units such a fit is made on the rescaled series; inside
// the range every fit runs on the series as given, as it always has.
constexpr double kOrdinarySpreadLow = 1e-6;
constexpr double kOrdinarySpreadHigh = 1e12;

// The unit a fit may be made in: the spread of the differences, when the
// likelihood of c·y is that of y less n_eff·ln c at the parameters in c's
// units. That holds for a stationary start of the ARMA block (the diffuse
// fall-back of enforce_stationarity=False has a variance in the data's
// units) without approximate diffuse states, whose prior variance 1e6 is in
// the data's units too. Under an exact diffuse start the fit is always made
// in that unit; without differencing states only outside the ordinary range.
std::optional<double> unit_of(const std::optional<double>& spread, const ModelSpec& spec) {
    if (!spread || !spec.enforce_stationarity || spec.k_diff() > 0) return std::nullopt;
    if (spec.exact_diffuse) return spread;
    if (*spread < kOrdinarySpreadLow || *spread > kOrdinarySpreadHigh) return spread;
    return std::nullopt;
}

// Four significant digits in scientific notation ("9.171e-301"): the fixed
// notation of format_double would spell out 300 zeros.
std::string scientific(double x) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific, 3);
    return std::string(buf, res.ptr);
}

// "its standard deviation" or "the standard deviation of its differences (d=1, D=1)".
std::string spread_name(const ModelSpec& spec) {
    if (spec.d + spec.D == 0) return "its standard deviation";
    return "the standard deviation of its differences (d=" + std::to_string(spec.d) + ", D=" +
           std::to_string(spec.D) + ")";
}

}  // namespace

Status check_magnitude(const Vec& y, const ModelSpec& spec) {
    const std::optional<double> spread = spread_of(y, spec);
    if (!spread || y.size() <= spec.min_obs()) return ok_status();
    const bool small = *spread < kSmallestSpread;
    if (!small && !(*spread > kLargestSpread)) return ok_status();
    return ModelError::data_error(
        std::string("the series is too ") + (small ? "small" : "large") +
        " in magnitude for double precision: " + spread_name(spec) + " is " + scientific(*spread) + ", " +
        (small ? "below 1e-150, so the innovation variance (of the order of its square) cannot be represented; "
                 "multiply y"
               : "above 1e150, so the innovation variance (of the order of its square) would overflow; divide y") +
        " by a power of ten first (the ARMA coefficients stay as they are, the variance scales with the factor's "
        "square, the trend and regression coefficients with the factor)");
}

namespace {

// Multiplies the entries of a constrained vector that carry the data's units
// by c: the trend and regression coefficients by c, the variance by c².
void rescale_params(Vec& params, const ModelSpec& spec, double c) {
    const std::size_t in_units = spec.n_trend() + spec.n_exog;
    for (std::size_t i = 0; i < in_units && i < params.size(); ++i) params[i] *= c;
    if (!spec.concentrate_scale && !params.empty()) params.back() *= c * c;
}

}  // namespace

// The approximate start gives each differencing state the prior N(0, 1e6),
// a standard deviation of 1000 in the data's units. Measured on ten real
// series scaled by 0.01 to 100 (AirPassengers, USAccDeaths, UKgas, co2,
// Nile, WWWusage, fdeaths, LakeHuron), the coefficients under it differ
// from the exact start's by 1e-3 or more once the root mean square of the
// first d + s·D values, or ten times the spread of the differences, passes
// that 1000, and by at most 2e-4 below it; log-scale data stay far below.
bool approximate_start_informative(const Vec& y, const ModelSpec& spec) {
    if (spec.simple_differencing) return false;
    const std::size_t k = static_cast<std::size_t>(spec.d + spec.s * spec.D);
    if (k == 0 || y.size() <= k) return false;
    double level = 0.0;
    std::size_t seen = 0;
    for (std::size_t t = 0; t < k; ++t)
        if (!is_missing(y[t])) {
            level += y[t] * y[t];
            ++seen;
        }
    level = seen > 0 ? std::sqrt(level / static_cast<double>(seen)) : 0.0;
    const Vec z = observed_values(difference_series(y, spec));
    if (z.empty()) return false;
    double mean = 0.0;
    for (double v : z) mean += v;
    mean /= static_cast<double>(z.size());
    double ss = 0.0;
    for (double v : z) ss += (v - mean) * (v - mean);
    const double spread = std::sqrt(ss / static_cast<double>(z.size()));
    const double prior_sd = std::sqrt(kDiffuseVariance);
    return level > prior_sd || 10.0 * spread > prior_sd;
}

// The other side of the same prior: where its variance exceeds the squared
// spread of the differences more than 1e12 times, the first updates keep
// too few digits of the data. Measured on five series scaled by 1 to 1e-8
// (log AirPassengers, USAccDeaths, Nile, WWWusage, a random walk), the
// coefficients under it differ from the exact start's by at most 5e-5 below
// that ratio (4.4e-4 for log air at 5e12), and by 7e-4 to 1.4 from 1e13 on,
// most of those fits failing the stationarity check. Statsmodels' fits of
// the same data go astray as well. Below 1e-150 check_magnitude refuses the
// data.
bool approximate_start_too_wide(const Vec& y, const ModelSpec& spec) {
    if (spec.simple_differencing || spec.k_diff() == 0 || y.size() <= spec.k_diff()) return false;
    const std::optional<double> spread = spread_of(y, spec);
    return spread && *spread * *spread * 1e12 < kDiffuseVariance;
}

std::string too_wide_start_warning() {
    return "the approximate diffuse start of the differencing states (mean 0, variance 1e6) is too wide for data "
           "at this scale (the spread of the differences is below 1e-3): the first updates lose the data's digits "
           "in rounding, so the estimates are unreliable; diffuse=\"exact\" gives estimates that do not depend on "
           "the units of y";
}

std::string informative_start_warning() {
    return "the approximate diffuse start of the differencing states (mean 0, variance 1e6) is informative "
           "for data at this level or scale, so the estimates depend on the units and the level of y; "
           "diffuse=\"exact\" gives estimates that do not";
}

// Under an exact diffuse start (and without differencing states) the
// likelihood of c·y is that of y less n_eff·ln c at the parameters in the
// units of c·y, so the estimates cannot depend on the data's units; the
// optimizer's path does, through the scale of the variance and of the
// coefficients in the data's units. The fit is therefore made on y divided
// by the spread of its differences (see unit_of for when), with the
// parameters mapped back and the likelihood evaluated on y as given, so that
// y, 1000·y and 1000·y + 10⁵ give the same coefficients to rounding.
namespace {

Result<FitResult> fit_in_units(const Vec& y, const ModelSpec& spec, const std::optional<Vec>& start_params,
                               FitMethod method, std::optional<std::uint64_t> maxiter_given,
                               const Columns* exog, const FitControls& controls);

}  // namespace

// The observations of a fit with missing values are the observed ones (as R
// counts them for its information criteria): the observed values of the
// series, or under plain simple differencing the observed differences.
Result<FitResult> fit(const Vec& y, const ModelSpec& spec, const std::optional<Vec>& start_params,
                      FitMethod method, std::optional<std::uint64_t> maxiter_given, const Columns* exog,
                      const FitControls& controls) {
    Result<FitResult> r = fit_in_units(y, spec, start_params, method, maxiter_given, exog, controls);
    if (!r || !spec.skip_missing || !has_missing(y)) return r;
    const bool levels = !spec.simple_differencing || spec.exact_diffuse;
    r->n_obs = levels ? count_observed(y) : count_observed(difference_series(y, spec));
    r->bic = -2.0 * r->loglike + static_cast<double>(r->n_params) * std::log(static_cast<double>(r->n_obs));
    return r;
}

namespace {

Result<FitResult> fit_in_units(const Vec& y, const ModelSpec& spec, const std::optional<Vec>& start_params,
                               FitMethod method, std::optional<std::uint64_t> maxiter_given,
                               const Columns* exog, const FitControls& controls) {
    if (Status magnitude = check_magnitude(y, spec); !magnitude) return std::move(magnitude).error();
    const std::optional<double> unit = unit_of(spread_of(y, spec), spec);
    if (!unit || spec.k_params() == 0) {
        Result<FitResult> r = fit_as_given(y, spec, start_params, method, maxiter_given, exog, controls);
        if (r && approximate_start_informative(y, spec)) r->warnings.push_back(informative_start_warning());
        if (r && approximate_start_too_wide(y, spec)) r->warnings.push_back(too_wide_start_warning());
        return r;
    }
    const double c = *unit;
    Vec scaled_y = y;
    for (double& v : scaled_y) v /= c;
    std::optional<Vec> scaled_start = start_params;
    if (scaled_start && scaled_start->size() == spec.k_params()) rescale_params(*scaled_start, spec, 1.0 / c);
    Result<FitResult> scaled = fit_as_given(scaled_y, spec, scaled_start, method, maxiter_given, exog, controls);
    if (!scaled) return scaled;
    FitResult r = std::move(scaled).value();
    rescale_params(r.params, spec, c);
    Result<DifferencedData> data = simple_difference(y, spec, exog);
    if (!data) return std::move(data).error();
    Result<SplitParams> split = split_params(r.params, spec);
    if (!split) return std::move(split).error();
    Result<LoglikeValue> value = filter_at(*data, spec, *split);
    if (!value) return std::move(value).error();
    FitResult out = make_result(*data, spec, std::move(r.params), std::move(r.method), *value, r.n_iter, r.converged);
    out.warnings = std::move(r.warnings);
    return out;
}

Result<FitResult> fit_as_given(const Vec& y, const ModelSpec& spec, const std::optional<Vec>& start_params,
                               FitMethod method, std::optional<std::uint64_t> maxiter_given, const Columns* exog,
                               const FitControls& controls) {
    const std::uint64_t maxiter = maxiter_given.value_or(kDefaultFitMaxiter);
    const std::string_view name = fit_method_name(method);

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

    Result<std::optional<std::string>> regressors = check_regressors(spec, exog, y.size());
    if (!regressors) return std::move(regressors).error();
    // The regressors' warning goes with whatever the fit returns.
    auto with_regressor_warning = [&](Result<FitResult> r) {
        if (r && *regressors) r->warnings.push_back(**regressors);
        return r;
    };

    // The pure-autoregression shortcut; where its estimate fails the
    // stationarity check, the fit goes on from it as any default fit does,
    // pre-fits included: from the regression alone the runner stopped 0.035
    // short on LakeHuron's levels (6,0,0), where the CSS candidate starts it
    // in the right basin.
    if (burg_direct_applies(spec, exog, start_params.has_value(), method)) {
        if (std::optional<FitResult> direct = burg_direct(y, exog, data, spec, *start)) return std::move(*direct);
    }

    if (maxiter == 0) {
        Result<FitResult> r = evaluate_at_start(data, spec, *start, std::string(name));
        if (r && spec.k_params() > 0) r->warnings.push_back(maxiter_zero_warning());
        return with_regressor_warning(std::move(r));
    }

    // The plain trust region starts from the regression start as it is; every
    // other method starts from the better of the pre-fits and the start.
    if (!start_params && method != FitMethod::TrustRegion)
        *start = prefit(y, exog, data, spec, std::move(start).value());

    Result<Vec> u0 = untransform_params(*start, spec);
    if (!u0) return std::move(u0).error();

    // The runner of the method, on a context of its own, from the start in
    // the context's coordinates.
    const SearchCoordinates coords = search_coordinates(y, spec, exog);
    ObjectiveContext ctx(data.y, data.exog, spec);
    if (!searches_public_vector(method)) ctx.coords = coords;
    const Vec x0 = ctx.coords ? from_public(coords, spec, *u0) : *u0;
    Result<RunOutcome> outcome = runner_of(method)(
        ctx, x0, RunnerInput{spec, maxiter, start_params.has_value(), controls.escalate});
    if (!outcome) return std::move(outcome).error();
    if (ctx.coords) {
        outcome->x = to_public(coords, spec, outcome->x);
        intercept_polish(data, spec, coords, *outcome, maxiter);
    }
    const bool budget_spent = !outcome->converged && outcome->n_iter >= maxiter;
    const std::uint64_t finish_budget = method == FitMethod::Lbfgsb ? maxiter : 0;
    return with_regressor_warning(
        finalize_fit(data, spec, std::move(outcome).value(), coords, budget_spent, finish_budget, *u0));
}

}  // namespace

}  // namespace velmora
