#include "core/selection/auto_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/estimation/default_runner.hpp"
#include "core/estimation/fit.hpp"
#include "core/estimation/fit_checks.hpp"
#include "core/estimation/roots.hpp"
#include "core/estimation/start_params.hpp"
#include "core/parallel/parallel.hpp"
#include "core/selection/differencing.hpp"

namespace velmora {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A candidate's fit and criterion; the fit is kept only while it may still be
// the chosen one.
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
    apply_diffuse_start(spec, ctx.options.diffuse);
    return spec;
}

// Fits one candidate. An error is a failed fit; a rejected fit comes back
// with ic = +∞. The search fits each candidate without the default method's
// escalations to the multistart: over-parameterised neighbours such as
// (2,d,2) end with nearly cancelling roots on most series, and escalating
// each of them made up nine tenths of a search's time (Nile: 65 of 74 ms)
// while such candidates are rarely chosen. The model chosen gets the full
// fit afterwards (see refit_chosen).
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
    const SplitParams& b = blocks.value();
    const double ar_root = min_root_modulus(b.ar, b.seasonal_ar, spec.s, true);
    const double ma_root = min_root_modulus(b.ma, b.seasonal_ma, spec.s, false);
    // NaN (roots not computable) fails the comparison and rejects too.
    if (!(ar_root >= kMinRootModulus) || !(ma_root >= kMinRootModulus)) {
        return out;
    }
    const double ic = information_criterion(o.criterion, out.fit.loglike, out.fit.n_params, ctx.m);
    if (std::isfinite(ic)) {
        out.ic = ic;
    }
    return out;
}

// The search state: what was fitted, and the best so far.
struct SearchState {
    std::vector<CandidateRecord> records;
    std::optional<Evaluated> best;
    Candidate best_model;
    std::string last_error;

    bool seen(const Candidate& c) const {
        return std::any_of(records.begin(), records.end(),
                           [&](const CandidateRecord& r) { return r.model == c; });
    }
    double best_ic() const { return best ? best->ic : kInf; }
};

// The chosen model gets the fit sarimax_fit would give it. Only the default
// method's escalations can make that differ from its search fit, so it is
// refitted only where one would have run: at the orders, at nearly
// cancelling fitted roots, or after a spent budget. The better of the two
// is kept, and its criterion replaces the search's in the candidate table.
void refit_chosen(const SearchContext& ctx, SearchState& state) {
    const AutoFitOptions& o = ctx.options;
    if (o.method != FitMethod::Lbfgsb || !state.best) return;
    const ModelSpec spec = candidate_spec(state.best_model, ctx);
    const FitResult& chosen = state.best->fit;
    Result<SplitParams> fitted = split_params(chosen.params, spec);
    const bool spent = chosen.n_iter >= o.maxiter.value_or(kDefaultFitMaxiter);
    if (fitted && !spent && !escalates_at(*fitted, spec)) return;
    Result<Evaluated> full = evaluate(state.best_model, ctx, FitControls{});
    if (!full || !(full->ic < state.best->ic)) return;
    for (CandidateRecord& r : state.records)
        if (r.model == state.best_model) r.ic = full->ic;
    state.best = std::move(*full);
}

// Fits one step's candidates in parallel and records them in order. Returns
// whether the best of them improved on the best so far (strictly, first one
// on ties); the state's best moves to it when it did.
bool fit_step(const std::vector<Candidate>& step, const SearchContext& ctx, SearchState& state) {
    std::vector<Result<Evaluated>> fits =
        parallel::parallel_map<Evaluated>(step, [&](std::size_t, const Candidate& c) { return evaluate(c, ctx); });
    std::optional<std::size_t> winner;
    double winner_ic = state.best_ic();
    for (std::size_t i = 0; i < step.size(); ++i) {
        const double ic = fits[i] ? fits[i].value().ic : kInf;
        if (!fits[i]) {
            state.last_error = fits[i].error().message();
        }
        state.records.push_back(CandidateRecord{step[i], ic});
        if (ic < winner_ic) {
            winner_ic = ic;
            winner = i;
        }
    }
    if (!winner) {
        return false;
    }
    state.best = std::move(fits[*winner].value());
    state.best_model = step[*winner];
    return true;
}

// The steps' candidates, less those already fitted and repeated ones, and at
// most `room` of them.
std::vector<Candidate> fresh(const std::vector<Candidate>& proposed, const SearchState& state, u64 room) {
    std::vector<Candidate> out;
    for (const Candidate& c : proposed) {
        if (out.size() >= room) break;
        if (state.seen(c) || std::find(out.begin(), out.end(), c) != out.end()) continue;
        out.push_back(c);
    }
    return out;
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

std::vector<Candidate> starting_models(const SearchLimits& l) {
    const Candidate orders[] = {{2, 2, 1, 1, false}, {0, 0, 0, 0, false}, {1, 0, 1, 0, false}, {0, 1, 0, 1, false}};
    std::vector<Candidate> out;
    auto add = [&](Candidate c) {
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    };
    for (Candidate c : orders) {
        c.p = std::min(c.p, l.max_p);
        c.q = std::min(c.q, l.max_q);
        c.P = std::min(c.P, l.max_P);
        c.Q = std::min(c.Q, l.max_Q);
        if (l.constant_allowed) {
            c.constant = true;
            add(c);
        }
        c.constant = false;
        add(c);
    }
    return out;
}

std::vector<Candidate> stepwise_neighbours(const Candidate& b, const SearchLimits& l) {
    std::vector<Candidate> out;
    // Signed steps on one pair of orders (the seasonal pair first, as R's
    // search orders them), each kept only within its limits.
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
            if (n.p + n.q + n.P + n.Q <= l.max_order) out.push_back(n);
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

Vec regression_residuals(const Vec& y, const Columns& columns) {
    if (columns.empty()) return y;
    Columns X;
    X.reserve(columns.size() + 1);
    X.emplace_back(y.size(), 1.0);
    for (const Vec& c : columns) X.push_back(c);
    std::optional<Vec> beta = least_squares(X, y);
    if (!beta) return y;
    Vec r = y;
    for (std::size_t j = 0; j < X.size(); ++j) {
        for (std::size_t t = 0; t < r.size(); ++t) r[t] -= (*beta)[j] * X[j][t];
    }
    return r;
}

Result<AutoFitResult> auto_fit(const Vec& y, const Columns* exog, const AutoFitOptions& o) {
    // The candidates are fitted on the pool: in a fork()ed child every one of
    // them would be refused, and the refusal, not "no candidate", is the
    // answer the caller needs.
    if (std::optional<std::string> refused = parallel::fork_guard()) {
        return ModelError::invalid_input(std::move(*refused));
    }
    const u64 n = static_cast<u64>(y.size());
    const bool seasonal = o.season_length > 1;
    const Vec z = exog && !exog->empty() ? regression_residuals(y, *exog) : y;

    u64 D = 0;
    if (o.D) {
        D = *o.D;
    } else if (seasonal) {
        D = choose_seasonal_differences(z, o.season_length, std::min(o.max_D, kMaxSeasonalD));
    }
    u64 d = 0;
    if (o.d) {
        d = *o.d;
    } else {
        d = choose_differences(seasonal_differenced(z, o.season_length, D), std::min(o.max_d, kMaxD));
    }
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
        for (std::size_t t = 0; t < covered; ++t) centre += y[t];
        centre /= static_cast<double>(covered);
        for (double& v : shifted) v -= centre;
    }
    const Vec& search_y = shift ? shifted : y;
    const SearchContext ctx{search_y, exog && !exog->empty() ? exog : nullptr, o, d, D, s,
                            n > lost ? n - lost : 0};
    const SearchLimits limits = search_limits(n, d, D, o);

    SearchState state;
    if (o.stepwise) {
        const std::vector<Candidate> starts = starting_models(limits);
        fit_step(starts, ctx, state);
        if (!state.best) state.best_model = starts.front();
        while (state.records.size() < kMaxStepwiseModels) {
            const std::vector<Candidate> step = fresh(stepwise_neighbours(state.best_model, limits), state,
                                                      kMaxStepwiseModels - state.records.size());
            if (step.empty() || !fit_step(step, ctx, state)) break;
        }
    } else {
        fit_step(all_models(limits), ctx, state);
    }

    if (!state.best) {
        std::string text = "no candidate model could be fitted (" + std::to_string(state.records.size()) +
                           " tried, each failed or was rejected)";
        if (!state.last_error.empty()) text += "; last failure: " + state.last_error;
        return ModelError::optimization_failed(std::move(text));
    }
    refit_chosen(ctx, state);
    AutoFitResult out;
    out.fit = std::move(state.best->fit);
    out.chosen = state.best_model;
    out.spec = candidate_spec(state.best_model, ctx);
    out.criterion = o.criterion;
    out.ic = state.best->ic;
    out.n_models = state.records.size();
    out.candidates = std::move(state.records);
    return out;
}

}  // namespace velmora
