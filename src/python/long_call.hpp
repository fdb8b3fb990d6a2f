// Long calls: the computation of a function that may run for minutes (a fit,
// a batch, a search) goes to a thread of its own while the calling thread
// waits for it with the interpreter lock released. Every tenth of a second
// the waiting thread takes the lock, runs the signal handlers
// (PyErr_CheckSignals: Ctrl-C raises KeyboardInterrupt there) and reports the
// progress of a batch to the caller's reporter. When either raises, it asks
// the computation to stop (cancel.hpp), waits until it has, discards the
// outcome and returns with the exception.
//
// The computing thread joins oneTBB's pool exactly as the calling thread
// would, taking the slot the calling thread leaves free while it waits, so a
// batch keeps every worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "python/python_api.hpp"

#include "core/parallel/cancel.hpp"

namespace velmora::py {

struct Arg;

// The `progress` argument of the batch functions: None or False (no report),
// True (a bar on stderr) or a callable taking (done, total).
struct ProgressArg {
    Ref obj;  // empty: no report
};

// The docstring paragraph of the functions taking `progress`; `what` names
// the items counted ("series", "combinations").
#define VELMORA_PROGRESS_DOC(what)                                                          \
    "progress: None (silent, the default), True (a progress bar on stderr: tqdm when\n"     \
    "installed, otherwise a one-line counter) or a callable receiving (done, total), the\n" \
    "number of " what " finished and their count, on the calling thread about ten\n"       \
    "times a second; the last call is (total, total). A callable that raises ends the\n"   \
    "call with its exception."

// TypeError "argument 'progress': expected None, a bool or a callable, got {type}".
bool convert(Arg arg, ProgressArg& out);

// The reporter of a call: velmora._progress.reporter(progress, total), an
// object with update(done) and close(). Null with the exception set.
Ref make_reporter(const ProgressArg& progress, std::size_t total);

// Where the computing thread says it has finished.
class Completion {
public:
    void finish();
    // Waits, lock released, at most `slice`; whether the computation finished.
    bool wait_for(std::chrono::milliseconds slice);
    // Waits, lock released, until the computation finished.
    void wait();

private:
    std::mutex mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
};

// How long the calling thread waits between two looks at signals and
// progress: short enough that Ctrl-C feels immediate, long enough that the
// looks cost nothing.
inline constexpr std::chrono::milliseconds kWatchSlice{100};

// The waiting loop: returns true when the computation has finished; false,
// with the Python exception set, when a signal handler or the reporter
// raised, after cancelling the call and waiting for the computation to stop.
// Reports token.done() to `reporter` (which may be null) whenever it changed.
bool watch_call(Completion& completion, parallel::CallToken& token, PyObject* reporter);

// reporter.update(done); false with the exception set when it raised.
bool report_progress(PyObject* reporter, std::size_t done);

// reporter.close() with the exception of the call, if any, kept pending: a
// failing close replaces no earlier exception; with none pending it is the
// call's error (false).
bool close_reporter(PyObject* reporter);

// Runs work() on a computing thread, then completion.finish(). The thread is
// one kept from an earlier call when one is idle, otherwise a new one, which
// is kept afterwards until it has been idle for a few seconds: a thread that
// stays keeps its allocator caches and its place in oneTBB's pool, so that a
// short call (a fit of a few milliseconds) pays for the hand-over only.
// False when no thread could be started.
bool start_on_call_thread(std::function<void()> work, Completion& completion);

// Runs compute() on a computing thread, watched as above. Returns its value,
// or nothing with the Python exception set. An exception escaping compute()
// is rethrown here, on the calling thread, for the caller's fault mapping.
// When no thread can be started the computation runs on the calling thread,
// lock released, and cannot be interrupted.
template <class Compute>
auto run_watched(Compute&& compute, PyObject* reporter) -> std::optional<decltype(compute())> {
    using Outcome = decltype(compute());
    parallel::CallToken token;
    Completion completion;
    std::optional<Outcome> outcome;
    std::exception_ptr fault;
    auto work = [&] {
        const parallel::CallScope scope(token);
        try {
            outcome.emplace(compute());
        } catch (...) {
            fault = std::current_exception();
        }
    };
    if (!start_on_call_thread(work, completion)) {
        GilRelease unlocked;
        outcome.emplace(compute());
        return outcome;
    }
    if (!watch_call(completion, token, reporter)) {
        return std::nullopt;
    }
    if (fault) {
        std::rethrow_exception(fault);
    }
    return outcome;
}

}  // namespace velmora::py
