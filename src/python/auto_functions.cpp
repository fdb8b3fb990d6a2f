// sarimax_auto_fit and sarimax_batch_auto_fit: automatic order selection
// (the stepwise search of Hyndman and Khandakar) for one series, and one
// search per series in parallel. The candidates of each search step are
// fitted in parallel too; inside a batch those fits nest in the series'
// task, isolated, on the same oneTBB pool.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/call.hpp"
#include "python/convert.hpp"
#include "python/fit_dict.hpp"
#include "python/functions.hpp"
#include "python/python_api.hpp"
#include "python/result.hpp"

#include "core/estimation/fit.hpp"
#include "core/model/spec.hpp"
#include "core/parallel/parallel.hpp"
#include "core/selection/auto_fit.hpp"

namespace velmora::py {

namespace {

// The search options after the data arguments, as given: signed, so that a
// negative value gets this function's own message rather than the generic
// conversion error.
struct AutoControl {
    // Kept signed so that prepare_options can refuse anything below 1 with its own message before
    // the value becomes the unsigned season_length of the options.
    std::int64_t season_length{};
    // None leaves the order to the search; a given value is checked to be non-negative, then
    // copied into the options' optional.
    std::optional<std::int64_t> d;
    std::optional<std::int64_t> D;
    // Each bound is checked to be non-negative in prepare_options, in this order, before it
    // becomes unsigned.
    std::int64_t max_p{}, max_d{}, max_q{}, max_P{}, max_D{}, max_Q{}, max_order{};
    bool stepwise{};
    std::string information_criterion;
    bool allow_constant{};
    std::optional<std::string> method;
    // Already unsigned here; prepare_options still refuses 0, because no candidate would ever
    // leave its start values.
    std::optional<u64> maxiter;
    // diffuse, refine and missing are not in the shared table of auto_fit_params; each function
    // appends them with with_last, and these defaults match those tables' literals.
    DiffuseStart diffuse = DiffuseStart::Exact;
    bool refine = true;
    MissingPolicy missing = MissingPolicy::Raise;
};

// The parameter table of both functions: the data argument, season_length,
// the regressors, then the search options, whose defaults are written once
// here so that the two signatures cannot drift apart.
template <class R, auto Data, auto Exog>
constexpr std::array<Param, 17> auto_fit_params(const char* data, const char* exog) {
    using P = ParamsOf<R>;
    // The order of this array is the positional order of the Python signature. It has 17 entries:
    // the data, season_length, the regressors, then 14 options. Each default is Python source
    // text, so "\"aicc\"" stands for the string aicc.
    return {
        P::template arg<Data>(data),
        P::template arg<&R::season_length>("season_length", "1"),
        P::template arg<Exog>(exog, "None"),
        P::template arg<&R::d>("d", "None"),
        P::template arg<&R::D>("D", "None"),
        P::template arg<&R::max_p>("max_p", "5"),
        P::template arg<&R::max_d>("max_d", "2"),
        P::template arg<&R::max_q>("max_q", "5"),
        P::template arg<&R::max_P>("max_P", "2"),
        P::template arg<&R::max_D>("max_D", "1"),
        P::template arg<&R::max_Q>("max_Q", "2"),
        P::template arg<&R::max_order>("max_order", "5"),
        P::template arg<&R::stepwise>("stepwise", "True"),
        P::template arg<&R::information_criterion>("information_criterion", "\"aicc\""),
        P::template arg<&R::allow_constant>("allow_constant", "True"),
        P::template arg<&R::method>("method", "None"),
        P::template arg<&R::maxiter>("maxiter", "None"),
    };
}

// ValueError "{name} must be non-negative, got {value}".
bool non_negative(const char* name, std::int64_t value, u64& out) {
    // On failure out is left untouched and a ValueError is set, so the caller only needs to return
    // false.
    if (value < 0) {
        raise_value_error(std::string(name) + " must be non-negative, got " + std::to_string(value));
        return false;
    }
    // The value is known to be non-negative here, so the cast keeps it exactly.
    out = static_cast<u64>(value);
    return true;
}

// A None value succeeds and leaves out as it was; a given value is stored only after non_negative
// accepts it.
bool optional_non_negative(const char* name, const std::optional<std::int64_t>& value,
                           std::optional<u64>& out) {
    if (!value) {
        return true;
    }
    u64 v = 0;
    if (!non_negative(name, *value, v)) {
        return false;
    }
    out = v;
    return true;
}

// The options checked in parameter order, then the method name, then the
// fixed orders against the library's limits (with n_exog regressors).
// `function` names the caller in the refusal of maxiter=0.
bool prepare_options(const AutoControl& a, u64 n_exog, AutoFitOptions& o, const char* function) {
    // season_length is checked first, so it is reported before any other bad option.
    if (a.season_length < 1) {
        raise_value_error("season_length must be at least 1, got " + std::to_string(a.season_length));
        return false;
    }
    o.season_length = static_cast<u64>(a.season_length);
    // The short-circuit || stops at the first refusal, so only one ValueError is set, and it
    // follows the parameter order. For example, d=-1 together with max_p=-2 reports only d.
    if (!optional_non_negative("d", a.d, o.d) || !optional_non_negative("D", a.D, o.D) ||
        !non_negative("max_p", a.max_p, o.max_p) || !non_negative("max_d", a.max_d, o.max_d) ||
        !non_negative("max_q", a.max_q, o.max_q) || !non_negative("max_P", a.max_P, o.max_P) ||
        !non_negative("max_D", a.max_D, o.max_D) || !non_negative("max_Q", a.max_Q, o.max_Q) ||
        !non_negative("max_order", a.max_order, o.max_order)) {
        return false;
    }
    // Seasonal differencing needs a period: D=0 and D=None both pass, and any positive D with
    // season_length 1 is refused.
    if (o.season_length == 1 && o.D && *o.D > 0) {
        raise_value_error("D must be 0 or None when season_length is 1, got " + std::to_string(*o.D));
        return false;
    }
    // An unknown name lists every accepted name, each in single quotes and separated by ", ". For
    // names a and b, the message ends "expected one of: 'a', 'b'".
    std::optional<InformationCriterion> criterion = parse_criterion(a.information_criterion);
    if (!criterion) {
        std::string msg = "unknown information_criterion '" + a.information_criterion + "', expected one of: ";
        for (std::size_t i = 0; i < kCriterionNames.size(); ++i) {
            msg += (i ? ", '" : "'");
            msg += kCriterionNames[i];
            msg += "'";
        }
        raise_value_error(msg);
        return false;
    }
    o.criterion = *criterion;
    o.stepwise = a.stepwise;
    o.allow_constant = a.allow_constant;
    // No fit would leave its start: the search would rank candidates that
    // were never fitted, so the budget is refused before any work.
    if (a.maxiter && *a.maxiter == 0) {
        raise_value_error(std::string(function) +
                          ": maxiter=0 would leave every candidate model at its start values, so the search "
                          "would rank models that were never fitted; give maxiter >= 1, or None for the default");
        return false;
    }
    o.maxiter = a.maxiter;
    o.diffuse = a.diffuse;
    o.refine = a.refine;
    // Only MissingPolicy::Skip turns skipping on; every other policy leaves it off.
    o.skip_missing = a.missing == MissingPolicy::Skip;
    // A missing method goes through as nullopt, so parse_fit_method picks the default. Its refusal
    // is a ModelError raised through the model-error mapping, not the plain ValueError of the
    // checks above.
    Result<FitMethod> method = parse_fit_method(a.method ? std::optional<std::string_view>(*a.method) : std::nullopt);
    if (!method) {
        raise_model_error(method.error());
        return false;
    }
    o.method = *method;
    // A season_length of 1 becomes period 0, which is how the limit check is told there is no
    // seasonal part.
    const u64 s = o.season_length > 1 ? o.season_length : 0;
    // Only what is fixed before the search is checked here: zero AR and MA orders, the given d and
    // D (an unset order counts as 0), the period and the regressor count. The searched orders are
    // bounded by the search itself.
    Checked<u64> limits = check_model_limits(0, o.d.value_or(0), 0, 0, o.D.value_or(0), 0, s, n_exog);
    if (!limits) {
        raise_check_error(limits.error());
        return false;
    }
    return true;
}

// The model parts the shared regressor checks test the column limit with.
ModelParts regressor_parts(const AutoControl& a) {
    // These parts carry only the differencing that is already fixed, plus the missing policy. For
    // example, season_length 12 with D=1 gives SeasonalOrder{0, 1, 0, 12}, and season_length 1
    // gives {0, 0, 0, 0} whatever D is.
    ModelParts parts;
    parts.order = OrderTriple{0, a.d && *a.d > 0 ? static_cast<u64>(*a.d) : 0, 0};
    const u64 s = a.season_length > 1 ? static_cast<u64>(a.season_length) : 0;
    parts.seasonal = SeasonalOrder{0, s && a.D && *a.D > 0 ? static_cast<u64>(*a.D) : 0, 0, s};
    parts.missing = a.missing;
    return parts;
}

// The fit dictionary of the chosen model, then "order", "seasonal_order",
// "trend", "information_criterion", "ic", "n_models" and "candidates" (every
// candidate fitted, in search order: (order, seasonal_order, trend, ic), ic
// inf for a rejected one).
PyObject* auto_dict(const AutoFitResult& r) {
    const ModelSpec& spec = r.spec;
    // Every candidate is reported with the chosen spec's d, D and period: candidates differ only
    // in p, q, P, Q and the constant.
    auto orders = [&](const Candidate& c) {
        return std::pair{OrderTriple{c.p, spec.d, c.q}, SeasonalOrder{c.P, spec.D, c.Q, spec.s}};
    };
    // The Ref owns the new list, so each early return below frees it together with any tuples
    // already stored in it.
    Ref candidates = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r.candidates.size())));
    if (!candidates) {
        return nullptr;
    }
    for (std::size_t i = 0; i < r.candidates.size(); ++i) {
        const auto [order, seasonal] = orders(r.candidates[i].model);
        Ref o = order_tuple(order);
        Ref s = seasonal_tuple(seasonal);
        Ref t = to_python(std::string_view(r.candidates[i].model.constant ? "c" : "n"));
        Ref ic = to_python(r.candidates[i].ic);
        // Each early return happens with the Python error already set by the failed conversion,
        // and the Refs release whatever was built.
        if (!o || !s || !t || !ic) {
            return nullptr;
        }
        // PyTuple_Pack takes its own references to the four objects, so o, s, t and ic still
        // release theirs at the end of the iteration.
        PyObject* item = PyTuple_Pack(4, o.get(), s.get(), t.get(), ic.get());
        if (item == nullptr) {
            return nullptr;
        }
        // PyList_SET_ITEM steals the tuple's reference and fills a slot that is still empty in the
        // new list, so nothing is released twice.
        PyList_SET_ITEM(candidates.get(), static_cast<Py_ssize_t>(i), item);
    }
    const auto [order, seasonal] = orders(r.chosen);
    // The search keys are added after the entries of the fit dictionary, so they follow the
    // sarimax_fit keys in the returned dict.
    Dict d = fit_entries(r.fit);
    d.add_object("order", order_tuple(order))
        .add_object("seasonal_order", seasonal_tuple(seasonal))
        .add("trend", std::string_view(r.chosen.constant ? "c" : "n"))
        .add("information_criterion", criterion_name(r.criterion))
        .add("ic", r.ic)
        .add("n_models", r.n_models)
        .add_object("candidates", std::move(candidates));
    return emitted(d, r.fit);
}

// The options paragraph shared by both docstrings.
#define VELMORA_AUTO_OPTIONS_DOC                                                            \
    "season_length is the number of periods in a season (1: no seasonal part); d and D\n"     \
    "fix the differencing orders (None: chosen by repeated KPSS tests at the 5 % level\n"     \
    "and by the STL seasonal-strength rule, at most max_d and max_D); max_p, max_q,\n"         \
    "max_P and max_Q bound the orders (also by a third of the series length), and\n"          \
    "max_order bounds p + q + P + Q of every model the search moves to. stepwise=False\n"     \
    "fits every model within the limits, in parallel. information_criterion is \"aicc\",\n" \
    "\"aic\" or\n" \
    "\"bic\"; allow_constant admits a mean (d + D = 0) or a drift (d + D = 1). method and\n" \
    "maxiter are passed to every fit, as in sarimax_fit. diffuse is the start of the\n"     \
    "differencing states of every candidate: \"exact\" (the default; the likelihood of\n"  \
    "the differences, so the choice does not depend on the series' units or level) or\n"  \
    "\"approximate\" (variance 1e6 about zero, sarimax_fit's default). refine=True (the\n"   \
    "default) follows the stepwise search with a second look: every model within one\n"   \
    "step (an order +-1, two orders +-1 together, the constant toggled) of the best\n"     \
    "three found that was not fitted yet is fitted in parallel, again around the new\n"   \
    "best while that finds a better model; refine=False returns the model of the\n"       \
    "stepwise search alone, as R's auto.arima would. missing=\"skip\" takes NaN as a\n"     \
    "missing observation: the KPSS tests then run on the observed (differenced) values\n" \
    "and the STL of the seasonal-strength rule on the series with each gap filled by\n"   \
    "linear interpolation; every candidate skips the missing values."

// ---- sarimax_auto_fit ---------------------------------------------------------------

struct AutoFitArgs : AutoControl {
    // Python-side data. prepare copies y into the owned Vec of AutoFitInput, and compute reads
    // only that input.
    Array1D y;
    std::optional<Array2D> exog;
    ProgressArg progress;
};

// One more parameter at the end of a table: new parameters go last, so that
// positional calls written against an earlier signature keep their meaning.
template <class R, auto Member, std::size_t N>
constexpr std::array<Param, N + 1> with_last(const std::array<Param, N>& params, const char* name,
                                            const char* default_literal) {
    // The table is copied unchanged and the new parameter goes at index N, so every earlier
    // position keeps its meaning.
    std::array<Param, N + 1> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = params[i];
    out[N] = ParamsOf<R>::template arg<Member>(name, default_literal);
    return out;
}

// The nested calls apply from the inside out. The final order is the 17 shared parameters, then
// diffuse, refine, progress and missing: 21 in all.
constexpr auto kAutoFitParams = with_last<AutoFitArgs, &AutoFitArgs::missing>(
    with_last<AutoFitArgs, &AutoFitArgs::progress>(
        with_last<AutoFitArgs, &AutoFitArgs::refine>(
            with_last<AutoFitArgs, &AutoFitArgs::diffuse>(
                auto_fit_params<AutoFitArgs, &AutoFitArgs::y, &AutoFitArgs::exog>("y", "exog"), "diffuse",
                "'exact'"),
            "refine", "True"),
        "progress", "None"),
    "missing", "'raise'");

// The owned data and finished options built by prepare; compute reads nothing else.
struct AutoFitInput {
    Vec y;
    std::optional<Columns> exog;
    AutoFitOptions options;
};

struct AutoFit {
    using Args = AutoFitArgs;
    using Input = AutoFitInput;
    using Outcome = Result<AutoFitResult>;
    static constexpr bool kLong = true;
    static constexpr Signature signature{
        "sarimax_auto_fit",
        kAutoFitParams,
        "Choose the orders of a SARIMAX model automatically and fit it (the stepwise\n"
        "search of Hyndman and Khandakar, as R's forecast::auto.arima; the fits of each\n"
        "search step run in parallel on oneTBB).\n"
        "\n"
        "Returns the dict of sarimax_fit for the chosen model, followed by order,\n"
        "seasonal_order, trend, information_criterion, ic (its value), n_models (candidates\n"
        "fitted) and candidates (every candidate in search order as (order,\n"
        "seasonal_order, trend, ic); ic is inf for a candidate whose fit failed or that\n"
        "was rejected for a root of modulus below 1.01).\n"
        "\n"
        "Under diffuse=\"approximate\" with differencing (d + D >= 1) the candidates are\n"
        "fitted to the series less the mean of its first d + s*D values: the differences\n"
        "are the same, and the start of the differencing states (variance 1e6 about zero)\n"
        "then sees the series' spread, not its level. The fit dict (params, loglike, ic)\n"
        "is then that of the chosen model on the shifted series. Under the default\n"
        "diffuse=\"exact\" the series is fitted as given.\n"
        "\n"
        "With the default method, each candidate is fitted by its single L-BFGS-B run,\n"
        "without the escalations to the multistart (on nearly cancelling roots, a spent\n"
        "budget or p + q >= 4) that would cost the over-parameterised neighbours several\n"
        "times over, as R's auto.arima fits them; the chosen model is then fitted as\n"
        "sarimax_fit fits it where an escalation would have run, and the better fit is\n"
        "returned (its ic replaces the search's in candidates).\n"
        "\n"
        VELMORA_AUTO_OPTIONS_DOC
        "\n"
        "\n"
        VELMORA_PROGRESS_DOC("candidate models")
        " The total is the number of models within the limits: stepwise=False fits\n"
        "them all; the stepwise search fits a part of them, and its last report is\n"
        "(total, total).",
    };

    // The models within the limits: the differencing orders are chosen here
    // (prepare fixes them when a report is asked for) so the count is exact.
    static std::size_t items(const Input& in) {
        // This counts every model within search_limits for the series length and the chosen
        // differencing orders. When prepare has fixed d and D in the options, the same orders are
        // reported here.
        const DifferencingOrders orders = differencing_orders(in.y, columns_or_null(in.exog), in.options);
        return all_models(search_limits(static_cast<u64>(in.y.size()), orders.d, orders.D, in.options)).size();
    }

    static bool prepare(const Args& a, Input& in) {
        // The series is copied and checked against the missing policy before the regressors, so a
        // bad series is reported first.
        if (!to_owned_vector(a.y, in.y) || !check_series(in.y, a.missing)) {
            return false;
        }
        // emplace creates the columns that prepare_exog fills. Their row count is tied to the
        // series length, and the column limit is tested with the fixed differencing from
        // regressor_parts.
        if (a.exog && !prepare_exog(*a.exog, static_cast<std::size_t>(in.y.size()), regressor_parts(a),
                                    in.exog.emplace())) {
            return false;
        }
        // The regressor count is the number of columns; it feeds the model-limit check in
        // prepare_options.
        const u64 n_exog = in.exog ? in.exog->size() : 0;
        if (!prepare_options(a, n_exog, in.options, "sarimax_auto_fit")) {
            return false;
        }
        // With a report the differencing orders are chosen here, once, for
        // its total (items) and the search alike; the tests take a few
        // milliseconds on the longest series.
        if (a.progress.obj) {
            // Writing the chosen orders into the options makes the search treat them as given. As
            // a result, the total reported by items and the search both use one choice.
            const DifferencingOrders orders = differencing_orders(in.y, columns_or_null(in.exog), in.options);
            in.options.d = orders.d;
            in.options.D = orders.D;
        }
        return true;
    }

    static Outcome compute(const Input& in) { return auto_fit(in.y, columns_or_null(in.exog), in.options); }

    // A failed search raises its ModelError; a successful one becomes the dict of auto_dict.
    static PyObject* build(Outcome& outcome) {
        if (!outcome) {
            return raise_model_error(outcome.error());
        }
        return auto_dict(outcome.value());
    }
};

// ---- sarimax_batch_auto_fit -----------------------------------------------------------

struct BatchAutoFitArgs : AutoControl {
    // One array per series, with an optional list of regressor matrices; prepare_batch turns them
    // into the BatchSetup.
    std::vector<Array1D> series_list;
    std::optional<std::vector<Array2D>> exog_list;
    ProgressArg progress;
};

// The shared table with `progress` after it.
template <class R, std::size_t N>
constexpr std::array<Param, N + 1> with_progress(const std::array<Param, N>& params) {
    // Same as with_last, but fixed to progress with default None.
    std::array<Param, N + 1> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = params[i];
    out[N] = ParamsOf<R>::template arg<&R::progress>("progress", "None");
    return out;
}

// In the batch table progress comes right after the 17 shared parameters, then diffuse, refine and
// missing. In sarimax_auto_fit, progress comes after refine instead.
constexpr auto kBatchAutoFitParams = with_last<BatchAutoFitArgs, &BatchAutoFitArgs::missing>(
    with_last<BatchAutoFitArgs, &BatchAutoFitArgs::refine>(
        with_last<BatchAutoFitArgs, &BatchAutoFitArgs::diffuse>(
            with_progress<BatchAutoFitArgs>(
                auto_fit_params<BatchAutoFitArgs, &BatchAutoFitArgs::series_list, &BatchAutoFitArgs::exog_list>(
                    "series_list", "exog_list")),
            "diffuse", "'exact'"),
        "refine", "True"),
    "missing", "'raise'");

struct BatchAutoFitInput {
    BatchSetup setup;
    AutoFitOptions options;
};

struct BatchAutoFit {
    using Args = BatchAutoFitArgs;
    using Input = BatchAutoFitInput;
    using Outcome = std::vector<Result<AutoFitResult>>;
    static constexpr bool kLong = true;
    static constexpr Signature signature{
        "sarimax_batch_auto_fit",
        kBatchAutoFitParams,
        "Choose and fit a SARIMAX model for each of many series: one automatic search\n"
        "(as in sarimax_auto_fit) per series, in parallel on oneTBB.\n"
        "\n"
        "Returns a list of dicts (one per series), each with the keys of sarimax_auto_fit.\n"
        "A series whose search fails returns a dict with \"error\" key and converged False.\n"
        "\n"
        VELMORA_AUTO_OPTIONS_DOC
        "\n"
        "\n"
        VELMORA_PROGRESS_DOC("series"),
    };

    // Progress here counts series, not candidate models, so no differencing orders are chosen in
    // prepare.
    static std::size_t items(const Input& in) { return in.setup.series.size(); }

    static bool prepare(const Args& a, Input& in) {
        // The column limit is checked with the same fixed-differencing parts as for a single
        // series. prepare_options then sees the regressor count from the batch spec.
        if (!prepare_batch(a.series_list, a.exog_list, regressor_parts(a), in.setup)) {
            return false;
        }
        return prepare_options(a, in.setup.spec.n_exog, in.options, "sarimax_batch_auto_fit");
    }

    static Outcome compute(const Input& in) {
        const BatchSetup& setup = in.setup;
        // Each task searches series i with its own regressor columns and the shared options, which
        // compute only reads.
        auto worker = [&](std::size_t i, const Vec& y) { return auto_fit(y, setup.exog_columns(i), in.options); };
        // When regressors are given, their list length is handed to run_batch under the name
        // exog_list, which is how that length is checked against the series.
        if (setup.exog) {
            return parallel::run_batch<AutoFitResult>(
                setup.series, {parallel::LengthCheck{"exog_list", setup.exog->size()}}, worker);
        }
        return parallel::run_batch<AutoFitResult>(setup.series, {}, worker);
    }

    // Successful searches become auto_dict dicts. Failed ones go through failed_fit, which the
    // docstring describes as an "error" dict with converged False.
    static PyObject* build(Outcome& results) { return batch_list(results, auto_dict, failed_fit); }
};

// ---- _information_criteria -----------------------------------------------------------

// The criteria of a fit as the automatic search computes them, for the
// results object of the model layer: AIC, AICc and BIC with the sample size
// the search and statsmodels use (the observations left after differencing),
// where the fit dictionary's own "bic" keeps its documented n_obs.
struct CriteriaArgs {
    // The three values are taken as given; no range check is made on them.
    double loglike{};
    u64 n_params{};
    u64 nobs_effective{};
};

using CriteriaParam = ParamsOf<CriteriaArgs>;
constexpr Param kCriteriaParams[] = {
    CriteriaParam::arg<&CriteriaArgs::loglike>("loglike"),
    CriteriaParam::arg<&CriteriaArgs::n_params>("n_params"),
    CriteriaParam::arg<&CriteriaArgs::nobs_effective>("nobs_effective"),
};

struct Criteria {
    using Args = CriteriaArgs;
    using Input = CriteriaArgs;
    using Outcome = std::array<double, 3>;
    static constexpr Signature signature{
        "_information_criteria",
        kCriteriaParams,
        "AIC = -2*loglike + 2k, AICc = AIC + 2k(k+1)/(m - k - 1) and BIC = -2*loglike + k*ln(m),\n"
        "k = n_params, m = nobs_effective, as sarimax_auto_fit ranks candidates (inf where m\n"
        "is 0, and AICc where m - k - 1 <= 0). Returns a dict with: aic, aicc, bic.",
    };

    // There is nothing to check or convert, so the input is a plain copy of the arguments.
    static bool prepare(const Args& a, Input& in) {
        in = a;
        return true;
    }

    // By the docstring's formulas, loglike=-100, n_params=3 and nobs_effective=50 give AIC 206,
    // AICc 206 + 24/46 ≈ 206.52 and BIC 200 + 3·ln 50 ≈ 211.74.
    static Outcome compute(const Input& in) {
        return {information_criterion(InformationCriterion::Aic, in.loglike, in.n_params, in.nobs_effective),
                information_criterion(InformationCriterion::Aicc, in.loglike, in.n_params, in.nobs_effective),
                information_criterion(InformationCriterion::Bic, in.loglike, in.n_params, in.nobs_effective)};
    }

    // The array's indices 0, 1 and 2 follow the order of compute: aic, aicc, bic.
    static PyObject* build(Outcome& c) { return Dict().add("aic", c[0]).add("aicc", c[1]).add("bic", c[2]).release(); }
};

}  // namespace

// Each method definition is built by make_method from the struct's signature, prepare, compute and
// build.
PyMethodDef information_criteria_method() { return make_method<Criteria>(); }

PyMethodDef sarimax_auto_fit_method() { return make_method<AutoFit>(); }

PyMethodDef sarimax_batch_auto_fit_method() { return make_method<BatchAutoFit>(); }

}  // namespace velmora::py
