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
    npy_intp dim(int i) const { return PyArray_DIM(array(), i); }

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

// Copies a matrix of any layout into columns: column j holds regressor j in
// row order. A matrix with no columns gives no columns.
Columns to_columns(const ArrayView& matrix);

// Finiteness by the bit pattern (exponent all ones means NaN or ±Inf).
bool is_finite_value(double x);

// The first non-finite value of a matrix's columns, scanning columns first to
// last and rows within a column: ValueError "{name} contains NaN or Inf at
// column {j}, row {i}".
bool check_columns_finite(const Columns& columns, const std::string& name);
// ValueError "input time series contains NaN or Inf values" at the first
// non-finite value.
bool check_series(const Vec& y);

// Columns of an exogenous matrix checked for finiteness (column by column,
// rows within a column) and then for a row count equal to n.
bool prepare_exog(const ArrayView& matrix, const std::string& name, std::size_t n, Columns& out);

// Exogenous columns as the computation takes them: none when there are no
// columns, so that an (n, 0) matrix is the same as no matrix.
inline const Columns* columns_or_null(const Columns& columns) {
    return columns.empty() ? nullptr : &columns;
}
inline const Columns* columns_or_null(const std::optional<Columns>& columns) {
    return columns ? columns_or_null(*columns) : nullptr;
}

struct SingleSetup {
    ModelSpec spec;
    std::optional<Columns> exog;
};

// Setup of the single-series functions: check_series(y), prepare_exog when
// exog is given, then build_model_spec with n_exog = number of columns.
bool prepare_single(const Vec& y, const std::optional<ArrayView>& exog, const OrderTriple& order,
                    const SeasonalOrder& seasonal, const std::optional<std::string>& trend,
                    const ModelFlags& flags, SingleSetup& out);

struct BatchSetup {
    std::vector<Vec> series;
    // One column list per series when exog_list was given.
    std::optional<std::vector<Columns>> exog;
    ModelSpec spec;
};

// Setup of the batch functions: series copied and checked one after the
// other, then the exog list paired with the series, then the model limits
// and the trend.
bool prepare_batch(const std::vector<ArrayView>& series_list,
                   const std::optional<std::vector<ArrayView>>& exog_list, const OrderTriple& order,
                   const SeasonalOrder& seasonal, const std::optional<std::string>& trend,
                   const ModelFlags& flags, BatchSetup& out);

}  // namespace velmora::py
