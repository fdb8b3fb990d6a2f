// Python objects built from the results of the computation, with the
// interpreter lock held: values, dictionaries built key by key, and the
// item lists of the batch functions.
//
// A null Ref, or a nullptr result, means that a Python exception is set.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/call.hpp"
#include "python/python_api.hpp"

#include "core/model/params.hpp"
#include "core/util/error.hpp"

namespace velmora::py {

Ref to_python(double value);
Ref to_python(u64 value);
Ref to_python(bool value);
Ref to_python(std::string_view text);
inline Ref to_python(const std::string& text) { return to_python(std::string_view(text)); }
Ref to_python(std::span<const double> values);  // list of float
Ref to_python(std::span<const u64> values);     // list of int
inline Ref to_python(const Vec& values) { return to_python(std::span<const double>(values)); }
inline Ref to_python(const std::vector<u64>& values) {
    return to_python(std::span<const u64>(values));
}

// A row-major block of rows × width values as a list of rows.
Ref rows_to_python(const Vec& flat, std::size_t rows, std::size_t width);

// A dictionary built in key order. After the first failure the following
// entries are skipped and release() returns nullptr with the error set.
class Dict {
public:
    Dict();

    template <class T>
    Dict& add(const char* key, const T& value) {
        if (dict_) {
            set(key, to_python(value));
        }
        return *this;
    }
    // An entry whose value is already built (nested results).
    Dict& add_object(const char* key, Ref value);

    PyObject* release() { return dict_.release(); }

private:
    void set(const char* key, Ref value);
    Ref dict_;
};

// The failed item of a batch: {"error": the ModelError's text}.
PyObject* error_dict(std::size_t item, const ModelError& err);

// The item list of a batch function in input order: make(value) for an
// item that succeeded, failed(i, error) for one that did not. A failure
// while building discards the whole list.
template <class T, class Make, class Failed = PyObject* (*)(std::size_t, const ModelError&)>
PyObject* batch_list(const std::vector<Result<T>>& results, Make&& make,
                     Failed&& failed = error_dict) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
    if (!list) {
        return nullptr;
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        PyObject* item = results[i] ? make(results[i].value()) : failed(i, results[i].error());
        if (item == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace velmora::py
