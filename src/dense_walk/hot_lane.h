// The dense walk's hot lane: one trie walk that carries, per depth, a
// single branch as a one-byte code (or a pair of bare branches), for walks
// that start from one bare root branch.
//
//   FullWalkHotScalarCache        lexer states interned as one-byte codes,
//                                 with one 256-code row per state
//   dense_hot_transition_miss     fills one row cell from the walk table
//   dense_hot_root_probe          decides whether steps test liveness
//   dense_hot_refresh_liveness    copies an entry's boundary row for the
//                                 interned states
//   dense_hot_scalar_escape,      the general step for the bytes the codes
//   dense_hot_two_escape          cannot carry (token ends, pairs)
//   try_dense_hot_scalar_edges    the lane
//
// A row cell is the successor's code (0-252), kHotEscape (the successor
// ends a terminal, or found no code), kHotDead, or kHotUnknown (not read
// yet). Per step the lane reads one byte of a row and, when it tests
// liveness, one byte of a 253-byte copy of the live parser entry's
// boundary row, so the boundary memo is expanded to byte rows first.
//
// Whatever the codes cannot carry (a guarded branch, three branches, a
// 254th state) makes the lane stop with Declined and say where: the depth
// codes of the current path and the branch before the step that failed
// (HotLaneFrame), from which the dense walk goes on with its general forms
// (mask words written so far stay valid). Every step the lane takes is a
// step the general walk takes on the same branches, so its mask is the
// dense walk's bit for bit; the fill's post-steps (special, placeholder,
// empty-byte and end tokens) run on the walk's output afterwards in every
// case (walker_select.cc).
//
// State: everything here belongs to one walk on one thread. The hot-scalar
// cache's storage is reused by the next walk on the same thread, but its
// contents are cleared at the start of every walk (codes name states of
// one table), so nothing one walk learned can answer for another table,
// constraint or vocabulary.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/invariant.h"
#include "dense_walk/dense_walk_kernels.h"
#include "dynamic_mask/hot_scalar_cache.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::dynamic_mask::full_walk_dense {

using dynamic_mask::kHotDead;
using dynamic_mask::kHotEscape;
using dynamic_mask::kHotSlots;
using dynamic_mask::kHotUnknown;

// Depth codes beyond the one-byte state codes.
inline constexpr std::uint8_t kPairSplit = 253;   // two branches, two entries
inline constexpr std::uint8_t kPairShared = 254;  // two branches, one entry
inline constexpr std::uint8_t kDepthUnset = 255;

using dynamic_mask::FullWalkHotScalarCache;
using dynamic_mask::HotScalarCacheLease;

template <class Table>
std::uint8_t dense_hot_transition_miss(FullWalkHotScalarCache& hot, Table& table, std::uint8_t slot,
                                       std::uint8_t byte) {
  return hot_scalar_transition_miss(hot, table, slot, byte);
}

// liveness[i] := row[state of code i] for every held code.
inline void dense_hot_refresh_liveness(std::span<const std::uint32_t> states, const std::uint8_t* row,
                                       std::array<std::uint8_t, kHotSlots>& liveness) {
  if (states.size() > kHotSlots) fail_internal_invariant("hot lane holds more than 253 states");
  for (std::size_t i = 0; i < states.size(); ++i) liveness[i] = row[states[i]];
}

// The boundary check of (entry, state) out of the lane's loop: the stored
// code, else computed and stored.
template <class Table>
[[gnu::noinline]] bool dense_hot_physical_boundary_miss(DenseWalk<Table>& w, std::uint32_t entry,
                                                        std::uint32_t state) {
  return dense_boundary_allowed(w, entry, state);
}

// Original tokens under a trie node of the vocabulary's trie.
inline std::size_t hot_subtree_token_count(const mask_vocab::DynamicMaskVocab& vocab,
                                           const mask_vocab::DynamicMaskTrie& trie, std::uint32_t node) {
  if (&trie != vocab.trie.get()) return 0;  // TODO: slice tries count their own tokens once they exist
  return vocab.subtree_original_tokens(node).size();
}

// Whether the lane should test liveness at every step: more than 255
// original tokens start with a byte that takes the root to a plain state
// the root entry cannot go on from (or the probe cannot run). Warms the
// root row and the boundary codes of the states it tests. With `first`
// only that root byte is scanned.
template <class Table>
bool dense_hot_root_probe(DenseWalk<Table>& w, const mask_vocab::DynamicMaskVocab& vocab,
                          const mask_vocab::DynamicMaskTrie& trie, FullWalkHotScalarCache& hot,
                          std::uint32_t root_lexer, std::uint32_t root_entry,
                          std::optional<std::uint8_t> first = std::nullopt) {
  if (!trie.full_walk_root_byte_op_starts) return true;
  const std::optional<std::uint8_t> root = hot.intern(root_lexer);
  if (!root) return true;
  const auto& starts = trie.full_walk_root_byte_op_starts->entries;
  std::uint64_t dead = 0;
  const unsigned lo = first ? *first : 0, hi = first ? *first : 255;
  for (unsigned b = lo; b <= hi; ++b) {
    const std::uint32_t op = starts[b];
    if (op == mask_vocab::kNoRootByteOp) continue;
    if (op >= trie.full_walk_op_edges.size()) fail_internal_invariant("root byte op outside the trie");
    const std::uint32_t node = trie.walk_edges[trie.full_walk_op_edges[op]].child;
    if (node >= trie.nodes.size()) fail_internal_invariant("root byte edge leads outside the trie");
    const auto byte = static_cast<std::uint8_t>(b);
    std::uint8_t code = hot.cell(*root, byte);
    if (code == kHotUnknown) code = dense_hot_transition_miss(hot, w.table, *root, byte);
    if (code == kHotEscape || code == kHotDead) continue;
    if (dense_boundary_allowed(w, root_entry, hot.state(code))) continue;
    dead += hot_subtree_token_count(vocab, trie, node);
    if (dead > 255) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Escapes.

struct HotEscapeResult {
  enum Tag : std::uint32_t { Dead = 0, Scalar = 1, Pair = 2, Decline = 3 };
  Tag tag = Dead;
  std::array<std::uint32_t, 4> v{};  // Scalar: lexer, entry. Pair: lexer, entry, lexer, entry.
  void scalar(std::uint32_t l, std::uint32_t e) {
    tag = Scalar;
    v = {l, e, 0, 0};
  }
  void pair(std::uint32_t l0, std::uint32_t e0, std::uint32_t l1, std::uint32_t e1) {
    tag = Pair;
    v = {l0, e0, l1, e1};
  }
};

// What the escapes share with the lane.
template <class Table>
struct HotLaneContext {
  DenseWalk<Table>& w;
  const mask_vocab::DynamicMaskVocab& vocab;
  DenseUnionMemos& unions;  // projection unions of the lane run, negative answers included
  BranchList& scratch;      // the general kernels' output
};

// Two bare branches (a, ea), (b, eb), in this order: one branch when they
// are one, or share their entry and the vocabulary has a state standing for
// both lexer states; else the pair.
template <class Table>
void hot_pair_rule(HotLaneContext<Table>& x, std::uint32_t a, std::uint32_t ea, std::uint32_t b, std::uint32_t eb,
                   HotEscapeResult& r) {
  if (ea == eb) {
    if (a == b) return r.scalar(a, ea);
    // A table that makes unions of its own (the lazy union table) first.
    if constexpr (requires(std::span<const std::uint32_t> s) { x.w.table.union_states(s); }) {
      const std::uint32_t both[] = {a, b};
      if (const std::optional<std::uint32_t> u = x.w.table.union_states(both)) return r.scalar(*u, ea);
    }
    if (const std::optional<std::uint32_t> u = full_walk_projection_union_two(x.vocab, x.unions, a, b))
      return r.scalar(*u, ea);
  }
  r.pair(a, ea, b, eb);
}

// A stepped branch list as the lane carries it: none, one bare branch, two
// bare branches; anything else (a guard, three branches) declines.
template <class Table>
void hot_report_list(HotLaneContext<Table>& x, const BranchList& l, HotEscapeResult& r) {
  if (l.empty()) {
    r.tag = HotEscapeResult::Dead;
  } else if (l.size() == 1 && l[0].guard.empty()) {
    r.scalar(l[0].lexer, l[0].parser);
  } else if (l.size() == 2 && l[0].guard.empty() && l[1].guard.empty()) {
    hot_pair_rule(x, l[0].lexer, l[0].parser, l[1].lexer, l[1].parser, r);
  } else {
    r.tag = HotEscapeResult::Decline;
  }
}

// One branch (s, e) over `byte` when its successor has no code: a plain
// successor goes on under the same entry (the lane tests its liveness); a
// terminal end yields the restart branch and the continuing one, computed
// without a branch list when one terminal ends there.
template <class Table>
void dense_hot_scalar_escape(HotLaneContext<Table>& x, std::uint32_t s, std::uint8_t byte, std::uint32_t e,
                             HotEscapeResult& r) {
  DenseWalk<Table>& w = x.w;
  const WalkCell c = w.table.cell(s, byte);
  if (c.dead()) {
    r.tag = HotEscapeResult::Dead;
    return;
  }
  const std::uint32_t t = c.target;
  if (!c.finalizer) return r.scalar(t, e);
  const std::uint32_t g = w.table.finalizer_code(t);
  if (g == mask_vocab::kManyFinalizersCode) {
    x.scratch.clear();
    full_walk_scalar_finalizer(w, t, e, x.scratch);
    return hot_report_list(x, x.scratch, r);
  }
  if (g == mask_vocab::kNoFinalizerCode) return r.scalar(t, e);
  const std::uint32_t child = w.parsers.advance(e, g);
  if (child == kNoParser) return r.scalar(t, e);
  // The restart branch carries a longest-match guard whenever g can grow
  // from t, the ignore terminal included (see dense_walk_kernels.h): the
  // lane cannot carry it.
  if (w.table.single_finalizer_continues(t)) {
    r.tag = HotEscapeResult::Decline;
    return;
  }
  // The restart branch at the continuing branch's own state merges with
  // it, as the general step merges them.
  if (t == w.restart) return r.scalar(t, w.parsers.merge(child, e));
  hot_pair_rule(x, w.restart, child, t, e, r);
}

// The pair ((s0, e0), (s1, e1)) over `byte`: plain successors by their
// boundary checks (branch 0 first), terminal ends and dead cells through
// the two-branch finalizing step.
template <class Table>
void dense_hot_two_escape(HotLaneContext<Table>& x, const std::array<std::uint32_t, 4>& p, std::uint8_t byte,
                          HotEscapeResult& r) {
  DenseWalk<Table>& w = x.w;
  const WalkCell c0 = w.table.cell(p[0], byte);
  const WalkCell c1 = w.table.cell(p[2], byte);
  if (c0.dead() || c1.dead() || c0.finalizer || c1.finalizer) {
    full_walk_step_two_finalizing(w, p[1], c0, p[3], c1, x.scratch);
    return hot_report_list(x, x.scratch, r);
  }
  const bool a0 = dense_boundary_allowed(w, p[1], c0.target);
  const bool a1 = dense_boundary_allowed(w, p[3], c1.target);
  if (a0 && a1) {
    // One lexer state: one branch over the union of the stacks, as the
    // general pair step does.
    if (c0.target == c1.target) return r.scalar(c0.target, w.parsers.merge(p[1], p[3]));
    return hot_pair_rule(x, c0.target, p[1], c1.target, p[3], r);
  }
  if (a0) return r.scalar(c0.target, p[1]);
  if (a1) return r.scalar(c1.target, p[3]);
  r.tag = HotEscapeResult::Dead;
}

// ---------------------------------------------------------------------------
// The lane.

enum class HotLaneOutcome : std::uint8_t { Completed, Declined };

// The walk tables the lane runs over: the flat tables here and tables
// that say so with a `kHotLane` member (the cached subset table, the lazy
// union table); the lane reaches them only through the table's operations. Walks over any other table never
// enter the lane.
template <class Table>
inline constexpr bool kHotLaneTable = false;
template <class Cell>
inline constexpr bool kHotLaneTable<FullWalkFlat<Cell>> = true;
template <class Table>
  requires(Table::kHotLane)
inline constexpr bool kHotLaneTable<Table> = true;

// Where an observing lane reports, on completion, the original tokens
// under its pruned children and under the whole trie: the table's output
// hint for the root when it keeps hints (flat tables keep none).
template <class Table>
void hot_lane_output_hint(Table& table, std::uint32_t root_lexer, std::uint64_t dead, std::uint64_t total) {
  if constexpr (requires { table.store_output_hint(root_lexer, dead, total); })
    table.store_output_hint(root_lexer, dead, total);
}

// The ops to walk when bounded: [first_op, end_op), `first_marker` kept for
// callers that count markers (this walk reads markers by node).
struct DenseHotRootRange {
  std::uint32_t tag = 0;  // 1: present
  std::uint32_t first_op = 0;
  std::uint32_t end_op = 0;
  std::uint64_t first_marker = 0;
};

inline constexpr std::uint32_t kNoResume = 0xFFFFFFFFu;

// The lane's per-depth branches, kept by the caller so that a declined
// lane can be resumed by the general walk: at `resume_op` the general walk
// redoes that op from the branches of depths up to the op's parent depth
// and, when the op continues an edge, from `current` (the branch before the
// op's byte).
struct HotLaneFrame {
  std::array<std::uint8_t, 256> codes{};
  std::array<std::uint32_t, 256> entries{};
  std::array<std::array<std::uint32_t, 4>, 256> pairs{};
  std::uint32_t resume_op = kNoResume;
  std::uint8_t current_code = kDepthUnset;
  std::uint32_t current_entry = 0;
  std::array<std::uint32_t, 4> current_pair{};
  std::uint64_t dead_tokens = 0;  // with OBSERVE: original tokens under pruned children
  std::uint64_t ops = 0, token_ends = 0, allowed_token_ends = 0, skipped_subtrees = 0;
};

// Clears every marker bit of one token-end marker.
inline void clear_token_marker(std::uint64_t m, std::span<std::uint32_t> out,
                               std::span<const std::uint32_t> word_offsets,
                               std::span<const mask_vocab::WordMask> word_masks) {
  if (m == 0) return;
  if ((m & mask_vocab::kSpillMarker) == 0) {
    const auto word = static_cast<std::uint32_t>(m >> 32);
    if (word < out.size()) out[word] &= ~static_cast<std::uint32_t>(m);
    return;
  }
  const auto t = static_cast<std::uint32_t>(m) - 1;
  for (std::uint32_t i = word_offsets[t]; i < word_offsets[t + 1]; ++i)
    if (word_masks[i].word < out.size()) out[word_masks[i].word] &= ~word_masks[i].bits;
}

// Walks the trie (or, BOUNDED, the ops of `range`) from the root branch
// (root_lexer, root_entry). POSITIVE ORs accepted tokens into zeroed words;
// otherwise the words arrive holding every token and rejected ones (and
// every token under a pruned child) are cleared. PRUNE tests liveness at
// every step to a code, not only at token ends. OBSERVE counts the
// original tokens under pruned children (flat tables keep no output hint,
// so the count is only reported in the frame).
template <bool POSITIVE, bool PRUNE, bool OBSERVE, bool BOUNDED, class Table>
HotLaneOutcome try_dense_hot_scalar_edges(HotLaneContext<Table>& x, const mask_vocab::DynamicMaskTrie& trie,
                                          FullWalkHotScalarCache& hot, std::uint32_t root_lexer,
                                          std::uint32_t root_entry, const DenseHotRootRange& range,
                                          HotLaneFrame& f, std::span<std::uint32_t> out) {
  DenseWalk<Table>& w = x.w;
  const mask_vocab::DynamicMaskVocab& vocab = x.vocab;
  f.resume_op = kNoResume;
  const auto& ops = trie.full_walk_ops;
  const auto& op_edges = trie.full_walk_op_edges;
  const auto& walk_edges = trie.walk_edges;
  const std::size_t n = ops.size();
  // L1: depths beyond a byte are not carried. An edge without bytes (the
  // prefix tree keeps a few) hands its node's branch to its child as it
  // is, as the general walk does.
  if (trie.full_walk_max_parent_depth > 254) return HotLaneOutcome::Declined;
  if (&trie != vocab.trie.get()) return HotLaneOutcome::Declined;  // no marker table for other tries
  if (!hot.intern(w.restart)) return HotLaneOutcome::Declined;
  const std::optional<std::uint8_t> root = hot.intern(root_lexer);
  if (!root) return HotLaneOutcome::Declined;
  f.codes.fill(kDepthUnset);
  f.codes[0] = *root;
  f.entries[0] = root_entry;
  if constexpr (BOUNDED) {
    if (range.tag != 1) return HotLaneOutcome::Declined;
    if (range.first_op > n) fail_internal_invariant("hot lane range starts beyond the ops");
  }
  const std::span<const std::uint64_t> markers(*vocab.node_token_markers);
  const std::span<const std::uint32_t> word_offsets(*vocab.canonical_original_word_offsets);
  const std::span<const mask_vocab::WordMask> word_masks(*vocab.canonical_original_word_masks);

  // L3: the live entry's boundary row, and its codes for the held states.
  w.boundary.expand();
  std::array<std::uint8_t, kHotSlots> liveness{};
  std::uint32_t live = root_entry;
  const std::uint8_t* row = nullptr;
  auto load_row = [&](std::uint32_t e) {
    row = w.boundary.row(e);
    liveness.fill(0);
    dense_hot_refresh_liveness(hot.states(), row, liveness);
    live = e;
  };
  load_row(root_entry);

  std::size_t i = 0, end = n;
  if constexpr (BOUNDED) {
    if (range.first_op >= range.end_op || range.first_op == n) return HotLaneOutcome::Completed;
    i = range.first_op;
    end = std::min<std::size_t>(range.end_op, n);
  }
  if (n == 0) return HotLaneOutcome::Completed;

  // A code's liveness under the live entry, computed on a miss.
  auto alive = [&](std::uint8_t code) -> bool {
    const std::uint8_t l = liveness[code];
    if (l != 0) return l == 2;
    const bool a = dense_hot_physical_boundary_miss(w, live, hot.state(code));
    liveness[code] = a ? 2 : 1;
    return a;
  };
  auto clear_subtree = [&](std::uint32_t node) {
    const std::span<const std::uint32_t> toks = vocab.subtree_original_tokens(node);
    if constexpr (OBSERVE) f.dead_tokens += toks.size();
    if constexpr (!POSITIVE)
      for (std::uint32_t t : toks)
        if (t / 32 < out.size()) out[t / 32] &= ~(std::uint32_t{1} << (t % 32));
  };

  auto completed = [&] {
    if constexpr (OBSERVE)
      hot_lane_output_hint(w.table, root_lexer, f.dead_tokens, vocab.subtree_original_tokens(0).size());
    return HotLaneOutcome::Completed;
  };

  std::uint8_t code = kDepthUnset;
  std::uint32_t entry = 0;
  std::array<std::uint32_t, 4> pair{};
  HotEscapeResult r;
  auto decline_at = [&](std::size_t op, std::uint8_t c, std::uint32_t e, const std::array<std::uint32_t, 4>& p) {
    f.resume_op = static_cast<std::uint32_t>(op);
    f.current_code = c;
    f.current_entry = e;
    f.current_pair = p;
    return HotLaneOutcome::Declined;
  };

  while (true) {
    // L4: the branch of the node the edge leaves.
    std::uint32_t meta = ops[i].meta;
    if ((meta & mask_vocab::kOpFirstOfEdge) == 0) return HotLaneOutcome::Declined;
    const std::uint32_t d = mask_vocab::op_parent_depth(meta);
    code = f.codes[d];
    if (code == kDepthUnset) return HotLaneOutcome::Declined;
    if (code < kHotSlots) {
      entry = f.entries[d];
      if (entry != live) load_row(entry);
    } else {
      pair = f.pairs[d];
    }
    bool pruned = false;
    if ((meta & mask_vocab::kOpFeedsByte) == 0) {
      ++f.ops;
      if ((meta & mask_vocab::kOpLastOfEdge) == 0) return HotLaneOutcome::Declined;
    }
    while (meta & mask_vocab::kOpFeedsByte) {
      ++f.ops;
      const std::uint8_t byte = mask_vocab::op_byte(meta);
      bool escaped = false;
      // L5: one byte.
      if (code < kHotSlots) {
        std::uint8_t next = hot.cell(code, byte);
        if (next == kHotUnknown) [[unlikely]]
          next = dense_hot_transition_miss(hot, w.table, code, byte);
        if (next < kHotSlots) [[likely]] {
          if constexpr (PRUNE) {
            if (!alive(next)) {
              pruned = true;
              break;
            }
          }
          code = next;
        } else if (next == kHotDead) {
          pruned = true;
          break;
        } else {
          dense_hot_scalar_escape(x, hot.state(code), byte, entry, r);
          escaped = true;
        }
      } else {
        dense_hot_two_escape(x, pair, byte, r);
        escaped = true;
      }
      if (escaped) {
        // L6: either escape's result.
        if (r.tag == HotEscapeResult::Dead) {
          pruned = true;
          break;
        }
        if (r.tag == HotEscapeResult::Decline) return decline_at(i, code, entry, pair);
        if (r.tag == HotEscapeResult::Scalar) {
          const std::optional<std::uint8_t> c = hot.intern(r.v[0]);
          if (!c) return decline_at(i, code, entry, pair);
          if (r.v[1] == live) {
            liveness[*c] = row[r.v[0]];
          } else {
            load_row(r.v[1]);
          }
          code = *c;
          entry = r.v[1];
        } else {
          pair = r.v;
          code = r.v[1] == r.v[3] ? kPairShared : kPairSplit;
        }
      }
      // L7: the rest of the edge.
      if (meta & mask_vocab::kOpLastOfEdge) break;
      if (i + 1 >= n) return HotLaneOutcome::Declined;
      const std::uint32_t following = ops[i + 1].meta;
      if ((following & mask_vocab::kOpFeedsByte) == 0 || (following & mask_vocab::kOpFirstOfEdge) != 0)
        return HotLaneOutcome::Declined;
      ++i;
      meta = following;
    }
    if (pruned) {
      // L9: nothing lives below this edge.
      ++f.skipped_subtrees;
      const std::uint32_t edge = op_edges[i];
      const std::uint32_t child = walk_edges[edge].child;
      if (child >= trie.nodes.size()) fail_internal_invariant("pruned hot-lane child outside the trie");
      if constexpr (!POSITIVE || OBSERVE) clear_subtree(child);
      const std::uint32_t target = trie.subtree_ops_end(edge);
      if (target > n) fail_internal_invariant("hot-lane prune target beyond the ops");
      i = target;
      if (i >= end) return completed();
      continue;
    }
    // The child node is reached.
    if (meta & mask_vocab::kOpToTokenNode) {
      ++f.token_ends;
      bool accepted;
      if (code < kHotSlots) {
        accepted = alive(code);
      } else {
        accepted = dense_boundary_allowed(w, pair[1], pair[0]) || dense_boundary_allowed(w, pair[3], pair[2]);
      }
      const std::uint64_t m = markers[walk_edges[op_edges[i]].child];
      if (accepted) ++f.allowed_token_ends;
      if constexpr (POSITIVE) {
        if (accepted) mask_vocab::or_token_marker(m, out, word_offsets, word_masks);
      } else {
        if (!accepted) clear_token_marker(m, out, word_offsets, word_masks);
      }
    }
    // L8: the child's branch.
    f.codes[d + 1] = code;
    if (code < kHotSlots) {
      f.entries[d + 1] = entry;
    } else {
      f.pairs[d + 1] = pair;
    }
    if (++i >= end) return completed();
  }
}

}  // namespace kestrum::dynamic_mask::full_walk_dense
