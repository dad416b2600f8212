// Unreachable-preserving minimization (acyclic single-group fast path, then
// the general finalizer partition + Hopcroft path) and the projected
// observation partition.
#include "lexer/lexer_dfa_minimize_preserve.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "lexer/lexer_dfa_future.h"

namespace kestrum::lexer {
namespace {

constexpr const char* kProfileVar = "KESTRUM_PROFILE_TOKENIZER_TIMING";
constexpr const char* kDisableAcyclicVar =
    "KESTRUM_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE";
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

[[noreturn]] void fail_index(const char* what, size_t i, size_t n) {
  fail_internal_invariant(std::string(what) + " " + std::to_string(i) +
                          " out of range (" + std::to_string(n) + ")");
}

StateMapping identity_mapping(size_t n) {
  StateMapping m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint32_t>(i);
  return m;
}

// Classifies an acyclic single-group DFA in one post-order pass. None when
// the DFA has a cycle or a count would not fit in u32: the caller then takes
// the general path.
std::optional<AcyclicSingleGroupPartition> classify_acyclic_single_group(
    const DFA& dfa) {
  const size_t n = dfa.num_states();
  if (n > kU32Max) return std::nullopt;
  const auto& states = dfa.states();

  // Post-order by depth-first search; grey = on the stack.
  enum : uint8_t { kWhite, kGrey, kBlack };
  std::vector<uint8_t> color(n, kWhite);
  std::vector<uint32_t> post;
  post.reserve(n);
  std::vector<std::pair<uint32_t, uint32_t>> stack;  // (state, next position)
  for (uint32_t root = 0; root < n; ++root) {
    if (color[root] != kWhite) continue;
    color[root] = kGrey;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [s, i] = stack.back();
      const auto& row = states[s].transitions.entries();
      if (i < row.size()) {
        const uint32_t t = row[i++].value;
        if (t >= n) fail_index("transition target", t, n);
        if (color[t] == kGrey) return std::nullopt;  // a cycle
        if (color[t] == kWhite) {
          color[t] = kGrey;
          stack.emplace_back(t, 0);
        }
        continue;
      }
      color[s] = kBlack;
      post.push_back(s);
      stack.pop_back();
    }
  }

  // Classes in post-order: every target is classified before its sources.
  // The map holds hashes only; candidates are compared against their
  // representative's actual row, so no signature is stored.
  std::vector<uint32_t> class_of(n, kDeadState);
  std::vector<uint32_t> first_member;  // per class, creation order
  std::vector<bool> live(n, false);
  absl::flat_hash_map<uint64_t, absl::InlinedVector<uint32_t, 1>> chains;
  chains.reserve(std::min<size_t>(n, 1u << 20));
  std::vector<uint32_t> sig;
  for (uint32_t s : post) {
    const DFAState& st = states[s];
    const bool accepting = !st.finalizers.is_empty();
    bool is_live = accepting;
    sig.clear();
    sig.push_back(accepting ? 1 : 0);
    for (const auto& e : st.transitions.entries()) {
      sig.push_back(e.byte);
      sig.push_back(class_of[e.value]);
      is_live = is_live || live[e.value];
    }
    live[s] = is_live;
    const uint64_t h = absl::HashOf(absl::MakeConstSpan(sig));
    auto& chain = chains[h];
    uint32_t found = kDeadState;
    for (uint32_t c : chain) {
      const DFAState& rep = states[first_member[c]];
      if (rep.finalizers.is_empty() == accepting) continue;
      const auto& a = rep.transitions.entries();
      const auto& b = st.transitions.entries();
      if (a.size() != b.size()) continue;
      bool same = true;
      for (size_t j = 0; j < a.size() && same; ++j)
        same = a[j].byte == b[j].byte && class_of[a[j].value] == class_of[b[j].value];
      if (same) {
        found = c;
        break;
      }
    }
    if (found == kDeadState) {
      if (first_member.size() >= kU32Max) return std::nullopt;
      found = static_cast<uint32_t>(first_member.size());
      first_member.push_back(s);
      chain.push_back(found);
    }
    class_of[s] = found;
  }

  // Final numbering by the lowest state of each class.
  AcyclicSingleGroupPartition p;
  std::vector<uint32_t> final_id(first_member.size(), kDeadState);
  p.class_of.resize(n);
  for (uint32_t s = 0; s < n; ++s) {
    uint32_t& id = final_id[class_of[s]];
    if (id == kDeadState) {
      id = static_cast<uint32_t>(p.representatives.size());
      p.representatives.push_back(s);
    }
    p.class_of[s] = id;
  }
  p.live = std::move(live);
  return p;
}

// States whose finalizer set is non-empty, and every state with a byte path
// to one, by backward breadth-first search over the reverse index. A bool
// array rather than std::vector<bool>, so that the rebuild can view it as a
// span.
std::unique_ptr<bool[]> single_group_liveness(const DFA& dfa,
                                              const InverseTransitions& inverse) {
  const size_t n = dfa.num_states();
  auto live = std::make_unique<bool[]>(n);  // all false
  std::vector<uint32_t> queue;
  for (uint32_t s = 0; s < n; ++s) {
    if (!dfa.states()[s].finalizers.is_empty()) {
      live[s] = true;
      queue.push_back(s);
    }
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    inverse.for_each_into(queue[head], [&](uint8_t, uint32_t source) {
      if (!live[source]) {
        live[source] = true;
        queue.push_back(source);
      }
    });
  }
  return live;
}

}  // namespace

std::pair<DFA, StateMapping> rebuild_owned_from_flat_acyclic_partition(
    DFA dfa, const AcyclicSingleGroupPartition& partition) {
  const size_t n = dfa.num_states();
  if (partition.class_of.size() != n)
    fail_index("class list length", partition.class_of.size(), n);
  if (partition.live.size() != n)
    fail_index("liveness list length", partition.live.size(), n);
  const size_t classes = partition.representatives.size();
  // states_mut() empties all three caches.
  std::vector<DFAState> old = std::move(dfa.states_mut());
  std::vector<DFAState> kept;
  kept.reserve(classes);
  for (uint32_t rep : partition.representatives) {
    if (rep >= n) fail_index("representative", rep, n);
    DFAState st = std::move(old[rep]);
    BitSet futures(1);
    for (const auto& e : st.transitions.entries()) {
      if (e.value >= n) fail_index("transition target", e.value, n);
      if (partition.live[e.value]) {
        futures.set(0);
        break;
      }
    }
    st.possible_future_group_ids = std::move(futures);
    st.transitions.map_values([&](uint8_t, uint32_t& t) {
      if (t >= n) fail_index("transition target", t, n);
      const uint32_t c = partition.class_of[t];
      if (c >= classes) fail_index("class", c, classes);
      t = c;
    });
    kept.push_back(std::move(st));
  }
  dfa.states_mut() = std::move(kept);
  return {std::move(dfa), partition.class_of};
}

std::pair<DFA, StateMapping> minimize_with_state_mapping_preserve_unreachable(DFA dfa) {
  const bool profile = env_set_means_on(kProfileVar);
  const Stopwatch total;
  const size_t n = dfa.num_states();
  const DfaDerivedStats stats = dfa.derived_stats();
  if (stats.epsilon_edge_count != 0) return {std::move(dfa), identity_mapping(n)};
  if (n == 0) {
    dfa.clear_all_caches();
    return {std::move(dfa), {}};
  }
  clear_possible_futures_for_minimization(dfa);
  if (n == 1) {
    recompute_possible_futures(dfa);
    dfa.clear_all_caches();
    return {std::move(dfa), {0}};
  }

  Stopwatch phase;
  if (!env_set_means_on(kDisableAcyclicVar) && dfa.num_groups() == 1 &&
      !stats.has_self_loop) {
    if (auto partition = classify_acyclic_single_group(dfa)) {
      const double partition_ms = phase.elapsed_ms();
      auto result = rebuild_owned_from_flat_acyclic_partition(std::move(dfa), *partition);
      if (profile) {
        DiagLine(Channel::Profile, "lexer_minimize_preserve_acyclic")
            .kv("states", n)
            .ms("partition_ms", partition_ms)
            .ms("total_ms", total.elapsed_ms())
            .emit();
      }
      return result;
    }
    phase.restart();  // the abandoned attempt does not count
  }

  Partition partition = partition_by_finalizers(dfa);
  const double partition_ms = phase.elapsed_ms();
  phase.restart();
  const InverseTransitions inverse = InverseTransitions::build(dfa);
  Blocks blocks = hopcroft_refine_partition_impl_for_state_count(
      n, std::move(partition.block_of), std::move(partition.blocks), inverse);
  const double hopcroft_ms = phase.elapsed_ms();
  phase.restart();
  canonicalize_partition_blocks(blocks);
  const double canonicalize_ms = phase.elapsed_ms();
  phase.restart();
  std::unique_ptr<bool[]> live;
  std::optional<std::span<const bool>> liveness;
  if (dfa.num_groups() == 1) {
    live = single_group_liveness(dfa, inverse);
    liveness = std::span<const bool>(live.get(), n);
  }
  const double future_ms = phase.elapsed_ms();
  phase.restart();
  auto result = rebuild_owned_from_blocks_with_mapping_impl(std::move(dfa),
                                                            std::move(blocks), liveness);
  // The future recomputation may fill the stats cache; results start empty.
  result.first.clear_all_caches();
  if (profile) {
    DiagLine(Channel::Profile, "lexer_minimize_preserve")
        .kv("states", n)
        .ms("partition_ms", partition_ms)
        .ms("hopcroft_ms", hopcroft_ms)
        .ms("canonicalize_ms", canonicalize_ms)
        .ms("future_ms", future_ms)
        .ms("rebuild_ms", phase.elapsed_ms())
        .ms("total_ms", total.elapsed_ms())
        .emit();
  }
  return result;
}

std::vector<uint32_t> hopcroft_projected_observation_partition(
    std::span<const std::vector<std::pair<uint8_t, uint32_t>>> rows,
    std::span<const uint8_t> observation_codes) {
  const size_t n = rows.size();
  if (observation_codes.size() != n)
    fail_index("observation code count", observation_codes.size(), n);
  if (n == 0) return {};

  // Initial blocks by code, numbered by first occurrence.
  std::vector<uint32_t> block_of(n);
  Blocks blocks;
  {
    std::array<uint32_t, 256> block_of_code;
    block_of_code.fill(kDeadState);
    for (uint32_t s = 0; s < n; ++s) {
      uint32_t& b = block_of_code[observation_codes[s]];
      if (b == kDeadState) {
        b = static_cast<uint32_t>(blocks.size());
        blocks.emplace_back();
      }
      block_of[s] = b;
      blocks[b].push_back(s);
    }
  }

  // The reverse index is built from a transition-only DFA over the rows, so
  // the refinement sees exactly what it sees for a lexer DFA.
  DFA carrier(n);
  {
    std::vector<DFAState>& states = carrier.states_mut();
    std::vector<DfaTransitions::Entry> entries;
    for (size_t s = 0; s < n; ++s) {
      entries.clear();
      for (const auto& [byte, target] : rows[s]) {
        if (target >= n) fail_index("row target", target, n);
        entries.push_back({byte, target});
      }
      // Rows usually arrive in byte order; sort the rest so lookups by byte
      // stay valid. A repeated byte would make the row nondeterministic.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.byte < b.byte; });
      for (size_t j = 1; j < entries.size(); ++j)
        if (entries[j].byte == entries[j - 1].byte)
          fail_internal_invariant("observation row repeats a byte");
      states[s].transitions = DfaTransitions::from_sorted_entries(std::move(entries));
      entries = {};
    }
  }
  const InverseTransitions inverse = InverseTransitions::build(carrier);
  blocks = hopcroft_refine_partition_impl_for_state_count(n, std::move(block_of),
                                                          std::move(blocks), inverse);

  std::vector<uint32_t> classes(n, 0);
  for (size_t k = 0; k < blocks.size(); ++k)
    for (uint32_t s : blocks[k]) {
      if (s >= n) fail_index("block member", s, n);
      classes[s] = static_cast<uint32_t>(k + 1);
    }
  return classes;
}

}  // namespace kestrum::lexer
