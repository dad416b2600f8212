// Top-prefix projection of a `LeveledGSS` (`map_nonempty_top_prefixes`):
// for every stack, the run of states from the top down to the first state a
// mapping rejects, each state replaced by its image.
//
// Mask filling for constraints composed of components projects the live
// parse stacks onto one component this way: a state of the component maps
// to its local state, any other state to nothing. Stacks that end up with
// the same projected prefix are one stack, their accumulators merged.
//
// Works on the indexed DAG form (glr/gss_indexed_dag.h): each distinct node
// is projected once, children first, and shared sub-DAGs keep one
// projection. The mapping is called at most once per distinct state. The
// result shares no node with the input. Single-threaded per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "base/invariant.h"
#include "glr/gss_indexed_dag.h"
#include "glr/gss_merge.h"
#include "glr/leveled_gss.h"

namespace kestrum::glr {

// target := source when target is absent; the merge of both when both are
// present; unchanged without a source.
template <class A>
void merge_acc(std::optional<A>& target, const std::optional<A>& source) {
  if (!source) return;
  if (!target) {
    target = source;
    return;
  }
  target = gss_merge_internal::accumulator_merge(*target, *source);
}

// The GSS of the non-empty projected top prefixes of `g`'s stacks under `f`
// (a callable u32 -> std::optional<u32>). A stack whose top is rejected
// contributes nothing; the empty stack is dropped. `g` is unchanged.
template <class A, class F>
Gss<A> map_nonempty_top_prefixes(const Gss<A>& g, F&& f);

// --- Template definitions ----------------------------------------------------

template <class A, class F>
Gss<A> map_nonempty_top_prefixes(const Gss<A>& g, F&& f) {
  using Node = IndexedLeveledGssNode<A>;
  const IndexedLeveledGss<A> dag = indexed_dag(g);
  const std::size_t n = dag.nodes.size();
  std::vector<std::optional<Lower>> plower(n);
  std::vector<std::optional<Upper<A>>> pupper(n);
  std::vector<std::optional<A>> subtree_acc(n);
  absl::flat_hash_map<std::uint32_t, std::optional<std::uint32_t>> memo;
  auto map_state = [&](std::uint32_t s) -> std::optional<std::uint32_t> {
    auto it = memo.find(s);
    if (it != memo.end()) return it->second;
    std::optional<std::uint32_t> m = f(s);
    memo.emplace(s, m);
    return m;
  };
  const Lower shared_bottom = new_lower(LowerChildren(), true);
  auto child = [&](std::uint32_t c, std::uint32_t i) -> std::uint32_t {
    check_invariant(c < i, "top-prefix projection: child index not below its parent");
    return c;
  };

  for (std::uint32_t i = 0; i < n; ++i) {
    const Node& node = dag.nodes[i];
    if (const auto* seg = std::get_if<typename Node::Segment>(&node.kind)) {
      const std::optional<Lower>& below = plower[child(seg->rest, i)];
      if (!below) continue;
      std::vector<std::uint32_t> mapped;  // top first
      bool all = true;
      for (std::size_t k = seg->states.size(); k-- > 0;) {
        std::optional<std::uint32_t> m = map_state(seg->states[k]);
        if (!m) {
          all = false;
          break;
        }
        mapped.push_back(*m);
      }
      const Lower& base = all ? *below : shared_bottom;
      if (mapped.empty()) {
        plower[i] = base;
      } else {
        std::reverse(mapped.begin(), mapped.end());
        plower[i] = new_segment(DynStackVec::from_vec(std::move(mapped)), base);
      }
    } else if (const auto* gen = std::get_if<typename Node::General>(&node.kind)) {
      LowerChildren kids;
      bool ends = gen->has_empty;
      for (const auto& [s, c] : gen->edges) {
        const std::optional<Lower>& below = plower[child(c, i)];
        if (!below) continue;
        if (std::optional<std::uint32_t> m = map_state(s)) {
          insert_lower_child_shared(kids, *m, below->depth(), *below);
        } else {
          ends = true;  // the stacks through this edge end here
        }
      }
      if (kids.empty() && !ends) continue;
      plower[i] = new_lower_precanonicalized(std::move(kids), ends);
    } else if (const auto* itf = std::get_if<typename Node::Interface>(&node.kind)) {
      const std::optional<Lower>& below = plower[child(itf->lower, i)];
      if (!below) continue;
      pupper[i] = try_promote(new_interface<A>(*below, itf->acc));
      subtree_acc[i] = itf->acc;
    } else {
      const auto& br = std::get<typename Node::UpperBranch>(node.kind);
      std::optional<A> sub = br.acc;
      std::optional<A> end = br.acc;
      UpperChildren<A> kids;
      for (const auto& [s, c] : br.edges) {
        child(c, i);
        merge_acc(sub, subtree_acc[c]);
        std::optional<std::uint32_t> m = map_state(s);
        if (!m) {
          merge_acc(end, subtree_acc[c]);  // every stack through c ends here
          continue;
        }
        if (!pupper[c]) continue;
        const Upper<A>& up = *pupper[c];
        const std::uint32_t d = up.depth();
        UpperDepthMap<A>* inner = kids.find_mut(*m);
        if (inner == nullptr) {
          kids.insert(*m, UpperDepthMap<A>::single(d, up));
        } else if (Upper<A>* same = inner->find_mut(d)) {
          *same = merge_upper(*same, up);
        } else {
          inner->insert(d, up);
        }
      }
      subtree_acc[i] = sub;
      if (!end && kids.empty()) continue;
      pupper[i] = try_promote(new_branch<A>(std::move(kids), std::move(end)));
    }
  }

  if (n == 0 || !pupper[dag.root]) return Gss<A>();
  // Drop the empty projected stack at the top: the stacks whose top state
  // was rejected.
  const Upper<A>& top = *pupper[dag.root];
  if (const UpperBranch<A>* b = top.as_branch()) {
    if (b->children.empty()) return Gss<A>();
    return Gss<A>(try_promote(new_branch<A>(b->children, std::nullopt)));
  }
  const Interface<A>& itf = *top.as_interface();
  if (const General* gen = itf.lower.as_general()) {
    if (gen->children.empty()) return Gss<A>();
    return Gss<A>(try_promote(new_interface<A>(new_lower_precanonicalized(gen->children, false), itf.acc)));
  }
  return Gss<A>(try_promote(new_interface<A>(itf.lower, itf.acc)));
}

}  // namespace kestrum::glr
