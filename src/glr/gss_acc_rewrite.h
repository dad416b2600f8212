// Accumulator rewriting and pruning of a `LeveledGSS`: the accumulator of
// every stack is mapped through a caller's function and the states of every
// surviving stack stay as they are.
//
//   apply(g, f)                       f: const A& -> B; keeps every stack.
//   apply_and_prune(g, f)             f: const A& -> std::optional<B>; a
//                                     rejected accumulator (nullopt) removes
//                                     its stacks. Rebuilt nodes are promoted.
//   apply_and_prune_no_promote(g, f)  f: const A& -> std::optional<A>; as
//                                     `apply_and_prune`, but nothing is
//                                     promoted and every upper node whose
//                                     content is unchanged is returned as the
//                                     very same node (the input GSS itself
//                                     when nothing changes).
//
//   auto dense = apply_and_prune(g, [&](const TerminalsDisallowed& a) {
//     return to_dense(a);  // std::optional<DenseMaskAcc>
//   });
//
// Only the upper layer (where accumulators live) is rebuilt; every surviving
// Interface keeps its `lower` node (promotion may place it under a new Lower
// node) and the lower layer is never visited. The upper layer is walked as a
// tree, so a node reached through k parents is rebuilt k times; f itself runs
// at most once per class of equal input accumulators (a per-call memo, which
// also remembers rejections). Calls of f follow the walk: at a branch its own
// `bottom_acc` first, then its children in map order. When two rebuilt
// children of one top state meet at one depth (a child lost its deepest
// stacks), the pruning forms merge them with `merge_upper`; nothing else
// merges accumulators.
//
// Used by mask filling (conversion to dense accumulators, narrowing), the
// commit engine (pruning by committed bytes and terminals), the dynamic mask
// engine (stripping and restoring accumulators) and the split of a GSS by
// accumulator.
//
// Ownership and threading: the input is only read; results share its nodes.
// f belongs to the caller and is called synchronously on the calling thread
// (it may keep state of its own). The walk keeps its pending nodes on an
// explicit stack, so upper layers of any depth are fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "glr/gss_merge.h"
#include "glr/gss_node.h"

namespace kestrum::glr {

namespace gss_acc_rewrite_internal {

enum class Mode { kApply, kPrune, kPruneNoPromote };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// apply's memo: input accumulator -> output, hashed.
template <class A, class B>
class HashMemo {
 public:
  template <class F>
  std::optional<B> get(const A& a, F& f) {
    if (!map_.empty()) {
      auto it = map_.find(a);
      if (it != map_.end()) return it->second;
    }
    B b = f(a);
    map_.emplace(a, b);
    return b;
  }

 private:
  struct Hash {
    std::size_t operator()(const A& a) const { return gss_merge_internal::accumulator_hash(a); }
  };
  struct Eq {
    bool operator()(const A& x, const A& y) const { return x == y; }
  };
  absl::flat_hash_map<A, B, Hash, Eq> map_;
};

// The pruning forms' memo: a short array searched from the front (the
// number of distinct accumulators in one GSS is small); an entry without an
// output records a rejection.
template <class A, class B>
class ListMemo {
 public:
  ListMemo() { entries_.reserve(4); }
  template <class F>
  std::optional<B> get(const A& a, F& f) {
    for (const auto& [in, out] : entries_) {
      if (in == a) return out;
    }
    std::optional<B> r = f(a);
    entries_.emplace_back(a, r);
    return r;
  }

 private:
  std::vector<std::pair<A, std::optional<B>>> entries_;
};

template <Mode M, class A, class B, class Memo, class F>
class Rewriter {
 public:
  Rewriter(Memo& memo, F& f) : memo_(memo), f_(f) {}

  // The rebuilt node, or none when all its stacks are gone.
  std::optional<Upper<B>> transform(const Upper<A>& root) {
    if (root.is_interface()) return transform_interface(root);
    std::vector<Frame> stack;
    stack.push_back(make_frame(root));
    for (;;) {
      Frame& top = stack.back();
      if (top.next < top.kids.size()) {
        const Upper<A>& c = *top.kids[top.next].child;
        if (c.is_interface()) {
          top.out.push_back(transform_interface(c));
          ++top.next;
        } else {
          Frame child = make_frame(c);
          stack.push_back(std::move(child));
        }
        continue;
      }
      std::optional<Upper<B>> r = finish(top);
      stack.pop_back();
      if (stack.empty()) return r;
      stack.back().out.push_back(std::move(r));
      ++stack.back().next;
    }
  }

 private:
  struct Kid {
    std::uint32_t s;
    const Upper<A>* child;  // inside `node`'s map, which the frame keeps alive
  };
  struct Frame {
    Upper<A> node;
    std::optional<B> b;
    bool unchanged = true;
    std::vector<Kid> kids;
    std::size_t next = 0;
    std::vector<std::optional<Upper<B>>> out;  // one per kid, in order
  };

  std::optional<B> map_acc(const A& a) { return memo_.get(a, f_); }

  Frame make_frame(const Upper<A>& node) {
    Frame fr;
    fr.node = node;
    const UpperBranch<A>& br = *node.as_branch();
    // The branch's own accumulator is rewritten before any child.
    if (br.bottom_acc) {
      fr.b = map_acc(*br.bottom_acc);
      if constexpr (M == Mode::kPruneNoPromote) fr.unchanged = fr.b.has_value() && *fr.b == *br.bottom_acc;
    }
    for_each_child(br.children,
                   [&](std::uint32_t s, std::uint32_t, const Upper<A>& c) { fr.kids.push_back(Kid{s, &c}); });
    fr.out.reserve(fr.kids.size());
    return fr;
  }

  std::optional<Upper<B>> transform_interface(const Upper<A>& node) {
    const Interface<A>& in = *node.as_interface();
    std::optional<B> r = map_acc(in.acc);
    if (!r) return std::nullopt;
    if constexpr (M == Mode::kPruneNoPromote) {
      if (*r == in.acc) return node;
    }
    // An Interface is already promoted.
    return new_interface<B>(in.lower, std::move(*r));
  }

  std::optional<Upper<B>> finish(Frame& fr) {
    UpperChildren<B> children;
    bool unchanged = fr.unchanged;
    std::size_t i = 0;
    while (i < fr.kids.size()) {
      std::uint32_t s = fr.kids[i].s;
      std::size_t j = i;
      UpperDepthMap<B> m;
      for (; j < fr.kids.size() && fr.kids[j].s == s; ++j) {
        std::optional<Upper<B>>& r = fr.out[j];
        if (!r) {
          unchanged = false;
          continue;
        }
        if constexpr (M == Mode::kPruneNoPromote) {
          if (!r->same_node(*fr.kids[j].child)) unchanged = false;
        }
        std::uint32_t d = r->depth();
        if constexpr (M == Mode::kApply) {
          // No stack is removed, so every child keeps its depth.
          m.insert(d, std::move(*r));
        } else if (const Upper<B>* e = m.find(d)) {
          // A child that lost its deepest stacks reached a sibling's depth.
          Upper<B> merged = merge_upper(*e, *r);
          m.insert(d, std::move(merged));
          unchanged = false;
        } else {
          m.insert(d, std::move(*r));
        }
      }
      if (m.size() != j - i) unchanged = false;
      if (!m.empty()) children.insert(s, std::move(m));
      i = j;
    }
    if constexpr (M == Mode::kApply) {
      return try_promote(new_branch<B>(std::move(children), std::move(fr.b)));
    } else {
      if (children.empty() && !fr.b) return std::nullopt;
      if constexpr (M == Mode::kPruneNoPromote) {
        if (unchanged && children.size() == fr.node.as_branch()->children.size()) return fr.node;
        return new_branch<B>(std::move(children), std::move(fr.b));
      } else {
        return try_promote(new_branch<B>(std::move(children), std::move(fr.b)));
      }
    }
  }

  Memo& memo_;
  F& f_;
};

}  // namespace gss_acc_rewrite_internal

// Every stack of `gss` with f(a) in place of its accumulator a.
template <class A, class F>
auto apply(const LeveledGSS<std::uint32_t, A>& gss, F&& f)
    -> LeveledGSS<std::uint32_t, std::decay_t<std::invoke_result_t<F&, const A&>>> {
  using namespace gss_acc_rewrite_internal;
  using B = std::decay_t<std::invoke_result_t<F&, const A&>>;
  HashMemo<A, B> memo;
  Rewriter<Mode::kApply, A, B, HashMemo<A, B>, F> rw(memo, f);
  std::optional<Upper<B>> r = rw.transform(gss.root);
  return LeveledGSS<std::uint32_t, B>(std::move(*r));
}

// The stacks of `gss` whose f(a) is present, each with f(a); the empty GSS
// when none remains.
template <class A, class F>
auto apply_and_prune(const LeveledGSS<std::uint32_t, A>& gss, F&& f)
    -> LeveledGSS<std::uint32_t, typename std::decay_t<std::invoke_result_t<F&, const A&>>::value_type> {
  using namespace gss_acc_rewrite_internal;
  using R = std::decay_t<std::invoke_result_t<F&, const A&>>;
  static_assert(IsOptional<R>::value, "apply_and_prune: f must return std::optional");
  using B = typename R::value_type;
  using Out = LeveledGSS<std::uint32_t, B>;
  if (const Interface<A>* in = gss.root.as_interface()) {
    // One call, one node, no memo.
    std::optional<B> r = f(in->acc);
    if (!r) return Out();
    return Out(new_interface<B>(in->lower, std::move(*r)));
  }
  ListMemo<A, B> memo;
  Rewriter<Mode::kPrune, A, B, ListMemo<A, B>, F> rw(memo, f);
  std::optional<Upper<B>> r = rw.transform(gss.root);
  if (!r) return Out();
  return Out(std::move(*r));
}

// As `apply_and_prune` within one accumulator type, without promotion, and
// returning unchanged upper nodes (and an unchanged GSS) themselves.
template <class A, class F>
LeveledGSS<std::uint32_t, A> apply_and_prune_no_promote(const LeveledGSS<std::uint32_t, A>& gss, F&& f) {
  using namespace gss_acc_rewrite_internal;
  using R = std::decay_t<std::invoke_result_t<F&, const A&>>;
  static_assert(std::is_same_v<R, std::optional<A>>,
                "apply_and_prune_no_promote: f must return std::optional of the same accumulator");
  using Out = LeveledGSS<std::uint32_t, A>;
  if (const Interface<A>* in = gss.root.as_interface()) {
    std::optional<A> r = f(in->acc);
    if (!r) return Out();
    if (*r == in->acc) return gss;
    return Out(new_interface<A>(in->lower, std::move(*r)));
  }
  ListMemo<A, A> memo;
  Rewriter<Mode::kPruneNoPromote, A, A, ListMemo<A, A>, F> rw(memo, f);
  std::optional<Upper<A>> r = rw.transform(gss.root);
  if (!r) return Out();
  if (r->same_node(gss.root)) return gss;
  return Out(std::move(*r));
}

}  // namespace kestrum::glr
