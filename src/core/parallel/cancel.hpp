// Cancellation and progress of one long call.
//
// The module's long functions run their computation on a thread of their own
// while the calling thread waits with the interpreter lock released; the
// waiting thread turns Ctrl-C (or a progress callback that raises) into a
// request to stop, and reads how many items of a batch have finished. The
// two threads share a CallToken. The computation never asks for the token
// explicitly: the thread that runs it installs the token as the thread's
// current call (CallScope), parallel_map carries it into every task it runs,
// and the places that can take long (parallel items, objective evaluations,
// the time loops of the filter passes) read it there.
//
// Reading the current call is one thread-local load; a hot loop takes a
// CancelWatch before it starts, after which each test is one relaxed load of
// an atomic flag. A computation without a token (the core tests, a direct
// call of the core) sees no cancellation and counts nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/util/error.hpp"

namespace velmora::parallel {

// The text of the error a computation gives up with once its call is
// cancelled. Callers discard such results, so no user ever reads it.
inline constexpr std::string_view kCancelledMessage = "cancelled before completion";

inline ModelError cancelled_error() { return ModelError::invalid_input(std::string(kCancelledMessage)); }

// Shared by the thread waiting for a call and the threads computing it.
// Relaxed ordering suffices: the flag carries no data with it, and the count
// is only displayed.
class CallToken {
public:
    void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

    // Items of the call's outermost parallel map that have finished.
    std::size_t done() const noexcept { return done_.load(std::memory_order_relaxed); }
    void count_done() noexcept { done_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<std::size_t> done_{0};
};

namespace detail {

// The call a thread is computing for, and how many parallel-map items
// enclose the code it runs (0 on the thread that started the call).
struct ThreadCall {
    CallToken* token = nullptr;
    unsigned depth = 0;
};

inline thread_local ThreadCall current_call{};

}  // namespace detail

// Makes `token` the current call of this thread at map depth `depth` for the
// lifetime of the scope, then restores what was current before: a pool
// thread runs tasks of different calls one after the other, and a thread
// waiting inside a nested map runs that map's tasks on top of its own.
class CallScope {
public:
    CallScope(CallToken* token, unsigned depth) noexcept : saved_(detail::current_call) {
        detail::current_call = detail::ThreadCall{token, depth};
    }
    explicit CallScope(CallToken& token) noexcept : CallScope(&token, 0) {}
    ~CallScope() { detail::current_call = saved_; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    detail::ThreadCall saved_;
};

inline CallToken* current_token() noexcept { return detail::current_call.token; }
inline unsigned current_depth() noexcept { return detail::current_call.depth; }

inline bool cancellation_requested() noexcept {
    const CallToken* token = current_token();
    return token != nullptr && token->cancelled();
}

// The current call's flag taken once, for a loop that tests it at every step.
class CancelWatch {
public:
    CancelWatch() noexcept : token_(current_token()) {}
    bool requested() const noexcept { return token_ != nullptr && token_->cancelled(); }

private:
    const CallToken* token_;
};

}  // namespace velmora::parallel
