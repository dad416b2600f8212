// Test support for the graph-structured stack: enumerates the stacks a node
// holds (and the (stack, accumulator) pairs of an Upper node or a GSS) by the
// plain reading of the node kinds, independently of any GSS operation, plus
// a few node builders and a runner for deep-graph tests on a small thread
// stack. Shared by the GSS tests (nodes, merging, whole-GSS operations).
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "glr/gss_node.h"

namespace kestrum::glr::gss_test {

// A stack, bottom first (the last state is the top).
using Stack = std::vector<std::uint32_t>;

// The bottom node: holds the empty stack only.
inline Lower bottom() { return new_lower(LowerChildren(), true); }

// A one-state-per-entry children map for Lower nodes: {s -> {depth(c) -> c}}
// in the given order (each state once).
inline LowerChildren lower_children(std::vector<std::pair<std::uint32_t, Lower>> entries) {
  LowerChildren m;
  for (auto& [s, c] : entries) {
    LowerDepthMap* inner = m.find_mut(s);
    if (inner == nullptr) {
      m.insert(s, LowerDepthMap::single(c.depth(), c));
    } else {
      inner->insert(c.depth(), c);
    }
  }
  return m;
}

// The single stack `states` (bottom first) over `rest` as a Segment.
inline Lower run(Stack states, Lower rest) {
  return new_segment(DynStackVec::from_vec(std::move(states)), std::move(rest));
}
inline Lower run(Stack states) { return run(std::move(states), bottom()); }

// Every stack of `node`, sorted, each bottom first. Stops after `limit`
// stacks (a test failure); a child filed under a depth other than its own
// is a test failure too. Iterative, so deep graphs are fine.
inline std::vector<Stack> stacks_of(const Lower& node, std::size_t limit = 100000) {
  std::vector<Stack> out;
  // (node, path top first)
  std::vector<std::pair<Lower, Stack>> work;
  work.emplace_back(node, Stack{});
  while (!work.empty()) {
    auto [n, path] = std::move(work.back());
    work.pop_back();
    if (const Segment* s = n.as_segment()) {
      auto st = s->states.iter();
      for (auto it = st.rbegin(); it != st.rend(); ++it) path.push_back(*it);
      work.emplace_back(s->next, std::move(path));
      continue;
    }
    const General& g = *n.as_general();
    if (g.bottom) {
      if (out.size() >= limit) {
        ADD_FAILURE() << "more than " << limit << " stacks";
        break;
      }
      out.emplace_back(path.rbegin(), path.rend());
    }
    for_each_child(g.children, [&](std::uint32_t st, std::uint32_t d, const Lower& c) {
      EXPECT_EQ(c.depth(), d) << "child filed under a wrong depth";
      Stack p = path;
      p.push_back(st);
      work.emplace_back(c, std::move(p));
    });
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every (stack, accumulator) pair of an Upper node, sorted by stack (pairs
// with equal stacks keep their enumeration order).
template <class A>
std::vector<std::pair<Stack, A>> pairs_of(const Upper<A>& node, std::size_t limit = 100000) {
  std::vector<std::pair<Stack, A>> out;
  std::vector<std::pair<Upper<A>, Stack>> work;
  work.emplace_back(node, Stack{});
  while (!work.empty()) {
    auto [n, path] = std::move(work.back());
    work.pop_back();
    if (const Interface<A>* i = n.as_interface()) {
      for (const Stack& below : stacks_of(i->lower, limit)) {
        Stack s = below;
        s.insert(s.end(), path.rbegin(), path.rend());
        out.emplace_back(std::move(s), i->acc);
      }
      continue;
    }
    const UpperBranch<A>& b = *n.as_branch();
    if (b.bottom_acc) out.emplace_back(Stack(path.rbegin(), path.rend()), *b.bottom_acc);
    for_each_child(b.children, [&](std::uint32_t st, std::uint32_t d, const Upper<A>& c) {
      EXPECT_EQ(c.depth(), d) << "child filed under a wrong depth";
      Stack p = path;
      p.push_back(st);
      work.emplace_back(c, std::move(p));
    });
  }
  if (out.size() > limit) ADD_FAILURE() << "more than " << limit << " pairs";
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return out;
}

template <class S, class A>
std::vector<std::pair<Stack, A>> pairs_of(const LeveledGSS<S, A>& gss, std::size_t limit = 100000) {
  return pairs_of(gss.root, limit);
}

// Children map of Upper nodes, {s -> {depth(c) -> c}} in the given order.
template <class A>
UpperChildren<A> upper_children(std::vector<std::pair<std::uint32_t, Upper<A>>> entries) {
  UpperChildren<A> m;
  for (auto& [s, c] : entries) {
    UpperDepthMap<A>* inner = m.find_mut(s);
    if (inner == nullptr) {
      m.insert(s, UpperDepthMap<A>::single(c.depth(), c));
    } else {
      inner->insert(c.depth(), c);
    }
  }
  return m;
}

// Files `c` under (s, depth(c)) unless a child already sits there (random
// graph builders keep the first child per depth).
template <class A>
void add_upper_child_if_new(UpperChildren<A>& children, std::uint32_t s, const Upper<A>& c) {
  UpperDepthMap<A> m;
  if (const UpperDepthMap<A>* old = children.find(s)) m = *old;
  if (m.find(c.depth()) == nullptr) m.insert(c.depth(), c);
  children.insert(s, std::move(m));
}

// Runs `f` on a fresh thread with a small stack (256 KiB), so that a walk
// that recurses once per state fails loudly on deep graphs even where the
// main thread's stack would have hidden it.
inline void run_on_small_stack(std::function<void()> f, std::size_t stack_bytes = 256 * 1024) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t t;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, trampoline, &f), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace kestrum::glr::gss_test
