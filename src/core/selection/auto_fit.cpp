#include "core/selection/auto_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <tbb/task_arena.h>

#include "core/estimation/default_runner.hpp"
#include "core/estimation/fit.hpp"
#include "core/estimation/fit_checks.hpp"
#include "core/estimation/roots.hpp"
#include "core/estimation/start_params.hpp"
#include "core/parallel/parallel.hpp"
#include "core/selection/differencing.hpp"
#include "core/statespace/missing.hpp"

namespace velmora {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A candidate's fit and criterion.
struct Evaluated {
    FitResult fit;
    double ic = kInf;
};

// What every candidate of one search shares.
struct SearchContext {
    const Vec& y;
    const Columns* exog;
    const AutoFitOptions& options;
    u64 d = 0;
    u64 D = 0;
    u64 s = 0;  // season in the model specification: 0 without a seasonal part
    u64 m = 0;  // observations left after differencing
};

ModelSpec candidate_spec(const Candidate& c, const SearchContext& ctx) {
    ModelSpec spec;
    spec.p = c.p;
    spec.d = ctx.d;
    spec.q = c.q;
    spec.P = c.P;
    spec.D = ctx.D;
    spec.Q = c.Q;
    spec.s = ctx.s;
    spec.n_exog = ctx.exog ? ctx.exog->size() : 0;
    spec.trend = c.constant ? TrendKind::Constant : TrendKind::None;
    spec.skip_missing = ctx.options.skip_missing;
    apply_diffuse_start(spec, ctx.options.diffuse);
    return spec;
}

// The factor a rescue start multiplies the k-th coefficient of an offending
// lag polynomial by (ρ^k): it moves the zeros from the unit circle out to
// about twice their modulus, well inside the admissible region.
constexpr double kRescueShrink = 0.5;

// Where a fit's roots fail the rule.
struct RootVerdict {
    bool ar_ok = true;
    bool ma_ok = true;
    bool ok() const { return ar_ok && ma_ok; }
};

RootVerdict root_verdict(const SplitParams& b, u64 s) {
    // NaN (roots not computable) fails the comparison and rejects too.
    return RootVerdict{min_root_modulus(b.ar, b.seasonal_ar, s, true) >= kMinRootModulus,
                       min_root_modulus(b.ma, b.seasonal_ma, s, false) >= kMinRootModulus};
}

// The fitted vector with the coefficients of each offending side shrunk
// (c_k·ρ^k, seasonal ones by their own lag index), in the parameter layout
// trend, regressors, AR, MA, seasonal AR, seasonal MA, variance.
Vec rescue_start(const Vec& params, const ModelSpec& spec, const RootVerdict& verdict) {
    Vec start = params;
    auto shrink = [&](std::size_t offset, u64 count) {
        double factor = 1.0;
        for (u64 k = 0; k < count; ++k) {
            factor *= kRescueShrink;
            start[offset + k] *= factor;
        }
    };
    const std::size_t ar = spec.n_trend() + spec.n_exog;
    const std::size_t ma = ar + spec.p;
    const std::size_t sar = ma + spec.q;
    const std::size_t sma = sar + spec.P;
    if (!verdict.ar_ok) {
        shrink(ar, spec.p);
        shrink(sar, spec.P);
    }
    if (!verdict.ma_ok) {
        shrink(ma, spec.q);
        shrink(sma, spec.Q);
    }
    return start;
}

// Whether a fit's AR and MA factors nearly cancel (the fit's own warning,
// on the regular or the seasonal factors).
bool nearly_cancels(const SplitParams& b, const ModelSpec& spec) {
    return (spec.p > 0 && spec.q > 0 && !inverse_roots_separated(b.ar, b.ma, kCancellationThreshold)) ||
           (spec.P > 0 && spec.Q > 0 && !inverse_roots_separated(b.seasonal_ar, b.seasonal_ma, kCancellationThreshold));
}

// Fits one candidate. An error is a failed fit; a rejected fit comes back
// with ic = +∞. The search fits each candidate without the default method's
// escalations to the multistart: over-parameterised neighbours such as
// (2,d,2) end with nearly cancelling roots on most series, and escalating
// each of them made up nine tenths of a search's time (Nile: 65 of 74 ms)
// while such candidates are rarely chosen. The model chosen gets the full
// fit afterwards (see refit_chosen).
//
// Two outcomes of the single run get a second run from the first one's
// estimate with coefficients shrunk (rescue_start), kept when it passes the
// root rule and, in the second case, when its likelihood is higher:
//   - roots rejected: the offending side shrunk. The run can stop on the
//     edge far below the interior optimum (UKgas, (0,1,2)(0,1,0)[4]: −505.4
//     on the edge, −469.1 inside);
//   - nearly cancelling AR and MA factors: both sides shrunk. The run can
//     stop on the ridge where the factors cancel, below the optimum off it
//     (lh less its last 6 values, (2,0,1) with a mean: −24.38 on the ridge,
//     −19.37 off it, the optimum R's CSS-ML finds).
Result<Evaluated> evaluate(const Candidate& c, const SearchContext& ctx,
                           FitControls controls = FitControls{.escalate = false}) {
    const ModelSpec spec = candidate_spec(c, ctx);
    Checked<u64> limits = check_model_limits(spec.p, spec.d, spec.q, spec.P, spec.D, spec.Q, spec.s,
                                             spec.n_exog);
    if (!limits) {
        return ModelError::invalid_input(limits.error().message);
    }
    const AutoFitOptions& o = ctx.options;
    Result<FitResult> fitted = fit(ctx.y, spec, std::nullopt, o.method, o.maxiter, ctx.exog, controls);
    if (!fitted) {
        return fitted.error();
    }
    Evaluated out{std::move(fitted.value()), kInf};
    Result<SplitParams> blocks = split_params(out.fit.params, spec);
    if (!blocks) {
        return blocks.error();
    }
    RootVerdict verdict = root_verdict(blocks.value(), spec.s);
    const bool cancels = verdict.ok() && nearly_cancels(blocks.value(), spec);
    if (!verdict.ok() || cancels) {
        const Vec start = rescue_start(out.fit.params, spec, cancels ? RootVerdict{false, false} : verdict);
        if (std::all_of(start.begin(), start.end(), [](double v) { return std::isfinite(v); })) {
            Result<FitResult> again = fit(ctx.y, spec, start, o.method, o.maxiter, ctx.exog, controls);
            if (again) {
                Result<SplitParams> again_blocks = split_params(again->params, spec);
                if (again_blocks && root_verdict(*again_blocks, spec.s).ok() &&
                    (!verdict.ok() || again->loglike > out.fit.loglike)) {
                    out.fit = std::move(again.value());
                    verdict = RootVerdict{};
                }
            }
        }
        if (!verdict.ok()) return out;
    }
    const double ic = information_criterion(o.criterion, out.fit.loglike, out.fit.n_params, ctx.m);
    if (std::isfinite(ic)) {
        out.ic = ic;
    }
    return out;
}

// Every candidate fitted so far, in the order of fitting, and the walk's and
// the record's view of them.
struct SearchState {
    struct Entry {
        Candidate model;
        std::optional<Evaluated> fit;  // nothing when the fit failed
        double ic = kInf;
        bool recorded = false;  // already in `records`
    };
    std::vector<Entry> fitted;
    std::vector<CandidateRecord> records;
    std::optional<std::size_t> best;  // entry of the model chosen so far
    std::string last_error;

    std::optional<std::size_t> find(const Candidate& c) const {
        for (std::size_t i = 0; i < fitted.size(); ++i)
            if (fitted[i].model == c) return i;
        return std::nullopt;
    }
    double best_ic() const { return best ? fitted[*best].ic : kInf; }
    void record(std::size_t i) {
        if (fitted[i].recorded) return;
        fitted[i].recorded = true;
        records.push_back(CandidateRecord{fitted[i].model, fitted[i].ic});
    }
};

// How many candidates one parallel step of the walk fits ahead: as many as
// the pool runs at once, or one inside a batch, whose series already keep
// every thread busy (a neighbour fitted ahead there is work taken from
// another series).
std::size_t walk_width() {
    if (parallel::current_depth() > 0) return 1;
    const int threads = tbb::this_task_arena::max_concurrency();
    return threads > 1 ? static_cast<std::size_t>(threads) : 1;
}

// Fits the candidates not fitted yet, in parallel, and appends them to the
// state in the order given.
void fit_new(const std::vector<Candidate>& proposed, const SearchContext& ctx, SearchState& state) {
    std::vector<Candidate> todo;
    for (const Candidate& c : proposed) {
        if (!state.find(c) && std::find(todo.begin(), todo.end(), c) == todo.end()) todo.push_back(c);
    }
    if (todo.empty()) return;
    std::vector<Result<Evaluated>> fits =
        parallel::parallel_map<Evaluated>(todo, [&](std::size_t, const Candidate& c) { return evaluate(c, ctx); });
    for (std::size_t i = 0; i < todo.size(); ++i) {
        SearchState::Entry e{todo[i], std::nullopt, kInf, false};
        if (fits[i]) {
            e.ic = fits[i]->ic;
            e.fit = std::move(fits[i].value());
        } else {
            state.last_error = fits[i].error().message();
        }
        state.fitted.push_back(std::move(e));
    }
}

// R's walk: visits the models in order, each fitted ahead `width` at a time,
// and stops at the first that lowers the best criterion strictly. Returns it
// (the state's best has moved there), or nothing when none did or the visit
// budget ran out first.
std::optional<Candidate> visit_until_better(const std::vector<Candidate>& models, const SearchContext& ctx,
                                            SearchState& state, std::size_t& visited, std::size_t width) {
    for (std::size_t i = 0; i < models.size() && visited < kMaxStepwiseModels; i += width) {
        const std::size_t end = std::min({models.size(), i + width, i + (kMaxStepwiseModels - visited)});
        fit_new(std::vector<Candidate>(models.begin() + static_cast<std::ptrdiff_t>(i),
                                       models.begin() + static_cast<std::ptrdiff_t>(end)),
                ctx, state);
        for (std::size_t j = i; j < end; ++j) {
            const std::size_t at = *state.find(models[j]);
            state.record(at);
            ++visited;
            if (state.fitted[at].ic < state.best_ic()) {
                state.best = at;
                return models[j];
            }
        }
    }
    return std::nullopt;
}

void stepwise_search(const SearchContext& ctx, const SearchLimits& limits, u64 n, SearchState& state) {
    const std::size_t width = walk_width();
    std::size_t visited = 0;
    // The starting models are fitted together; R visits them all, keeping
    // the first strict improvement as it goes.
    const std::vector<Candidate> starts = starting_models(limits, n);
    fit_new(starts, ctx, state);
    Candidate position = starts.front();
    for (const Candidate& c : starts) {
        const std::size_t at = *state.find(c);
        state.record(at);
        ++visited;
        if (state.fitted[at].ic < state.best_ic()) {
            state.best = at;
            position = c;
        }
    }
    while (visited < kMaxStepwiseModels) {
        std::vector<Candidate> step;
        for (const Candidate& c : stepwise_neighbours(position, limits)) {
            const std::optional<std::size_t> at = state.find(c);
            if ((!at || !state.fitted[*at].recorded) && std::find(step.begin(), step.end(), c) == step.end())
                step.push_back(c);
        }
        std::optional<Candidate> moved = visit_until_better(step, ctx, state, visited, width);
        if (!moved) break;
        position = *moved;
    }
}

// The best few models of the record (finite criterion), lowest criterion
// first, ties to the one recorded first. Models fitted ahead of the walk and
// never visited are not in the record: what the pool's width made the walk
// fit ahead must not change the result.
std::vector<Candidate> best_models(const SearchState& state, std::size_t count) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < state.records.size(); ++i)
        if (std::isfinite(state.records[i].ic)) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return state.records[a].ic < state.records[b].ic; });
    if (order.size() > count) order.resize(count);
    std::vector<Candidate> out;
    for (std::size_t i : order) out.push_back(state.records[i].model);
    return out;
}

// The refinement: the neighbours of the best kRefineBest models not yet in
// the record, fitted in one parallel step; again around the new best few
// while a step finds a better model, at most kRefineRounds steps. Neighbours
// the walk fitted ahead without visiting are reused, not refitted; they
// enter the record here, in the order of the neighbours.
constexpr std::size_t kRefineBest = 3;
constexpr std::size_t kRefineRounds = 4;

void refine(const SearchContext& ctx, const SearchLimits& limits, SearchState& state) {
    for (std::size_t round = 0; round < kRefineRounds; ++round) {
        std::vector<Candidate> proposed;
        for (const Candidate& best : best_models(state, kRefineBest)) {
            for (const Candidate& c : refinement_neighbours(best, limits)) {
                const std::optional<std::size_t> at = state.find(c);
                if ((!at || !state.fitted[*at].recorded) &&
                    std::find(proposed.begin(), proposed.end(), c) == proposed.end())
                    proposed.push_back(c);
            }
        }
        const double before = state.best_ic();
        fit_new(proposed, ctx, state);
        for (const Candidate& c : proposed) state.record(*state.find(c));
        std::optional<std::size_t> winner;
        double winner_ic = before;
        for (const Candidate& c : proposed) {
            const std::size_t at = *state.find(c);
            if (state.fitted[at].ic < winner_ic) {
                winner_ic = state.fitted[at].ic;
                winner = at;
            }
        }
        if (!winner) break;
        state.best = winner;
    }
}

// The chosen model gets the fit sarimax_fit would give it. Only the default
// method's escalations can make that differ from its search fit, so it is
// refitted only where one would have run: at the orders, at nearly
// cancelling fitted roots, or after a spent budget. The better of the two
// is kept, and its criterion replaces the search's in the candidate table.
// The refit runs one map level down, so that a multistart inside it is not
// counted as candidates by the call's progress.
void refit_chosen(const SearchContext& ctx, SearchState& state) {
    const AutoFitOptions& o = ctx.options;
    if (o.method != FitMethod::Lbfgsb || !state.best) return;
    SearchState::Entry& chosen = state.fitted[*state.best];
    const ModelSpec spec = candidate_spec(chosen.model, ctx);
    Result<SplitParams> fitted = split_params(chosen.fit->fit.params, spec);
    const bool spent = chosen.fit->fit.n_iter >= o.maxiter.value_or(kDefaultFitMaxiter);
    if (fitted && !spent && !escalates_at(*fitted, spec)) return;
    const parallel::CallScope nested(parallel::current_token(), parallel::current_depth() + 1);
    Result<Evaluated> full = evaluate(chosen.model, ctx, FitControls{});
    if (!full || !(full->ic < chosen.ic)) return;
    chosen.ic = full->ic;
    chosen.fit = std::move(*full);
    for (CandidateRecord& r : state.records)
        if (r.model == chosen.model) r.ic = chosen.ic;
}

Vec seasonal_differenced(Vec x, u64 lag, u64 times) {
    for (u64 i = 0; i < times; ++i) x = lag_difference(x, lag);
    return x;
}

}  // namespace

std::optional<InformationCriterion> parse_criterion(std::string_view name) {
    if (name == "aicc") return InformationCriterion::Aicc;
    if (name == "aic") return InformationCriterion::Aic;
    if (name == "bic") return InformationCriterion::Bic;
    return std::nullopt;
}

std::string_view criterion_name(InformationCriterion criterion) {
    switch (criterion) {
        case InformationCriterion::Aicc: return "aicc";
        case InformationCriterion::Aic: return "aic";
        case InformationCriterion::Bic: return "bic";
    }
    return "aicc";
}

SearchLimits search_limits(u64 n, u64 d, u64 D, const AutoFitOptions& o) {
    SearchLimits l;
    const u64 third = n / 3;
    l.max_p = std::min({o.max_p, kMaxP, third});
    l.max_q = std::min({o.max_q, kMaxQ, third});
    if (o.season_length > 1) {
        const u64 seasons = third / o.season_length;
        l.max_P = std::min({o.max_P, kMaxSeasonalP, seasons});
        l.max_Q = std::min({o.max_Q, kMaxSeasonalQ, seasons});
    }
    l.max_order = o.max_order;
    l.constant_allowed = o.allow_constant && d + D <= 1;
    return l;
}

std::vector<Candidate> starting_models(const SearchLimits& l, u64 n) {
    const bool c = l.constant_allowed;
    Candidate first{std::min<u64>(2, l.max_p), std::min<u64>(2, l.max_q), std::min<u64>(1, l.max_P),
                    std::min<u64>(1, l.max_Q), c};
    if (n < 10) {
        first.p = std::min<u64>(first.p, 1);
        first.q = std::min<u64>(first.q, 1);
        first.P = first.Q = 0;
    }
    const Candidate orders[] = {first,
                                {0, 0, 0, 0, c},
                                {std::min<u64>(1, l.max_p), 0, std::min<u64>(1, l.max_P), 0, c},
                                {0, std::min<u64>(1, l.max_q), 0, std::min<u64>(1, l.max_Q), c},
                                {0, 0, 0, 0, false}};
    std::vector<Candidate> out;
    for (const Candidate& m : orders) {
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    }
    return out;
}

std::vector<Candidate> stepwise_neighbours(const Candidate& b, const SearchLimits& l) {
    std::vector<Candidate> out;
    // Signed steps on one pair of orders (the seasonal pair first, as R's
    // search orders them), each kept only within its limits. max_order does
    // not bound them: R's auto.arima applies max.order to the exhaustive
    // search only, and bounding the walk kept it from models R reaches
    // (p + q + P + Q of 7 and 10 on two held-out series).
    auto pair_moves = [&](u64 Candidate::*first, u64 Candidate::*second, u64 max_first, u64 max_second) {
        const int moves[8][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
        for (const auto& mv : moves) {
            const long long a = static_cast<long long>(b.*first) + mv[0];
            const long long c = static_cast<long long>(b.*second) + mv[1];
            if (a < 0 || c < 0 || a > static_cast<long long>(max_first) || c > static_cast<long long>(max_second)) {
                continue;
            }
            Candidate n = b;
            n.*first = static_cast<u64>(a);
            n.*second = static_cast<u64>(c);
            out.push_back(n);
        }
    };
    pair_moves(&Candidate::P, &Candidate::Q, l.max_P, l.max_Q);
    pair_moves(&Candidate::p, &Candidate::q, l.max_p, l.max_q);
    if (l.constant_allowed) {
        Candidate n = b;
        n.constant = !b.constant;
        out.push_back(n);
    }
    return out;
}

std::vector<Candidate> refinement_neighbours(const Candidate& b, const SearchLimits& l) {
    u64 Candidate::*const orders[4] = {&Candidate::p, &Candidate::q, &Candidate::P, &Candidate::Q};
    const u64 maxima[4] = {l.max_p, l.max_q, l.max_P, l.max_Q};
    std::vector<Candidate> out;
    // Applies the signed steps to the orders named by index; kept only within
    // the limits and max_order.
    auto add = [&](std::initializer_list<std::pair<int, int>> steps) {
        Candidate n = b;
        for (const auto& [k, step] : steps) {
            const long long v = static_cast<long long>(b.*orders[k]) + step;
            if (v < 0 || v > static_cast<long long>(maxima[k])) return;
            n.*orders[k] = static_cast<u64>(v);
        }
        if (n.p + n.q + n.P + n.Q <= l.max_order) out.push_back(n);
    };
    for (int k = 0; k < 4; ++k) {
        add({{k, -1}});
        add({{k, 1}});
    }
    const int pairs[6][2] = {{0, 1}, {2, 3}, {0, 2}, {0, 3}, {1, 2}, {1, 3}};
    for (const auto& pr : pairs) {
        for (int a : {-1, 1})
            for (int c : {-1, 1}) add({{pr[0], a}, {pr[1], c}});
    }
    if (l.constant_allowed) {
        Candidate n = b;
        n.constant = !b.constant;
        out.push_back(n);
    }
    return out;
}

std::vector<Candidate> all_models(const SearchLimits& l) {
    std::vector<Candidate> out;
    for (u64 p = 0; p <= l.max_p; ++p)
        for (u64 q = 0; q <= l.max_q; ++q)
            for (u64 P = 0; P <= l.max_P; ++P)
                for (u64 Q = 0; Q <= l.max_Q; ++Q) {
                    if (p + q + P + Q > l.max_order) continue;
                    if (l.constant_allowed) out.push_back(Candidate{p, q, P, Q, true});
                    out.push_back(Candidate{p, q, P, Q, false});
                }
    return out;
}

double information_criterion(InformationCriterion criterion, double loglike, u64 k, u64 m) {
    if (m == 0) return kInf;
    const double kd = static_cast<double>(k);
    const double md = static_cast<double>(m);
    const double aic = -2.0 * loglike + 2.0 * kd;
    switch (criterion) {
        case InformationCriterion::Aic: return aic;
        case InformationCriterion::Bic: return -2.0 * loglike + kd * std::log(md);
        case InformationCriterion::Aicc:
            if (m <= k + 1) return kInf;
            return aic + 2.0 * kd * (kd + 1.0) / (md - kd - 1.0);
    }
    return kInf;
}

double min_root_modulus(const Vec& coefficients, const Vec& seasonal_coefficients, u64 s, bool ar_side) {
    const LagSide side = ar_side ? LagSide::Ar : LagSide::Ma;
    // The zeros of a polynomial are the reciprocals of its inverse roots.
    auto smallest_zero = [&](const Vec& c) {
        if (c.empty()) return kInf;
        const std::vector<Complex> lambdas = inverse_roots(c, side);
        if (lambdas.empty()) return std::numeric_limits<double>::quiet_NaN();
        double largest = 0.0;
        for (const Complex& l : lambdas) {
            const double modulus = std::abs(l);
            if (std::isnan(modulus)) return std::numeric_limits<double>::quiet_NaN();
            largest = std::max(largest, modulus);
        }
        return largest > 0.0 ? 1.0 / largest : kInf;
    };
    const double regular = smallest_zero(coefficients);
    double seasonal = smallest_zero(seasonal_coefficients);
    if (!seasonal_coefficients.empty() && s > 1 && std::isfinite(seasonal)) {
        seasonal = std::pow(seasonal, 1.0 / static_cast<double>(s));
    }
    if (std::isnan(regular) || std::isnan(seasonal)) return std::numeric_limits<double>::quiet_NaN();
    return std::min(regular, seasonal);
}

Vec regression_residuals(const Vec& y, const Columns& columns, bool skip_missing) {
    if (columns.empty()) return y;
    Columns X;
    X.reserve(columns.size() + 1);
    X.emplace_back(y.size(), 1.0);
    for (const Vec& c : columns) X.push_back(c);
    std::optional<Vec> beta = skip_missing ? least_squares_observed(X, y) : least_squares(X, y);
    if (!beta) return y;
    Vec r = y;
    for (std::size_t j = 0; j < X.size(); ++j) {
        for (std::size_t t = 0; t < r.size(); ++t) r[t] -= (*beta)[j] * X[j][t];
    }
    return r;
}

DifferencingOrders differencing_orders(const Vec& y, const Columns* exog, const AutoFitOptions& o) {
    const bool seasonal = o.season_length > 1;
    if (o.d && (o.D || !seasonal)) return DifferencingOrders{*o.d, o.D.value_or(0)};
    const Vec z = exog && !exog->empty() ? regression_residuals(y, *exog, o.skip_missing) : y;
    DifferencingOrders out;
    if (o.D) {
        out.D = *o.D;
    } else if (seasonal) {
        out.D = choose_seasonal_differences(z, o.season_length, std::min(o.max_D, kMaxSeasonalD), o.skip_missing);
    }
    if (o.d) {
        out.d = *o.d;
    } else {
        out.d = choose_differences(seasonal_differenced(z, o.season_length, out.D), std::min(o.max_d, kMaxD),
                                   o.skip_missing);
    }
    return out;
}

Result<AutoFitResult> auto_fit(const Vec& y, const Columns* exog, const AutoFitOptions& o) {
    // The candidates are fitted on the pool: in a fork()ed child every one of
    // them would be refused, and the refusal, not "no candidate", is the
    // answer the caller needs.
    if (std::optional<std::string> refused = parallel::fork_guard()) {
        return ModelError::invalid_input(std::move(*refused));
    }
    // The series' length for the search limits is its observed values'.
    const u64 n = o.skip_missing ? count_observed(y) : static_cast<u64>(y.size());
    const bool seasonal = o.season_length > 1;
    const DifferencingOrders orders = differencing_orders(y, exog, o);
    const u64 d = orders.d;
    const u64 D = orders.D;
    const u64 s = seasonal ? o.season_length : 0;
    // A series without variation after the chosen differencing fails every
    // candidate with the same error; said once, before any fit, it is the
    // answer rather than "no candidate model could be fitted". The rule
    // counts a constant whether or not a candidate carries one, so one check
    // covers all of them.
    {
        ModelSpec differencing;
        differencing.d = d;
        differencing.D = D;
        differencing.s = s;
        differencing.n_exog = exog ? exog->size() : 0;
        differencing.skip_missing = o.skip_missing;
        if (auto varies = check_series_variation(y, differencing, exog); !varies) return std::move(varies).error();
        // So is a series too small or too large for double precision.
        if (auto magnitude = check_magnitude(y, differencing); !magnitude) return std::move(magnitude).error();
    }
    const u64 lost = d + D * s;
    // The differencing states start at zero with the approximate-diffuse
    // variance 1e6: a series at level 1e9 puts its first values a million
    // standard deviations from that start, and what the first updates leave
    // behind changes every candidate's likelihood (by 1e5 for a (1,1,1) on a
    // random walk at 1e9) and with it the choice. Differencing annihilates a
    // constant, so the candidates are fitted to the series less its first
    // value: the same differences, a start of the series' own spread, and a
    // choice that does not depend on the level. The centre is the mean of
    // the first d + s·D values, which the differencing states' start covers:
    // it leaves them the smallest sum of squares about zero.
    // An exact diffuse start needs none of this: its likelihood is that of
    // the differences.
    Vec shifted;
    const bool shift = d + D > 0 && !y.empty() && o.diffuse == DiffuseStart::Approximate;
    if (shift) {
        shifted = y;
        const std::size_t covered = std::min<std::size_t>(y.size(), static_cast<std::size_t>(lost));
        double centre = 0.0;
        std::size_t seen = 0;
        for (std::size_t t = 0; t < covered; ++t)
            if (!is_missing(y[t])) {
                centre += y[t];
                ++seen;
            }
        centre = seen > 0 ? centre / static_cast<double>(seen) : 0.0;
        for (double& v : shifted) v -= centre;
    }
    const Vec& search_y = shift ? shifted : y;
    const SearchContext ctx{search_y, exog && !exog->empty() ? exog : nullptr, o, d, D, s,
                            n > lost ? n - lost : 0};
    const SearchLimits limits = search_limits(n, d, D, o);

    SearchState state;
    if (o.stepwise) {
        stepwise_search(ctx, limits, n, state);
        if (o.refine && state.best) refine(ctx, limits, state);
    } else {
        fit_new(all_models(limits), ctx, state);
    }
    if (!o.stepwise) {
        for (std::size_t i = 0; i < state.fitted.size(); ++i) state.record(i);
        const std::vector<Candidate> top = best_models(state, 1);
        if (!top.empty()) state.best = state.find(top.front());
    }

    if (!state.best) {
        std::string text = "no candidate model could be fitted (" + std::to_string(state.records.size()) +
                           " tried, each failed or was rejected)";
        if (!state.last_error.empty()) text += "; last failure: " + state.last_error;
        return ModelError::optimization_failed(std::move(text));
    }
    refit_chosen(ctx, state);
    SearchState::Entry& chosen = state.fitted[*state.best];
    AutoFitResult out;
    out.fit = std::move(chosen.fit->fit);
    out.chosen = chosen.model;
    out.spec = candidate_spec(chosen.model, ctx);
    out.criterion = o.criterion;
    out.ic = chosen.ic;
    out.n_models = state.records.size();
    out.candidates = std::move(state.records);
    return out;
}

}  // namespace velmora
