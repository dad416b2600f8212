// fork_join: run two closures in parallel on the task pool and wait for
// both, with a fixed rule for failures.
//
// `a` runs on the calling thread while `b` is offered to the pool (another
// worker may steal it; otherwise the caller runs it after `a`). Both always
// run to completion before fork_join returns or unwinds. When a closure
// throws, its exception is carried to the caller unchanged (the payloads of
// base/invariant.h included); when both throw, `a`'s exception continues and
// `b`'s is dropped, so the outcome does not depend on timing.
// Parallel steps inside the closures use whichever task arena the caller is
// in (a dedicated compile pool when it runs inside one).
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <tbb/task_group.h>

namespace kestrum {

namespace fork_join_internal {
template <class F>
using Ret = std::invoke_result_t<F&>;
template <class F>
using Stored = std::conditional_t<std::is_void_v<Ret<F>>, std::monostate, Ret<F>>;

template <class F>
void run_into(F& f, std::optional<Stored<F>>& out, std::exception_ptr& err) {
  try {
    if constexpr (std::is_void_v<Ret<F>>) {
      f();
      out.emplace();
    } else {
      out.emplace(f());
    }
  } catch (...) {
    err = std::current_exception();
  }
}
}  // namespace fork_join_internal

// Returns {a(), b()} (std::monostate for a closure returning void).
template <class A, class B>
auto fork_join(A&& a, B&& b)
    -> std::pair<fork_join_internal::Stored<A>, fork_join_internal::Stored<B>> {
  using namespace fork_join_internal;
  std::optional<Stored<A>> ra;
  std::optional<Stored<B>> rb;
  std::exception_ptr ea;
  std::exception_ptr eb;
  tbb::task_group group;
  group.run([&] { run_into(b, rb, eb); });
  run_into(a, ra, ea);
  group.wait();  // nothing escapes the wrappers, so wait() does not throw
  if (ea) std::rethrow_exception(ea);
  if (eb) std::rethrow_exception(eb);
  return {std::move(*ra), std::move(*rb)};
}

}  // namespace kestrum
