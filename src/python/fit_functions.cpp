// sarimax_fit, sarimax_batch_fit and sarimax_grid_search: maximum-likelihood
// fits of one model to one series, of one model to many series in parallel,
// and of many models to one series in parallel. All three run the core's
// fit; the warnings of a fit reach Python through warnings.warn on the
// calling thread, after the computation, never from a worker.
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "python/call.hpp"
#include "python/convert.hpp"
#include "python/functions.hpp"
#include "python/python_api.hpp"
#include "python/fit_dict.hpp"
#include "python/result.hpp"

#include "core/estimation/fit.hpp"
#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/parallel/parallel.hpp"

namespace velmora::py {

namespace {

// Arguments shared by the three functions after the data arguments.
struct FitControl {
    // None leaves this empty; parse_fit_method is then given no name.
    std::optional<std::string> method;
    // Passed unchanged to every fit of the call; None stays empty.
    std::optional<u64> maxiter;

    // The view points into `method`, so it is valid only while this FitControl lives; ParsedMethod
    // uses it at once in its constructor and keeps nothing of it.
    std::optional<std::string_view> method_name() const {
        return method ? std::optional<std::string_view>(*method) : std::nullopt;
    }
};

// The method name parsed once per call. A name that is not known fails every
// fit of the call with the error the fit itself gives for it.
class ParsedMethod {
public:
    // Exactly one of method_ and error_ is meaningful afterwards: method_ when the name parses,
    // error_ when it does not.
    explicit ParsedMethod(const FitControl& control) {
        Result<FitMethod> parsed = parse_fit_method(control.method_name());
        if (parsed) {
            method_ = *parsed;
        } else {
            error_ = parsed.error();
        }
    }
    // With an unknown name, each call returns a copy of the stored error, so every series or
    // combination fails with the same message instead of the call raising. The method only reads
    // members, which is why one instance is shared by all workers of a batch or grid.
    Result<FitResult> fit(const Vec& y, const ModelSpec& spec, const std::optional<Vec>& start,
                          std::optional<u64> maxiter, const Columns* exog, const FitControls& controls = {}) const {
        if (error_) return *error_;
        return velmora::fit(y, spec, start, method_, maxiter, exog, controls);
    }

private:
    // Read only when parsing succeeded, in which case the constructor has overwritten it.
    FitMethod method_ = FitMethod::Lbfgsb;
    std::optional<ModelError> error_;
};

// ---- sarimax_fit ----------------------------------------------------------------

struct FitArgs : ModelParts, FitControl {
    // Checked for kind by the converter; copied into FitInput::y by prepare.
    Array1D y;
    // None leaves this empty, and the fit then gets no start vector.
    std::optional<Array1D> start_params;
    std::optional<Array2D> exog;
};

using FitParam = ParamsOf<FitArgs>;
// The member type of each entry chooses its converter, so start_params, exog, method, maxiter and
// trend accept None through the optional overload.
constexpr Param kFitParams[] = {
    FitParam::arg<&FitArgs::y>("y"),
    FitParam::arg<&FitArgs::order>("order"),
    FitParam::arg<&FitArgs::seasonal>("seasonal"),
    FitParam::arg<&FitArgs::start_params>("start_params", "None"),
    FitParam::arg<&FitArgs::exog>("exog", "None"),
    FitParam::arg<&FitArgs::concentrate_scale>("concentrate_scale", "False"),
    FitParam::arg<&FitArgs::enforce_stationarity>("enforce_stationarity", "True"),
    FitParam::arg<&FitArgs::enforce_invertibility>("enforce_invertibility", "True"),
    FitParam::arg<&FitArgs::method>("method", "None"),
    FitParam::arg<&FitArgs::maxiter>("maxiter", "None"),
    FitParam::arg<&FitArgs::trend>("trend", "None"),
    FitParam::arg<&FitArgs::simple_differencing>("simple_differencing", "False"),
    FitParam::arg<&FitArgs::diffuse>("diffuse", "'approximate'"),
    FitParam::arg<&FitArgs::missing>("missing", "'raise'"),
};

// Owned data of one call: the spec and exog from prepare_single, the copied series and start
// vector, and the FitControl copied in prepare.
struct FitInput : SingleSetup, FitControl {
    Vec y;
    std::optional<Vec> start_params;
};

// The shape given to make_method: prepare turns converted arguments into owned data, compute works
// on that data alone, and build turns the outcome into a Python object.
struct Fit {
    using Args = FitArgs;
    using Input = FitInput;
    using Outcome = Result<FitResult>;
    static constexpr bool kLong = true;
    static constexpr Signature signature{
        "sarimax_fit",
        kFitParams,
        "Fit a SARIMAX model via MLE (L-BFGS-B default, with Nelder-Mead fallback).\n"
        "\n"
        "Returns a dict with: params, loglike, scale, aic, bic, n_obs, n_iter, converged, method.\n"
        "\n"
        "diffuse is the start of the d + s*D differencing states: \"approximate\" (mean 0,\n"
        "variance 1e6 in the data's units, statsmodels' default; a warning says when that\n"
        "prior is informative for the data) or \"exact\" (exactly diffuse, the likelihood of\n"
        "the differenced series and regressors, as R's arima: estimates that do not depend\n"
        "on the units or the level of y; the first d + s*D observations carry no likelihood).\n"
        "\n"
        "missing=\"skip\" takes NaN in y as a missing observation: the filter predicts through\n"
        "it without an update or a likelihood term, and n_obs counts the observed values;\n"
        "under an exact start (and simple_differencing) a difference that touches a missing\n"
        "value is missing. \"raise\" (the default) refuses NaN.",
    };

    // Order of checks: y is copied, then prepare_single checks the series, the regressors and the
    // spec; start_params is copied only after, so a bad series is reported before a bad start
    // vector.
    static bool prepare(const Args& a, Input& in) {
        if (!to_owned_vector(a.y, in.y) || !prepare_single(in.y, a.exog, a, in)) {
            return false;
        }
        if (a.start_params && !to_owned_vector(*a.start_params, in.start_params.emplace())) {
            return false;
        }
        // Copying only the FitControl base moves method and maxiter from the arguments into the
        // input, where compute reads them; the other members of `a` stay behind.
        static_cast<FitControl&>(in) = a;
        return true;
    }

    // The method name is parsed here, so an unknown name reaches build as a failed Result rather
    // than as an error of prepare.
    static Outcome compute(const Input& in) {
        return ParsedMethod(in).fit(in.y, in.spec, in.start_params, in.maxiter, in.exog_columns());
    }

    // fit_dict completes the dictionary before it issues the fit's warnings.
    static PyObject* build(Outcome& outcome) { return single_result(outcome, fit_dict); }
};

// The fit the automatic search makes of each candidate: sarimax_fit without
// the default method's escalations. Private, so that the
// tests' own stepwise search can fit candidates exactly as the library does.
struct CandidateFit : Fit {
    // Inherits Fit's Args, Input, prepare and build; only the name, docstring and compute differ.
    static constexpr Signature signature{
        "_candidate_fit",
        kFitParams,
        "sarimax_fit as the automatic search fits a candidate: the default method's single run stands\n"
        "(the model it chooses gets the full fit). For tests of the search.",
    };

    // Same fit as Fit::compute except that escalation is turned off in the controls.
    static Outcome compute(const Input& in) {
        return ParsedMethod(in).fit(in.y, in.spec, in.start_params, in.maxiter, in.exog_columns(),
                                    FitControls{.escalate = false});
    }
};

// ---- sarimax_batch_fit ------------------------------------------------------------

struct BatchFitArgs : ModelParts, FitControl {
    // Each item is checked as a 1-D float64 array; prepare_batch copies and checks them in order.
    std::vector<Array1D> series_list;
    // When given, paired with series_list item by item in prepare_batch.
    std::optional<std::vector<Array2D>> exog_list;
    ProgressArg progress;
};

using BatchFitParam = ParamsOf<BatchFitArgs>;
// There is no start_params entry, so every series of the batch is fitted without a start vector.
constexpr Param kBatchFitParams[] = {
    BatchFitParam::arg<&BatchFitArgs::series_list>("series_list"),
    BatchFitParam::arg<&BatchFitArgs::order>("order"),
    BatchFitParam::arg<&BatchFitArgs::seasonal>("seasonal"),
    BatchFitParam::arg<&BatchFitArgs::enforce_stationarity>("enforce_stationarity", "True"),
    BatchFitParam::arg<&BatchFitArgs::enforce_invertibility>("enforce_invertibility", "True"),
    BatchFitParam::arg<&BatchFitArgs::concentrate_scale>("concentrate_scale", "False"),
    BatchFitParam::arg<&BatchFitArgs::method>("method", "None"),
    BatchFitParam::arg<&BatchFitArgs::maxiter>("maxiter", "None"),
    BatchFitParam::arg<&BatchFitArgs::exog_list>("exog_list", "None"),
    BatchFitParam::arg<&BatchFitArgs::trend>("trend", "None"),
    BatchFitParam::arg<&BatchFitArgs::simple_differencing>("simple_differencing", "False"),
    BatchFitParam::arg<&BatchFitArgs::progress>("progress", "None"),
    BatchFitParam::arg<&BatchFitArgs::diffuse>("diffuse", "'approximate'"),
    BatchFitParam::arg<&BatchFitArgs::missing>("missing", "'raise'"),
};

// Holds the copied series, their exog columns and the one spec shared by all series.
struct BatchFitInput : FitControl {
    BatchSetup setup;
};

struct BatchFit {
    using Args = BatchFitArgs;
    using Input = BatchFitInput;
    using Outcome = std::vector<Result<FitResult>>;
    static constexpr bool kLong = true;
    static constexpr Signature signature{
        "sarimax_batch_fit",
        kBatchFitParams,
        "Fit SARIMAX models to multiple time series in parallel (oneTBB).\n"
        "\n"
        "Returns a list of dicts (one per series), each with the same keys as sarimax_fit.\n"
        "Failed series return a dict with \"error\" key instead.\n"
        "\n"
        VELMORA_PROGRESS_DOC("series"),
    };

    // prepare_batch raises and stops the call at the first bad series or matrix, so no fit runs
    // after a data error.
    static bool prepare(const Args& a, Input& in) {
        if (!prepare_batch(a.series_list, a.exog_list, a, in.setup)) {
            return false;
        }
        static_cast<FitControl&>(in) = a;
        return true;
    }

    // One ParsedMethod serves all workers by reference; worker i receives series i and the columns
    // of exog matrix i, or no columns when exog_list was not given.
    static Outcome compute(const Input& in) {
        const BatchSetup& setup = in.setup;
        const ParsedMethod method(in);
        auto worker = [&](std::size_t i, const Vec& y) {
            return method.fit(y, setup.spec, std::nullopt, in.maxiter, setup.exog_columns(i));
        };
        if (setup.exog) {
            // The exog list's name and length are handed to run_batch alongside the series.
            return parallel::run_batch<FitResult>(
                setup.series, {parallel::LengthCheck{"exog_list", setup.exog->size()}}, worker);
        }
        return parallel::run_batch<FitResult>(setup.series, {}, worker);
    }

    // The number of series, the count of items of this call.
    static std::size_t items(const Input& in) { return in.setup.series.size(); }

    // Successful items become fit dictionaries (their warnings issued); failed ones become
    // {"error", "converged": False}.
    static PyObject* build(Outcome& results) { return batch_list(results, fit_dict, failed_fit); }
};

// ---- sarimax_grid_search ------------------------------------------------------------

struct GridArgs : ModelParts, FitControl {
    // One series, shared by every combination.
    Array1D y;
    // Paired with seasonal_list by index; the two lengths must match.
    std::vector<OrderTriple> order_list;
    std::vector<SeasonalOrder> seasonal_list;
    // One matrix shared by every combination.
    std::optional<Array2D> exog;
    ProgressArg progress;
};

using GridParam = ParamsOf<GridArgs>;
constexpr Param kGridParams[] = {
    GridParam::arg<&GridArgs::y>("y"),
    GridParam::arg<&GridArgs::order_list>("order_list"),
    GridParam::arg<&GridArgs::seasonal_list>("seasonal_list"),
    GridParam::arg<&GridArgs::enforce_stationarity>("enforce_stationarity", "True"),
    GridParam::arg<&GridArgs::enforce_invertibility>("enforce_invertibility", "True"),
    GridParam::arg<&GridArgs::concentrate_scale>("concentrate_scale", "False"),
    GridParam::arg<&GridArgs::method>("method", "None"),
    GridParam::arg<&GridArgs::maxiter>("maxiter", "None"),
    GridParam::arg<&GridArgs::exog>("exog", "None"),
    GridParam::arg<&GridArgs::trend>("trend", "None"),
    GridParam::arg<&GridArgs::simple_differencing>("simple_differencing", "False"),
    GridParam::arg<&GridArgs::progress>("progress", "None"),
    GridParam::arg<&GridArgs::diffuse>("diffuse", "'approximate'"),
    GridParam::arg<&GridArgs::missing>("missing", "'raise'"),
};

// The orders are kept next to the spec so that build can report them for each combination.
struct GridItem {
    OrderTriple order;
    SeasonalOrder seasonal;
    ModelSpec spec;
};

// The series and regressors are copied once and read by every fit.
struct GridInput : FitControl {
    Vec y;
    std::optional<Columns> exog;
    std::vector<GridItem> items;
};

// The fits in combination order, with the combinations for the "order" and
// "seasonal_order" entries.
struct GridOutcome {
    std::vector<std::pair<OrderTriple, SeasonalOrder>> combinations;
    std::vector<Result<FitResult>> fits;
};

struct GridSearch {
    using Args = GridArgs;
    using Input = GridInput;
    using Outcome = GridOutcome;
    static constexpr bool kLong = true;
    static constexpr Signature signature{
        "sarimax_grid_search",
        kGridParams,
        "Fit a single time series with multiple (order, seasonal_order) combinations\n"
        "in parallel using oneTBB.\n"
        "\n"
        "Returns a list of dicts (one per combination), same structure as sarimax_fit.\n"
        "Failed combinations have an \"error\" key instead of fit results.\n"
        "\n"
        VELMORA_PROGRESS_DOC("combinations"),
    };

    // Checks in order, each raising and stopping the call: list lengths (3 orders and 2 seasonal
    // orders give "order_list length (3) must match seasonal_list length (2)"), the series, the
    // regressors, the trend, then each combination's limits and spec. No fit runs unless all pass.
    static bool prepare(const Args& a, Input& in) {
        const std::size_t n_models = a.order_list.size();
        if (n_models != a.seasonal_list.size()) {
            raise_value_error("order_list length (" + std::to_string(n_models) +
                              ") must match seasonal_list length (" +
                              std::to_string(a.seasonal_list.size()) + ")");
            return false;
        }
        if (!to_owned_vector(a.y, in.y) || !check_series(in.y, a.missing)) {
            return false;
        }
        if (a.exog) {
            // The column limit is tested on the view with the first
            // combination's orders: a matrix too wide for it fails every
            // combination, and the first is the one reported.
            ModelParts first = a;
            // With empty lists `first` keeps ModelParts' order and seasonal, which this table
            // never fills.
            if (n_models > 0) {
                first.order = a.order_list.front();
                first.seasonal = a.seasonal_list.front();
            }
            if (!prepare_exog(*a.exog, in.y.size(), first, in.exog.emplace())) {
                return false;
            }
        }
        // Zero when exog is absent or has no columns, matching columns_or_null in compute.
        const u64 n_exog = in.exog ? in.exog->size() : 0;
        // Parsed once so that a bad trend raises before any combination; build_model_spec receives
        // the text again.
        Checked<TrendKind> trend = parse_trend(a.trend);
        if (!trend) {
            raise_check_error(trend.error());
            return false;
        }
        in.items.reserve(n_models);
        for (std::size_t i = 0; i < n_models; ++i) {
            const OrderTriple& o = a.order_list[i];
            const SeasonalOrder& s = a.seasonal_list[i];
            // Limits depend on each combination's orders and on n_exog, so they are checked per
            // combination; the first combination that fails is the one reported.
            Checked<u64> limits = check_model_limits(o.p, o.d, o.q, s.P, s.D, s.Q, s.s, n_exog);
            if (!limits) {
                raise_check_error(limits.error());
                return false;
            }
            // Every combination shares the trend and the flags; only the orders differ.
            Checked<ModelSpec> spec = build_model_spec(o, s, n_exog, a.trend, a.flags());
            if (!spec) {
                raise_check_error(spec.error());
                return false;
            }
            in.items.push_back(GridItem{o, s, *spec});
        }
        static_cast<FitControl&>(in) = a;
        return true;
    }

    static Outcome compute(const Input& in) {
        // An (n, 0) matrix gives no columns, the same as no matrix.
        const Columns* exog = columns_or_null(in.exog);
        GridOutcome out;
        out.combinations.reserve(in.items.size());
        // Filled before the fits, in item order, so combinations[i] describes fits[i].
        for (const GridItem& item : in.items) out.combinations.emplace_back(item.order, item.seasonal);
        const ParsedMethod method(in);
        // The index is unused; each fit reads the same y and exog, and result i belongs to item i.
        out.fits = parallel::parallel_map<FitResult>(in.items, [&](std::size_t, const GridItem& item) {
            return method.fit(in.y, item.spec, std::nullopt, in.maxiter, exog);
        });
        return out;
    }

    static std::size_t items(const Input& in) { return in.items.size(); }

    // Success: the fit dictionary, then "order" and "seasonal_order";
    // failure: "order", "seasonal_order", "error", "converged" False.
    static PyObject* build(Outcome& outcome) {
        // The list is dropped with its filled slots if any item fails to build, and the exception
        // set for that item stands.
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(outcome.fits.size())));
        if (!list) {
            return nullptr;
        }
        for (std::size_t i = 0; i < outcome.fits.size(); ++i) {
            const auto& [order, seasonal] = outcome.combinations[i];
            const Result<FitResult>& r = outcome.fits[i];
            PyObject* item = nullptr;
            if (r) {
                // The fit keys come first, then "order" and "seasonal_order"; emitted then issues
                // the fit's warnings, and a warning turned into an error fails the whole call.
                Dict d = fit_entries(r.value());
                d.add_object("order", order_tuple(order)).add_object("seasonal_order", seasonal_tuple(seasonal));
                item = emitted(d, r.value());
            } else {
                // Failure keys put the orders first, then "error" and "converged".
                item = Dict()
                           .add_object("order", order_tuple(order))
                           .add_object("seasonal_order", seasonal_tuple(seasonal))
                           .add("error", r.error().message())
                           .add("converged", false)
                           .release();
            }
            if (item == nullptr) {
                return nullptr;
            }
            // PyList_SET_ITEM takes over the item's reference, so it is not released here.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    }
};

}  // namespace

PyMethodDef sarimax_fit_method() { return make_method<Fit>(); }

// Registered under the name "_candidate_fit" from CandidateFit's signature.
PyMethodDef candidate_fit_method() { return make_method<CandidateFit>(); }

PyMethodDef sarimax_batch_fit_method() { return make_method<BatchFit>(); }

PyMethodDef sarimax_grid_search_method() { return make_method<GridSearch>(); }

}  // namespace velmora::py
