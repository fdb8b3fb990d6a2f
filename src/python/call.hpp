// The calling convention shared by every module function: the parameter
// table, argument binding into a typed record, the docstring derived from
// the table, the module state, the internal-fault guard, and the mapping of
// failures onto Python exceptions.
//
// A module function is a struct in the split of CPython's own modules:
//
//   struct Loglike {
//       using Args = LoglikeArgs;    // typed arguments, filled from the table
//       using Input = SeriesInput;   // owned data the computation runs on
//       using Outcome = Result<double>;
//       static constexpr const Signature& signature = kLoglike;
//       // Checks and copies, with the interpreter lock held.
//       static bool prepare(const Args&, Input&);
//       // The computation, with the lock released: no Python object in reach.
//       static Outcome compute(const Input&);
//       // The result object (or the raised error), with the lock held again.
//       static PyObject* build(Outcome&);
//   };
//
// A function whose computation may run long also declares
//
//       static constexpr bool kLong = true;
//
// and its computation then runs watched (long_call.hpp): Ctrl-C stops it.
// A long function whose Args have a `progress` member (a ProgressArg) also
// declares `static std::size_t items(const Input&)`, the total its reporter
// is given.
//
// make_method<Loglike>() turns it into the PyMethodDef that module.cpp lists.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "python/long_call.hpp"
#include "python/python_api.hpp"

#include "core/estimation/fit_checks.hpp"
#include "core/model/params.hpp"
#include "core/util/error.hpp"

namespace velmora::py {

// ---- module state ---------------------------------------------------------

// Per-module state: the internal-fault exception type, kept here so that a
// fault finds it even when the module attribute of the same name has been
// deleted or replaced.
struct ModuleState {
    PyObject* internal_fault = nullptr;  // strong reference
};

// Exec step: creates the internal-fault type, keeps it in the module state
// and exposes it as the module attribute `InternalFault`.
int init_module_state(PyObject* module);
int traverse_module_state(PyObject* module, visitproc visit, void* arg);
int clear_module_state(PyObject* module);

// ---- parameters -----------------------------------------------------------

// A supplied argument: the object (borrowed from the call or a default built
// for it; nullptr when a parameter defaulting to None was not given) and the
// parameter name for error messages.
struct Arg {
    PyObject* obj = nullptr;
    const char* name = "";
    bool given() const { return obj != nullptr; }
};

// One parameter of a module function: its name, for an optional parameter
// its default written as a Python literal (None, True, False, an integer, a
// float or a quoted string), and the conversion that stores the
// argument in the function's argument record. The default is converted
// like a passed argument, so the docstring and the behaviour cannot differ.
struct Param {
    const char* name;
    const char* default_literal;  // nullptr: required
    bool (*fill)(Arg, void* record);
    const void* record_tag;  // the record type `fill` writes to

    constexpr bool required() const { return default_literal == nullptr; }
    // Parameters defaulting to None treat an explicit None as "not given".
    constexpr bool none_means_absent() const {
        return default_literal != nullptr && std::string_view(default_literal) == "None";
    }
};

// A distinct address per argument-record type.
template <class Record>
inline constexpr char kRecordTag = 0;

struct Signature {
    const char* name;
    std::span<const Param> params;
    // Paragraphs separated by an empty line, as the docstring shows them.
    const char* description;
};

// The longest table, sarimax_auto_fit's, has 21 parameters.
inline constexpr std::size_t kMaxParams = 24;

// Matches positional and keyword arguments against the parameter table
// (too many positionals, unknown or repeated keywords and missing required
// arguments are TypeError), then converts the arguments in table order into
// `record`, an object of the record type the table was written for; the
// first failing conversion ends the call.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, void* record);

// "name(a, b=None)\n--\n\n" followed by the description: CPython derives
// __text_signature__ from the first part and keeps the rest as __doc__.
std::string build_docstring(const Signature& sig);

// ---- failures -------------------------------------------------------------

// A ModelError of the computation layer: CholeskyFailed and
// OptimizationFailed are RuntimeError, every other variant ValueError; the
// message is the variant's display text. Returns nullptr.
PyObject* raise_model_error(const ModelError& err);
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

// ---- results of the computation ---------------------------------------------

// Runs compute() with the interpreter lock released and returns its value.
// The lock is held again when this returns, also when compute() throws.
template <class Compute>
auto without_lock(Compute&& compute) -> decltype(compute()) {
    std::optional<decltype(compute())> outcome;  // Result has no empty state
    {
        GilRelease unlocked;
        outcome.emplace(compute());
    }
    return std::move(*outcome);
}

// compute(split) for `params` cut into the blocks of `spec`; a wrong length,
// then the first non-finite element (named as the argument `what`), is the
// ModelError returned.
template <class Compute>
auto with_split(const Vec& params, const ModelSpec& spec, Compute&& compute, std::string_view what = "params")
    -> decltype(compute(std::declval<const SplitParams&>())) {
    Result<SplitParams> split = split_params(params, spec);
    if (!split) {
        return std::move(split).error();
    }
    if (Status finite = check_finite_params(params, spec, what); !finite) {
        return std::move(finite).error();
    }
    return compute(split.value());
}

// The result of a single-series function: make(value), or the ModelError
// raised.
template <class T, class Make>
PyObject* single_result(Result<T>& outcome, Make&& make) {
    return outcome ? make(outcome.value()) : raise_model_error(outcome.error());
}

// ---- method definitions ---------------------------------------------------

template <class F>
const char* docstring() {
    static const std::string doc = build_docstring(F::signature);
    return doc.c_str();
}

template <class F>
consteval bool table_fills(const Signature& sig) {
    if (sig.params.size() > kMaxParams) {
        return false;
    }
    for (const Param& param : sig.params) {
        if (param.record_tag != &kRecordTag<typename F::Args>) {
            return false;
        }
    }
    return true;
}

template <class F>
concept LongFunction = F::kLong;

template <class F>
concept Reporting = LongFunction<F> && requires(const typename F::Args& a, const typename F::Input& in) {
    { a.progress } -> std::convertible_to<const ProgressArg&>;
    { F::items(in) } -> std::convertible_to<std::size_t>;
};

// The outcome of a long function's computation, or nothing with the Python
// exception set (a signal handler or the reporter raised). On success the
// reporter sees (total, total) last; it is closed whichever way the call ends.
template <class F>
std::optional<typename F::Outcome> compute_long(const typename F::Args& arguments,
                                                const typename F::Input& input) {
    Ref reporter;
    std::size_t total = 0;
    if constexpr (Reporting<F>) {
        if (arguments.progress.obj) {
            total = F::items(input);
            reporter = make_reporter(arguments.progress, total);
            if (!reporter) {
                return std::nullopt;
            }
        }
    }
    std::optional<typename F::Outcome> outcome;
    try {
        outcome = run_watched([&] { return F::compute(input); }, reporter.get());
    } catch (const ThreadExit&) {
        // The thread is being ended without the lock: no Python call here.
        throw;
    } catch (...) {
        if (reporter) {
            close_reporter(reporter.get());
        }
        throw;
    }
    if (reporter) {
        if (outcome && !report_progress(reporter.get(), total)) {
            outcome.reset();
        }
        if (!close_reporter(reporter.get())) {
            outcome.reset();
        }
    }
    return outcome;
}

template <class F>
PyObject* function_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    try {
        typename F::Args arguments{};
        if (!bind_arguments(F::signature, args, nargs, kwnames, &arguments)) {
            return nullptr;
        }
        typename F::Input input{};
        if (!F::prepare(arguments, input)) {
            return nullptr;
        }
        if constexpr (LongFunction<F>) {
            std::optional<typename F::Outcome> outcome = compute_long<F>(arguments, input);
            if (!outcome) {
                return nullptr;
            }
            return F::build(*outcome);
        } else {
            typename F::Outcome outcome = without_lock([&] { return F::compute(input); });
            return F::build(outcome);
        }
    } catch (const ThreadExit&) {
        // The shutting-down interpreter ends this thread (in Python code run
        // by a conversion): it must go on unwinding, and without the lock
        // no exception can be raised.
        throw;
    } catch (const std::bad_alloc& e) {
        return raise_memory_error(e.what());
    } catch (const std::exception& e) {
        return raise_internal_fault(module, e.what());
    } catch (...) {
        return raise_internal_fault(module, "unknown C++ exception");
    }
}

// A function taking its arguments by position or keyword.
template <class F>
PyMethodDef make_method() {
    static_assert(table_fills<F>(F::signature),
                  "every parameter must fill F::Args, and there are at most kMaxParams");
    return PyMethodDef{F::signature.name,
                       reinterpret_cast<PyCFunction>(
                           reinterpret_cast<void (*)(void)>(&function_entry<F>)),
                       METH_FASTCALL | METH_KEYWORDS, docstring<F>()};
}

}  // namespace velmora::py
