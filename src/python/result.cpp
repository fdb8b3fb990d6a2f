/*
 * Converts computed values into new Python objects: numbers and text one to one, spans as lists
 * filled slot by slot, a flat block as a list of row lists, and dictionaries that drop themselves
 * at the first failed entry.
 */
#include "python/result.hpp"

namespace velmora::py {

Ref to_python(double value) { return Ref::steal(PyFloat_FromDouble(value)); }

Ref to_python(u64 value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); }

// The two bool singletons are shared, so the Ref borrows them instead of stealing a new reference.
Ref to_python(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

Ref to_python(std::string_view text) {
    // The "replace" handler turns invalid UTF-8 bytes into replacement characters instead of
    // failing the conversion.
    return Ref::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

namespace {

template <class T>
Ref list_of(std::span<const T> values) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) {
        return list;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        Ref item = to_python(values[i]);
        if (!item) {
            return Ref();
        }
        // PyList_SET_ITEM takes over the item's reference, so release() hands it on without a
        // second count.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

}  // namespace

Ref to_python(std::span<const double> values) { return list_of(values); }

Ref to_python(std::span<const u64> values) { return list_of(values); }

Ref rows_to_python(const Vec& flat, std::size_t rows, std::size_t width) {
    Ref outer = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows)));
    if (!outer) {
        return outer;
    }
    for (std::size_t i = 0; i < rows; ++i) {
        // Row i is flat[i·width, (i+1)·width): with width 3, row 1 is elements 3 to 5, so flat
        // must hold at least rows·width values.
        Ref row = to_python(std::span<const double>(flat).subspan(i * width, width));
        if (!row) {
            return Ref();
        }
        PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(i), row.release());
    }
    return outer;
}

Dict::Dict() : dict_(Ref::steal(PyDict_New())) {}

Dict& Dict::add_object(const char* key, Ref value) {
    if (dict_) {
        set(key, std::move(value));
    }
    return *this;
}

void Dict::set(const char* key, Ref value) {
    if (!value || PyDict_SetItemString(dict_.get(), key, value.get()) < 0) {
        // Clearing dict_ records the failure: later add calls skip their entries and release()
        // returns nullptr.
        dict_ = Ref();
    }
}

PyObject* error_dict(std::size_t /*item*/, const ModelError& err) {
    return Dict().add("error", err.message()).release();
}

}  // namespace velmora::py
