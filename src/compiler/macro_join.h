// Macro joins: the two-at-a-time fork of a compile's coarse items
// (tokenizer lane, parser lane, table build, dynamic mask vocabulary).
//
// `macro_join(label, a, b)` returns {a(), b()}. By default the two items run
// concurrently on the task pool the caller is in (the compile pool inside a
// compile): `a` on the calling thread, `b` offered to the other workers
// (base/fork_join.h). With KESTRUM_DISABLE_MACRO_PARALLELISM switched on,
// every join instead runs `a` and then `b` on the calling thread, timing
// each, and `report_macro_item_timings` prints one statistics line per join
// (when compile profiling is on) from which the attainable speed-up can be
// read. The sequential path also makes a compile's stage order
// reproducible.
//
// Items must not share mutable state: in the parallel path they may run on
// two workers at once. A failure raised by either item reaches the caller
// after both have stopped; when both fail, `a`'s failure wins.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/fork_join.h"

namespace kestrum::compiler {

// KESTRUM_DISABLE_MACRO_PARALLELISM, read at every call: on unless unset,
// not valid text, empty, "0", "no", "off" or "false" (trimmed, any case).
bool macro_parallelism_disabled();

// Writes one "[kestrum/profile][macro_fanout]" line with the count, total,
// maximum, mean, median, 90th percentile and total/max ratio of `times_ms`,
// only when macro parallelism is disabled, one of KESTRUM_PROFILE_COMPILE,
// KESTRUM_PROFILE_COMPILE_SUMMARY or KESTRUM_PROFILE_COMPOSE is present, and
// the list is not empty.
void report_macro_item_timings(std::string_view label, const std::vector<double>& times_ms);

// As macro_join, running the items concurrently only when `parallel` holds
// and macro parallelism is not disabled; otherwise sequentially with the
// report call (which stays silent unless the switch is on).
template <class A, class B>
auto macro_join_if(bool parallel, std::string_view label, A&& a, B&& b) {
  if (parallel && !macro_parallelism_disabled()) return fork_join(a, b);
  using fork_join_internal::Stored;
  auto run = [](auto& f) -> Stored<decltype(f)> {
    if constexpr (std::is_void_v<fork_join_internal::Ret<decltype(f)>>) {
      f();
      return {};
    } else {
      return f();
    }
  };
  Stopwatch clock;
  Stored<A> ra = run(a);
  const double a_ms = clock.elapsed_ms();
  clock.restart();
  Stored<B> rb = run(b);
  const double b_ms = clock.elapsed_ms();
  report_macro_item_timings(label, {a_ms, b_ms});
  return std::pair<Stored<A>, Stored<B>>(std::move(ra), std::move(rb));
}

template <class A, class B>
auto macro_join(std::string_view label, A&& a, B&& b) {
  return macro_join_if(true, label, std::forward<A>(a), std::forward<B>(b));
}

}  // namespace kestrum::compiler
