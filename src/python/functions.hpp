// The module's function table. Each module function lives in its own source
// file and exports one PyMethodDef factory, listed in module.cpp.
#pragma once

#include "python/python_api.hpp"

namespace velmora::py {

PyMethodDef version_method();                // module.cpp
PyMethodDef sarimax_loglike_method();        // loglike.cpp
PyMethodDef sarimax_batch_loglike_method();  // loglike.cpp
PyMethodDef sarimax_forecast_method();          // forecast_functions.cpp
PyMethodDef sarimax_batch_forecast_method();    // forecast_functions.cpp
PyMethodDef sarimax_rolling_forecast_method();  // forecast_functions.cpp
PyMethodDef sarimax_fit_method();               // fit_functions.cpp
PyMethodDef candidate_fit_method();             // fit_functions.cpp
PyMethodDef sarimax_batch_fit_method();         // fit_functions.cpp
PyMethodDef sarimax_grid_search_method();       // fit_functions.cpp
PyMethodDef sarimax_residuals_method();         // inference_functions.cpp
PyMethodDef sarimax_diagnostics_method();       // inference_functions.cpp
PyMethodDef sarimax_inference_method();         // inference_functions.cpp
PyMethodDef sarimax_auto_fit_method();          // auto_functions.cpp
PyMethodDef sarimax_batch_auto_fit_method();    // auto_functions.cpp
PyMethodDef information_criteria_method();      // auto_functions.cpp

}  // namespace velmora::py
