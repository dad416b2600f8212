// Compile worker pools.
#include "compiler/compile_pool.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "base/env.h"

namespace kestrum::compiler {
namespace {

constexpr size_t kDefaultMaxCompileThreads = 10;

// Builds an arena of `workers` threads. The thread that installs work takes
// the one slot kept for it and counts as one of the workers, so no more
// threads are asked of oneTBB than the pool's size. Null when oneTBB refuses.
std::unique_ptr<tbb::task_arena> make_pool(size_t workers) {
  try {
    auto arena = std::make_unique<tbb::task_arena>(static_cast<int>(workers));
    arena->initialize();
    return arena;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

std::optional<size_t> compile_pool_size(const std::optional<std::string>& env_value,
                                        size_t available_parallelism) {
  if (env_value) {
    if (std::optional<uint64_t> n = parse_env_u64(*env_value); n && *n > 0)
      return static_cast<size_t>(std::min<uint64_t>(*n, static_cast<uint64_t>(INT32_MAX)));
  }
  if (available_parallelism <= 1) return std::nullopt;
  return std::min(available_parallelism, kDefaultMaxCompileThreads);
}

tbb::task_arena* compile_thread_pool() {
  static const std::unique_ptr<tbb::task_arena> pool = [] {
    std::optional<std::string> raw = env_raw("KESTRUM_COMPILE_THREADS");
    if (raw && !normalize_env_value(*raw)) raw.reset();  // not valid text: unset
    const std::optional<size_t> size =
        compile_pool_size(raw, std::thread::hardware_concurrency());
    return size ? make_pool(*size) : nullptr;
  }();
  return pool.get();
}

tbb::task_arena* single_thread_compile_pool() {
  static const std::unique_ptr<tbb::task_arena> pool = make_pool(1);
  return pool.get();
}

}  // namespace kestrum::compiler
