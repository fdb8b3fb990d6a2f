#include "python/long_call.hpp"

#include <string>

#include "python/call.hpp"

namespace velmora::py {

bool convert(Arg arg, ProgressArg& out) {
    if (arg.obj == Py_False) {
        return true;
    }
    if (arg.obj == Py_True || PyCallable_Check(arg.obj)) {
        out.obj = Ref::borrow(arg.obj);
        return true;
    }
    raise_type_error(std::string("argument '") + arg.name + "': expected None, a bool or a callable, got " +
                     Py_TYPE(arg.obj)->tp_name);
    return false;
}

Ref make_reporter(const ProgressArg& progress, std::size_t total) {
    Ref module = Ref::steal(PyImport_ImportModule("velmora._progress"));
    if (!module) {
        return Ref();
    }
    Ref factory = Ref::steal(PyObject_GetAttrString(module.get(), "reporter"));
    if (!factory) {
        return Ref();
    }
    Ref count = Ref::steal(PyLong_FromSize_t(total));
    if (!count) {
        return Ref();
    }
    return Ref::steal(PyObject_CallFunctionObjArgs(factory.get(), progress.obj.get(), count.get(), nullptr));
}

void Completion::finish() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    finished_cv_.notify_one();
}

bool Completion::wait_for(std::chrono::milliseconds slice) {
    GilRelease unlocked;
    std::unique_lock<std::mutex> lock(mutex_);
    return finished_cv_.wait_for(lock, slice, [this] { return finished_; });
}

void Completion::wait() {
    GilRelease unlocked;
    std::unique_lock<std::mutex> lock(mutex_);
    finished_cv_.wait(lock, [this] { return finished_; });
}

bool report_progress(PyObject* reporter, std::size_t done) {
    Ref count = Ref::steal(PyLong_FromSize_t(done));
    if (!count) {
        return false;
    }
    Ref name = Ref::steal(PyUnicode_FromString("update"));
    if (!name) {
        return false;
    }
    Ref result = Ref::steal(PyObject_CallMethodObjArgs(reporter, name.get(), count.get(), nullptr));
    return static_cast<bool>(result);
}

bool close_reporter(PyObject* reporter) {
    const bool pending = PyErr_Occurred() != nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* saved = PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
#endif
    Ref result = Ref::steal(PyObject_CallMethod(reporter, "close", nullptr));
    if (pending) {
        PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(saved);
#else
        PyErr_Restore(type, value, traceback);
#endif
        return false;
    }
    return static_cast<bool>(result);
}

bool watch_call(Completion& completion, parallel::CallToken& token, PyObject* reporter) {
    std::size_t shown = 0;
    bool shown_any = false;
    while (!completion.wait_for(kWatchSlice)) {
        bool stop = PyErr_CheckSignals() < 0;
        if (!stop && reporter != nullptr) {
            const std::size_t done = token.done();
            if (!shown_any || done != shown) {
                stop = !report_progress(reporter, done);
                shown = done;
                shown_any = true;
            }
        }
        if (stop) {
            token.cancel();
            completion.wait();
            return false;
        }
    }
    return true;
}

}  // namespace velmora::py
