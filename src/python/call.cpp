#include "python/call.hpp"

#include <unistd.h>

#include <cstring>

namespace velmora::py {

// ---- threads that the shutting-down interpreter ends ------------------------

void park_thread_for_exit() noexcept {
    // pause() returns after each signal handled on this thread.
    for (;;) {
        ::pause();
    }
}

// ---- module state ---------------------------------------------------------

namespace {

ModuleState* state_of(PyObject* module) {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

}  // namespace

int init_module_state(PyObject* module) {
    ModuleState* state = state_of(module);
    if (state == nullptr) {
        return -1;
    }
    state->internal_fault = PyErr_NewExceptionWithDoc(
        "velmora.InternalFault",
        "An internal fault of the velmora extension (a bug, not a problem with the input).\n\n"
        "Derives from BaseException so that `except Exception` does not hide it.",
        PyExc_BaseException, nullptr);
    if (state->internal_fault == nullptr) {
        return -1;
    }
    // The attribute holds a reference of its own; the state keeps ours.
#if PY_VERSION_HEX >= 0x030A0000
    return PyModule_AddObjectRef(module, "InternalFault", state->internal_fault);
#else
    Py_INCREF(state->internal_fault);
    if (PyModule_AddObject(module, "InternalFault", state->internal_fault) < 0) {
        Py_DECREF(state->internal_fault);
        return -1;
    }
    return 0;
#endif
}

int traverse_module_state(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = state_of(module);
    if (state != nullptr) {
        Py_VISIT(state->internal_fault);
    }
    return 0;
}

int clear_module_state(PyObject* module) {
    ModuleState* state = state_of(module);
    if (state != nullptr) {
        Py_CLEAR(state->internal_fault);
    }
    return 0;
}

// ---- parameters -----------------------------------------------------------

namespace {

std::string function_label(const Signature& sig) { return std::string(sig.name) + "()"; }

// Index of the parameter called `key`, or -1.
Py_ssize_t find_param(const Signature& sig, PyObject* key) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &len);
    if (text == nullptr) {
        PyErr_Clear();
        return -1;
    }
    const std::string_view wanted(text, static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        if (wanted == sig.params[i].name) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

// The object for a default literal of the parameter table (None is never
// built: such a parameter is simply not given).
Ref default_object(const char* literal) {
    const std::string_view text(literal);
    if (text == "True") {
        return Ref::borrow(Py_True);
    }
    if (text == "False") {
        return Ref::borrow(Py_False);
    }
    // A str in either quotes; single quotes make the text signature read as
    // inspect.signature renders a str default.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
        return Ref::steal(PyUnicode_FromStringAndSize(literal + 1,
                                                      static_cast<Py_ssize_t>(text.size() - 2)));
    }
    if (text.find_first_of(".eE") != std::string_view::npos) {
        Ref source = Ref::steal(PyUnicode_FromString(literal));
        return source ? Ref::steal(PyFloat_FromString(source.get())) : Ref();
    }
    return Ref::steal(PyLong_FromString(literal, nullptr, 10));
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, void* record) {
    std::array<PyObject*, kMaxParams> objs{};
    const auto n_params = static_cast<Py_ssize_t>(sig.params.size());
    if (nargs > n_params) {
        raise_type_error(function_label(sig) + " takes at most " + std::to_string(n_params) +
                         " arguments (" + std::to_string(nargs) + " given)");
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        objs[static_cast<std::size_t>(i)] = args[i];
    }
    const Py_ssize_t n_kw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t idx = find_param(sig, key);
        if (idx < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         sig.name, key);
            return false;
        }
        auto& slot = objs[static_cast<std::size_t>(idx)];
        if (slot != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name,
                         sig.params[static_cast<std::size_t>(idx)].name);
            return false;
        }
        slot = args[nargs + k];
    }
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        if (sig.params[i].required() && objs[i] == nullptr) {
            raise_type_error(function_label(sig) + " missing required argument '" +
                             sig.params[i].name + "' (pos " + std::to_string(i + 1) + ")");
            return false;
        }
    }
    // Conversion in parameter order: the first argument that fails ends the
    // call, later ones are not looked at.
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        const Param& param = sig.params[i];
        if (objs[i] == Py_None && param.none_means_absent()) {
            objs[i] = nullptr;
        }
        Ref default_value;
        if (objs[i] == nullptr) {
            if (param.none_means_absent()) {
                continue;
            }
            default_value = default_object(param.default_literal);
            if (!default_value) {
                return false;
            }
            objs[i] = default_value.get();
        }
        if (!param.fill(Arg{objs[i], param.name}, record)) {
            return false;
        }
    }
    return true;
}

std::string build_docstring(const Signature& sig) {
    std::string doc = sig.name;
    doc += '(';
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        if (i > 0) {
            doc += ", ";
        }
        doc += sig.params[i].name;
        if (!sig.params[i].required()) {
            doc += '=';
            doc += sig.params[i].default_literal;
        }
    }
    doc += ")\n--\n\n";
    doc += sig.description;
    return doc;
}

// ---- failures -------------------------------------------------------------

PyObject* raise_model_error(const ModelError& err) {
    PyObject* type = PyExc_ValueError;
    if (err.kind == ModelError::Kind::CholeskyFailed ||
        err.kind == ModelError::Kind::OptimizationFailed) {
        type = PyExc_RuntimeError;
    }
    return raise_error(type, err.message());
}

PyObject* raise_check_error(const CheckError& err) { return raise_value_error(err.message); }

PyObject* raise_value_error(std::string_view msg) { return raise_error(PyExc_ValueError, msg); }

PyObject* raise_type_error(std::string_view msg) { return raise_error(PyExc_TypeError, msg); }

PyObject* raise_error(PyObject* type, std::string_view msg) {
    // Messages are UTF-8 built from UTF-8 argument texts; "replace" keeps a
    // malformed byte from turning the error into a UnicodeDecodeError.
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace"));
    if (text) {
        PyErr_SetObject(type, text.get());
    }
    return nullptr;
}

PyObject* raise_memory_error(const char* what) {
    // What was pending belongs to the interrupted work.
    PyErr_Clear();
    PyErr_SetString(PyExc_MemoryError, what);
    return nullptr;
}

PyObject* raise_internal_fault(PyObject* module, const char* what) {
    // Whatever was pending belongs to the interrupted work; the fault replaces it.
    PyErr_Clear();
    PyObject* type = nullptr;
    if (module != nullptr && PyModule_Check(module)) {
        if (ModuleState* state = state_of(module)) {
            type = state->internal_fault;
        }
    }
    if (type == nullptr) {
        // No state (the module is being torn down): still never let the
        // fault pass as an ordinary Exception.
        type = PyExc_SystemError;
    }
    PyErr_SetString(type, what);
    return nullptr;
}

}  // namespace velmora::py
