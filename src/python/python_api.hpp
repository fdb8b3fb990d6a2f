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

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <utility>

namespace velmora::py {

// ---- threads that the shutting-down interpreter ends ------------------------
//
// Once interpreter finalisation has begun, CPython lets only the finalising
// thread take the interpreter lock. Any other thread that asks for it (in
// PyEval_RestoreThread, or in Python code that gave it up for a moment) is
// ended there: up to 3.13 with pthread_exit, which unwinds the thread's C++
// frames with a forced-unwind exception (ThreadExit below). That unwind
// must not travel through the frames of a call: a noexcept destructor on the
// way (the guard that takes the lock back, a reference's release) ends the
// whole process in std::terminate, a catch-all that keeps it aborts, and the
// frames it would leave hold Python references that may not be dropped
// without the lock and the input that a computing thread is still reading.
// So a thread that comes back for the lock from a computation, a progress
// report or a finaliser while the interpreter shuts down parks instead: it
// holds nothing and waits until the process has exited, which is how CPython
// 3.14 treats such threads itself. Only an unwind that began in a conversion
// of the arguments (Python code of the caller's objects, before any
// computation) goes on to the end of the thread, as CPython intends.

// The exception with which pthread_exit unwinds a thread (glibc with
// libstdc++). Where the C++ library has no such type, the stand-in is never
// thrown and the check before taking the lock back is what applies.
#if defined(__GLIBCXX__)
using ThreadExit = abi::__forced_unwind;
#else
struct ThreadExit {};
#endif

// Waits, without returning, until the process exits.
[[noreturn]] void park_thread_for_exit() noexcept;

// Whether interpreter finalisation has begun; an atomic read that needs no
// lock.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// f(), a call into the Python API that may run Python code (which may give
// the lock up and ask for it again): a thread that the shutting-down
// interpreter ends in there is parked before the unwind reaches the caller.
template <class F>
decltype(auto) exit_safe(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const ThreadExit&) {
        park_thread_for_exit();
    }
}

// Takes the interpreter lock back after PyEval_SaveThread() returned `state`.
// `finalizing_at_release`: whether finalisation had already begun when the
// lock was released. Only the finalising thread holds the lock then, and it
// gets the lock back as usual; any other thread that finds finalisation
// begun, or that is ended while waiting for the lock, is parked. Never
// unwinds, so it may run in a destructor.
inline void restore_thread(PyThreadState* state, bool finalizing_at_release) noexcept {
    if (!finalizing_at_release && interpreter_finalizing()) {
        park_thread_for_exit();
    }
    try {
        PyEval_RestoreThread(state);
    } catch (const ThreadExit&) {
        // Finalisation began while this thread waited for the lock.
        park_thread_for_exit();
    }
}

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
            drop(std::exchange(obj_, std::exchange(other.obj_, nullptr)));
        }
        return *this;
    }
    ~Ref() { drop(obj_); }

    PyObject* get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() { return std::exchange(obj_, nullptr); }

private:
    explicit Ref(PyObject* obj) : obj_(obj) {}
    // The last reference runs the object's finaliser, which may be Python
    // code: guarded, since this runs in noexcept destructors. A thread that
    // the shutting-down interpreter is unwinding no longer holds the lock and
    // leaves its references alone (the process is on its way out).
    static void drop(PyObject* obj) noexcept {
        if (obj == nullptr || (interpreter_finalizing() && !PyGILState_Check())) {
            return;
        }
        exit_safe([obj] { Py_DECREF(obj); });
    }
    PyObject* obj_ = nullptr;
};

// Releases the interpreter lock for the lifetime of the object. The lock is
// re-acquired in the destructor, so it is held again whichever way the
// computation leaves the scope (return, error value or an escaping fault).
// The destructor takes it back with restore_thread(), which parks a thread
// that the shutting-down interpreter no longer lets in rather than unwinding
// out of the destructor.
class GilRelease {
public:
    GilRelease() : finalizing_at_release_(interpreter_finalizing()), state_(PyEval_SaveThread()) {}
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    ~GilRelease() { restore_thread(state_, finalizing_at_release_); }

private:
    bool finalizing_at_release_;
    PyThreadState* state_;
};

}  // namespace velmora::py
