// The compile worker pools: where every compile runs its heavy work.
//
// `compile_thread_pool()` is the process-wide compile pool, sized once at
// first use: KESTRUM_COMPILE_THREADS workers when it holds a positive count
// (optional '+', blanks trimmed, no upper cap); otherwise min(available
// cores, 10); no dedicated pool at all when the machine reports one core or
// cannot tell, or when the pool cannot be built. (oneTBB, the task pool
// serving the library, has no thread-count variable of its own, so that
// rule of the sizing never applies.)
//
// `single_thread_compile_pool()` is a second process-wide pool of exactly
// one worker; the dynamic compile runs its tiny grammars there so that they
// pay no hand-off between threads.
//
// `run_in_pool(pool, work)` installs work into a pool and waits for it:
// every parallel step inside (joins, parallel loops) then runs on that
// pool. The installing thread takes the pool slot kept for it and works
// there too, so a pool of n threads asks oneTBB for n - 1 more. A thread already inside the pool runs the work directly; an absent
// pool runs it on the calling thread, with parallel steps going to the
// global task pool. Failures raised inside (base/invariant.h payloads
// included) reach the caller unchanged.
//
// Both cells are initialised once (concurrent first callers wait) and never
// change afterwards; the pools live until the process ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <tbb/task_arena.h>

namespace kestrum::compiler {

// Null when the process has no dedicated compile pool.
tbb::task_arena* compile_thread_pool();
// Null when the one-worker pool could not be built.
tbb::task_arena* single_thread_compile_pool();

// The worker count the sizing rule gives for the environment value of
// KESTRUM_COMPILE_THREADS (`env_value`, nullopt when unset) and the
// machine's reported parallelism (0: unknown). Nullopt: no dedicated pool.
std::optional<size_t> compile_pool_size(const std::optional<std::string>& env_value,
                                        size_t available_parallelism);

template <class F>
auto run_in_pool(tbb::task_arena* pool, F&& work) -> std::invoke_result_t<F&> {
  if (pool == nullptr) return work();
  return pool->execute(work);
}

}  // namespace kestrum::compiler
