#include "python/fit_dict.hpp"

#include <string>
#include <utility>
#include <vector>

namespace velmora::py {

namespace {

// Passes each text to warnings.warn(text), in order: the default category
// (UserWarning) and stack level. False with the exception set when a call
// raises, which happens when a filter turns the warning into an error.
bool emit_warnings(const std::vector<std::string>& texts) {
    if (texts.empty()) {
        return true;
    }
    Ref module = Ref::steal(PyImport_ImportModule("warnings"));
    if (!module) {
        return false;
    }
    Ref warn = Ref::steal(PyObject_GetAttrString(module.get(), "warn"));
    if (!warn) {
        return false;
    }
    for (const std::string& text : texts) {
        Ref message = to_python(text);
        if (!message) {
            return false;
        }
        Ref returned = Ref::steal(PyObject_CallOneArg(warn.get(), message.get()));
        if (!returned) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The fit dictionary, keys in order, without its warnings issued.
Dict fit_entries(const FitResult& r) {
    Dict d;
    d.add("params", r.params)
        .add("loglike", r.loglike)
        .add("scale", r.scale)
        .add("aic", r.aic)
        .add("bic", r.bic)
        .add("n_obs", r.n_obs)
        .add("n_params", r.n_params)
        .add("n_iter", r.n_iter)
        .add("converged", r.converged);
    d.add("method", r.method);
    Ref warnings = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r.warnings.size())));
    if (warnings) {
        for (std::size_t i = 0; i < r.warnings.size(); ++i) {
            Ref text = to_python(r.warnings[i]);
            if (!text) {
                warnings = Ref();
                break;
            }
            PyList_SET_ITEM(warnings.get(), static_cast<Py_ssize_t>(i), text.release());
        }
    }
    d.add_object("warnings", std::move(warnings));
    return d;
}

// The dictionary is built completely before its warnings are issued; when
// issuing one raises, the dictionary is dropped and the exception stands.
PyObject* emitted(Dict& d, const FitResult& r) {
    Ref dict = Ref::steal(d.release());
    if (!dict || !emit_warnings(r.warnings)) {
        return nullptr;
    }
    return dict.release();
}

PyObject* fit_dict(const FitResult& r) {
    Dict d = fit_entries(r);
    return emitted(d, r);
}

Ref order_tuple(const OrderTriple& o) {
    return Ref::steal(Py_BuildValue("(KKK)", static_cast<unsigned long long>(o.p),
                                    static_cast<unsigned long long>(o.d),
                                    static_cast<unsigned long long>(o.q)));
}

Ref seasonal_tuple(const SeasonalOrder& s) {
    return Ref::steal(Py_BuildValue("(KKKK)", static_cast<unsigned long long>(s.P),
                                    static_cast<unsigned long long>(s.D),
                                    static_cast<unsigned long long>(s.Q),
                                    static_cast<unsigned long long>(s.s)));
}

// A series whose fit failed: {"error": text, "converged": False}.
PyObject* failed_fit(std::size_t /*item*/, const ModelError& err) {
    return Dict().add("error", err.message()).add("converged", false).release();
}


}  // namespace velmora::py
