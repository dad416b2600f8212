// Slice containment and repeat radii. Entry: slice_containment.h.
#include "mask_vocab/slice_containment.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <queue>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "base/invariant.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::mask_vocab {

namespace {

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s >= kUnreachableCost ? kUnreachableCost : static_cast<std::uint32_t>(s);
}

std::size_t slice_states(const VocabPartitionDfa& s) { return s.accepting.size(); }

bool live(const VocabPartitionDfa& s, std::uint64_t state) {
  return state < s.can_reach_accepting.size() && s.can_reach_accepting[state] != 0;
}

bool accepts(const VocabPartitionDfa& s, std::uint64_t state) {
  return state < s.accepting.size() && s.accepting[state] != 0;
}

std::uint32_t slice_target(const VocabPartitionDfa& s, std::uint64_t state, std::uint8_t klass) {
  const std::uint64_t at = state * s.class_count + klass;
  if (at >= s.transitions.size()) fail_internal_invariant("slice automaton transition outside its table");
  return s.transitions[at];
}

bool dfa_alive(const lexer::DFA& dfa, std::uint32_t g, std::uint32_t terminal) {
  const lexer::DFAState& st = dfa.states()[g];
  return st.finalizers.contains(terminal) || st.possible_future_group_ids.contains(terminal);
}

bool switch_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

namespace slice_containment_internal {
bool batch_rows_enabled() {
  static const bool on = !switch_set("KESTRUM_DISABLE_RAW_RADIUS_BATCH_ROWS");
  return on;
}
}  // namespace slice_containment_internal

std::vector<std::uint32_t> slice_finish_distances(const VocabPartitionDfa& slice,
                                                  std::span<const std::uint8_t> alphabet) {
  const std::size_t n = slice_states(slice);
  std::vector<std::vector<std::pair<std::uint32_t, std::uint8_t>>> reverse(n);
  std::vector<std::uint32_t> last_source(n, kUnreachableCost);
  for (std::size_t s = 0; s < n; ++s)
    for (std::uint8_t b : alphabet) {
      const std::uint32_t t = slice_target(slice, s, slice.byte_to_class[b]);
      if (t >= n || last_source[t] == s) continue;
      last_source[t] = static_cast<std::uint32_t>(s);
      reverse[t].emplace_back(static_cast<std::uint32_t>(s), accepts(slice, t) ? 1 : 0);
    }
  std::vector<std::uint32_t> dist(n, kUnreachableCost);
  std::deque<std::uint32_t> queue;
  for (std::size_t s = 0; s < n; ++s)
    if (accepts(slice, s)) {
      dist[s] = 0;
      queue.push_back(static_cast<std::uint32_t>(s));
    }
  while (!queue.empty()) {
    const std::uint32_t v = queue.front();
    queue.pop_front();
    for (const auto& [s, w] : reverse[v]) {
      const std::uint32_t d = sat_add(dist[v], w);
      if (d < dist[s]) {
        dist[s] = d;
        if (w == 1)
          queue.push_back(s);
        else
          queue.push_front(s);
      }
    }
  }
  return dist;
}

namespace {

constexpr std::uint64_t kProductStepLimit = 200000;

// Byte pairs (slice class, quotient class), each with its first byte: the
// alphabet of walks over the product of a slice and a quotient.
struct JointClass {
  std::uint8_t slice_class, quotient_class, byte;
};
using JointClasses = absl::InlinedVector<JointClass, 32>;

JointClasses joint_classes(const VocabPartitionDfa& slice, const tokenizer::TerminalProjectedQuotient& q) {
  JointClasses out;
  std::array<bool, 256 * 256> seen{};
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint8_t sc = slice.byte_to_class[b], qc = q.byte_to_class[b];
    if (seen[sc * 256u + qc]) continue;
    seen[sc * 256u + qc] = true;
    out.push_back(JointClass{sc, qc, static_cast<std::uint8_t>(b)});
  }
  return out;
}

std::vector<std::uint8_t> joint_bytes(const JointClasses& jc) {
  std::vector<std::uint8_t> out;
  out.reserve(jc.size());
  for (const JointClass& j : jc) out.push_back(j.byte);
  return out;
}

// The quotient target on a quotient class, or kDeadState.
std::uint32_t quotient_target(const tokenizer::TerminalProjectedQuotient& q, std::uint32_t state, std::uint8_t klass) {
  const std::uint64_t at = std::uint64_t{state} * q.class_count() + klass;
  return at < q.class_targets.size() ? q.class_targets[at] : lexer::kDeadState;
}

bool quotient_alive(const tokenizer::TerminalProjectedQuotient& q, std::uint32_t state) {
  return state < q.dfa.num_states() && (q.accepting(state) || q.has_future(state));
}

}  // namespace

std::optional<bool> terminal_partition_product_is_transparent(const tokenizer::TerminalProjectedQuotient& quotient,
                                                              const VocabPartitionDfa& slice, std::uint32_t state) {
  const std::optional<std::uint32_t> start = quotient.projected_state(state);
  if (!start) return std::nullopt;
  if (!quotient_alive(quotient, *start)) return false;
  if (!live(slice, 0)) return true;
  const JointClasses jc = joint_classes(slice, quotient);
  absl::flat_hash_set<std::pair<std::uint32_t, std::uint32_t>> visited;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{0, *start}};
  std::uint64_t steps = 0;
  while (!queue.empty()) {
    const auto [a, p] = queue.front();
    queue.pop_front();
    if (!visited.insert({a, p}).second) continue;
    for (const JointClass& j : jc) {
      if (++steps > kProductStepLimit) return std::nullopt;
      const std::uint32_t t = slice_target(slice, a, j.slice_class);
      if (!live(slice, t)) continue;
      const std::uint32_t target = quotient_target(quotient, p, j.quotient_class);
      if (target == lexer::kDeadState || !quotient_alive(quotient, target)) return false;
      if (!visited.contains({t, target})) queue.emplace_back(t, target);
    }
  }
  return true;
}

std::vector<bool> terminal_partition_all_transparent_states(const tokenizer::TerminalProjectedQuotient& q,
                                                            const VocabPartitionDfa& slice) {
  const std::size_t c = q.dfa.num_states();
  const std::size_t ns = slice_states(slice);
  std::vector<bool> out(c, false);
  if (c == 0 || ns == 0) return out;
  if (!live(slice, 0)) {
    for (std::uint32_t p = 0; p < c; ++p) out[p] = quotient_alive(q, p);
    return out;
  }
  const JointClasses jc = joint_classes(slice, q);
  // Product state (d, p) is d * c + p; a bad mark spreads backward from the
  // states that break on some viable byte.
  std::vector<std::uint8_t> bad(ns * c, 0);
  std::vector<absl::InlinedVector<std::uint64_t, 8>> preds(ns * c);
  std::deque<std::uint64_t> queue;
  const auto mark = [&](std::uint64_t x) {
    if (!bad[x]) {
      bad[x] = 1;
      queue.push_back(x);
    }
  };
  for (std::uint32_t d = 0; d < ns; ++d) {
    if (!live(slice, d)) continue;
    for (std::uint32_t p = 0; p < c; ++p) {
      const std::uint64_t at = std::uint64_t{d} * c + p;
      if (!quotient_alive(q, p)) {
        mark(at);
        continue;
      }
      for (const JointClass& j : jc) {
        const std::uint32_t d2 = slice_target(slice, d, j.slice_class);
        if (!live(slice, d2)) continue;
        const std::uint32_t p2 = quotient_target(q, p, j.quotient_class);
        if (p2 == lexer::kDeadState || !quotient_alive(q, p2)) {
          mark(at);
          break;
        }
        preds[std::uint64_t{d2} * c + p2].push_back(at);
      }
    }
  }
  while (!queue.empty()) {
    const std::uint64_t x = queue.front();
    queue.pop_front();
    for (std::uint64_t y : preds[x]) mark(y);
  }
  for (std::uint32_t p = 0; p < c; ++p) out[p] = !bad[p];
  return out;
}

std::optional<bool> projected_terminal_slice_contained(const DynamicMaskVocab& vocab, std::uint32_t terminal,
                                                       std::uint32_t state, std::uint32_t slice_id,
                                                       const VocabPartitionDfa& slice,
                                                       const tokenizer::Tokenizer* build_with) {
  // Answers live in the vocabulary's one map of slice answers, tagged as
  // projected (a slice id with a top bit set is computed, never stored).
  const bool memoised = vocab.memos && slice_id < 0x40000000u;
  if (memoised)
    if (auto hit = vocab.memos->cached_projected_slice_contained(terminal, state, slice_id)) return hit;
  if (build_with) vocab.prepare_runtime_projected_terminal_quotient(*build_with, terminal);
  const SharedQuotient q = vocab.projected_terminal_quotient(terminal, state);
  if (!q) return std::nullopt;
  const bool contained = terminal_partition_product_is_transparent(*q, slice, state).value_or(false);
  if (memoised) vocab.memos->cache_projected_slice_contained(terminal, state, slice_id, contained);
  return contained;
}

namespace {

// A 0-1 shortest-path search over (slice state, lexer state) pairs: a step
// into an accepting slice state costs one and queues at the back, any
// other step costs nothing and queues at the front.
struct ZeroOneSearch {
  struct Item {
    std::uint32_t a, q, c;
  };
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> cost;
  std::deque<Item> queue;

  explicit ZeroOneSearch(std::uint32_t start) : cost{{{0, start}, 0}}, queue{{0, start, 0}} {}
  // The next queued pair whose cost is still its best; none when done.
  std::optional<Item> pop() {
    while (!queue.empty()) {
      const Item it = queue.front();
      queue.pop_front();
      const auto found = cost.find({it.a, it.q});
      if (found != cost.end() && found->second == it.c) return it;
    }
    return std::nullopt;
  }
  // Records cost `c` for (a, q) when it is lower than the known one.
  void relax(std::uint32_t a, std::uint32_t q, std::uint32_t c, bool costs_one) {
    auto [slot, inserted] = cost.try_emplace({a, q}, c);
    if (!inserted) {
      if (slot->second <= c) return;
      slot->second = c;
    }
    if (costs_one)
      queue.push_back({a, q, c});
    else
      queue.push_front({a, q, c});
  }
};

}  // namespace

std::optional<std::uint32_t> projected_terminal_slice_repeat_radius(const DynamicMaskVocab& vocab,
                                                                    std::uint32_t terminal, std::uint32_t state,
                                                                    std::uint32_t slice_id,
                                                                    const VocabPartitionDfa& slice,
                                                                    std::uint32_t bound, std::uint64_t max_steps) {
  if (bound == 0 || slice_states(slice) == 0 || accepts(slice, 0)) return std::nullopt;
  const SliceProofMemos::RadiusKey key{terminal, state, slice_id, bound};
  if (vocab.slice_proof_memos)
    if (auto hit = vocab.slice_proof_memos->radius(key)) return hit;
  const SharedQuotient q = vocab.projected_terminal_quotient(terminal, state);
  if (!q) return std::nullopt;
  const std::uint32_t start = *q->projected_state(state);
  if (!quotient_alive(*q, start)) return 0u;
  const JointClasses jc = joint_classes(slice, *q);
  const std::vector<std::uint32_t> dist = slice_finish_distances(slice, joint_bytes(jc));
  const std::size_t ns = slice_states(slice);
  std::uint32_t best = bound == kUnreachableCost ? kUnreachableCost : bound + 1;
  ZeroOneSearch search(start);
  std::uint64_t steps = 0;
  while (const std::optional<ZeroOneSearch::Item> next = search.pop()) {
    const ZeroOneSearch::Item it = *next;
    if (it.c >= best || it.c > bound) continue;
    for (const JointClass& j : jc) {
      const std::uint32_t t = slice_target(slice, it.a, j.slice_class);
      if (t >= ns || !live(slice, t)) continue;
      const std::uint32_t nc = sat_add(it.c, accepts(slice, t) ? 1 : 0);
      if (dist[t] == kUnreachableCost) continue;
      const std::uint32_t total = sat_add(nc, dist[t]);
      if (total > bound) continue;
      if (++steps > max_steps) return std::nullopt;
      const std::uint32_t target = quotient_target(*q, it.q, j.quotient_class);
      if (target == lexer::kDeadState || !quotient_alive(*q, target)) {
        best = std::min(best, total);
        continue;
      }
      if (nc >= best) continue;
      search.relax(t, target, nc, accepts(slice, t));
    }
  }
  const std::uint32_t radius = std::min(bound, best == 0 ? 0 : best - 1);
  if (vocab.slice_proof_memos) vocab.slice_proof_memos->store_radius(key, radius);
  return radius;
}

std::vector<std::uint32_t> terminal_partition_all_repeat_radii(const tokenizer::TerminalProjectedQuotient& quotient,
                                                               const VocabPartitionDfa& slice, std::uint32_t bound) {
  const std::size_t n = quotient.dfa.num_states();
  const std::size_t ns = slice_states(slice);
  if (ns == 0 || bound == 0 || n == 0) return std::vector<std::uint32_t>(n, 0);
  const JointClasses jc = joint_classes(slice, quotient);
  const std::vector<std::uint32_t> dist = slice_finish_distances(slice, joint_bytes(jc));
  std::vector<std::uint32_t> cost(ns * n, kUnreachableCost);
  std::vector<absl::InlinedVector<std::pair<std::uint32_t, std::uint8_t>, 8>> preds(ns * n);
  using HeapItem = std::pair<std::uint32_t, std::uint64_t>;  // (cost, pair)
  std::priority_queue<HeapItem, std::vector<HeapItem>, std::greater<>> heap;
  for (std::size_t l = 0; l < ns; ++l) {
    if (!live(slice, l)) continue;
    for (std::uint32_t q = 0; q < n; ++q) {
      const std::uint64_t pair = l * n + q;
      if (!quotient_alive(quotient, q)) {
        cost[pair] = 0;
        heap.emplace(0, pair);
        continue;
      }
      for (const JointClass& j : jc) {
        const std::uint32_t t = slice_target(slice, l, j.slice_class);
        if (!live(slice, t) || t >= ns) continue;
        const std::uint8_t a = accepts(slice, t) ? 1 : 0;
        const std::uint32_t target = quotient_target(quotient, q, j.quotient_class);
        if (target != lexer::kDeadState && quotient_alive(quotient, target)) {
          preds[std::uint64_t{t} * n + target].emplace_back(static_cast<std::uint32_t>(pair), a);
        } else {
          const std::uint32_t seed = sat_add(a, dist[t]);
          if (seed < cost[pair]) {
            cost[pair] = seed;
            heap.emplace(seed, pair);
          }
        }
      }
    }
  }
  while (!heap.empty()) {
    const auto [c, pair] = heap.top();
    heap.pop();
    if (cost[pair] != c) continue;
    for (const auto& [p, w] : preds[pair]) {
      const std::uint32_t nc = sat_add(c, w);
      if (nc < cost[p]) {
        cost[p] = nc;
        heap.emplace(nc, p);
      }
    }
  }
  std::vector<std::uint32_t> radii(n, 0);
  for (std::uint32_t q = 0; q < n; ++q) {
    if (!quotient_alive(quotient, q)) continue;
    const std::uint32_t c = live(slice, 0) ? cost[q] : kUnreachableCost;
    radii[q] = c == kUnreachableCost ? bound : std::min(bound, c == 0 ? 0 : c - 1);
  }
  return radii;
}

std::optional<std::uint32_t> raw_terminal_slice_repeat_radius(const DynamicMaskVocab& vocab,
                                                              const tokenizer::Tokenizer& tok,
                                                              std::uint32_t terminal, std::uint32_t state,
                                                              std::uint32_t slice_id, const VocabPartitionDfa& slice,
                                                              std::uint32_t bound, std::uint64_t max_steps) {
  const std::uint32_t states = tok.num_states();
  auto plain = [&](std::uint32_t s) {
    return s < states && !tok.state_is_virtual_runtime(s) && !tok.state_has_epsilon_transitions(s);
  };
  if (bound == 0 || !plain(state) || slice_states(slice) == 0 || accepts(slice, 0)) return std::nullopt;
  const SliceProofMemos::RawRadiusKey key{terminal, state, slice_id, bound, max_steps};
  if (vocab.slice_proof_memos)
    if (auto hit = vocab.slice_proof_memos->raw_radius(key)) return hit;

  static const bool batch = slice_containment_internal::batch_rows_enabled();
  static const bool assert_rows = switch_set("KESTRUM_ASSERT_RAW_RADIUS_BATCH_ROWS");
  static const bool profile = switch_set("KESTRUM_PROFILE_RAW_TERMINAL_RADIUS");
  const auto t0 = std::chrono::steady_clock::now();

  std::array<std::uint8_t, 256> all_bytes{};
  for (unsigned b = 0; b < 256; ++b) all_bytes[b] = static_cast<std::uint8_t>(b);
  const std::vector<std::uint32_t> dist = slice_finish_distances(slice, all_bytes);
  const std::size_t ns = slice_states(slice);

  std::uint32_t best = bound == kUnreachableCost ? kUnreachableCost : bound + 1;
  ZeroOneSearch search(state);
  std::uint64_t steps = 0;
  std::uint64_t expanded = 0;
  bool cut = false;
  std::array<std::uint32_t, 256> row{};
  while (!cut) {
    const std::optional<ZeroOneSearch::Item> next = search.pop();
    if (!next) break;
    const ZeroOneSearch::Item it = *next;
    if (it.c >= best || it.c > bound) continue;
    if (!plain(it.q)) {
      cut = true;
      break;
    }
    ++expanded;
    if (batch) {
      tok.fill_transition_row(it.q, row);
      if (assert_rows)
        for (unsigned b = 0; b < 256; ++b) {
          const std::uint32_t stepped = tok.step(it.q, static_cast<std::uint8_t>(b)).value_or(lexer::kDeadState);
          if (stepped != row[b])
            fail_internal_invariant("raw radius batch row differs from the tokenizer step: " + std::to_string(row[b]) +
                                    " vs " + std::to_string(stepped));
        }
    }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> last;
    for (unsigned bi = 0; bi < 256 && !cut; ++bi) {
      const auto b = static_cast<std::uint8_t>(bi);
      const std::uint32_t t = slice_target(slice, it.a, slice.byte_to_class[b]);
      if (t >= ns || !live(slice, t)) continue;
      const std::uint32_t nc = sat_add(it.c, accepts(slice, t) ? 1 : 0);
      if (dist[t] == kUnreachableCost) continue;
      const std::uint32_t total = sat_add(nc, dist[t]);
      if (total > bound || total >= best) continue;
      const std::uint32_t target =
          batch ? row[b] : tok.step(it.q, b).value_or(lexer::kDeadState);
      if (batch) {
        if (last && last->first == t && last->second == target) continue;
        last = std::pair{t, target};
      }
      if (++steps > max_steps) {
        cut = true;
        break;
      }
      if (target == lexer::kDeadState) {
        best = std::min(best, total);
        continue;
      }
      if (tok.state_is_virtual_runtime(target)) {
        cut = true;
        break;
      }
      if (target >= states || !tokenizer::state_live_for_terminal(tok, target, terminal)) {
        best = std::min(best, total);
        continue;
      }
      if (tok.state_has_epsilon_transitions(target)) {
        cut = true;
        break;
      }
      search.relax(t, target, nc, accepts(slice, t));
    }
  }
  const std::uint32_t radius = cut ? 0 : std::min(bound, best == 0 ? 0 : best - 1);
  if (vocab.slice_proof_memos) vocab.slice_proof_memos->store_raw_radius(key, radius);
  if (profile) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "[raw_terminal_radius] source=%u terminal=%u radius=%u complete=%s work=%llu states=%llu max=%u ms=%.3f\n",
                 state, terminal, radius, cut ? "false" : "true", static_cast<unsigned long long>(steps),
                 static_cast<unsigned long long>(expanded), bound, ms);
  }
  return radius;
}

// ---------------------------------------------------------------------------
// All states at once.

namespace {

struct SliceTables {
  std::array<std::uint32_t, 256> class_size{};
  std::array<std::uint8_t, 256> class_rep{};
  // Per live slice state: (class, target, target accepts) for the classes
  // whose target is live.
  std::vector<absl::InlinedVector<std::tuple<std::uint8_t, std::uint32_t, std::uint8_t>, 8>> edges;
};

SliceTables slice_tables(const VocabPartitionDfa& slice) {
  SliceTables t;
  for (unsigned b = 256; b-- > 0;) {
    const std::uint8_t k = slice.byte_to_class[b];
    ++t.class_size[k];
    t.class_rep[k] = static_cast<std::uint8_t>(b);
  }
  const std::size_t ns = slice_states(slice);
  t.edges.resize(ns);
  for (std::size_t l = 0; l < ns; ++l) {
    if (!live(slice, l)) continue;
    for (std::uint64_t k = 0; k < slice.class_count && k < 256; ++k) {
      if (t.class_size[k] == 0) continue;
      const std::uint32_t target = slice_target(slice, l, static_cast<std::uint8_t>(k));
      if (target < ns && live(slice, target))
        t.edges[l].emplace_back(static_cast<std::uint8_t>(k), target, accepts(slice, target) ? 1 : 0);
    }
  }
  return t;
}

// Per alive DFA state and slice class: how many bytes of the class lead to
// an alive state, and the distinct such targets in transition order.
struct ClassRows {
  std::array<std::uint32_t, 256> live_count{};
  std::array<absl::InlinedVector<std::uint32_t, 4>, 256> targets;
};

void class_rows(const lexer::DFA& dfa, std::uint32_t g, std::uint32_t terminal, const VocabPartitionDfa& slice,
                ClassRows& out) {
  for (auto& v : out.targets) v.clear();
  out.live_count.fill(0);
  for (const auto& e : dfa.states()[g].transitions) {
    if (e.value >= dfa.num_states() || !dfa_alive(dfa, e.value, terminal)) continue;
    const std::uint8_t k = slice.byte_to_class[e.byte];
    ++out.live_count[k];
    auto& list = out.targets[k];
    if (std::find(list.begin(), list.end(), e.value) == list.end()) list.push_back(e.value);
  }
}

}  // namespace

std::optional<PartitionTransparency> terminal_dfa_partition_all_transparent_states(const lexer::DFA& dfa,
                                                                                   std::uint32_t terminal,
                                                                                   const VocabPartitionDfa& slice) {
  if (dfa.has_epsilon_transitions()) return std::nullopt;
  PartitionTransparency out;
  const std::size_t n = dfa.num_states();
  const std::size_t ns = slice_states(slice);
  out.transparent.assign(n, false);
  if (n == 0 || ns == 0 || slice.class_count == 0) return out;
  const SliceTables st = slice_tables(slice);
  const std::size_t pairs = ns * n;
  std::vector<std::uint8_t> bad(pairs, 0);
  std::vector<absl::InlinedVector<std::uint64_t, 8>> preds(pairs);
  std::deque<std::uint64_t> queue;
  auto mark = [&](std::uint64_t p) {
    if (!bad[p]) {
      bad[p] = 1;
      queue.push_back(p);
    }
  };
  ClassRows rows;
  for (std::uint32_t g = 0; g < n; ++g) {
    if (!dfa_alive(dfa, g, terminal)) {
      for (std::size_t l = 0; l < ns; ++l)
        if (live(slice, l)) mark(l * n + g);
      continue;
    }
    class_rows(dfa, g, terminal, slice, rows);
    for (std::size_t l = 0; l < ns; ++l) {
      if (!live(slice, l)) continue;
      bool breaks = false;
      for (const auto& [k, t, a] : st.edges[l]) breaks = breaks || rows.live_count[k] != st.class_size[k];
      if (breaks) {
        mark(l * n + g);
        continue;
      }
      for (const auto& [k, t, a] : st.edges[l])
        for (std::uint32_t g2 : rows.targets[k]) {
          preds[std::uint64_t{t} * n + g2].push_back(l * n + g);
          ++out.product_edges;
        }
    }
  }
  while (!queue.empty()) {
    const std::uint64_t p = queue.front();
    queue.pop_front();
    for (std::uint64_t q : preds[p]) mark(q);
  }
  const bool start_live = live(slice, 0);
  for (std::uint32_t g = 0; g < n; ++g) out.transparent[g] = start_live ? !bad[g] : dfa_alive(dfa, g, terminal);
  out.product_pairs = pairs;
  return out;
}

std::optional<PartitionTransparencyRadii> terminal_dfa_partition_all_transparency_and_repeat_radii(
    const lexer::DFA& dfa, std::uint32_t terminal, const VocabPartitionDfa& slice, std::uint32_t bound) {
  if (dfa.has_epsilon_transitions()) return std::nullopt;
  PartitionTransparencyRadii out;
  const std::size_t n = dfa.num_states();
  const std::size_t ns = slice_states(slice);
  out.transparent.assign(n, false);
  out.radii.assign(n, 0);
  if (n == 0 || ns == 0 || slice.class_count == 0) return out;
  std::vector<std::uint8_t> alive(n);
  for (std::uint32_t g = 0; g < n; ++g) alive[g] = dfa_alive(dfa, g, terminal) ? 1 : 0;
  const SliceTables st = slice_tables(slice);
  std::vector<std::uint8_t> reps;
  for (std::uint64_t k = 0; k < slice.class_count && k < 256; ++k)
    if (st.class_size[k] > 0) reps.push_back(st.class_rep[k]);
  const std::vector<std::uint32_t> dist = slice_finish_distances(slice, reps);

  const std::size_t pairs = ns * n;
  std::vector<std::uint32_t> cost(pairs, kUnreachableCost);
  std::vector<absl::InlinedVector<std::pair<std::uint64_t, std::uint8_t>, 8>> preds(pairs);
  std::uint32_t max_seed = 0;
  ClassRows rows;
  for (std::size_t l = 0; l < ns; ++l) {
    if (!live(slice, l)) continue;
    for (std::uint32_t g = 0; g < n; ++g) {
      const std::uint64_t p = l * n + g;
      if (!alive[g]) {
        cost[p] = 0;
        continue;
      }
      class_rows(dfa, g, terminal, slice, rows);
      for (const auto& [k, t, a] : st.edges[l]) {
        if (rows.live_count[k] != st.class_size[k]) {
          const std::uint32_t seed = sat_add(a, dist[t]);
          cost[p] = std::min(cost[p], seed);
          if (seed != kUnreachableCost) max_seed = std::max(max_seed, seed);
        }
        for (std::uint32_t g2 : rows.targets[k]) {
          preds[std::uint64_t{t} * n + g2].emplace_back(p, a);
          ++out.product_edges;
        }
      }
    }
  }
  if (max_seed < 2) {
    std::deque<std::pair<std::uint64_t, std::uint32_t>> queue;
    for (std::uint64_t p = 0; p < pairs; ++p) {
      if (cost[p] == 0) queue.emplace_front(p, 0);
      else if (cost[p] == 1) queue.emplace_back(p, 1);
    }
    while (!queue.empty()) {
      const auto [p, c] = queue.front();
      queue.pop_front();
      if (cost[p] != c) continue;
      for (const auto& [q, w] : preds[p]) {
        const std::uint32_t nc = sat_add(c, w);
        if (nc < cost[q]) {
          cost[q] = nc;
          if (w == 1)
            queue.emplace_back(q, nc);
          else
            queue.emplace_front(q, nc);
        }
      }
    }
  } else {
    using Entry = std::pair<std::uint32_t, std::uint64_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
    for (std::uint64_t p = 0; p < pairs; ++p)
      if (cost[p] != kUnreachableCost) heap.emplace(cost[p], p);
    while (!heap.empty()) {
      const auto [c, p] = heap.top();
      heap.pop();
      if (cost[p] != c) continue;
      for (const auto& [q, w] : preds[p]) {
        const std::uint32_t nc = sat_add(c, w);
        if (nc < cost[q]) {
          cost[q] = nc;
          heap.emplace(nc, q);
        }
      }
    }
  }
  const bool start_live = live(slice, 0);
  for (std::uint32_t g = 0; g < n; ++g) {
    const std::uint32_t c = start_live ? cost[g] : kUnreachableCost;
    out.transparent[g] = alive[g] && c == kUnreachableCost;
    if (!alive[g])
      out.radii[g] = 0;
    else if (c == kUnreachableCost)
      out.radii[g] = bound;
    else
      out.radii[g] = std::min(bound, c == 0 ? 0 : c - 1);
  }
  out.product_pairs = pairs;
  return out;
}

}  // namespace kestrum::mask_vocab
