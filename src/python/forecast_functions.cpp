// sarimax_forecast, sarimax_batch_forecast and sarimax_rolling_forecast:
// h-step forecasts with normal intervals at fixed parameters, for one series,
// for many series in parallel, and from every origin of a rolling evaluation.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/call.hpp"
#include "python/convert.hpp"
#include "python/functions.hpp"
#include "core/parallel/parallel.hpp"
#include "python/python_api.hpp"
#include "python/result.hpp"

#include "core/forecast/forecast.hpp"
#include "core/forecast/rolling.hpp"
#include "core/model/params.hpp"
#include "core/util/format.hpp"

namespace velmora::py {

namespace {

// The forecast both sarimax_forecast and each item of the batch compute;
// `what` names the parameter vector in the item's error.
Result<ForecastResult> forecast_at(const Vec& y, const Vec& params, const ModelSpec& spec, u64 steps,
                                   double alpha, const Columns* exog, const Columns* future,
                                   std::string_view what) {
    // with_split checks the flat vector against spec and splits it before the lambda runs. A wrong
    // length or a non-finite value therefore comes back as this Result's error, and forecast never
    // sees it. The lambda holds its captures by reference, which works because it runs inside this
    // call.
    return with_split(
        params, spec, [&](const SplitParams& split) { return forecast(y, spec, split, steps, alpha, exog, future); },
        what);
}

// Both sarimax_forecast and each batch item use this builder, so the two return dicts with the
// same four keys. release hands the finished dict to the caller.
PyObject* forecast_dict(const ForecastResult& r) {
    return Dict()
        .add("mean", r.mean)
        .add("variance", r.variance)
        .add("ci_lower", r.ci_lower)
        .add("ci_upper", r.ci_upper)
        .release();
}

// ---- sarimax_forecast ---------------------------------------------------------

struct ForecastArgs : ModelParts {
    // This is the series as parsed from Python. prepare_series turns it, params and exog into the
    // owned fields of SeriesInput.
    Array1D y;
    Array1D params;
    // steps and alpha default to 10 and 0.05 through kForecastParams, and prepare range-checks
    // both before it converts any data.
    u64 steps{};
    double alpha{};
    // Both arrays default to None. When future_exog is given, prepare_future_exog checks it
    // against the model's n_exog and against steps.
    std::optional<Array2D> exog;
    std::optional<Array2D> future_exog;
};

using ForecastParam = ParamsOf<ForecastArgs>;
// Entries run in Python positional order. The second string is the default written as a Python
// literal, and an entry without one has no default.
constexpr Param kForecastParams[] = {
    ForecastParam::arg<&ForecastArgs::y>("y"),
    ForecastParam::arg<&ForecastArgs::order>("order"),
    ForecastParam::arg<&ForecastArgs::seasonal>("seasonal"),
    ForecastParam::arg<&ForecastArgs::params>("params"),
    ForecastParam::arg<&ForecastArgs::steps>("steps", "10"),
    ForecastParam::arg<&ForecastArgs::alpha>("alpha", "0.05"),
    ForecastParam::arg<&ForecastArgs::exog>("exog", "None"),
    ForecastParam::arg<&ForecastArgs::future_exog>("future_exog", "None"),
    ForecastParam::arg<&ForecastArgs::concentrate_scale>("concentrate_scale", "False"),
    ForecastParam::arg<&ForecastArgs::trend>("trend", "None"),
    ForecastParam::arg<&ForecastArgs::simple_differencing>("simple_differencing", "False"),
    ForecastParam::arg<&ForecastArgs::enforce_stationarity>("enforce_stationarity", "True"),
    ForecastParam::arg<&ForecastArgs::enforce_invertibility>("enforce_invertibility", "True"),
    ForecastParam::arg<&ForecastArgs::diffuse>("diffuse", "'approximate'"),
    ForecastParam::arg<&ForecastArgs::missing>("missing", "'raise'"),
};

// prepare fills this and compute reads it. SeriesInput carries y, params, spec and exog, and the
// fields below add the forecast settings.
struct ForecastInput : SeriesInput {
    u64 steps = 0;
    double alpha = 0.0;
    // This stays empty when future_exog was None, and columns_or_null then gives forecast a null
    // pointer.
    std::optional<Columns> future;
};

// make_method uses this struct. The parsed Args go to prepare, which fills Input or raises.
// compute then works only from Input, and build turns the outcome into the Python return value.
struct Forecast {
    using Args = ForecastArgs;
    using Input = ForecastInput;
    using Outcome = Result<ForecastResult>;
    static constexpr Signature signature{
        "sarimax_forecast",
        kForecastParams,
        "Compute h-step ahead forecast for a SARIMAX model.\n"
        "\n"
        "Returns a dict with: mean, variance, ci_lower, ci_upper.",
    };

    // Each check raises its own Python error and returns false, so the first failing check is the
    // one reported. alpha and steps are checked before the series is converted.
    static bool prepare(const Args& a, Input& in) {
        if (!check_alpha(a.alpha) || !check_steps(a.steps) ||
            !prepare_series(a.y, a.params, a.exog, a, in)) {
            return false;
        }
        in.steps = a.steps;
        in.alpha = a.alpha;
        // Passing std::nullopt as the item index means this is a single call, not a batch
        // position, which the batch fills in as i.
        if (a.future_exog) {
            return prepare_future_exog(*a.future_exog, std::nullopt, in.spec.n_exog, a.steps,
                                       in.future.emplace());
        }
        // With exogenous regressors, each forecast step needs future rows, so the call is refused
        // up front. With steps 0, nothing is forecast and the call passes.
        if (in.spec.n_exog > 0 && a.steps > 0) {
            raise_value_error("model has exogenous variables: future_exog is required for forecasting");
            return false;
        }
        return true;
    }

    // The model spec and the converted arrays all come from Input. A missing exog or future_exog
    // reaches forecast as a null pointer.
    static Outcome compute(const Input& in) {
        return forecast_at(in.y, in.params, in.spec, in.steps, in.alpha, in.exog_columns(),
                           columns_or_null(in.future), "params");
    }

    // single_result passes a successful outcome to forecast_dict.
    static PyObject* build(Outcome& outcome) { return single_result(outcome, forecast_dict); }
};

// ---- sarimax_batch_forecast ---------------------------------------------------

struct BatchForecastArgs : ModelParts {
    // series_list and params_list pair up index by index. prepare checks their lengths first,
    // before anything else.
    std::vector<Array1D> series_list;
    std::vector<Array1D> params_list;
    u64 steps{};
    double alpha{};
    // Each list is optional as a whole. When given, each has one array per series, matched by
    // index.
    std::optional<std::vector<Array2D>> exog_list;
    std::optional<std::vector<Array2D>> exog_forecast_list;
    // progress is counted per series.
    ProgressArg progress;
};

using BatchForecastParam = ParamsOf<BatchForecastArgs>;
// The order differs from kForecastParams: concentrate_scale comes before exog_list, and progress
// comes before diffuse. A positional call therefore does not carry over between the two functions.
constexpr Param kBatchForecastParams[] = {
    BatchForecastParam::arg<&BatchForecastArgs::series_list>("series_list"),
    BatchForecastParam::arg<&BatchForecastArgs::order>("order"),
    BatchForecastParam::arg<&BatchForecastArgs::seasonal>("seasonal"),
    BatchForecastParam::arg<&BatchForecastArgs::params_list>("params_list"),
    BatchForecastParam::arg<&BatchForecastArgs::steps>("steps", "10"),
    BatchForecastParam::arg<&BatchForecastArgs::alpha>("alpha", "0.05"),
    BatchForecastParam::arg<&BatchForecastArgs::concentrate_scale>("concentrate_scale", "False"),
    BatchForecastParam::arg<&BatchForecastArgs::exog_list>("exog_list", "None"),
    BatchForecastParam::arg<&BatchForecastArgs::exog_forecast_list>("exog_forecast_list", "None"),
    BatchForecastParam::arg<&BatchForecastArgs::trend>("trend", "None"),
    BatchForecastParam::arg<&BatchForecastArgs::simple_differencing>("simple_differencing",
                                                                     "False"),
    BatchForecastParam::arg<&BatchForecastArgs::enforce_stationarity>("enforce_stationarity",
                                                                      "True"),
    BatchForecastParam::arg<&BatchForecastArgs::enforce_invertibility>("enforce_invertibility",
                                                                       "True"),
    BatchForecastParam::arg<&BatchForecastArgs::progress>("progress", "None"),
    BatchForecastParam::arg<&BatchForecastArgs::diffuse>("diffuse", "'approximate'"),
    BatchForecastParam::arg<&BatchForecastArgs::missing>("missing", "'raise'"),
};

// setup holds the series, their exog and the shared spec from prepare_batch. The fields below add
// one parameter vector per series and the shared forecast settings.
struct BatchForecastInput {
    BatchSetup setup;
    // This holds one owned vector per series, in series order. It is filled last in prepare.
    std::vector<Vec> params;
    // One column list per series when exog_forecast_list was given.
    std::optional<std::vector<Columns>> future;
    u64 steps = 0;
    double alpha = 0.0;

    // This returns null when no exog_forecast_list was given. i must be below the series count,
    // which holds because prepare made the list the same length as the series.
    const Columns* future_columns(std::size_t i) const {
        return future ? columns_or_null((*future)[i]) : nullptr;
    }
};

// This is the batch counterpart of Forecast. One model spec is shared by all series, while
// parameters and exog vary per series.
struct BatchForecast {
    using Args = BatchForecastArgs;
    using Input = BatchForecastInput;
    using Outcome = std::vector<Result<ForecastResult>>;
    static constexpr bool kLong = true;
    static constexpr Signature signature{
        "sarimax_batch_forecast",
        kBatchForecastParams,
        "Forecast multiple time series in parallel (oneTBB).\n"
        "\n"
        "Each series uses its own parameter vector from params_list.\n"
        "Returns a list of dicts (one per series).\n"
        "\n"
        VELMORA_PROGRESS_DOC("series"),
    };

    // The item count is the number of series prepare_batch kept, which is the same as the length
    // of params_list.
    static std::size_t items(const Input& in) { return in.setup.series.size(); }

    // The length check runs first so the message names both lengths. For example, three series and
    // two parameter vectors raise "... same length: 3 vs 2".
    static bool prepare(const Args& a, Input& in) {
        if (a.series_list.size() != a.params_list.size()) {
            raise_value_error("series_list and params_list must have same length: " +
                              std::to_string(a.series_list.size()) + " vs " +
                              std::to_string(a.params_list.size()));
            return false;
        }
        // Here steps is checked before alpha, the reverse of Forecast::prepare, so a call that is
        // wrong in both reports steps.
        if (!check_steps(a.steps) || !check_alpha(a.alpha) ||
            !prepare_batch(a.series_list, a.exog_list, a, in.setup)) {
            return false;
        }
        in.steps = a.steps;
        in.alpha = a.alpha;
        const std::size_t n_series = in.setup.series.size();
        // For example, three series with two future arrays raise "exog_forecast_list length (2)
        // must match series_list length (3)".
        if (a.exog_forecast_list) {
            const std::vector<Array2D>& future = *a.exog_forecast_list;
            if (future.size() != n_series) {
                raise_value_error("exog_forecast_list length (" + std::to_string(future.size()) +
                                  ") must match series_list length (" + std::to_string(n_series) +
                                  ")");
                return false;
            }
            // emplace(n_series) creates one empty column list per series. Each list is then filled
            // in place, and its index i goes into any error message.
            std::vector<Columns>& columns = in.future.emplace(n_series);
            for (std::size_t i = 0; i < n_series; ++i) {
                if (!prepare_future_exog(future[i], i, in.setup.spec.n_exog, a.steps, columns[i])) {
                    return false;
                }
            }
        }
        // Without exog_forecast_list an exog model is refused item by item,
        // by the forecast's own check.
        in.params.resize(n_series);
        for (std::size_t i = 0; i < n_series; ++i) {
            if (!to_owned_vector(a.params_list[i], in.params[i])) {
                return false;
            }
        }
        return true;
    }

    // run_batch returns one Result per series, in series order. A failing item fills only its own
    // slot, and the others still run.
    static Outcome compute(const Input& in) {
        return parallel::run_batch<ForecastResult>(
            in.setup.series, {}, [&](std::size_t i, const Vec& y) {
                // A wrong parameter length or a non-finite parameter is this
                // item's error, as a failed fit is in a batch of fits.
                return forecast_at(y, in.params[i], in.setup.spec, in.steps, in.alpha,
                                   in.setup.exog_columns(i), in.future_columns(i),
                                   "params_list[" + std::to_string(i) + "]");
            });
    }

    // batch_list returns a list with one entry per series, in the order given.
    static PyObject* build(Outcome& results) { return batch_list(results, forecast_dict); }
};

// ---- sarimax_rolling_forecast ---------------------------------------------------

// A rolling forecast returns origins x horizon x 4 values (mean, variance
// and the two bounds). 2**26 values are 512 MiB as the doubles the
// computation fills, and four to five times that once they are Python
// floats in nested lists: well past any evaluation one would read, and well
// short of a request that would run for minutes before its allocation
// fails (a long series forecast 10000 steps ahead from every point).
constexpr u64 kMaxRollingValues = u64{1} << 26;

// The number of origins rolling_forecast takes for these arguments, or
// nothing when it refuses them itself: a wrong parameter length, simple
// differencing, an empty series, start, step or horizon out of range, or
// too many retained snapshots. Those failures keep their own messages; the
// bound on the result applies only to calls that pass all of them.
std::optional<u64> rolling_origin_count(const Vec& y, const Vec& params, const ModelSpec& spec,
                                        u64 start, u64 step, u64 horizon) {
    // Each check below mirrors one refusal in rolling_forecast. Returning nothing here lets that
    // function report the call with its own message.
    const u64 n = y.size();
    if (params.size() != spec.k_params() || (spec.simple_differencing && !spec.exact_diffuse) || n == 0 ||
        step == 0 ||
        horizon == 0) {
        return std::nullopt;
    }
    const bool with_exog = spec.n_exog > 0;
    // With exog, the last origin must leave horizon rows of exog after it. For example, n = 100
    // and horizon = 10 give a last origin of 90, and without exog the last origin is 99.
    if (with_exog && horizon > n) {
        return std::nullopt;
    }
    const u64 max_origin = with_exog ? n - horizon : n - 1;
    // start counts observations before the first origin, so it must be at least 1 and at most
    // max_origin.
    if (start < 1 || start > max_origin) {
        return std::nullopt;
    }
    // This counts the origins start, start+step, and so on up to max_origin. For example,
    // max_origin 99, start 50 and step 10 give 49/10 + 1 = 5 origins: 50, 60, 70, 80 and 90.
    const u64 origins = (max_origin - start) / step + 1;
    const u64 k = spec.k_states();
    u64 k2 = 0, entries = 0;
    // Each origin keeps a snapshot of k² entries. If k² overflows, origins × k² overflows, or the
    // total passes kMaxSnapshotEntries, rolling_forecast refuses the call itself, so it is left to
    // do so.
    if (__builtin_mul_overflow(k, k, &k2) || __builtin_mul_overflow(origins, k2, &entries) ||
        entries > kMaxSnapshotEntries) {
        return std::nullopt;
    }
    return origins;
}

// This returns true both when the request fits and when rolling_forecast will refuse the call on
// its own grounds. It returns false only after raising the size error.
bool check_rolling_size(const Vec& y, const Vec& params, const ModelSpec& spec, u64 start,
                        u64 step, u64 horizon) {
    const std::optional<u64> origins = rolling_origin_count(y, params, spec, start, step, horizon);
    if (!origins) {
        return true;
    }
    // origins <= n and horizon <= 10000: the product of real arguments
    // cannot overflow, but an overflow would count as too large all the same.
    u64 values = 0;
    // For example, 5 origins at horizon 10 give 5 × 10 × 4 = 200 values, far below the limit of
    // 67108864.
    if (!__builtin_mul_overflow(*origins, horizon, &values) &&
        !__builtin_mul_overflow(values, u64{4}, &values) && values <= kMaxRollingValues) {
        return true;
    }
    // The size is recomputed in double so the message can state it even when the integer product
    // overflowed.
    const double requested =
        static_cast<double>(*origins) * static_cast<double>(horizon) * 4.0;
    raise_value_error("rolling forecast would return " + std::to_string(*origins) +
                      " origins x " + std::to_string(horizon) + " steps x 4 = " +
                      format_double(requested) + " values, more than the limit of " +
                      std::to_string(kMaxRollingValues) +
                      "; increase `step`, raise `start`, lower `horizon`, or split the series "
                      "into chunks");
    return false;
}

// rows is the number of origins. Each of the four arrays is flat, with rows × horizon values, and
// rows_to_python turns each into one list per origin.
PyObject* rolling_dict(const RollingForecastResult& r) {
    const std::size_t rows = r.rows();
    return Dict()
        .add("origins", r.origins)
        .add_object("mean", rows_to_python(r.mean, rows, r.horizon))
        .add_object("variance", rows_to_python(r.variance, rows, r.horizon))
        .add_object("ci_lower", rows_to_python(r.ci_lower, rows, r.horizon))
        .add_object("ci_upper", rows_to_python(r.ci_upper, rows, r.horizon))
        .release();
}

// start has no default and must be passed. step and horizon default to 1, so the default is
// one-step forecasts from every origin after start.
struct RollingArgs : ModelParts {
    Array1D y;
    Array1D params;
    u64 start{};
    u64 step{};
    u64 horizon{};
    double alpha{};
    std::optional<Array2D> exog;
};

using RollingParam = ParamsOf<RollingArgs>;
constexpr Param kRollingParams[] = {
    RollingParam::arg<&RollingArgs::y>("y"),
    RollingParam::arg<&RollingArgs::order>("order"),
    RollingParam::arg<&RollingArgs::seasonal>("seasonal"),
    RollingParam::arg<&RollingArgs::params>("params"),
    RollingParam::arg<&RollingArgs::start>("start"),
    RollingParam::arg<&RollingArgs::step>("step", "1"),
    RollingParam::arg<&RollingArgs::horizon>("horizon", "1"),
    RollingParam::arg<&RollingArgs::alpha>("alpha", "0.05"),
    RollingParam::arg<&RollingArgs::exog>("exog", "None"),
    RollingParam::arg<&RollingArgs::concentrate_scale>("concentrate_scale", "False"),
    RollingParam::arg<&RollingArgs::trend>("trend", "None"),
    RollingParam::arg<&RollingArgs::simple_differencing>("simple_differencing", "False"),
    RollingParam::arg<&RollingArgs::enforce_stationarity>("enforce_stationarity", "True"),
    RollingParam::arg<&RollingArgs::enforce_invertibility>("enforce_invertibility", "True"),
    RollingParam::arg<&RollingArgs::diffuse>("diffuse", "'approximate'"),
    RollingParam::arg<&RollingArgs::missing>("missing", "'raise'"),
};

// prepare fills these from the arguments only after check_rolling_size has passed.
struct RollingInput : SeriesInput {
    u64 start = 0;
    u64 step = 0;
    u64 horizon = 0;
    double alpha = 0.0;
};

// This runs a single evaluation with one parameter vector over one series. It is marked
// long-running, as the batch is.
struct RollingForecast {
    using Args = RollingArgs;
    using Input = RollingInput;
    using Outcome = Result<RollingForecastResult>;
    static constexpr bool kLong = true;
    static constexpr Signature signature{
        "sarimax_rolling_forecast",
        kRollingParams,
        "Single-pass rolling-origin h-step forecasts with fixed parameters.\n"
        "\n"
        "One Kalman filter pass over the full series; forecasts are propagated\n"
        "from the predicted-state snapshot at each origin `start, start+step, ...`.\n"
        "O(T + N*horizon) total. Returns a dict with: origins, mean, variance,\n"
        "ci_lower, ci_upper (row-per-origin nested lists).",
    };

    // check_rolling_size runs last because it needs the converted y and params and the spec that
    // prepare_series builds.
    static bool prepare(const Args& a, Input& in) {
        // horizon = 0 passes here; the rolling computation refuses it.
        if (!check_alpha(a.alpha) || !check_steps(a.horizon) ||
            !prepare_series(a.y, a.params, a.exog, a, in) ||
            !check_rolling_size(in.y, in.params, in.spec, a.start, a.step, a.horizon)) {
            return false;
        }
        in.start = a.start;
        in.step = a.step;
        in.horizon = a.horizon;
        in.alpha = a.alpha;
        return true;
    }

    // with_split checks and splits params first. rolling_forecast then works with those parameters
    // held fixed across every origin.
    static Outcome compute(const Input& in) {
        return with_split(in.params, in.spec, [&](const SplitParams& split) {
            return rolling_forecast(in.y, in.spec, split, in.start, in.step, in.horizon, in.alpha,
                                    in.exog_columns());
        });
    }

    // The result dict holds the origins list and four nested lists, one row per origin.
    static PyObject* build(Outcome& outcome) { return single_result(outcome, rolling_dict); }
};

}  // namespace

// Each of the three factories below builds its PyMethodDef from one struct's signature, prepare,
// compute and build. They are listed in functions.hpp.
PyMethodDef sarimax_forecast_method() { return make_method<Forecast>(); }

PyMethodDef sarimax_batch_forecast_method() { return make_method<BatchForecast>(); }

PyMethodDef sarimax_rolling_forecast_method() { return make_method<RollingForecast>(); }

}  // namespace velmora::py
