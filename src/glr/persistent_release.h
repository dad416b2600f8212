// Shared by the persistent maps: frees a tree of reference-counted nodes
// without recursion, visiting only the nodes the caller held alone.
#pragma once

#include <atomic>
#include <utility>

#include "absl/container/inlined_vector.h"

namespace kestrum::glr::persistent_internal {

// Drops `root`, calling open(node, push) on every node whose last reference
// this walk holds; `open` moves the node's values out and hands its child
// pointers to push(NodePtr&&). Nodes another holder still references are
// released unvisited: their values stay alive there.
template <class NodePtr, class Open>
void release_owned(NodePtr root, Open&& open) {
  absl::InlinedVector<NodePtr, 16> work;
  if (root) work.push_back(std::move(root));
  auto push = [&](NodePtr&& kid) { work.push_back(std::move(kid)); };
  while (!work.empty()) {
    NodePtr p = std::move(work.back());
    work.pop_back();
    if (p.use_count() != 1) continue;
    // Pairs with the other holders' releases of `p`.
    std::atomic_thread_fence(std::memory_order_acquire);
    open(*p, push);
  }
}

}  // namespace kestrum::glr::persistent_internal
