// The fit dictionary shared by the fitting functions: the keys of
// sarimax_fit in their order, the orders as tuples, and the warnings of a fit
// issued through warnings.warn on the calling thread once the dictionary is
// complete.
#pragma once

#include <cstddef>

#include "python/python_api.hpp"
#include "python/result.hpp"

#include "core/estimation/fit_result.hpp"
#include "core/model/spec.hpp"
#include "core/util/error.hpp"

namespace velmora::py {

// The fit dictionary, keys in order, without its warnings issued.
Dict fit_entries(const FitResult& r);

// The dictionary is built completely before its warnings are issued; when
// issuing one raises, the dictionary is dropped and the exception stands.
PyObject* emitted(Dict& d, const FitResult& r);

// fit_entries, then its warnings issued.
PyObject* fit_dict(const FitResult& r);

// (p, d, q) and (P, D, Q, s) as tuples of int.
Ref order_tuple(const OrderTriple& o);
Ref seasonal_tuple(const SeasonalOrder& s);

// A series whose fit failed: {"error": text, "converged": False}.
PyObject* failed_fit(std::size_t item, const ModelError& err);

}  // namespace velmora::py
