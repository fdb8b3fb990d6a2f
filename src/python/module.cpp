// The extension module `velmora._velmora` (re-exported by the package `velmora`): multi-phase initialisation, the function
// table, and `version`.
#define VELMORA_NUMPY_IMPORT
#include "python/python_api.hpp"

#include <string>
#include <vector>

#include "python/call.hpp"
#include "python/functions.hpp"

namespace velmora::py {

namespace {

constexpr Signature kVersion{"version", {}, "Smoke-test function: returns the version string."};

PyObject* version(PyObject* /*module*/, PyObject* /*unused*/) {
    return PyUnicode_FromString(VELMORA_VERSION);
}

const char* version_docstring() {
    static const std::string doc = build_docstring(kVersion);
    return doc.c_str();
}

// Built on first use and kept for the life of the process: the function
// objects refer to their PyMethodDef, which must outlive them.
PyMethodDef* method_table() {
    static std::vector<PyMethodDef> table = [] {
        std::vector<PyMethodDef> defs{
            version_method(),
            sarimax_loglike_method(),
            sarimax_batch_loglike_method(),
            sarimax_forecast_method(),
            sarimax_batch_forecast_method(),
            sarimax_rolling_forecast_method(),
            sarimax_fit_method(),
            candidate_fit_method(),
            sarimax_batch_fit_method(),
            sarimax_grid_search_method(),
            sarimax_residuals_method(),
            sarimax_diagnostics_method(),
            sarimax_inference_method(),
            sarimax_auto_fit_method(),
            sarimax_batch_auto_fit_method(),
            information_criteria_method(),
        };
        defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
        return defs;
    }();
    return table.data();
}

int exec_module(PyObject* module) {
    // Fills NumPy's C-API table; returns -1 with ImportError set on failure.
    import_array1(-1);
    if (init_module_state(module) < 0) {
        return -1;
    }
    try {
        return PyModule_AddFunctions(module, method_table());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return -1;
    }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

void free_module(void* module) { clear_module_state(static_cast<PyObject*>(module)); }

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "velmora._velmora",
    "The compiled core of velmora: seasonal ARIMA models with regressors (SARIMAX)\n"
    "estimated, evaluated and forecast by exact Kalman-filter maximum likelihood.",
    sizeof(ModuleState),
    nullptr,
    module_slots,
    traverse_module_state,
    clear_module_state,
    free_module,
};

}  // namespace

// `version` takes no arguments and does not release the interpreter lock:
// there is nothing to compute.
PyMethodDef version_method() {
    return PyMethodDef{kVersion.name, &version, METH_NOARGS, version_docstring()};
}

}  // namespace velmora::py

PyMODINIT_FUNC PyInit__velmora(void) { return PyModuleDef_Init(&velmora::py::module_def); }
