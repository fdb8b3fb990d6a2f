// Parallel execution on oneTBB's global thread pool: the batch functions of
// the module and any parallel section inside the core (a multistart fit, which
// may itself run inside one item of a batch fit) go through parallel_map.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "core/parallel/cancel.hpp"
#include "core/util/error.hpp"

namespace velmora::parallel {

// Name of the thread-pool implementation, as it appears in messages and docstrings.
inline constexpr std::string_view kPoolName = "oneTBB";

inline constexpr std::string_view kWorkerPanic =
    "internal panic in batch worker (isolated to this series)";

namespace detail {

// The process in which the first parallel call was made. oneTBB starts its
// worker threads lazily on first use; a process created by fork() afterwards
// inherits the pool's bookkeeping but not its threads, so any parallel work
// there would wait forever for workers that do not exist. Recording the pid
// once (and never resetting it, fork() copies it into the child) lets the
// child recognise itself.
struct PidRecord {
    std::once_flag once;
    pid_t pid = 0;
};

inline PidRecord& pid_record() {
    static PidRecord record;
    return record;
}

}  // namespace detail

// The recorded process id, recording the current one on the first call.
inline pid_t recorded_pid() {
    auto& record = detail::pid_record();
    std::call_once(record.once, [&] { record.pid = ::getpid(); });
    return record.pid;
}

// Nothing when parallel work may run in this process, otherwise the refusal
// text. parallel_map calls it before it touches the pool.
inline std::optional<std::string> fork_guard() {
    const pid_t parent = recorded_pid();
    const pid_t current = ::getpid();
    if (parent == current) {
        return std::nullopt;
    }
    std::string msg = "parallel API called in fork()ed child (pid ";
    msg += std::to_string(current);
    msg += ") but the ";
    msg += kPoolName;
    msg += " thread pool belongs to parent pid ";
    msg += std::to_string(parent);
    msg +=
        "; running would deadlock. Use the 'spawn' multiprocessing context, or fork before the "
        "first parallel call.";
    return msg;
}

// Maps worker(i, items[i]) over the items on the global pool and returns the
// results in input order. Each item is isolated: an exception escaping its
// worker (an internal fault, never a deliberate failure of the core) becomes
// that item's InvalidInput error while the other items go on.
//
// The fork guard is applied here and not by the callers, so that no parallel
// section can reach the pool of a parent process: in a forked child every
// item gets the refusal instead and the worker is never called. An empty list
// still passes the guard, which records the process id on a first call.
//
// The loop runs inside tbb::this_task_arena::isolate. A thread that waits for
// a parallel_for to finish helps by executing queued tasks; without isolation
// it may pick up a task of an unrelated, outer loop (another item of the batch
// whose multistart it is running), which then runs on top of the waiting
// item's stack and thread-local scratch and delays that item by a whole item's
// work. Isolated, the waiting thread runs only tasks of its own loop.
//
// The calling thread's call (cancel.hpp) goes with every task, one map level
// deeper, so that nested maps and the runners inside an item see it. Once the
// call is cancelled no further item starts: the first task to notice cancels
// the loop's task group, so oneTBB drops the chunks not yet begun, and items
// of a chunk already begun are skipped. A skipped item keeps the cancellation
// error. Finished items are counted on the call only by its outermost map,
// the one over the batch's series or models; the maps nested inside an item
// (a multistart, the candidates of one automatic search) are part of that
// item's work.
template <class R, class Item, class Worker>
std::vector<Result<R>> parallel_map(const std::vector<Item>& items, Worker&& worker) {
    const std::size_t n = items.size();
    if (auto refusal = fork_guard()) {
        return std::vector<Result<R>>(n, Result<R>(ModelError::invalid_input(std::move(*refusal))));
    }
    // Result has no empty state; every slot starts as the cancellation error
    // and is overwritten by its own item (its value, or the panic error when
    // it throws), so a slot never shows another item's value and keeps the
    // start value only when its item never ran.
    std::vector<Result<R>> out(n, Result<R>(cancelled_error()));
    if (n == 0) {
        return out;
    }
    CallToken* const token = current_token();
    const unsigned depth = current_depth();
    const bool counts = token != nullptr && depth == 0;
    tbb::task_group_context group;
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n),
            [&](const tbb::blocked_range<std::size_t>& range) {
                const CallScope scope(token, depth + 1);
                for (std::size_t i = range.begin(); i != range.end(); ++i) {
                    if (token != nullptr && token->cancelled()) {
                        group.cancel_group_execution();
                        return;
                    }
                    try {
                        out[i] = worker(i, items[i]);
                    } catch (...) {
                        out[i] = ModelError::invalid_input(std::string(kWorkerPanic));
                    }
                    if (counts) token->count_done();
                }
            },
            group);
    });
    return out;
}

// A list that must pair one-to-one with the items of a batch.
struct LengthCheck {
    std::string_view list_name;  // "exog_list", "params_list" or "future_exog_list"
    std::size_t length;
};

// Entry of a batch: the pairing checks, then parallel_map with its fork
// guard. A mismatch is given to each item alike, the pool stays untouched and
// the guard does not run.
template <class R, class Item, class Worker>
std::vector<Result<R>> run_batch(const std::vector<Item>& items,
                                 std::initializer_list<LengthCheck> checks, Worker&& worker) {
    const std::size_t n = items.size();
    for (const LengthCheck& check : checks) {
        if (check.length != n) {
            std::string msg(check.list_name);
            msg += " length (" + std::to_string(check.length) + ") must match series length (" +
                   std::to_string(n) + ")";
            return std::vector<Result<R>>(n, Result<R>(ModelError::invalid_input(std::move(msg))));
        }
    }
    return parallel_map<R>(items, std::forward<Worker>(worker));
}

}  // namespace velmora::parallel
