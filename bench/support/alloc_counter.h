// Counts heap allocations of the calling process for the benchmarks: every
// global operator new, plus the library's own allocations through mimalloc
// when the build serves them from there. Reading the count is cheap; the
// benchmarks report allocations per item from two reads around a loop.
#pragma once

#include <cstdint>

namespace kestrum::bench {

std::uint64_t allocation_count();

}  // namespace kestrum::bench
