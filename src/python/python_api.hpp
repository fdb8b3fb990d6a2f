// The one place that includes the CPython and NumPy C API headers.
//
// NumPy's C API is reached through a table of function pointers that
// import_array() fills in. With several translation units the table must be
// one shared symbol; only module.cpp (which defines VELMORA_NUMPY_IMPORT)
// defines it and calls import_array() in the module's exec slot.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL velmora_numpy_api
#ifndef VELMORA_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <utility>

namespace velmora::py {

// An owned (strong) reference, released on scope exit.
class Ref {
public:
    Ref() = default;
    // Takes over a new reference (nullptr allowed).
    static Ref steal(PyObject* obj) { return Ref(obj); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* obj) {
        Py_XINCREF(obj);
        return Ref(obj);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(obj_);
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() { return std::exchange(obj_, nullptr); }

private:
    explicit Ref(PyObject* obj) : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// Releases the interpreter lock for the lifetime of the object. The lock is
// re-acquired in the destructor, so it is held again whichever way the
// computation leaves the scope (return, error value or an escaping fault).
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    ~GilRelease() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

}  // namespace velmora::py
