// Allocation counting for the benchmarks. This file must not include
// mimalloc.h: it defines the library allocator's entry (`mi_new_n`, which
// every `Allocator<T>` calls) in the benchmark executable, where it takes
// precedence over the shared mimalloc library, counts, and forwards to
// mimalloc's non-throwing twin.
#include "support/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

std::uint64_t kestrum::bench::allocation_count() { return g_allocations.load(std::memory_order_relaxed); }

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

#if defined(KESTRUM_USE_MIMALLOC)
extern "C" void* mi_mallocn(std::size_t count, std::size_t size);
extern "C" void* mi_new_n(std::size_t count, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = mi_mallocn(count, size)) return p;
  throw std::bad_alloc();
}
#endif
