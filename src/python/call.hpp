// The calling convention shared by every module function: argument binding
// against a parameter table, the docstring derived from that table, the
// internal-fault guard, and the mapping of failures onto Python exceptions.
//
// A module function is described once, by a Signature; make_method() turns
// the Signature and a body into the PyMethodDef that module.cpp lists.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "python/python_api.hpp"

#include <optional>
#include <utility>

#include "core/model/params.hpp"
#include "core/util/error.hpp"

namespace velmora::py {

// Name of the module attribute holding the internal-fault exception type.
inline constexpr const char* kInternalFaultName = "InternalFault";

// One parameter: its name and, for an optional parameter, its default
// written as a Python literal ("None", "False", "10", "\"hessian\"").
struct Param {
    const char* name;
    const char* default_literal = nullptr;  // nullptr: required

    constexpr bool required() const { return default_literal == nullptr; }
    // Parameters defaulting to None treat an explicit None as "not given".
    bool none_means_absent() const;
};

struct Signature {
    const char* name;
    std::span<const Param> params;
    // Paragraphs separated by an empty line, as the docstring shows them.
    const char* description;
};

inline constexpr std::size_t kMaxParams = 16;

// A supplied argument: the object (borrowed from the call, nullptr when the
// argument was not given) and the parameter name for error messages.
struct Arg {
    PyObject* obj = nullptr;
    const char* name = "";
    bool given() const { return obj != nullptr; }
};

// The arguments of one call in parameter order.
class Args {
public:
    Arg operator[](std::size_t i) const { return {objs_[i], sig_->params[i].name}; }
    std::size_t size() const { return sig_->params.size(); }

private:
    friend bool bind_arguments(const Signature&, PyObject* const*, Py_ssize_t, PyObject*, Args&);
    const Signature* sig_ = nullptr;
    std::array<PyObject*, kMaxParams> objs_{};
};

// Matches positional and keyword arguments against the parameter table.
// Reports too many positionals, unknown or repeated keywords and missing
// required arguments as TypeError. An explicit None for a parameter whose
// default is None is stored as "not given".
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Args& out);

// "name(a, b=None)\n--\n\n" followed by the description: CPython derives
// __text_signature__ from the first part and keeps the rest as __doc__.
std::string build_docstring(const Signature& sig);

// ---- failures -----------------------------------------------------------

// A ModelError of the computation layer: CholeskyFailed and
// OptimizationFailed are RuntimeError, every other variant ValueError; the
// message is the variant's display text. Returns nullptr.
PyObject* raise_model_error(const ModelError& err);

// The computation of a single-series function: split `params` for `spec`
// (a wrong length is that call's ModelError) and run compute(split) with the
// interpreter lock released. Returns compute's Result.
template <class Compute>
auto compute_without_lock(const Vec& params, const ModelSpec& spec, Compute compute)
    -> decltype(compute(std::declval<const SplitParams&>())) {
    using Outcome = decltype(compute(std::declval<const SplitParams&>()));
    std::optional<Outcome> outcome;  // Result has no empty state
    {
        GilRelease unlocked;
        Result<SplitParams> split = split_params(params, spec);
        if (!split) {
            outcome.emplace(std::move(split).error());
        } else {
            outcome.emplace(compute(*split));
        }
    }
    return std::move(*outcome);
}
// A failed check of the model specification: ValueError. Returns nullptr.
PyObject* raise_check_error(const CheckError& err);
PyObject* raise_value_error(std::string_view msg);
PyObject* raise_type_error(std::string_view msg);

// Sets an exception of `type` whose message is `msg` with its full length:
// texts taken from the caller (a trend name, say) may hold NUL characters,
// which a C-string message would cut off. Returns nullptr.
PyObject* raise_error(PyObject* type, std::string_view msg);

// An allocation that failed on the calling thread: MemoryError, as for any
// allocation failure in Python. Returns nullptr.
PyObject* raise_memory_error(const char* what);

// Turns a C++ exception that escaped a function body into the module's
// internal-fault exception (a BaseException subclass, so that a blanket
// `except Exception` does not swallow a bug). Returns nullptr.
PyObject* raise_internal_fault(PyObject* module, const char* what);

// Creates the internal-fault type and stores it on the module (exec slot).
int add_internal_fault_type(PyObject* module);

// ---- method definitions -------------------------------------------------

using Body = PyObject* (*)(PyObject* module, const Args& args);

template <const Signature& S>
const char* docstring() {
    static const std::string doc = build_docstring(S);
    return doc.c_str();
}

template <const Signature& S, Body B>
PyObject* guarded_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    try {
        Args bound;
        if (!bind_arguments(S, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        return B(module, bound);
    } catch (const std::bad_alloc& e) {
        return raise_memory_error(e.what());
    } catch (const std::exception& e) {
        return raise_internal_fault(module, e.what());
    } catch (...) {
        return raise_internal_fault(module, "unknown C++ exception");
    }
}

// A function taking its arguments by position or keyword.
template <const Signature& S, Body B>
PyMethodDef make_method() {
    static_assert(S.params.size() <= kMaxParams);
    return PyMethodDef{S.name,
                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(
                           &guarded_entry<S, B>)),
                       METH_FASTCALL | METH_KEYWORDS, docstring<S>()};
}

}  // namespace velmora::py
