// sarimax_residuals, sarimax_diagnostics and sarimax_inference: a model at
// given (typically fitted) parameters judged after the fact, by its
// one-step-ahead residuals, by the classical tests on them, and by the
// standard errors, tests and intervals of its parameters.
#include <optional>
#include <string>

#include "python/call.hpp"
#include "python/convert.hpp"
#include "python/functions.hpp"
#include "python/python_api.hpp"
#include "python/result.hpp"

#include "core/diagnostics/diagnostics.hpp"
#include "core/diagnostics/residuals.hpp"
#include "core/inference/inference.hpp"
#include "core/model/params.hpp"

namespace velmora::py {

namespace {

// ---- sarimax_residuals and sarimax_diagnostics ---------------------------------

// The two functions take the same arguments.
struct ResidualsArgs : ModelParts {
    // y, params and exog go through prepare_series into SeriesInput. No other input is needed, so
    // both functions use SeriesInput as their Input.
    Array1D y;
    Array1D params;
    std::optional<Array2D> exog;
};

using ResidualsParam = ParamsOf<ResidualsArgs>;
// sarimax_residuals and sarimax_diagnostics share this one table, so they have the same names,
// defaults and positional order.
constexpr Param kResidualsParams[] = {
    ResidualsParam::arg<&ResidualsArgs::y>("y"),
    ResidualsParam::arg<&ResidualsArgs::order>("order"),
    ResidualsParam::arg<&ResidualsArgs::seasonal>("seasonal"),
    ResidualsParam::arg<&ResidualsArgs::params>("params"),
    ResidualsParam::arg<&ResidualsArgs::exog>("exog", "None"),
    ResidualsParam::arg<&ResidualsArgs::concentrate_scale>("concentrate_scale", "False"),
    ResidualsParam::arg<&ResidualsArgs::trend>("trend", "None"),
    ResidualsParam::arg<&ResidualsArgs::simple_differencing>("simple_differencing", "False"),
    ResidualsParam::arg<&ResidualsArgs::enforce_stationarity>("enforce_stationarity", "True"),
    ResidualsParam::arg<&ResidualsArgs::enforce_invertibility>("enforce_invertibility", "True"),
    ResidualsParam::arg<&ResidualsArgs::diffuse>("diffuse", "'approximate'"),
    ResidualsParam::arg<&ResidualsArgs::missing>("missing", "'raise'"),
};

// The outcome is the one-step-ahead residuals at the given parameters.
struct Residuals {
    using Args = ResidualsArgs;
    using Input = SeriesInput;
    using Outcome = Result<ResidualsResult>;
    static constexpr Signature signature{
        "sarimax_residuals",
        kResidualsParams,
        "Compute residuals and standardized residuals for a SARIMAX model.\n"
        "\n"
        "Returns a dict with: residuals, standardized_residuals, prediction_variances.",
    };

    // Only the series conversion happens here. The parameters are checked in compute by
    // with_split, so a wrong length comes back as the outcome's error.
    static bool prepare(const Args& a, Input& in) {
        return prepare_series(a.y, a.params, a.exog, a, in);
    }

    // The split parameters go straight into residuals, together with the optional exog.
    static Outcome compute(const Input& in) {
        return with_split(in.params, in.spec, [&](const SplitParams& split) {
            return residuals(in.y, in.spec, split, in.exog_columns());
        });
    }

    // Every recorded innovation, the burnt ones included.
    static PyObject* build(Outcome& outcome) {
        // The three arrays go out as they are. The dict has no status or message keys, unlike
        // diagnostics.
        return single_result(outcome, [](const ResidualsResult& r) {
            return Dict()
                .add("residuals", r.residuals)
                .add("standardized_residuals", r.standardized_residuals)
                .add("prediction_variances", r.prediction_variances)
                .release();
        });
    }
};

// This uses the same arguments and Input as Residuals, but returns test statistics in place of the
// series.
struct Diagnostics {
    using Args = ResidualsArgs;
    using Input = SeriesInput;
    using Outcome = Result<DiagnosticsResult>;
    static constexpr Signature signature{
        "sarimax_diagnostics",
        kResidualsParams,
        "Compute residual diagnostic tests (Ljung-Box, Jarque-Bera, heteroskedasticity).\n"
        "\n"
        "Returns a dict with: ljung_box_stat, ljung_box_pvalue, ljung_box_df,\n"
        "jarque_bera_stat, jarque_bera_pvalue, het_stat, het_pvalue, status, message.",
    };

    static bool prepare(const Args& a, Input& in) {
        return prepare_series(a.y, a.params, a.exog, a, in);
    }

    // diagnostics() splits the parameters itself (their number enters the
    // Ljung–Box degrees of freedom); the split here only checks them.
    static Outcome compute(const Input& in) {
        // The split result is discarded, and only its failure reaches the outcome. On success,
        // diagnostics gets the flat parameter vector.
        return with_split(in.params, in.spec, [&](const SplitParams&) {
            return diagnostics(in.y, in.spec, in.params, in.exog_columns());
        });
    }

    static PyObject* build(Outcome& outcome) {
        return single_result(outcome, [](const DiagnosticsResult& d) {
            // A missing message becomes None, so the key is always present in the dict.
            Ref message = d.message ? to_python(*d.message) : Ref::borrow(Py_None);
            return Dict()
                .add("ljung_box_stat", d.ljung_box_stat)
                .add("ljung_box_pvalue", d.ljung_box_pvalue)
                .add("ljung_box_df", d.ljung_box_df)
                .add("jarque_bera_stat", d.jarque_bera_stat)
                .add("jarque_bera_pvalue", d.jarque_bera_pvalue)
                .add("het_stat", d.het_stat)
                .add("het_pvalue", d.het_pvalue)
                .add("status", d.status)
                .add_object("message", std::move(message))
                .release();
        });
    }
};

// ---- sarimax_inference ----------------------------------------------------------

struct InferenceArgs : ModelParts {
    Array1D y;
    Array1D params;
    // The method name is stored as given, with a default of "hessian". prepare does not check it.
    std::string method;
    double alpha{};
    std::optional<Array2D> exog;
};

using InferenceParam = ParamsOf<InferenceArgs>;
// Unlike kResidualsParams, enforce_stationarity and enforce_invertibility come before trend and
// simple_differencing, and method and alpha sit before exog.
constexpr Param kInferenceParams[] = {
    InferenceParam::arg<&InferenceArgs::y>("y"),
    InferenceParam::arg<&InferenceArgs::order>("order"),
    InferenceParam::arg<&InferenceArgs::seasonal>("seasonal"),
    InferenceParam::arg<&InferenceArgs::params>("params"),
    InferenceParam::arg<&InferenceArgs::method>("method", "\"hessian\""),
    InferenceParam::arg<&InferenceArgs::alpha>("alpha", "0.05"),
    InferenceParam::arg<&InferenceArgs::exog>("exog", "None"),
    InferenceParam::arg<&InferenceArgs::concentrate_scale>("concentrate_scale", "False"),
    InferenceParam::arg<&InferenceArgs::enforce_stationarity>("enforce_stationarity", "True"),
    InferenceParam::arg<&InferenceArgs::enforce_invertibility>("enforce_invertibility", "True"),
    InferenceParam::arg<&InferenceArgs::trend>("trend", "None"),
    InferenceParam::arg<&InferenceArgs::simple_differencing>("simple_differencing", "False"),
    InferenceParam::arg<&InferenceArgs::diffuse>("diffuse", "'approximate'"),
    InferenceParam::arg<&InferenceArgs::missing>("missing", "'raise'"),
};

// Input adds the method name and alpha to the converted series.
struct InferenceInput : SeriesInput {
    std::string method;
    double alpha = 0.0;
};

// This is marked long-running, like the batch and rolling forecasts.
struct Inference {
    using Args = InferenceArgs;
    using Input = InferenceInput;
    using Outcome = Result<InferenceResult>;
    static constexpr bool kLong = true;
    static constexpr Signature signature{
        "sarimax_inference",
        kInferenceParams,
        "Compute inference statistics (standard errors, z, p-values, CI) for fitted parameters.\n"
        "\n"
        "Returns a dict with: method, std_err, z_stat, p_value, ci_lower, ci_upper,\n"
        "cov_params, n_params, status, message.",
    };

    // alpha before the data is looked at; the parameter length with the
    // lock held, before any computation (and so before the method name,
    // which the computation checks).
    static bool prepare(const Args& a, Input& in) {
        // An alpha error is raised before any array is converted, and a conversion error before
        // any parameter check.
        if (!check_alpha(a.alpha) || !prepare_series(a.y, a.params, a.exog, a, in)) {
            return false;
        }
        // The split only validates the parameter count for spec. Its value is discarded, because
        // inference takes the flat vector.
        if (Result<SplitParams> split = split_params(in.params, in.spec); !split) {
            raise_model_error(split.error());
            return false;
        }
        // "params" names the vector in the message. A parameter that passes the length check but
        // is NaN or infinite is refused here.
        if (Status finite = check_finite_params(in.params, in.spec, "params"); !finite) {
            raise_model_error(finite.error());
            return false;
        }
        in.method = a.method;
        in.alpha = a.alpha;
        return true;
    }

    // No with_split is used here because prepare has already checked both length and finiteness.
    // Errors left for inference include the method name.
    static Outcome compute(const Input& in) {
        return inference(in.y, in.spec, in.params, in.method, in.alpha, in.exog_columns());
    }

    static PyObject* build(Outcome& outcome) {
        return single_result(outcome, [](const InferenceResult& r) {
            // As in diagnostics, an absent message is sent as None rather than dropped from the
            // dict.
            Ref message = r.message ? to_python(*r.message) : Ref::borrow(Py_None);
            return Dict()
                .add("method", r.method)
                .add("std_err", r.std_err)
                .add("z_stat", r.z_stat)
                .add("p_value", r.p_value)
                .add("ci_lower", r.ci_lower)
                .add("ci_upper", r.ci_upper)
                .add("cov_params", r.cov_params)
                .add("n_params", r.n_params)
                .add("status", r.status)
                .add_object("message", std::move(message))
                .release();
        });
    }
};

}  // namespace

// The three factories below are the ones functions.hpp lists under inference_functions.cpp.
PyMethodDef sarimax_residuals_method() { return make_method<Residuals>(); }

PyMethodDef sarimax_diagnostics_method() { return make_method<Diagnostics>(); }

PyMethodDef sarimax_inference_method() { return make_method<Inference>(); }

}  // namespace velmora::py
