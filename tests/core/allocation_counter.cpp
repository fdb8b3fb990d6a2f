// Counts heap allocations, so that tests can check that a pass allocates its
// buffers once and nothing per time step. Eigen takes its storage from
// malloc directly and operator new takes it from malloc too, so malloc is
// where every allocation shows; on glibc the test program interposes it
// and forwards to the C library's allocator.
//
// Under AddressSanitizer the sanitizer owns malloc: memory taken from the C
// library behind its back would be freed through its own free() and reported
// as a bad free. The hook then compiles out and the allocation tests skip.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "test_support.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_UNDER_ASAN 1
#endif

#if defined(__GLIBC__) && !defined(VELMORA_UNDER_ASAN)
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* malloc(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
bool velmora::testing_support::allocations_counted() { return true; }
#else
bool velmora::testing_support::allocations_counted() { return false; }
#endif

std::uint64_t velmora::testing_support::allocation_count() { return g_allocations.load(); }
