#include "python/convert.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/util/format.hpp"

namespace velmora::py {

namespace {

// Where a converted object came from: the argument, and its position when it
// is an item of a list argument.
struct Label {
    const char* name;
    Py_ssize_t item = -1;

    std::string prefix() const {
        std::string p = "argument '";
        p += name;
        p += "': ";
        if (item >= 0) {
            p += "item " + std::to_string(item) + ": ";
        }
        return p;
    }
};

const char* type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

bool fail(PyObject* type, const Label& label, const std::string& detail) {
    raise_error(type, label.prefix() + detail);
    return false;
}

std::string dtype_text(PyArrayObject* array) {
    Ref text = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    if (!text) {
        PyErr_Clear();
        return "?";
    }
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return std::string(utf8, static_cast<std::size_t>(len));
}

template <class Array>
bool array_of_dims(PyObject* obj, const Label& label, int ndim, Array& out) {
    if (!PyArray_Check(obj)) {
        return fail(PyExc_TypeError, label,
                    "expected a " + std::to_string(ndim) + "-dimensional numpy.ndarray of float64, got " +
                        type_name(obj));
    }
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(array) != ndim) {
        return fail(PyExc_TypeError, label,
                    "expected a " + std::to_string(ndim) + "-dimensional array, got " +
                        std::to_string(PyArray_NDIM(array)) + " dimensions");
    }
    // Only native-order float64 is read directly; no silent conversion from
    // other element types.
    if (PyArray_TYPE(array) != NPY_DOUBLE || PyArray_ISBYTESWAPPED(array)) {
        return fail(PyExc_TypeError, label,
                    "expected an array of dtype float64, got dtype " + dtype_text(array));
    }
    out = Array(Ref::borrow(obj));
    return true;
}

// obj.__index__() as a Python int; a TypeError of the protocol becomes
// "expected an integer, got {type}". Null with the exception set on failure.
Ref integer_index(PyObject* obj, const Label& label) {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        fail(PyExc_TypeError, label, std::string("expected an integer, got ") + type_name(obj));
    }
    return index;
}

bool unsigned_integer(PyObject* obj, const Label& label, u64& out) {
    Ref index = integer_index(obj, label);
    if (!index) {
        return false;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && overflow == 0 && PyErr_Occurred()) {
        return false;
    }
    if (overflow < 0 || (overflow == 0 && value < 0)) {
        return fail(PyExc_OverflowError, label, "can't convert negative int to unsigned");
    }
    if (overflow == 0) {
        out = static_cast<u64>(value);
        return true;
    }
    const unsigned long long big = PyLong_AsUnsignedLongLong(index.get());
    if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            return fail(PyExc_OverflowError, label, "int too big to convert");
        }
        return false;
    }
    out = static_cast<u64>(big);
    return true;
}

// A tuple of exactly N non-negative integers.
template <std::size_t N>
bool integer_tuple(PyObject* obj, const Label& label, u64 (&out)[N]) {
    if (!PyTuple_Check(obj)) {
        return fail(PyExc_TypeError, label,
                    "expected a tuple of " + std::to_string(N) + " integers, got " + type_name(obj));
    }
    const Py_ssize_t len = PyTuple_GET_SIZE(obj);
    if (len != static_cast<Py_ssize_t>(N)) {
        return fail(PyExc_TypeError, label,
                    "expected a tuple of " + std::to_string(N) + " integers, got a tuple of length " +
                        std::to_string(len));
    }
    for (std::size_t j = 0; j < N; ++j) {
        if (!unsigned_integer(PyTuple_GET_ITEM(obj, static_cast<Py_ssize_t>(j)), label, out[j])) {
            return false;
        }
    }
    return true;
}

// One object, as an argument or as an item of a list argument.
bool convert_object(PyObject* obj, const Label& label, OrderTriple& out) {
    u64 v[3];
    if (!integer_tuple(obj, label, v)) {
        return false;
    }
    out = OrderTriple{v[0], v[1], v[2]};
    return true;
}

bool convert_object(PyObject* obj, const Label& label, SeasonalOrder& out) {
    u64 v[4];
    if (!integer_tuple(obj, label, v)) {
        return false;
    }
    out = SeasonalOrder{v[0], v[1], v[2], v[3]};
    return true;
}

bool convert_object(PyObject* obj, const Label& label, Array1D& out) {
    return array_of_dims(obj, label, 1, out);
}

bool convert_object(PyObject* obj, const Label& label, Array2D& out) {
    return array_of_dims(obj, label, 2, out);
}

// Any sequence except str, each item converted in order.
template <class T>
bool sequence_of(Arg arg, std::vector<T>& out) {
    const Label whole{arg.name};
    PyObject* obj = arg.obj;
    if (PyUnicode_Check(obj)) {
        // A str is a sequence of one-character strings; taking it for a list
        // of items is never what the caller meant.
        return fail(PyExc_TypeError, whole, "Can't extract `str` to `Vec`");
    }
    if (!PySequence_Check(obj)) {
        return fail(PyExc_TypeError, whole, std::string("expected a sequence, got ") + type_name(obj));
    }
    const Py_ssize_t len = PySequence_Size(obj);
    if (len < 0) {
        return false;
    }
    // No reserve(len): __len__ is whatever the object claims (range(2**62)
    // claims 2**62), and the items themselves decide whether the argument
    // is good. The vector grows with the items actually converted.
    std::vector<T> items;
    for (Py_ssize_t i = 0; i < len; ++i) {
        Ref element = Ref::steal(PySequence_GetItem(obj, i));
        if (!element) {
            return false;
        }
        T value{};
        if (!convert_object(element.get(), Label{arg.name, i}, value)) {
            return false;
        }
        items.push_back(std::move(value));
    }
    out = std::move(items);
    return true;
}

bool raise_string(PyObject* type, const std::string& msg) {
    raise_error(type, msg);
    return false;
}

}  // namespace

// ---- argument kinds -----------------------------------------------------

bool convert(Arg arg, Array1D& out) { return convert_object(arg.obj, Label{arg.name}, out); }

bool convert(Arg arg, Array2D& out) { return convert_object(arg.obj, Label{arg.name}, out); }

bool convert(Arg arg, OrderTriple& out) { return convert_object(arg.obj, Label{arg.name}, out); }

bool convert(Arg arg, SeasonalOrder& out) {
    return convert_object(arg.obj, Label{arg.name}, out);
}

bool convert(Arg arg, u64& out) { return unsigned_integer(arg.obj, Label{arg.name}, out); }

bool convert(Arg arg, std::int64_t& out) {
    Ref index = integer_index(arg.obj, Label{arg.name});
    if (!index) {
        return false;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && overflow == 0 && PyErr_Occurred()) {
        return false;
    }
    if (overflow != 0) {
        return fail(PyExc_OverflowError, Label{arg.name}, "int too big to convert");
    }
    out = static_cast<std::int64_t>(value);
    return true;
}

bool convert(Arg arg, bool& out) {
    if (PyBool_Check(arg.obj)) {
        out = arg.obj == Py_True;
        return true;
    }
    if (PyArray_IsScalar(arg.obj, Bool)) {
        out = PyArrayScalar_VAL(arg.obj, Bool) != 0;
        return true;
    }
    return fail(PyExc_TypeError, Label{arg.name},
                std::string("expected bool, got ") + type_name(arg.obj));
}

bool convert(Arg arg, double& out) {
    // Whatever float() accepts: floats, integers, objects with __float__ or
    // __index__, and numeric strings.
    Ref as_float = Ref::steal(PyNumber_Float(arg.obj));
    if (!as_float) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return fail(PyExc_TypeError, Label{arg.name},
                        std::string("expected a float, got ") + type_name(arg.obj));
        }
        return false;
    }
    out = PyFloat_AS_DOUBLE(as_float.get());
    return true;
}

bool convert(Arg arg, std::string& out) {
    if (!PyUnicode_Check(arg.obj)) {
        return fail(PyExc_TypeError, Label{arg.name},
                    std::string("expected str, got ") + type_name(arg.obj));
    }
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(arg.obj, &len);
    if (text == nullptr) {
        return false;
    }
    out.assign(text, static_cast<std::size_t>(len));
    return true;
}

bool convert(Arg arg, DiffuseStart& out) {
    std::string name;
    if (!convert(arg, name)) return false;
    Checked<DiffuseStart> parsed = parse_diffuse(name);
    if (!parsed) {
        raise_check_error(parsed.error());
        return false;
    }
    out = *parsed;
    return true;
}

bool convert(Arg arg, MissingPolicy& out) {
    std::string name;
    if (!convert(arg, name)) return false;
    if (name == "raise") {
        out = MissingPolicy::Raise;
    } else if (name == "skip") {
        out = MissingPolicy::Skip;
    } else {
        return raise_string(PyExc_ValueError, "missing must be 'raise' or 'skip', got '" + name + "'");
    }
    return true;
}

bool convert(Arg arg, std::vector<Array1D>& out) { return sequence_of(arg, out); }

bool convert(Arg arg, std::vector<Array2D>& out) { return sequence_of(arg, out); }

bool convert(Arg arg, std::vector<OrderTriple>& out) { return sequence_of(arg, out); }

bool convert(Arg arg, std::vector<SeasonalOrder>& out) { return sequence_of(arg, out); }

// ---- owned copies and data checks --------------------------------------

bool to_owned_vector(const Array1D& view, Vec& out) {
    PyArrayObject* array = view.array();
    const bool contiguous = PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array);
    if (!contiguous || !PyArray_ISALIGNED(array)) {
        return raise_string(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
    }
    const auto n = static_cast<std::size_t>(PyArray_SIZE(array));
    out.resize(n);
    if (n > 0) {
        std::memcpy(out.data(), PyArray_DATA(array), n * sizeof(double));
    }
    return true;
}

bool check_alpha(double alpha) {
    // NaN fails too: it is not strictly between 0 and 1.
    if (alpha > 0.0 && alpha < 1.0) {
        return true;
    }
    return raise_string(PyExc_ValueError, "alpha must be in (0, 1), got " + format_double(alpha));
}

bool check_steps(u64 steps) {
    if (steps <= kMaxSteps) {
        return true;
    }
    return raise_string(PyExc_ValueError, "steps must be <= 10000, got " + std::to_string(steps));
}

bool is_finite_value(double x) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    return ((bits >> 52) & 0x7ffu) != 0x7ffu;
}

bool check_series(const Vec& y, MissingPolicy missing) {
    for (double x : y) {
        if (is_finite_value(x) || (missing == MissingPolicy::Skip && std::isnan(x))) {
            continue;
        }
        if (missing == MissingPolicy::Skip) {
            return raise_string(PyExc_ValueError, "input time series contains Inf values (missing='skip' "
                                                  "takes only NaN as missing)");
        }
        return raise_string(PyExc_ValueError, "input time series contains NaN or Inf values");
    }
    return true;
}

namespace {

bool all_finite(const Vec& values) {
    for (double x : values) {
        if (!is_finite_value(x)) {
            return false;
        }
    }
    return true;
}

// Element access to a 2-D float64 array of any layout. Strides may be
// negative, zero (broadcast views) or not a multiple of 8 (unaligned
// buffers); memcpy reads each element safely.
class MatrixReader {
public:
    explicit MatrixReader(const Array2D& view)
        : base_(static_cast<const char*>(PyArray_DATA(view.array()))),
          row_stride_(PyArray_STRIDE(view.array(), 0)),
          col_stride_(PyArray_STRIDE(view.array(), 1)) {}

    double operator()(std::size_t i, std::size_t j) const {
        double x = 0.0;
        std::memcpy(&x,
                    base_ + static_cast<npy_intp>(i) * row_stride_ +
                        static_cast<npy_intp>(j) * col_stride_,
                    sizeof x);
        return x;
    }

private:
    const char* base_;
    npy_intp row_stride_;
    npy_intp col_stride_;
};

// Values read between two looks for a pending signal: a view may claim far
// more values than it holds (a broadcast of 2**40 rows is a valid future_exog
// when its values are finite), and Ctrl-C must still end the scan.
constexpr std::size_t kScanChunk = std::size_t{1} << 22;

// The values of a matrix whose shape has been checked: first the finiteness
// of every value, columns first to last and rows within a column ("{name}
// contains NaN or Inf at column {j}, row {i}"), then its first `rows` rows
// copied into columns (column j holds regressor j in row order).
bool read_matrix(const Array2D& matrix, const std::string& name, std::size_t rows,
                 Columns& out) {
    const MatrixReader at(matrix);
    const std::size_t cols = matrix.cols();
    std::size_t until_signal_check = kScanChunk;
    for (std::size_t j = 0; j < cols; ++j) {
        for (std::size_t i = 0; i < matrix.rows(); ++i) {
            if (--until_signal_check == 0) {
                until_signal_check = kScanChunk;
                if (PyErr_CheckSignals() < 0) {
                    return false;
                }
            }
            if (!is_finite_value(at(i, j))) {
                return raise_string(PyExc_ValueError, name + " contains NaN or Inf at column " +
                                                          std::to_string(j) + ", row " +
                                                          std::to_string(i));
            }
        }
    }
    Columns columns(cols);
    for (std::size_t j = 0; j < cols; ++j) {
        columns[j].resize(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            columns[j][i] = at(i, j);
        }
    }
    out = std::move(columns);
    return true;
}

bool build_spec(u64 n_exog, const ModelParts& model, ModelSpec& out) {
    Checked<ModelSpec> spec =
        build_model_spec(model.order, model.seasonal, n_exog, model.trend, model.flags());
    if (!spec) {
        raise_check_error(spec.error());
        return false;
    }
    out = *spec;
    return true;
}

// A regressor matrix wider than the column limit fails the model limits
// whatever its values, so the limits are checked on the view, before a
// value is read: a broadcast view of millions of columns is refused at once
// instead of being copied first. They run in their usual order (orders
// first, the column count last), so an order limit still wins.
bool check_width(u64 n_exog, const ModelParts& model) {
    ModelSpec unused;
    return n_exog <= kMaxExog || build_spec(n_exog, model, unused);
}

}  // namespace

// The shape of a regressor matrix (its rows, then the column limit) is
// checked before any of its values is read, so that a view claiming 2**40
// rows or 10**7 columns fails at once on its shape instead of being copied.
bool prepare_exog(const Array2D& exog, std::size_t n, const ModelParts& model, Columns& out) {
    const std::size_t rows = exog.rows();
    if (rows != n) {
        return raise_string(PyExc_ValueError, "exog has " + std::to_string(rows) +
                                                  " rows but endog has " + std::to_string(n) +
                                                  " observations; they must match");
    }
    return check_width(exog.cols(), model) && read_matrix(exog, "exog", rows, out);
}

bool prepare_single(const Vec& y, const std::optional<Array2D>& exog, const ModelParts& model,
                    SingleSetup& out) {
    if (!check_series(y, model.missing)) {
        return false;
    }
    std::optional<Columns> columns;
    if (exog && !prepare_exog(*exog, y.size(), model, columns.emplace())) {
        return false;
    }
    const u64 n_exog = columns ? columns->size() : 0;
    if (!build_spec(n_exog, model, out.spec)) {
        return false;
    }
    out.exog = std::move(columns);
    return true;
}

bool prepare_series(const Array1D& y, const Array1D& params, const std::optional<Array2D>& exog,
                    const ModelParts& model, SeriesInput& out) {
    return to_owned_vector(y, out.y) && to_owned_vector(params, out.params) &&
           prepare_single(out.y, exog, model, out);
}

bool prepare_batch(const std::vector<Array1D>& series_list,
                   const std::optional<std::vector<Array2D>>& exog_list, const ModelParts& model,
                   BatchSetup& out) {
    const std::size_t n_series = series_list.size();
    std::vector<Vec> series(n_series);
    // Copy and check each series before looking at the next, so the first
    // faulty series is the one reported, whatever its fault.
    for (std::size_t i = 0; i < n_series; ++i) {
        if (!to_owned_vector(series_list[i], series[i])) {
            return false;
        }
        if (model.missing == MissingPolicy::Skip) {
            for (double x : series[i]) {
                if (std::isinf(x)) {
                    return raise_string(PyExc_ValueError,
                                        "input time series at index " + std::to_string(i) +
                                            " contains Inf values (missing='skip' takes only NaN as missing)");
                }
            }
        } else if (!all_finite(series[i])) {
            return raise_string(PyExc_ValueError, "input time series at index " + std::to_string(i) +
                                                      " contains NaN or Inf values");
        }
    }

    std::optional<std::vector<Columns>> exog;
    u64 k0 = 0;
    if (exog_list) {
        if (exog_list->size() != n_series) {
            return raise_string(PyExc_ValueError,
                                "exog_list length (" + std::to_string(exog_list->size()) +
                                    ") must match series_list length (" + std::to_string(n_series) +
                                    ")");
        }
        k0 = exog_list->empty() ? 0 : exog_list->front().cols();
        if (!check_width(k0, model)) {
            return false;
        }
        // Matrix by matrix: the shape (columns, then rows), then the values.
        std::vector<Columns> all(n_series);
        for (std::size_t i = 0; i < n_series; ++i) {
            const Array2D& matrix = (*exog_list)[i];
            const std::string index = std::to_string(i);
            if (matrix.cols() != k0) {
                return raise_string(PyExc_ValueError,
                                    "exog at index " + index + " has " +
                                        std::to_string(matrix.cols()) + " columns but expected " +
                                        std::to_string(k0) + " (from first series)");
            }
            if (matrix.rows() != series[i].size()) {
                return raise_string(PyExc_ValueError,
                                    "exog_list[" + index + "] has " +
                                        std::to_string(matrix.rows()) + " rows but series[" +
                                        index + "] has " + std::to_string(series[i].size()) +
                                        " observations; they must match");
            }
            if (!read_matrix(matrix, "exog_list[" + index + "]", matrix.rows(), all[i])) {
                return false;
            }
        }
        exog = std::move(all);
    }

    // Limits first, then the trend.
    if (!build_spec(k0, model, out.spec)) {
        return false;
    }
    out.series = std::move(series);
    out.exog = std::move(exog);
    return true;
}

bool prepare_future_exog(const Array2D& matrix, std::optional<std::size_t> item, u64 n_exog,
                         u64 steps, Columns& out) {
    const std::size_t cols = matrix.cols();
    const std::size_t rows = matrix.rows();
    const std::string index = item ? std::to_string(*item) : std::string();
    const std::string name = item ? "exog_forecast_list[" + index + "]" : "future_exog";
    if (cols != n_exog) {
        return raise_string(PyExc_ValueError,
                            item ? "exog_forecast at index " + index + " has " +
                                       std::to_string(cols) + " columns but expected " +
                                       std::to_string(n_exog)
                                 : "future_exog column count (" + std::to_string(cols) +
                                       ") must match exog column count (" +
                                       std::to_string(n_exog) + ")");
    }
    // Every column of a matrix has the same rows: when they are too few,
    // column 0 is the first short one.
    if (cols > 0 && rows < steps) {
        return raise_string(PyExc_ValueError, name + " column 0 has " + std::to_string(rows) +
                                                  " rows but " + std::to_string(steps) +
                                                  " forecast steps requested");
    }
    // Every row must be finite, also those past `steps`; only the rows a
    // forecast reads are copied.
    return read_matrix(matrix, name, static_cast<std::size_t>(steps), out);
}

}  // namespace velmora::py
