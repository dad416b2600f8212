// Indexed parallel maps on the task pool of the calling thread.
//
// Every parallel step of this role is a map whose results land at the index
// of their input, so a result never depends on the thread count. Decoders
// that can fail report the failure of the lowest failing index: items below
// the lowest failure seen so far always run, items above it may be skipped,
// so the reported error is the one a sequential run would report.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/error.h"

namespace kestrum::weighted_automata {

// True when the calling thread's task pool has at least two threads.
inline bool pool_has_two_threads() { return tbb::this_task_arena::max_concurrency() >= 2; }

// out[i] = f(i) for i in [0, n); in parallel when `parallel`.
template <class T, class F>
std::vector<T> indexed_map(std::size_t n, bool parallel, F&& f) {
  std::vector<T> out(n);
  if (!parallel || n < 2) {
    for (std::size_t i = 0; i < n; ++i) out[i] = f(i);
    return out;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] = f(i);
                    });
  return out;
}

// out[i] = f(i) where f returns Result<T>; the error of the lowest failing
// index otherwise.
template <class T, class F>
Result<std::vector<T>> indexed_try_map(std::size_t n, bool parallel, F&& f) {
  std::vector<T> out;
  if (!parallel || n < 2) {
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      Result<T> r = f(i);
      if (!r.ok()) return std::move(r).error();
      out.push_back(std::move(r).value());
    }
    return out;
  }
  std::vector<std::optional<T>> slots(n);
  std::vector<std::optional<Error>> errors(n);
  std::atomic<std::size_t> first_fail{n};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        if (i > first_fail.load(std::memory_order_relaxed)) return;
                        Result<T> v = f(i);
                        if (v.ok()) {
                          slots[i].emplace(std::move(v).value());
                        } else {
                          errors[i].emplace(std::move(v).error());
                          std::size_t cur = first_fail.load(std::memory_order_relaxed);
                          while (i < cur && !first_fail.compare_exchange_weak(cur, i)) {
                          }
                          return;
                        }
                      }
                    });
  const std::size_t fail = first_fail.load();
  if (fail < n) return *errors[fail];
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace kestrum::weighted_automata
