// sarimax_loglike and sarimax_batch_loglike: the Gaussian log-likelihood of
// one series, or of many series sharing one model and parameter vector, at
// given constrained parameters.
#include <string>
#include <vector>

#include "python/call.hpp"
#include "python/convert.hpp"
#include "python/functions.hpp"
#include "core/parallel/parallel.hpp"
#include "python/python_api.hpp"

#include "core/model/params.hpp"
#include "core/statespace/kalman.hpp"

namespace velmora::py {

namespace {

constexpr Param kLoglikeParams[] = {
    {"y"},
    {"order"},
    {"seasonal"},
    {"params"},
    {"exog", "None"},
    {"concentrate_scale", "False"},
    {"enforce_stationarity", "True"},
    {"enforce_invertibility", "True"},
    {"trend", "None"},
    {"simple_differencing", "False"},
};

constexpr Signature kLoglike{
    "sarimax_loglike",
    kLoglikeParams,
    "Compute the SARIMAX concentrated (or full) log-likelihood.",
};

// The batch evaluates the likelihood without the stationarity and
// invertibility constraints unless asked: these flags only choose the
// initial state here (parameters are never transformed), and the diffuse
// start is the one that cannot fail on a non-stationary AR side.
constexpr Param kBatchLoglikeParams[] = {
    {"series_list"},
    {"order"},
    {"seasonal"},
    {"params"},
    {"exog_list", "None"},
    {"concentrate_scale", "False"},
    {"enforce_stationarity", "False"},
    {"enforce_invertibility", "False"},
    {"trend", "None"},
    {"simple_differencing", "False"},
};

constexpr Signature kBatchLoglike{
    "sarimax_batch_loglike",
    kBatchLoglikeParams,
    "Compute log-likelihood for multiple time series in parallel (oneTBB).\n"
    "\n"
    "All series share the same model config and parameters.\n"
    "Returns a list of dicts, each with \"loglike\" key or \"error\" key.",
};

// Arguments common to both functions after the data arguments.
struct ModelArgs {
    OrderTriple order;
    SeasonalOrder seasonal;
    ModelFlags flags;
    std::optional<std::string> trend;
};

PyObject* sarimax_loglike(PyObject* /*module*/, const Args& a) {
    ArrayView y_arr, params_arr;
    std::optional<ArrayView> exog;
    ModelArgs m;
    m.flags = ModelFlags{false, true, true, false};
    if (!to_array_1d(a[0], y_arr) || !to_order(a[1], m.order) || !to_seasonal(a[2], m.seasonal) ||
        !to_array_1d(a[3], params_arr) || !to_optional(a[4], exog, to_array_2d) ||
        !to_flag(a[5], m.flags.concentrate_scale) || !to_flag(a[6], m.flags.enforce_stationarity) ||
        !to_flag(a[7], m.flags.enforce_invertibility) || !to_optional(a[8], m.trend, to_name) ||
        !to_flag(a[9], m.flags.simple_differencing)) {
        return nullptr;
    }

    Vec y, params;
    if (!to_owned_vector(y_arr, y) || !to_owned_vector(params_arr, params)) {
        return nullptr;
    }
    SingleSetup setup;
    if (!prepare_single(y, exog, m.order, m.seasonal, m.trend, m.flags, setup)) {
        return nullptr;
    }

    Result<FilterSummary> outcome =
        compute_without_lock(params, setup.spec, [&](const SplitParams& split) {
            return loglike_series(y, split, setup.spec, columns_or_null(setup.exog));
        });
    if (!outcome) {
        return raise_model_error(outcome.error());
    }
    return PyFloat_FromDouble(outcome->loglike);
}

PyObject* sarimax_batch_loglike(PyObject* /*module*/, const Args& a) {
    std::vector<ArrayView> series_list;
    ArrayView params_arr;
    std::optional<std::vector<ArrayView>> exog_list;
    ModelArgs m;
    m.flags = ModelFlags{false, false, false, false};
    if (!to_array_1d_list(a[0], series_list) || !to_order(a[1], m.order) ||
        !to_seasonal(a[2], m.seasonal) || !to_array_1d(a[3], params_arr) ||
        !to_optional(a[4], exog_list, to_array_2d_list) ||
        !to_flag(a[5], m.flags.concentrate_scale) || !to_flag(a[6], m.flags.enforce_stationarity) ||
        !to_flag(a[7], m.flags.enforce_invertibility) || !to_optional(a[8], m.trend, to_name) ||
        !to_flag(a[9], m.flags.simple_differencing)) {
        return nullptr;
    }

    BatchSetup setup;
    if (!prepare_batch(series_list, exog_list, m.order, m.seasonal, m.trend, m.flags, setup)) {
        return nullptr;
    }
    Vec params;
    if (!to_owned_vector(params_arr, params)) {
        return nullptr;
    }
    // One split for all series; a wrong length fails the whole call.
    Result<SplitParams> split = split_params(params, setup.spec);
    if (!split) {
        return raise_model_error(split.error());
    }

    std::vector<Result<double>> results;
    {
        GilRelease unlocked;
        const SplitParams& shared = *split;
        const ModelSpec& spec = setup.spec;
        const std::vector<Columns>* exog = setup.exog ? &*setup.exog : nullptr;
        const std::size_t n_exog_lists = exog ? exog->size() : setup.series.size();
        auto worker = [&](std::size_t i, const Vec& y) -> Result<double> {
            const Columns* columns = exog ? columns_or_null((*exog)[i]) : nullptr;
            Result<FilterSummary> summary = loglike_series(y, shared, spec, columns);
            if (!summary) {
                return std::move(summary).error();
            }
            return summary->loglike;
        };
        if (exog) {
            results = parallel::run_batch<double>(
                setup.series, {parallel::LengthCheck{"exog_list", n_exog_lists}}, worker);
        } else {
            results = parallel::run_batch<double>(setup.series, {}, worker);
        }
    }

    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
    if (!list) {
        return nullptr;
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) {
            return nullptr;
        }
        Ref value;
        const char* key = nullptr;
        if (results[i]) {
            key = "loglike";
            value = Ref::steal(PyFloat_FromDouble(results[i].value()));
        } else {
            key = "error";
            const std::string text = results[i].error().message();
            value = Ref::steal(
                PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        }
        if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
    }
    return list.release();
}

}  // namespace

PyMethodDef sarimax_loglike_method() { return make_method<kLoglike, sarimax_loglike>(); }

PyMethodDef sarimax_batch_loglike_method() {
    return make_method<kBatchLoglike, sarimax_batch_loglike>();
}

}  // namespace velmora::py
