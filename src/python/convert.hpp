// Argument kinds accepted by the module functions, the copies of arrays into
// owned vectors, and the data checks made before any model is built.
//
// Converters share one shape: `bool to_x(Arg, T& out)`. A missing argument
// leaves `out` as it is (so `out` carries the parameter's default) and
// returns true; a present argument of the wrong kind sets a Python exception
// that names the argument and returns false. Everything here runs with the
// interpreter lock held.
#pragma once

#include <optional>
#include <string>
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
    // Rows and columns of a 2-D array (its first two dimensions).
    std::size_t rows() const { return static_cast<std::size_t>(PyArray_DIM(array(), 0)); }
    std::size_t cols() const { return static_cast<std::size_t>(PyArray_DIM(array(), 1)); }

private:
    Ref ref_;
};

// ---- argument kinds -----------------------------------------------------

// Series and parameter vectors: an ndarray with exactly one dimension and
// native float64 elements. Contiguity is checked when the data is copied.
bool to_array_1d(Arg arg, ArrayView& out);
// Exogenous matrices: an ndarray with exactly two dimensions and native
// float64 elements, in any memory layout.
bool to_array_2d(Arg arg, ArrayView& out);
// A tuple (or tuple subclass) of exactly 3 / 4 non-negative integers.
bool to_order(Arg arg, OrderTriple& out);
bool to_seasonal(Arg arg, SeasonalOrder& out);
// A non-negative integer that fits in 64 bits (anything with __index__).
bool to_count(Arg arg, u64& out);
// Python bool or NumPy bool scalar; integers are refused.
bool to_flag(Arg arg, bool& out);
// Anything PyFloat_AsDouble accepts (floats, objects with __float__ or __index__).
bool to_level(Arg arg, double& out);
// A str.
bool to_name(Arg arg, std::string& out);

// Sequences (any sequence except str) of the kinds above.
bool to_array_1d_list(Arg arg, std::vector<ArrayView>& out);
bool to_array_2d_list(Arg arg, std::vector<ArrayView>& out);
bool to_order_list(Arg arg, std::vector<OrderTriple>& out);
bool to_seasonal_list(Arg arg, std::vector<SeasonalOrder>& out);

// Parameters whose default is None: absent (or None) leaves `out` empty.
template <class T>
bool to_optional(Arg arg, std::optional<T>& out, bool (*convert)(Arg, T&)) {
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

// ---- owned copies and data checks --------------------------------------

// Copies a 1-D array; it must be contiguous and aligned, otherwise TypeError
// "The given array is not contiguous or is misaligned.".
bool to_owned_vector(const ArrayView& array, Vec& out);

// Finiteness by the bit pattern (exponent all ones means NaN or ±Inf).
bool is_finite_value(double x);

// ValueError "input time series contains NaN or Inf values" at the first
// non-finite value.
bool check_series(const Vec& y);

// A matrix of any layout read on the view: first the finiteness of every
// value, columns first to last and rows within a column (ValueError "{name}
// contains NaN or Inf at column {j}, row {i}"), then its first `rows` rows
// copied into columns (column j holds regressor j in row order). A matrix
// with no columns gives no columns.
bool read_matrix(const ArrayView& matrix, const std::string& name, std::size_t rows,
                 Columns& out);

// Exogenous columns as the computation takes them: none when there are no
// columns, so that an (n, 0) matrix is the same as no matrix.
inline const Columns* columns_or_null(const Columns& columns) {
    return columns.empty() ? nullptr : &columns;
}
inline const Columns* columns_or_null(const std::optional<Columns>& columns) {
    return columns ? columns_or_null(*columns) : nullptr;
}

// What a model is built from besides the column count of its regressors.
struct ModelParts {
    OrderTriple order;
    SeasonalOrder seasonal;
    std::optional<std::string> trend;
    ModelFlags flags;
};

struct SingleSetup {
    ModelSpec spec;
    std::optional<Columns> exog;
};

// Setup of the single-series functions: check_series(y); then, when exog is
// given, its row count and the column limit on the view, then its values;
// then build_model_spec with n_exog = number of columns.
bool prepare_single(const Vec& y, const std::optional<ArrayView>& exog, const ModelParts& model,
                    SingleSetup& out);

struct BatchSetup {
    std::vector<Vec> series;
    // One column list per series when exog_list was given.
    std::optional<std::vector<Columns>> exog;
    ModelSpec spec;
};

// Setup of the batch functions: series copied and checked one after the
// other; then the exog list paired with the series (its length, the column
// limit of the first matrix, and matrix by matrix its column count, row
// count and values); then the model limits and the trend.
bool prepare_batch(const std::vector<ArrayView>& series_list,
                   const std::optional<std::vector<ArrayView>>& exog_list, const ModelParts& model,
                   BatchSetup& out);

// Regressors of the forecast periods, of sarimax_forecast (`item` empty,
// messages about "future_exog") or of item i of sarimax_batch_forecast
// (messages about "exog_forecast_list[i]"): the column count must be n_exog
// and, with at least one column, the rows at least `steps`, both checked on
// the view; then every value must be finite; the first `steps` rows are
// copied.
bool prepare_future_exog(const ArrayView& matrix, std::optional<std::size_t> item, u64 n_exog,
                         u64 steps, Columns& out);

}  // namespace velmora::py
