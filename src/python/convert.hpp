// Argument kinds accepted by the module functions, the parameter-table
// entries that store them in typed argument records, the copies of arrays
// into owned vectors, and the data checks made before any model is built.
//
// Every converter has the shape `bool convert(Arg, T& out)`, chosen by the
// type of the record member: a present argument of the wrong kind sets a
// Python exception that names the argument and returns false. Everything
// here runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "python/call.hpp"
#include "python/python_api.hpp"

#include "core/model/params.hpp"
#include "core/model/spec.hpp"

namespace velmora::py {

// A NumPy float64 array whose kind (ndarray, number of dimensions, element
// type) has been checked; it is kept alive for the duration of the call and
// read only.
class ArrayView {
public:
    ArrayView() = default;
    explicit ArrayView(Ref ref) : ref_(std::move(ref)) {}
    PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(ref_.get()); }

private:
    Ref ref_;
};

// Series and parameter vectors: exactly one dimension. Contiguity is
// checked when the data is copied.
class Array1D : public ArrayView {
    using ArrayView::ArrayView;
};

// Regressor matrices: exactly two dimensions (rows are observations or
// forecast periods, columns regressors), in any memory layout.
class Array2D : public ArrayView {
public:
    using ArrayView::ArrayView;
    std::size_t rows() const { return static_cast<std::size_t>(PyArray_DIM(array(), 0)); }
    std::size_t cols() const { return static_cast<std::size_t>(PyArray_DIM(array(), 1)); }
};

// ---- argument kinds -------------------------------------------------------

// An ndarray with the record's number of dimensions and native float64
// elements.
bool convert(Arg arg, Array1D& out);
bool convert(Arg arg, Array2D& out);
// A tuple (or tuple subclass) of exactly 3 / 4 non-negative integers.
bool convert(Arg arg, OrderTriple& out);
bool convert(Arg arg, SeasonalOrder& out);
// A count: a non-negative integer that fits in 64 bits (anything with
// __index__).
bool convert(Arg arg, u64& out);
// A signed integer that fits in 64 bits (anything with __index__), for
// arguments whose sign the function checks itself with its own message.
bool convert(Arg arg, std::int64_t& out);
// A flag: Python bool or NumPy bool scalar; integers are refused.
bool convert(Arg arg, bool& out);
// A level: anything float() accepts.
bool convert(Arg arg, double& out);
// A name: a str.
bool convert(Arg arg, std::string& out);
// How the differencing states start: the str "approximate" or "exact"
// (ValueError naming both otherwise).
bool convert(Arg arg, DiffuseStart& out);
// What a NaN in the series means: "raise" (an error of the data, the
// messages of check_series) or "skip" (a missing observation).
enum class MissingPolicy { Raise, Skip };
// The str "raise" or "skip" (ValueError naming both otherwise).
bool convert(Arg arg, MissingPolicy& out);

// Lists: any sequence except str, of arrays, matrices, orders or seasonal
// orders. Its items are converted one after the other; the length it claims
// is not trusted for allocation.
bool convert(Arg arg, std::vector<Array1D>& out);
bool convert(Arg arg, std::vector<Array2D>& out);
bool convert(Arg arg, std::vector<OrderTriple>& out);
bool convert(Arg arg, std::vector<SeasonalOrder>& out);

// Parameters whose default is None: absent (or None) leaves `out` empty.
template <class T>
bool convert(Arg arg, std::optional<T>& out) {
    if (!arg.given()) {
        return true;
    }
    T value{};
    if (!convert(arg, value)) {
        return false;
    }
    out = std::move(value);
    return true;
}

// ---- parameter tables ---------------------------------------------------------

// The parameter-table entries of one argument record:
//
//   using P = ParamsOf<LoglikeArgs>;
//   constexpr Param kLoglikeParams[] = {
//       P::arg<&LoglikeArgs::y>("y"),
//       P::arg<&LoglikeArgs::exog>("exog", "None"),
//       ...
//   };
//
// The member may belong to a base of Record (ModelParts, say); its type
// chooses the converter.
template <class Record>
struct ParamsOf {
    template <auto Member>
    static constexpr Param arg(const char* name, const char* default_literal = nullptr) {
        static_assert(std::is_member_object_pointer_v<decltype(Member)>);
        return Param{name, default_literal,
                     [](Arg a, void* record) {
                         return convert(a, static_cast<Record*>(record)->*Member);
                     },
                     &kRecordTag<Record>};
    }
};

// ---- owned copies and data checks -------------------------------------------

// Copies a 1-D array; it must be contiguous and aligned, otherwise TypeError
// "The given array is not contiguous or is misaligned.".
bool to_owned_vector(const Array1D& array, Vec& out);

// Finiteness by the bit pattern (exponent all ones means NaN or ±Inf).
bool is_finite_value(double x);

// ValueError "input time series contains NaN or Inf values" at the first
// non-finite value. Under MissingPolicy::Skip a NaN is a missing value and
// only ±Inf is refused: "input time series contains Inf values (missing=
// 'skip' takes only NaN as missing)".
bool check_series(const Vec& y, MissingPolicy missing = MissingPolicy::Raise);

// Longest forecast path a call may ask for (steps, or the rolling horizon).
inline constexpr u64 kMaxSteps = 10000;

// ValueError "alpha must be in (0, 1), got {}"; NaN fails too.
bool check_alpha(double alpha);
// ValueError "steps must be <= 10000, got {}".
bool check_steps(u64 steps);

// Exogenous columns as the computation takes them: none when there are no
// columns, so that an (n, 0) matrix is the same as no matrix.
inline const Columns* columns_or_null(const Columns& columns) {
    return columns.empty() ? nullptr : &columns;
}
inline const Columns* columns_or_null(const std::optional<Columns>& columns) {
    return columns ? columns_or_null(*columns) : nullptr;
}

// What a model is built from besides the column count of its regressors;
// the argument records of the functions derive from it, so that the table
// fills these members directly (defaults included: they are the table's).
struct ModelParts {
    OrderTriple order;
    SeasonalOrder seasonal;
    std::optional<std::string> trend;
    bool concentrate_scale{};
    bool enforce_stationarity{};
    bool enforce_invertibility{};
    bool simple_differencing{};
    DiffuseStart diffuse = DiffuseStart::Approximate;
    MissingPolicy missing = MissingPolicy::Raise;

    ModelFlags flags() const {
        return ModelFlags{concentrate_scale, enforce_stationarity, enforce_invertibility,
                          simple_differencing, diffuse, missing == MissingPolicy::Skip};
    }
};

struct SingleSetup {
    ModelSpec spec;
    std::optional<Columns> exog;

    const Columns* exog_columns() const { return columns_or_null(exog); }
};

// The regressors of a series of n observations: the row count, then the
// column limit (the limits of `model`, so that an order limit still wins),
// both on the view, then the values, copied into columns.
bool prepare_exog(const Array2D& exog, std::size_t n, const ModelParts& model, Columns& out);

// Setup of the single-series functions: check_series(y); then, when exog is
// given, its row count and the column limit on the view, then its values;
// then build_model_spec with n_exog = number of columns.
bool prepare_single(const Vec& y, const std::optional<Array2D>& exog, const ModelParts& model,
                    SingleSetup& out);

// The owned data of a function of one series at given parameters.
struct SeriesInput : SingleSetup {
    Vec y;
    Vec params;
};

// The order shared by those functions: to_owned_vector(y),
// to_owned_vector(params), then prepare_single.
bool prepare_series(const Array1D& y, const Array1D& params, const std::optional<Array2D>& exog,
                    const ModelParts& model, SeriesInput& out);

struct BatchSetup {
    std::vector<Vec> series;
    // One column list per series when exog_list was given.
    std::optional<std::vector<Columns>> exog;
    ModelSpec spec;

    const Columns* exog_columns(std::size_t i) const {
        return exog ? columns_or_null((*exog)[i]) : nullptr;
    }
};

// Setup of the batch functions: series copied and checked one after the
// other; then the exog list paired with the series (its length, the column
// limit of the first matrix, and matrix by matrix its column count, row
// count and values); then the model limits and the trend.
bool prepare_batch(const std::vector<Array1D>& series_list,
                   const std::optional<std::vector<Array2D>>& exog_list, const ModelParts& model,
                   BatchSetup& out);

// Regressors of the forecast periods, of sarimax_forecast (`item` empty,
// messages about "future_exog") or of item i of sarimax_batch_forecast
// (messages about "exog_forecast_list[i]"): the column count must be n_exog
// and, with at least one column, the rows at least `steps`, both checked on
// the view; then every value must be finite; the first `steps` rows are
// copied.
bool prepare_future_exog(const Array2D& matrix, std::optional<std::size_t> item, u64 n_exog,
                         u64 steps, Columns& out);

}  // namespace velmora::py
