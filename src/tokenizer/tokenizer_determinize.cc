// Full determinization of a tokenizer and start-state isolation.
#include "tokenizer/tokenizer_determinize.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "base/invariant.h"
#include "tokenizer/compressed_segment.h"
#include "tokenizer/tokenizer_packed_meta.h"
#include "tokenizer/tokenizer_view.h"

namespace kestrum::tokenizer {

namespace {

struct SubsetHash {
  size_t operator()(const std::vector<uint32_t>& v) const {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ v.size();
    for (uint32_t x : v) h = (h ^ x) * 0x100000001B3ull + (h >> 29);
    return static_cast<size_t>(h);
  }
};

using SubsetMap = absl::flat_hash_map<std::vector<uint32_t>, uint32_t, SubsetHash>;

void set_subset_metadata(const Tokenizer& source, lexer::DFA& dfa, uint32_t state,
                         const std::vector<uint32_t>& subset) {
  const uint32_t n = source.num_terminals;
  BitSet fin(n);
  BitSet fut(n);
  for (uint32_t p : subset) {
    for (uint64_t t : source.state_finalizers(p).iter_ones())
      if (t < n) fin.set(t);
    for (uint64_t t : source.state_futures(p).iter_ones())
      if (t < n) fut.set(t);
  }
  dfa.overwrite_state_metadata(state, std::move(fin), std::move(fut));
}

bool declines(const Tokenizer& source, size_t max_states, size_t max_transitions) {
  return source.virtual_unit_repeat || !source.virtual_repeat_intersections.empty() ||
         max_transitions == 0 || max_states == 0 || !source.virtual_residuals.empty() ||
         !source.has_epsilon_transitions();
}

std::vector<uint32_t> closure_vec(const lexer::SingletonEpsilonClosures& closures, uint32_t s) {
  const std::span<const uint32_t> c = closures[s];
  return std::vector<uint32_t>(c.begin(), c.end());
}

// Lowest source state of each subset's exact closure, or kNone.
std::vector<uint32_t> lowest_sources(const lexer::SingletonEpsilonClosures& closures, uint32_t n,
                                     const std::vector<std::vector<uint32_t>>& subsets) {
  SubsetMap lowest;
  for (uint32_t p = 0; p < n; ++p) lowest.try_emplace(closure_vec(closures, p), p);
  std::vector<uint32_t> out;
  out.reserve(subsets.size());
  for (const std::vector<uint32_t>& subset : subsets) {
    const auto found = lowest.find(subset);
    out.push_back(found == lowest.end() ? FullTokenizerDeterminization::kNone : found->second);
  }
  return out;
}

// Breadth-first subset expansion bounded by depth, shared by the horizon
// constructions. `row_of(member, f)` calls f(byte, target) for the member's
// pairs; `add_state(subset)` creates the DFA state of a new subset.
struct HorizonWalk {
  const lexer::SingletonEpsilonClosures& closures;
  size_t horizon, max_states, max_transitions;
  std::vector<std::vector<uint32_t>> subsets;
  SubsetMap ids;
  std::deque<std::pair<uint32_t, size_t>> queue;
  std::array<absl::InlinedVector<uint32_t, 8>, 256> targets;
  size_t transitions = 0;

  // Id of the subset, creating it (queued at `depth`) when new; none past
  // the state limit.
  template <class AddState>
  std::optional<uint32_t> intern(std::vector<uint32_t> subset, size_t depth, AddState&& add_state) {
    if (const auto found = ids.find(subset); found != ids.end()) return found->second;
    if (subsets.size() >= max_states) return std::nullopt;
    const uint32_t id = static_cast<uint32_t>(subsets.size());
    add_state(id, subset);
    ids.emplace(subset, id);
    subsets.push_back(std::move(subset));
    queue.emplace_back(id, depth);
    return id;
  }

  // The row of `subset` (expanded at `depth`); none past a limit.
  template <class RowOf, class AddState>
  std::optional<std::vector<lexer::ByteTarget>> expand(const std::vector<uint32_t>& subset,
                                                       size_t depth, RowOf&& row_of,
                                                       AddState&& add_state) {
    for (uint32_t m : subset)
      row_of(m, [&](uint8_t b, uint32_t t) {
        const std::span<const uint32_t> c = closures[t];
        targets[b].insert(targets[b].end(), c.begin(), c.end());
      });
    std::vector<lexer::ByteTarget> row;
    for (int b = 0; b < 256; ++b) {
      auto& list = targets[b];
      if (list.empty()) continue;
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      std::vector<uint32_t> next(list.begin(), list.end());
      list.clear();
      if (transitions != std::numeric_limits<size_t>::max()) ++transitions;
      // A stop abandons the whole walk, so lists left filled do not matter.
      if (transitions > max_transitions) return std::nullopt;
      const std::optional<uint32_t> id = intern(std::move(next), depth + 1, add_state);
      if (!id) return std::nullopt;
      row.emplace_back(static_cast<uint8_t>(b), *id);
    }
    return row;
  }

  // A source row split by target, for the byte-group expansion.
  struct RowGroups {
    absl::InlinedVector<std::pair<uint32_t, U8Set>, 8> groups;  // first appearance order
    U8Set all;                                                  // bytes with a target
  };
  // One class of bytes during an expansion and the targets reached so far.
  struct ByteClass {
    U8Set bytes;
    absl::InlinedVector<uint32_t, 16> targets;
  };

  // `expand` for members whose every target is its own closure: split the
  // byte set by each member's groups instead of visiting 256 bytes per
  // member. Interns the successor subsets in the order of their lowest
  // byte and counts one transition per byte, as `expand` does.
  template <class AddState>
  std::optional<std::vector<lexer::ByteTarget>> expand_by_groups(
      const std::vector<uint32_t>& subset, size_t depth, const std::vector<RowGroups>& rows,
      AddState&& add_state) {
    std::vector<ByteClass> classes{ByteClass{U8Set::full(), {}}};
    std::vector<ByteClass> next;
    for (uint32_t m : subset) {
      const RowGroups& g = rows[m];
      next.clear();
      for (const ByteClass& c : classes) {
        const U8Set rest = c.bytes.difference(g.all);
        if (!rest.is_empty()) next.push_back(ByteClass{rest, c.targets});
        for (const auto& [t, bytes] : g.groups) {
          const U8Set both = c.bytes.intersection(bytes);
          if (both.is_empty()) continue;
          ByteClass k{both, c.targets};
          k.targets.push_back(t);
          next.push_back(std::move(k));
        }
      }
      classes.swap(next);
    }
    std::erase_if(classes, [](const ByteClass& c) { return c.targets.empty(); });
    for (ByteClass& c : classes) {
      std::sort(c.targets.begin(), c.targets.end());
      c.targets.erase(std::unique(c.targets.begin(), c.targets.end()), c.targets.end());
    }
    // Merge equal target lists, then order the groups by their lowest byte.
    std::sort(classes.begin(), classes.end(),
              [](const ByteClass& a, const ByteClass& b) { return a.targets < b.targets; });
    std::vector<ByteClass> merged;
    for (ByteClass& c : classes) {
      if (!merged.empty() && merged.back().targets == c.targets) {
        merged.back().bytes = merged.back().bytes.union_(c.bytes);
      } else {
        merged.push_back(std::move(c));
      }
    }
    std::sort(merged.begin(), merged.end(), [](const ByteClass& a, const ByteClass& b) {
      return *a.bytes.lowest() < *b.bytes.lowest();
    });
    std::array<uint32_t, 256> ids;
    ids.fill(lexer::kDeadState);
    for (ByteClass& c : merged) {
      const size_t count = c.bytes.count();
      transitions = std::numeric_limits<size_t>::max() - transitions < count
                        ? std::numeric_limits<size_t>::max()
                        : transitions + count;
      if (transitions > max_transitions) return std::nullopt;
      const std::optional<uint32_t> id = intern(
          std::vector<uint32_t>(c.targets.begin(), c.targets.end()), depth + 1, add_state);
      if (!id) return std::nullopt;
      for (uint8_t b : c.bytes) ids[b] = *id;
    }
    std::vector<lexer::ByteTarget> row;
    for (int b = 0; b < 256; ++b)
      if (ids[b] != lexer::kDeadState) row.emplace_back(static_cast<uint8_t>(b), ids[b]);
    return row;
  }
};

}  // namespace

std::optional<HorizonDeterminization> try_horizon_determinization_all_starts(
    const Tokenizer& source, size_t horizon, size_t max_states, size_t max_transitions) {
  if (declines(source, max_states, max_transitions) || horizon == 0) return std::nullopt;
  const std::shared_ptr<const lexer::SingletonEpsilonClosures> closures =
      source.all_singleton_epsilon_closures();
  const uint32_t n = source.num_states();
  lexer::DFA dfa(1);
  dfa.ensure_group_capacity(source.num_terminals);
  const std::vector<U8Set>& groups = source.dfa.group_id_to_u8set();
  for (uint32_t g = 0; g < source.num_terminals && g < groups.size(); ++g)
    dfa.set_group_u8set(g, groups[g]);
  HorizonWalk walk{*closures, horizon, max_states, max_transitions, {}, {}, {}, {}, 0};
  const auto add_state = [&](uint32_t id, const std::vector<uint32_t>& subset) {
    if (id != 0) dfa.add_state();
    set_subset_metadata(source, dfa, id, subset);
  };
  std::vector<uint32_t> start_map(n, FullTokenizerDeterminization::kNone);
  for (uint32_t u = 0; u < n; ++u) {
    const std::optional<uint32_t> id = walk.intern(closure_vec(*closures, u), 0, add_state);
    if (!id) return std::nullopt;
    start_map[u] = *id;
  }
  // Starts are queued at depth 0 by `intern`.
  const auto row_of = [&](uint32_t m, auto&& f) {
    TokenizerTransitionsIter it = source.transitions_from(m);
    while (const std::optional<TransitionPair> p = it.next()) f(p->first, p->second);
  };
  while (!walk.queue.empty()) {
    const auto [s, depth] = walk.queue.front();
    walk.queue.pop_front();
    if (depth >= horizon) continue;
    const std::vector<uint32_t> subset = walk.subsets[s];
    std::optional<std::vector<lexer::ByteTarget>> row =
        walk.expand(subset, depth, row_of, add_state);
    if (!row) return std::nullopt;
    dfa.set_transitions_from_sorted_entries(s, std::move(*row));
  }
  FullTokenizerDeterminization out;
  out.subset_source_states = lowest_sources(*closures, n, walk.subsets);
  out.tokenizer = Tokenizer::from_parts(std::move(dfa), source.num_terminals, source.exprs);
  out.state_subsets = std::move(walk.subsets);
  return HorizonDeterminization{std::move(out), std::move(start_map)};
}

std::optional<HorizonDeterminization> try_reusing_horizon_determinization_all_starts(
    const Tokenizer& source, size_t horizon, size_t max_states, size_t max_transitions) {
  if (declines(source, max_states, max_transitions) || horizon == 0) return std::nullopt;
  const uint32_t n = source.num_states();
  if (n == 0 || n > max_states) return std::nullopt;
  const std::shared_ptr<const lexer::SingletonEpsilonClosures> closures =
      source.all_singleton_epsilon_closures();
  // TODO: the closure table does not expose its length; every state below
  // `num_states` must have a closure, which indexing checks.
  lexer::DFA dfa = materialized_dfa(source);
  if (dfa.num_states() != n) return std::nullopt;
  for (lexer::DFAState& st : dfa.states_mut()) st.epsilon_targets.clear();

  HorizonWalk walk{*closures, horizon, max_states, max_transitions, {}, {}, {}, {}, 0};
  std::vector<uint32_t> origin;
  for (uint32_t u = 0; u < n; ++u) {
    std::vector<uint32_t> c = closure_vec(*closures, u);
    walk.ids.try_emplace(c, u);
    origin.push_back(u);
    const bool self = c.size() == 1 && c[0] == u;
    if (!self) {
      set_subset_metadata(source, dfa, u, c);
      walk.queue.emplace_back(u, 0);
    }
    walk.subsets.push_back(std::move(c));
  }
  // Members are source states, whose rows are rewritten only after the walk
  // (deferred below); all members are read before any state is added.
  const auto row_of = [&](uint32_t m, auto&& f) {
    for (const auto& e : dfa.transitions(m)) f(e.byte, e.value);
  };
  const auto add_state = [&](uint32_t id, const std::vector<uint32_t>& subset) {
    dfa.add_state();
    set_subset_metadata(source, dfa, id, subset);
    origin.push_back(FullTokenizerDeterminization::kNone);
  };
  // Byte groups of the source rows, usable when every target's closure is
  // the target alone; otherwise every expansion goes byte by byte.
  std::vector<HorizonWalk::RowGroups> groups(n);
  bool use_groups = true;
  for (uint32_t u = 0; u < n && use_groups; ++u) {
    HorizonWalk::RowGroups& g = groups[u];
    for (const auto& e : dfa.transitions(u)) {
      const std::optional<std::span<const uint32_t>> c = closures->get(e.value);
      if (!c || c->size() != 1) {
        use_groups = false;
        break;
      }
      g.all.insert(e.byte);
      auto it = std::find_if(g.groups.begin(), g.groups.end(),
                             [&](const auto& p) { return p.first == e.value; });
      if (it == g.groups.end()) {
        g.groups.emplace_back(e.value, U8Set::from_byte(e.byte));
      } else {
        it->second.insert(e.byte);
      }
    }
  }
  if (!use_groups) groups.clear();

  std::vector<std::pair<uint32_t, std::vector<lexer::ByteTarget>>> deferred;
  while (!walk.queue.empty()) {
    const auto [s, depth] = walk.queue.front();
    walk.queue.pop_front();
    if (depth >= horizon) continue;
    const std::vector<uint32_t> subset = walk.subsets[s];
    std::optional<std::vector<lexer::ByteTarget>> row =
        use_groups ? walk.expand_by_groups(subset, depth, groups, add_state)
                   : walk.expand(subset, depth, row_of, add_state);
    if (!row) return std::nullopt;
    if (s >= n) {
      dfa.set_transitions_from_sorted_entries(s, std::move(*row));
    } else {
      deferred.emplace_back(s, std::move(*row));
    }
  }
  for (auto& [s, row] : deferred) dfa.set_transitions_from_sorted_entries(s, std::move(row));
  std::vector<uint32_t> start_map(n);
  for (uint32_t u = 0; u < n; ++u) start_map[u] = u;
  FullTokenizerDeterminization out;
  out.tokenizer = Tokenizer::from_parts(std::move(dfa), source.num_terminals, source.exprs);
  out.state_subsets = std::move(walk.subsets);
  out.subset_source_states = std::move(origin);
  return HorizonDeterminization{std::move(out), std::move(start_map)};
}

std::optional<FullTokenizerDeterminization> try_full_determinization(const Tokenizer& source,
                                                                     size_t max_states,
                                                                     size_t max_transitions) {
  if (source.virtual_unit_repeat || !source.virtual_repeat_intersections.empty() ||
      max_transitions == 0 || max_states == 0 || !source.virtual_residuals.empty() ||
      !source.has_epsilon_transitions())
    return std::nullopt;

  const std::shared_ptr<const lexer::SingletonEpsilonClosures> closures =
      source.all_singleton_epsilon_closures();
  const auto closure_of = [&](uint32_t s) { return (*closures)[s]; };

  lexer::DFA dfa(1);
  dfa.ensure_group_capacity(source.num_terminals);
  const std::vector<U8Set>& groups = source.dfa.group_id_to_u8set();
  for (uint32_t g = 0; g < source.num_terminals && g < groups.size(); ++g)
    dfa.set_group_u8set(g, groups[g]);

  std::vector<std::vector<uint32_t>> subsets;
  SubsetMap ids;
  {
    const std::span<const uint32_t> start = closure_of(0);
    subsets.emplace_back(start.begin(), start.end());
  }
  set_subset_metadata(source, dfa, 0, subsets[0]);
  ids.emplace(subsets[0], 0);

  std::deque<uint32_t> queue{0};
  std::array<absl::InlinedVector<uint32_t, 8>, 256> targets;
  size_t transitions = 0;
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    for (uint32_t p : subsets[s]) {
      TokenizerTransitionsIter it = source.transitions_from(p);
      while (const std::optional<TransitionPair> pair = it.next()) {
        const std::span<const uint32_t> c = closure_of(pair->second);
        targets[pair->first].insert(targets[pair->first].end(), c.begin(), c.end());
      }
    }
    std::vector<lexer::ByteTarget> row;
    for (int b = 0; b < 256; ++b) {
      auto& list = targets[b];
      if (list.empty()) continue;
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      if (transitions != std::numeric_limits<size_t>::max()) ++transitions;
      if (transitions > max_transitions) return std::nullopt;
      std::vector<uint32_t> subset(list.begin(), list.end());
      list.clear();
      uint32_t target;
      if (const auto found = ids.find(subset); found != ids.end()) {
        target = found->second;
      } else {
        if (subsets.size() >= max_states) return std::nullopt;
        target = dfa.add_state();
        set_subset_metadata(source, dfa, target, subset);
        ids.emplace(subset, target);
        subsets.push_back(std::move(subset));
        queue.push_back(target);
      }
      row.emplace_back(static_cast<uint8_t>(b), target);
    }
    dfa.set_transitions_from_sorted_entries(s, std::move(row));
  }

  SubsetMap lowest;
  const uint32_t n = source.num_states();
  for (uint32_t p = 0; p < n; ++p) {
    const std::span<const uint32_t> c = closure_of(p);
    lowest.try_emplace(std::vector<uint32_t>(c.begin(), c.end()), p);
  }
  FullTokenizerDeterminization out;
  out.subset_source_states.reserve(subsets.size());
  for (const std::vector<uint32_t>& subset : subsets) {
    const auto found = lowest.find(subset);
    out.subset_source_states.push_back(found == lowest.end() ? FullTokenizerDeterminization::kNone
                                                             : found->second);
  }
  out.tokenizer = Tokenizer::from_parts(std::move(dfa), source.num_terminals, source.exprs);
  out.state_subsets = std::move(subsets);
  return out;
}

FullTokenizerDeterminization finish_full_determinization_with_source_fallback(
    Tokenizer& source, FullTokenizerDeterminization det) {
  lexer::DFA moved = std::move(source.dfa);
  source.dfa = lexer::DFA();
  moved.ensure_group_capacity(source.num_terminals);
  std::vector<size_t> groups(source.num_terminals);
  for (size_t g = 0; g < groups.size(); ++g) groups[g] = g;
  const uint32_t base = det.tokenizer.dfa.append_rebased_component(std::move(moved), groups);
  det.source_state_offset = base;
  // Compressed targets are relative to `state_offset`: shifting the offset
  // moves a segment without touching its shared arrays.
  const std::span<const CompressedTransitionSegment> own =
      shared_span(det.tokenizer.compressed_transition_segments);
  const std::span<const CompressedTransitionSegment> carried =
      shared_span(source.compressed_transition_segments);
  if (!carried.empty()) {
    std::vector<CompressedTransitionSegment> segments(own.begin(), own.end());
    segments.reserve(own.size() + carried.size());
    for (CompressedTransitionSegment seg : carried) {
      const uint64_t shifted = uint64_t{seg.state_offset} + base;
      if (shifted > std::numeric_limits<uint32_t>::max())
        fail_internal_invariant("runtime tokenizer compressed state offset overflow");
      seg.state_offset = static_cast<uint32_t>(shifted);
      segments.push_back(std::move(seg));
    }
    det.tokenizer.compressed_transition_segments =
        std::make_shared<const std::vector<CompressedTransitionSegment>>(std::move(segments));
  }
  source.compressed_transition_segments = nullptr;
  source.invalidate_derived_caches();
  det.tokenizer.invalidate_derived_caches();
  return det;
}

std::set<uint32_t> isolate_start_state_and_drain_nullable_terminals(Tokenizer& tok) {
  const uint32_t zero = 0;
  const lexer::StateList closure = tok.dfa.epsilon_closure(std::span<const uint32_t>(&zero, 1));
  std::set<uint32_t> nullable;
  const std::vector<lexer::DFAState>& before = tok.dfa.states();
  for (uint32_t s : closure)
    if (s < before.size())
      for (uint64_t t : before[s].finalizers.iter_ones()) nullable.insert(static_cast<uint32_t>(t));
  if (nullable.empty()) return nullable;

  tok.invalidate_derived_caches();
  const uint32_t n = static_cast<uint32_t>(tok.dfa.num_states());
  constexpr uint32_t kNoCopy = 0xFFFFFFFF;
  std::vector<uint32_t> copy_of(n, kNoCopy);
  std::vector<uint8_t> in_closure(n, 0);
  for (uint32_t s : closure) {
    copy_of[s] = tok.dfa.clone_state(s);
    in_closure[s] = 1;
  }
  const auto redirect = [&](uint32_t t) { return t < n && copy_of[t] != kNoCopy ? copy_of[t] : t; };
  std::vector<lexer::DFAState>& states = tok.dfa.states_mut();
  for (uint32_t s : closure) {
    lexer::DFAState& c = states[copy_of[s]];
    c.transitions.map_values([&](uint8_t, uint32_t& t) { t = redirect(t); });
    for (uint32_t& t : c.epsilon_targets) t = redirect(t);
  }
  for (uint32_t s = 0; s < n; ++s) {
    states[s].transitions.map_values([&](uint8_t, uint32_t& t) { t = redirect(t); });
    if (!in_closure[s])
      for (uint32_t& t : states[s].epsilon_targets) t = redirect(t);
  }
  for (uint32_t s : closure) tok.dfa.clear_finalizers_for_state(s);
  return nullable;
}

}  // namespace kestrum::tokenizer
