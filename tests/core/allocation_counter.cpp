// Counts heap allocations, so that tests can check that a pass allocates its
// buffers once and nothing per time step. Eigen takes its storage from
// malloc directly and operator new takes it from malloc too, so malloc is
// where every allocation shows; on glibc the test program interposes it
// and forwards to the C library's allocator.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "test_support.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

#if defined(__GLIBC__)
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
