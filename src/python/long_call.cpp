#include "python/long_call.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// The Python calls below run Python code (the reporter, an import, the
// finalisers of what they drop) and go through exit_safe: they are made while
// a computation may be running on another thread from this thread's frames.

Ref make_reporter(const ProgressArg& progress, std::size_t total) {
    Ref module = Ref::steal(exit_safe([] { return PyImport_ImportModule("velmora._progress"); }));
    if (!module) {
        return Ref();
    }
    Ref factory = Ref::steal(exit_safe([&] { return PyObject_GetAttrString(module.get(), "reporter"); }));
    if (!factory) {
        return Ref();
    }
    Ref count = Ref::steal(PyLong_FromSize_t(total));
    if (!count) {
        return Ref();
    }
    return Ref::steal(exit_safe([&] {
        return PyObject_CallFunctionObjArgs(factory.get(), progress.obj.get(), count.get(), nullptr);
    }));
}

void Completion::finish() {
    // Notified under the lock: once the waiter sees the flag it may return
    // and destroy this object, which it can do only after the lock is
    // released, and this thread touches nothing of it afterwards.
    const std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    finished_cv_.notify_one();
}

namespace {

// How long a kept computing thread waits for the next call before it ends.
constexpr std::chrono::seconds kKeepIdle{5};

// One kept computing thread and the job handed to it.
struct CallThread {
    std::mutex mutex;
    std::condition_variable job_cv;
    std::function<void()> work;
    Completion* completion = nullptr;
};

// The idle computing threads of this process. A process made by fork()
// inherits the record but not the threads, so the record carries the
// process id, and a process that finds another's record starts its own
// (leaving the parent's untouched: its mutex may have been held by a thread
// that does not exist here).
struct CallThreads {
    pid_t pid;
    std::mutex mutex;
    std::vector<CallThread*> idle;
};

std::atomic<CallThreads*> g_call_threads{nullptr};

CallThreads& call_threads() {
    const pid_t pid = ::getpid();
    CallThreads* current = g_call_threads.load(std::memory_order_acquire);
    while (current == nullptr || current->pid != pid) {
        // Never freed: a thread that ends may still be on its way out of it.
        auto* fresh = new CallThreads{pid, {}, {}};
        if (g_call_threads.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
            return *fresh;
        }
        delete fresh;
    }
    return *current;
}

// Whether `self` was still idle and is now off the list (it may end).
bool leave_idle(CallThreads& threads, CallThread* self) {
    const std::lock_guard<std::mutex> lock(threads.mutex);
    for (auto it = threads.idle.begin(); it != threads.idle.end(); ++it) {
        if (*it == self) {
            threads.idle.erase(it);
            return true;
        }
    }
    return false;
}

void serve(CallThreads& threads, CallThread* self) {
    for (;;) {
        std::function<void()> work;
        Completion* completion = nullptr;
        {
            std::unique_lock<std::mutex> lock(self->mutex);
            auto has_job = [self] { return self->completion != nullptr; };
            if (!self->job_cv.wait_for(lock, kKeepIdle, has_job)) {
                if (leave_idle(threads, self)) {
                    lock.unlock();
                    delete self;
                    return;
                }
                // A call took this thread just now; its job is on the way.
                self->job_cv.wait(lock, has_job);
            }
            work = std::move(self->work);
            completion = std::exchange(self->completion, nullptr);
        }
        work();
        work = nullptr;
        {
            const std::lock_guard<std::mutex> lock(threads.mutex);
            threads.idle.push_back(self);
        }
        completion->finish();
    }
}

}  // namespace

bool start_on_call_thread(std::function<void()> work, Completion& completion) {
    CallThreads& threads = call_threads();
    CallThread* thread = nullptr;
    {
        const std::lock_guard<std::mutex> lock(threads.mutex);
        if (!threads.idle.empty()) {
            thread = threads.idle.back();
            threads.idle.pop_back();
        }
    }
    if (thread == nullptr) {
        thread = new CallThread;
        try {
            std::thread(serve, std::ref(threads), thread).detach();
        } catch (const std::system_error&) {
            delete thread;
            return false;
        }
    }
    {
        const std::lock_guard<std::mutex> lock(thread->mutex);
        thread->work = std::move(work);
        thread->completion = &completion;
        thread->job_cv.notify_one();
    }
    return true;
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
    Ref result = Ref::steal(
        exit_safe([&] { return PyObject_CallMethodObjArgs(reporter, name.get(), count.get(), nullptr); }));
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
    Ref result = Ref::steal(exit_safe([&] { return PyObject_CallMethod(reporter, "close", nullptr); }));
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
        // Signal handlers, and from 3.12 a pending garbage collection, run
        // Python code here.
        bool stop = exit_safe([] { return PyErr_CheckSignals(); }) < 0;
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
