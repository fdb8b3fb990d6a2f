// sarimax_loglike and sarimax_batch_loglike: the Gaussian log-likelihood of
// one series, or of many series sharing one model and parameter vector, at
// given constrained parameters.
#include <optional>
#include <vector>

#include "python/call.hpp"
#include "python/convert.hpp"
#include "python/functions.hpp"
#include "core/parallel/parallel.hpp"
#include "python/python_api.hpp"
#include "python/result.hpp"

#include "core/model/params.hpp"
#include "core/statespace/kalman.hpp"

namespace velmora::py {

namespace {

// The value both functions return: exactly what loglike_series computes
// (concentrated or full, by the spec).
Result<double> loglike_value(const Vec& y, const SplitParams& params, const ModelSpec& spec,
                             const Columns* exog) {
    // loglike_series runs the filter over y; a failure is passed on as the error unchanged, and on
    // success only the loglike field of the summary is kept.
    Result<FilterSummary> summary = loglike_series(y, params, spec, exog);
    if (!summary) {
        return std::move(summary).error();
    }
    return summary->loglike;
}

// ---- sarimax_loglike --------------------------------------------------------

struct LoglikeArgs : ModelParts {
    // Each of these fields is filled from the keyword of the same name in kLoglikeParams; the
    // model fields (order, seasonal, the flags) come from the ModelParts base.
    Array1D y;
    Array1D params;
    std::optional<Array2D> exog;
};

using LoglikeParam = ParamsOf<LoglikeArgs>;
// Each entry binds a Python argument name to a field, with an optional default written as Python
// source; entries without a default are required. Unlike the batch table, stationarity and
// invertibility default to True here.
constexpr Param kLoglikeParams[] = {
    LoglikeParam::arg<&LoglikeArgs::y>("y"),
    LoglikeParam::arg<&LoglikeArgs::order>("order"),
    LoglikeParam::arg<&LoglikeArgs::seasonal>("seasonal"),
    LoglikeParam::arg<&LoglikeArgs::params>("params"),
    LoglikeParam::arg<&LoglikeArgs::exog>("exog", "None"),
    LoglikeParam::arg<&LoglikeArgs::concentrate_scale>("concentrate_scale", "False"),
    LoglikeParam::arg<&LoglikeArgs::enforce_stationarity>("enforce_stationarity", "True"),
    LoglikeParam::arg<&LoglikeArgs::enforce_invertibility>("enforce_invertibility", "True"),
    LoglikeParam::arg<&LoglikeArgs::trend>("trend", "None"),
    LoglikeParam::arg<&LoglikeArgs::simple_differencing>("simple_differencing", "False"),
    LoglikeParam::arg<&LoglikeArgs::diffuse>("diffuse", "'approximate'"),
    LoglikeParam::arg<&LoglikeArgs::missing>("missing", "'raise'"),
};

// prepare fills Input from the parsed Args and returns false on failure; compute reads only that
// Input; build turns the Outcome into the Python return value.
struct Loglike {
    using Args = LoglikeArgs;
    using Input = SeriesInput;
    using Outcome = Result<double>;
    static constexpr Signature signature{
        "sarimax_loglike",
        kLoglikeParams,
        "Compute the SARIMAX concentrated (or full) log-likelihood.\n"
        "\n"
        "diffuse=\"exact\" starts the differencing states exactly diffuse: the value is then\n"
        "the likelihood of the differenced series and regressors, without the first d + s*D\n"
        "observations; \"approximate\" gives them the variance 1e6 about zero.\n"
        "\n"
        "missing=\"skip\" takes NaN in y as a missing observation (no update, no likelihood\n"
        "term, as statsmodels' likelihood with NaN); \"raise\" (the default) refuses NaN.",
    };

    static bool prepare(const Args& a, Input& in) {
        // `a` is passed again as the model parts because LoglikeArgs derives from ModelParts, so
        // the spec is read from the same struct as y, params and exog.
        return prepare_series(a.y, a.params, a.exog, a, in);
    }

    static Outcome compute(const Input& in) {
        // The flat parameter vector is split by the spec on every call. The batch instead splits
        // it once in prepare and shares the split across all series.
        return with_split(in.params, in.spec, [&](const SplitParams& split) {
            return loglike_value(in.y, split, in.spec, in.exog_columns());
        });
    }

    static PyObject* build(Outcome& outcome) {
        // The lambda runs only for a successful outcome; release() hands the new float reference
        // to the caller.
        return single_result(outcome, [](double value) { return to_python(value).release(); });
    }
};

// ---- sarimax_batch_loglike ----------------------------------------------------

struct BatchLoglikeArgs : ModelParts {
    // Each array is one series; compute evaluates them independently, and each one's result or
    // error lands at the same index in the outcome list.
    std::vector<Array1D> series_list;
    Array1D params;
    // When present, the matrix for series i is the one exog_columns(i) hands to that series in
    // compute.
    std::optional<std::vector<Array2D>> exog_list;
    ProgressArg progress;
};

// The batch evaluates the likelihood without the stationarity and
// invertibility constraints unless asked: these flags only choose the
// initial state here (parameters are never transformed), and the diffuse
// start is the one that cannot fail on a non-stationary AR side.
using BatchLoglikeParam = ParamsOf<BatchLoglikeArgs>;
constexpr Param kBatchLoglikeParams[] = {
    BatchLoglikeParam::arg<&BatchLoglikeArgs::series_list>("series_list"),
    BatchLoglikeParam::arg<&BatchLoglikeArgs::order>("order"),
    BatchLoglikeParam::arg<&BatchLoglikeArgs::seasonal>("seasonal"),
    BatchLoglikeParam::arg<&BatchLoglikeArgs::params>("params"),
    BatchLoglikeParam::arg<&BatchLoglikeArgs::exog_list>("exog_list", "None"),
    BatchLoglikeParam::arg<&BatchLoglikeArgs::concentrate_scale>("concentrate_scale", "False"),
    BatchLoglikeParam::arg<&BatchLoglikeArgs::enforce_stationarity>("enforce_stationarity",
                                                                    "False"),
    BatchLoglikeParam::arg<&BatchLoglikeArgs::enforce_invertibility>("enforce_invertibility",
                                                                     "False"),
    BatchLoglikeParam::arg<&BatchLoglikeArgs::trend>("trend", "None"),
    BatchLoglikeParam::arg<&BatchLoglikeArgs::simple_differencing>("simple_differencing", "False"),
    BatchLoglikeParam::arg<&BatchLoglikeArgs::progress>("progress", "None"),
    BatchLoglikeParam::arg<&BatchLoglikeArgs::diffuse>("diffuse", "'approximate'"),
    BatchLoglikeParam::arg<&BatchLoglikeArgs::missing>("missing", "'raise'"),
};

struct BatchLoglikeInput {
    // Holds the converted series, the shared spec and the per-series regressors that compute
    // reads.
    BatchSetup setup;
    // One split for all series (SplitParams needs a value to exist).
    std::optional<SplitParams> params;
};

struct BatchLoglike {
    using Args = BatchLoglikeArgs;
    using Input = BatchLoglikeInput;
    using Outcome = std::vector<Result<double>>;
    static constexpr bool kLong = true;
    static constexpr Signature signature{
        "sarimax_batch_loglike",
        kBatchLoglikeParams,
        "Compute log-likelihood for multiple time series in parallel (oneTBB).\n"
        "\n"
        "All series share the same model config and parameters.\n"
        "Returns a list of dicts, each with \"loglike\" key or \"error\" key.\n"
        "\n"
        VELMORA_PROGRESS_DOC("series"),
    };

    // One item per series, matching the unit that the progress docstring counts.
    static std::size_t items(const Input& in) { return in.setup.series.size(); }

    static bool prepare(const Args& a, Input& in) {
        Vec params;
        if (!prepare_batch(a.series_list, a.exog_list, a, in.setup) ||
            !to_owned_vector(a.params, params)) {
            return false;
        }
        // A wrong length or a non-finite parameter fails the whole call,
        // before any series is evaluated: the vector is every series'.
        Result<SplitParams> split = split_params(params, in.setup.spec);
        if (!split) {
            raise_model_error(split.error());
            return false;
        }
        // Finiteness is checked only after the split succeeds. A vector that is both the wrong
        // length and contains NaN is therefore reported with the split error.
        if (Status finite = check_finite_params(params, in.setup.spec, "params"); !finite) {
            raise_model_error(finite.error());
            return false;
        }
        // After this line, in.params holds a value whenever prepare returned true, which is what
        // lets compute dereference it unchecked.
        in.params = std::move(split).value();
        return true;
    }

    static Outcome compute(const Input& in) {
        // Every worker reads the same SplitParams and spec without modifying them. A failing
        // series yields an error Result at its own index and leaves the others untouched.
        return parallel::run_batch<double>(in.setup.series, {}, [&](std::size_t i, const Vec& y) {
            return loglike_value(y, *in.params, in.setup.spec, in.setup.exog_columns(i));
        });
    }

    static PyObject* build(Outcome& results) {
        // Successful entries become {"loglike": value}; entries that failed are shaped by
        // batch_list itself.
        return batch_list(results,
                          [](double value) { return Dict().add("loglike", value).release(); });
    }
};

}  // namespace

// The PyMethodDef is assembled from Loglike's signature and its prepare, compute and build steps;
// module.cpp places it in the module's function table.
PyMethodDef sarimax_loglike_method() { return make_method<Loglike>(); }

// This is built the same way from BatchLoglike, which also supplies items() and kLong.
PyMethodDef sarimax_batch_loglike_method() { return make_method<BatchLoglike>(); }

}  // namespace velmora::py
