// sarimax_forecast, sarimax_batch_forecast and sarimax_rolling_forecast:
// h-step forecasts with normal intervals at fixed parameters, for one series,
// for many series in parallel, and from every origin of a rolling evaluation.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "python/call.hpp"
#include "python/convert.hpp"
#include "python/functions.hpp"
#include "core/parallel/parallel.hpp"
#include "python/python_api.hpp"

#include "core/forecast/forecast.hpp"
#include "core/forecast/rolling.hpp"
#include "core/model/params.hpp"
#include "core/util/format.hpp"

namespace velmora::py {

namespace {

// Longest forecast path a call may ask for (steps, or the rolling horizon).
constexpr u64 kMaxSteps = 10000;

constexpr Param kForecastParams[] = {
    {"y"},
    {"order"},
    {"seasonal"},
    {"params"},
    {"steps", "10"},
    {"alpha", "0.05"},
    {"exog", "None"},
    {"future_exog", "None"},
    {"concentrate_scale", "False"},
    {"trend", "None"},
    {"simple_differencing", "False"},
    {"enforce_stationarity", "True"},
    {"enforce_invertibility", "True"},
};

constexpr Signature kForecast{
    "sarimax_forecast",
    kForecastParams,
    "Compute h-step ahead forecast for a SARIMAX model.\n"
    "\n"
    "Returns a dict with: mean, variance, ci_lower, ci_upper.",
};

constexpr Param kBatchForecastParams[] = {
    {"series_list"},
    {"order"},
    {"seasonal"},
    {"params_list"},
    {"steps", "10"},
    {"alpha", "0.05"},
    {"concentrate_scale", "False"},
    {"exog_list", "None"},
    {"exog_forecast_list", "None"},
    {"trend", "None"},
    {"simple_differencing", "False"},
    {"enforce_stationarity", "True"},
    {"enforce_invertibility", "True"},
};

constexpr Signature kBatchForecast{
    "sarimax_batch_forecast",
    kBatchForecastParams,
    "Forecast multiple time series in parallel (oneTBB).\n"
    "\n"
    "Each series uses its own parameter vector from params_list.\n"
    "Returns a list of dicts (one per series).",
};

constexpr Param kRollingParams[] = {
    {"y"},
    {"order"},
    {"seasonal"},
    {"params"},
    {"start"},
    {"step", "1"},
    {"horizon", "1"},
    {"alpha", "0.05"},
    {"exog", "None"},
    {"concentrate_scale", "False"},
    {"trend", "None"},
    {"simple_differencing", "False"},
    {"enforce_stationarity", "True"},
    {"enforce_invertibility", "True"},
};

constexpr Signature kRolling{
    "sarimax_rolling_forecast",
    kRollingParams,
    "Single-pass rolling-origin h-step forecasts with fixed parameters.\n"
    "\n"
    "One Kalman filter pass over the full series; forecasts are propagated\n"
    "from the predicted-state snapshot at each origin `start, start+step, ...`.\n"
    "O(T + N*horizon) total. Returns a dict with: origins, mean, variance,\n"
    "ci_lower, ci_upper (row-per-origin nested lists).",
};

// ---- checks of this layer ------------------------------------------------

// NaN fails too: it is not strictly between 0 and 1.
bool check_alpha(double alpha) {
    if (alpha > 0.0 && alpha < 1.0) {
        return true;
    }
    raise_value_error("alpha must be in (0, 1), got " + format_double(alpha));
    return false;
}

bool check_steps(u64 steps) {
    if (steps <= kMaxSteps) {
        return true;
    }
    raise_value_error("steps must be <= 10000, got " + std::to_string(steps));
    return false;
}

// ---- results ---------------------------------------------------------------

Ref float_list(const double* values, std::size_t count) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) {
        return list;
    }
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (!item) {
            return Ref();
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

bool set_item(PyObject* dict, const char* key, Ref value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyObject* forecast_dict(const ForecastResult& r) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "mean", float_list(r.mean.data(), r.mean.size())) ||
        !set_item(dict.get(), "variance", float_list(r.variance.data(), r.variance.size())) ||
        !set_item(dict.get(), "ci_lower", float_list(r.ci_lower.data(), r.ci_lower.size())) ||
        !set_item(dict.get(), "ci_upper", float_list(r.ci_upper.data(), r.ci_upper.size()))) {
        return nullptr;
    }
    return dict.release();
}

PyObject* error_dict(const ModelError& err) {
    Ref dict = Ref::steal(PyDict_New());
    const std::string text = err.message();
    if (!dict ||
        !set_item(dict.get(), "error",
                  Ref::steal(PyUnicode_FromStringAndSize(text.data(),
                                                         static_cast<Py_ssize_t>(text.size()))))) {
        return nullptr;
    }
    return dict.release();
}

// Row i of a row-major block of `rows` × `width` values, as a list of lists.
Ref nested_rows(const Vec& flat, std::size_t rows, std::size_t width) {
    Ref outer = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows)));
    if (!outer) {
        return outer;
    }
    for (std::size_t i = 0; i < rows; ++i) {
        Ref row = float_list(flat.data() + i * width, width);
        if (!row) {
            return Ref();
        }
        PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(i), row.release());
    }
    return outer;
}

PyObject* rolling_dict(const RollingForecastResult& r) {
    Ref origins = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r.origins.size())));
    if (!origins) {
        return nullptr;
    }
    for (std::size_t i = 0; i < r.origins.size(); ++i) {
        PyObject* o = PyLong_FromUnsignedLongLong(r.origins[i]);
        if (!o) {
            return nullptr;
        }
        PyList_SET_ITEM(origins.get(), static_cast<Py_ssize_t>(i), o);
    }
    const std::size_t rows = r.rows();
    const std::size_t width = r.horizon;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "origins", std::move(origins)) ||
        !set_item(dict.get(), "mean", nested_rows(r.mean, rows, width)) ||
        !set_item(dict.get(), "variance", nested_rows(r.variance, rows, width)) ||
        !set_item(dict.get(), "ci_lower", nested_rows(r.ci_lower, rows, width)) ||
        !set_item(dict.get(), "ci_upper", nested_rows(r.ci_upper, rows, width))) {
        return nullptr;
    }
    return dict.release();
}

// ---- the functions -------------------------------------------------------------

PyObject* sarimax_forecast(PyObject* /*module*/, const Args& a) {
    ArrayView y_arr, params_arr;
    std::optional<ArrayView> exog, future_arr;
    OrderTriple order;
    SeasonalOrder seasonal;
    u64 steps = 10;
    double alpha = 0.05;
    std::optional<std::string> trend;
    ModelFlags flags{false, true, true, false};
    if (!to_array_1d(a[0], y_arr) || !to_order(a[1], order) || !to_seasonal(a[2], seasonal) ||
        !to_array_1d(a[3], params_arr) || !to_count(a[4], steps) || !to_level(a[5], alpha) ||
        !to_optional(a[6], exog, to_array_2d) || !to_optional(a[7], future_arr, to_array_2d) ||
        !to_flag(a[8], flags.concentrate_scale) || !to_optional(a[9], trend, to_name) ||
        !to_flag(a[10], flags.simple_differencing) ||
        !to_flag(a[11], flags.enforce_stationarity) ||
        !to_flag(a[12], flags.enforce_invertibility)) {
        return nullptr;
    }

    if (!check_alpha(alpha) || !check_steps(steps)) {
        return nullptr;
    }
    Vec y, params;
    if (!to_owned_vector(y_arr, y) || !to_owned_vector(params_arr, params)) {
        return nullptr;
    }
    SingleSetup setup;
    if (!prepare_single(y, exog, order, seasonal, trend, flags, setup)) {
        return nullptr;
    }
    const u64 n_exog = setup.spec.n_exog;
    std::optional<Columns> future;
    if (future_arr) {
        Columns columns = to_columns(*future_arr);
        if (!check_columns_finite(columns, "future_exog")) {
            return nullptr;
        }
        if (columns.size() != n_exog) {
            return raise_value_error("future_exog column count (" + std::to_string(columns.size()) +
                                     ") must match exog column count (" + std::to_string(n_exog) +
                                     ")");
        }
        for (std::size_t j = 0; j < columns.size(); ++j) {
            if (columns[j].size() < steps) {
                return raise_value_error("future_exog column " + std::to_string(j) + " has " +
                                         std::to_string(columns[j].size()) + " rows but " +
                                         std::to_string(steps) + " forecast steps requested");
            }
        }
        future = std::move(columns);
    } else if (n_exog > 0 && steps > 0) {
        return raise_value_error(
            "model has exogenous variables: future_exog is required for forecasting");
    }

    Result<ForecastResult> outcome =
        compute_without_lock(params, setup.spec, [&](const SplitParams& split) {
            return forecast(y, setup.spec, split, steps, alpha, columns_or_null(setup.exog),
                            columns_or_null(future));
        });
    if (!outcome) {
        return raise_model_error(outcome.error());
    }
    return forecast_dict(outcome.value());
}

PyObject* sarimax_batch_forecast(PyObject* /*module*/, const Args& a) {
    std::vector<ArrayView> series_list, params_list;
    std::optional<std::vector<ArrayView>> exog_list, future_list;
    OrderTriple order;
    SeasonalOrder seasonal;
    u64 steps = 10;
    double alpha = 0.05;
    std::optional<std::string> trend;
    ModelFlags flags{false, true, true, false};
    if (!to_array_1d_list(a[0], series_list) || !to_order(a[1], order) ||
        !to_seasonal(a[2], seasonal) || !to_array_1d_list(a[3], params_list) ||
        !to_count(a[4], steps) || !to_level(a[5], alpha) ||
        !to_flag(a[6], flags.concentrate_scale) ||
        !to_optional(a[7], exog_list, to_array_2d_list) ||
        !to_optional(a[8], future_list, to_array_2d_list) ||
        !to_optional(a[9], trend, to_name) || !to_flag(a[10], flags.simple_differencing) ||
        !to_flag(a[11], flags.enforce_stationarity) ||
        !to_flag(a[12], flags.enforce_invertibility)) {
        return nullptr;
    }

    if (series_list.size() != params_list.size()) {
        return raise_value_error("series_list and params_list must have same length: " +
                                 std::to_string(series_list.size()) + " vs " +
                                 std::to_string(params_list.size()));
    }
    if (!check_steps(steps) || !check_alpha(alpha)) {
        return nullptr;
    }
    BatchSetup setup;
    if (!prepare_batch(series_list, exog_list, order, seasonal, trend, flags, setup)) {
        return nullptr;
    }
    const std::size_t n_series = setup.series.size();
    const u64 n_exog = setup.spec.n_exog;
    std::optional<std::vector<Columns>> future;
    if (future_list) {
        if (future_list->size() != n_series) {
            return raise_value_error("exog_forecast_list length (" +
                                     std::to_string(future_list->size()) +
                                     ") must match series_list length (" +
                                     std::to_string(n_series) + ")");
        }
        std::vector<Columns> all;
        all.reserve(n_series);
        for (std::size_t i = 0; i < n_series; ++i) {
            const std::string index = std::to_string(i);
            Columns columns = to_columns((*future_list)[i]);
            if (!check_columns_finite(columns, "exog_forecast_list[" + index + "]")) {
                return nullptr;
            }
            if (columns.size() != n_exog) {
                return raise_value_error("exog_forecast at index " + index + " has " +
                                         std::to_string(columns.size()) +
                                         " columns but expected " + std::to_string(n_exog));
            }
            for (std::size_t j = 0; j < columns.size(); ++j) {
                if (columns[j].size() < steps) {
                    return raise_value_error("exog_forecast_list[" + index + "] column " +
                                             std::to_string(j) + " has " +
                                             std::to_string(columns[j].size()) + " rows but " +
                                             std::to_string(steps) + " forecast steps requested");
                }
            }
            all.push_back(std::move(columns));
        }
        future = std::move(all);
    }
    std::vector<Vec> params(params_list.size());
    for (std::size_t i = 0; i < params_list.size(); ++i) {
        if (!to_owned_vector(params_list[i], params[i])) {
            return nullptr;
        }
    }

    std::vector<Result<ForecastResult>> results;
    {
        GilRelease unlocked;
        const ModelSpec& spec = setup.spec;
        const std::vector<Columns>* exog = setup.exog ? &*setup.exog : nullptr;
        const std::vector<Columns>* fut = future ? &*future : nullptr;
        auto worker = [&](std::size_t i, const Vec& y) -> Result<ForecastResult> {
            Result<SplitParams> split = split_params(params[i], spec);
            if (!split) {
                return std::move(split).error();
            }
            return forecast(y, spec, *split, steps, alpha,
                            exog ? columns_or_null((*exog)[i]) : nullptr,
                            fut ? columns_or_null((*fut)[i]) : nullptr);
        };
        // The pairing checks of the parallel layer, in its order; each list
        // that was not given is paired trivially.
        const parallel::LengthCheck checks[] = {
            {"params_list", params.size()},
            {"exog_list", exog ? exog->size() : n_series},
            {"future_exog_list", fut ? fut->size() : n_series},
        };
        results = parallel::run_batch<ForecastResult>(setup.series,
                                                      {checks[0], checks[1], checks[2]}, worker);
    }

    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
    if (!list) {
        return nullptr;
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        PyObject* item = results[i] ? forecast_dict(results[i].value()) : error_dict(results[i].error());
        if (!item) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* sarimax_rolling_forecast(PyObject* /*module*/, const Args& a) {
    ArrayView y_arr, params_arr;
    std::optional<ArrayView> exog;
    OrderTriple order;
    SeasonalOrder seasonal;
    u64 start = 0, step = 1, horizon = 1;
    double alpha = 0.05;
    std::optional<std::string> trend;
    ModelFlags flags{false, true, true, false};
    if (!to_array_1d(a[0], y_arr) || !to_order(a[1], order) || !to_seasonal(a[2], seasonal) ||
        !to_array_1d(a[3], params_arr) || !to_count(a[4], start) || !to_count(a[5], step) ||
        !to_count(a[6], horizon) || !to_level(a[7], alpha) ||
        !to_optional(a[8], exog, to_array_2d) || !to_flag(a[9], flags.concentrate_scale) ||
        !to_optional(a[10], trend, to_name) || !to_flag(a[11], flags.simple_differencing) ||
        !to_flag(a[12], flags.enforce_stationarity) ||
        !to_flag(a[13], flags.enforce_invertibility)) {
        return nullptr;
    }

    // horizon = 0 passes here; the rolling computation refuses it.
    if (!check_alpha(alpha) || !check_steps(horizon)) {
        return nullptr;
    }
    Vec y, params;
    if (!to_owned_vector(y_arr, y) || !to_owned_vector(params_arr, params)) {
        return nullptr;
    }
    SingleSetup setup;
    if (!prepare_single(y, exog, order, seasonal, trend, flags, setup)) {
        return nullptr;
    }

    Result<RollingForecastResult> outcome =
        compute_without_lock(params, setup.spec, [&](const SplitParams& split) {
            return rolling_forecast(y, setup.spec, split, start, step, horizon, alpha,
                                    columns_or_null(setup.exog));
        });
    if (!outcome) {
        return raise_model_error(outcome.error());
    }
    return rolling_dict(outcome.value());
}

}  // namespace

PyMethodDef sarimax_forecast_method() { return make_method<kForecast, sarimax_forecast>(); }

PyMethodDef sarimax_batch_forecast_method() {
    return make_method<kBatchForecast, sarimax_batch_forecast>();
}

PyMethodDef sarimax_rolling_forecast_method() {
    return make_method<kRolling, sarimax_rolling_forecast>();
}

}  // namespace velmora::py
