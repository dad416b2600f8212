// The dense walker's step kernels: the prune guard, the many-branch byte
// step, the many-state step with its compact fast path, the scalar
// finalizer, the two-branch finalizing step and the guarded pair.
//
// Every kernel advances branches (dense_walk_state.h) by one byte of the
// token text, exactly as the generic kernel (walk_kernels.h) does, with
// two differences that change no mask:
//   - a branch that goes on inside its lexeme is dropped as soon as its
//     parser entry can no longer see a terminal ahead of its lexer state
//     (the boundary test the walk makes at token ends anyway; every state
//     reachable from there has a subset of those futures, and every
//     terminal ended further on is one of them);
//   - small branch sets travel in compact forms (one branch, two bare
//     branches, the guarded pair, three bare branches over one parser
//     entry) that the driver steps without building branch lists.
// Branches that meet at one lexer state with equal guards merge their
// parser entries (FullWalkParserCache::merge), as in the generic walk:
// otherwise split and unsplit lexemes of one text (two "-" against one
// "--") would multiply the branches without bound.
//
// Longest match: a restart branch carries the pair (s, t) when terminal t,
// just ended in state s, can still grow from s; the continuation of the
// same text dies with the branch as soon as it ends t again. The ignore
// terminal obeys the same rule (the commit engine keeps only the longest
// match of every terminal, the ignore terminal included).
//
// Tables: any walk table of walk_tables.h (the driver uses the flat 16- and
// 32-bit tables). Everything here belongs to one walk on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "dense_walk/dense_walk_state.h"
#include "dynamic_mask/projection_unions.h"
#include "dynamic_mask/walk_parser_cache.h"
#include "dynamic_mask/walk_tables.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::dynamic_mask::full_walk_dense {

inline constexpr std::uint32_t kNoParser = dynamic_mask::kNoParserEntry;

// ---------------------------------------------------------------------------
// Boundary codes of (parser entry, lexer state), memoised for the walk.

// 0 unknown, 1 not allowed, 2 allowed. A walk over at most 152 lexer
// states (or any walk with KESTRUM_DISABLE_COMPACT_BOUNDARY_ROWS on) keeps
// a byte row per parser entry. A wider walk starts every entry with 16
// slots (state * 4 + code, slot = the state's low four bits, so a slot
// holds the last state stored there); an entry whose slots have been
// overwritten 64 times gets a byte row, while promoted rows of the walk
// stay within 65,536 bytes. Memory is bounded by the number of parser
// entries, not by entries times states, until the hot lane expands the
// memo: it needs one byte row per entry (its liveness array copies a row),
// so from then on every entry has one.
class DenseBoundaryMemo {
 public:
  static constexpr std::size_t kDirectWidthLimit = 152;
  static constexpr std::size_t kPromotionBudget = 65536;
  static constexpr std::uint16_t kPromotionCollisions = 64;

  explicit DenseBoundaryMemo(std::size_t width, bool compact = true)
      : width_(width), direct_(!compact || width <= kDirectWidthLimit) {}

  [[gnu::always_inline]] std::uint8_t lookup(std::uint32_t e, std::uint32_t s) const {
    if (e >= rows_.size()) return 0;
    const Row& r = rows_[e];
    if (r.full != nullptr) return s < width_ ? r.full[s] : 0;
    const std::uint64_t w = r.slots[s & 15];
    return (w >> 2) == s ? static_cast<std::uint8_t>(w & 3) : 0;
  }

  void store(std::uint32_t e, std::uint32_t s, std::uint8_t code) {
    ++misses_;
    if (rows_.size() <= e) grow(e);
    Row& r = rows_[e];
    if (r.full != nullptr) {
      if (s < width_) r.full[s] = code;
      return;
    }
    std::uint64_t& slot = r.slots[s & 15];
    if ((slot & 3) != 0 && (slot >> 2) != s && r.collisions < 0xFFFF) ++r.collisions;
    slot = (std::uint64_t{s} << 2) | code;
    if (r.collisions >= kPromotionCollisions && s < width_ && promoted_bytes_ + width_ <= kPromotionBudget) {
      r.full = new_row();
      promoted_bytes_ += width_;
      copy_slots(r);
    }
  }

  // Gives every entry, present and future, a byte row holding the codes
  // learned so far (slot codes of states beyond the width are dropped:
  // no walk state lies there).
  void expand() {
    if (direct_) return;
    direct_ = true;
    for (Row& r : rows_)
      if (r.full == nullptr) {
        r.full = new_row();
        copy_slots(r);
      }
  }
  bool expanded() const { return direct_; }
  // The byte row of entry `e` (one code per state below the width); only
  // once expanded.
  const std::uint8_t* row(std::uint32_t e) {
    if (rows_.size() <= e) grow(e);
    return rows_[e].full;
  }
  std::size_t width() const { return width_; }
  // Codes computed (each check whose code was unknown).
  std::uint64_t misses() const { return misses_; }

 private:
  struct Row {
    std::array<std::uint64_t, 16> slots{};
    std::uint8_t* full = nullptr;
    std::uint16_t collisions = 0;
  };

  void grow(std::uint32_t e) {
    const std::size_t old = rows_.size();
    rows_.resize(std::size_t{e} + 1);
    if (direct_)
      for (std::size_t k = old; k < rows_.size(); ++k) rows_[k].full = new_row();
  }
  void copy_slots(Row& r) {
    for (std::uint64_t w : r.slots)
      if ((w & 3) != 0 && (w >> 2) < width_) r.full[w >> 2] = static_cast<std::uint8_t>(w & 3);
  }
  std::uint8_t* new_row() {
    storage_.push_back(std::make_unique<std::uint8_t[]>(width_));  // zeroed
    return storage_.back().get();
  }

  std::size_t width_;
  bool direct_;
  std::size_t promoted_bytes_ = 0;
  std::uint64_t misses_ = 0;
  std::vector<Row> rows_;
  std::vector<std::unique_ptr<std::uint8_t[]>> storage_;
};

// What every kernel is handed: the table, the parser cache, the boundary
// memo and the walk's restart state.
template <class Table>
struct DenseWalk {
  Table& table;
  FullWalkParserCache& parsers;
  DenseBoundaryMemo& boundary;
  std::uint32_t restart;
};

// May a branch at lexer state `s` under entry `p` still end a token ahead:
// `s` stands at a token start, or the ignore terminal or a terminal the
// entry's stacks can shift is among the futures of `s`. The same rule
// decides whether a token may end with the walk at that branch.
template <class Table>
bool dense_boundary_miss(DenseWalk<Table>& w, std::uint32_t p, std::uint32_t s);

template <class Table>
[[gnu::always_inline]] inline bool dense_boundary_allowed(DenseWalk<Table>& w, std::uint32_t p, std::uint32_t s) {
  const std::uint8_t code = w.boundary.lookup(p, s);
  if (code != 0) [[likely]]
    return code == 2;
  return dense_boundary_miss(w, p, s);
}

// The boundary test (the generic walk's, walk_kernels.h) computed and stored.
template <class Table>
[[gnu::noinline]] bool dense_boundary_miss(DenseWalk<Table>& w, std::uint32_t p, std::uint32_t s) {
  const bool allowed = dynamic_mask::branch_boundary_allowed(w.table, w.parsers, s, p);
  w.boundary.store(p, s, allowed ? 2 : 1);
  return allowed;
}

// ---------------------------------------------------------------------------
// Prune guards and branch lists: the generic walk's remember_terminal_match,
// advance_guard and push_merging (walk_kernels.h) serve the dense walk too.
// What differs is the byte step below: the dense one tests the continuing
// branch against the boundary rule at once (the generic one carries it to
// the token end), which is what keeps the dense walk's sets small.

using dynamic_mask::advance_guard;
using dynamic_mask::push_merging;
using dynamic_mask::remember_terminal_match;

// A bare branch (no guard) added with merging.
inline void push_bare(BranchList& out, std::uint32_t lexer, std::uint32_t parser, FullWalkParserCache& parsers) {
  for (FullWalkBranch& x : out)
    if (x.lexer == lexer && x.guard.empty()) {
      x.parser = parsers.merge(x.parser, parser);
      return;
    }
  out.push_back(FullWalkBranch{lexer, parser, {}});
}

// ---------------------------------------------------------------------------
// Terminal ends.

// The branches of one bare branch (lexer `s`, entry `p`) that has just
// reached `s`, a state ending at least one terminal: the restart branch of
// every ended terminal the parser can shift (terminal order, each guarded
// when its terminal can still grow from `s`), then the continuing branch,
// appended to `out` with merging. The continuing branch is kept without a
// boundary test (the next byte or token end makes it).
template <class Table>
void full_walk_scalar_finalizer(DenseWalk<Table>& w, std::uint32_t s, std::uint32_t p, BranchList& out) {
  const std::uint32_t code = w.table.finalizer_code(s);
  auto restart_branch = [&](std::uint32_t t, bool grows) {
    const std::uint32_t child = w.parsers.advance(p, t);
    if (child == kNoParser) return;
    FullWalkBranch b{w.restart, child, {}};
    if (grows) b.guard.push_back(PruneMemory{s, t});
    push_merging(out, std::move(b), w.parsers);
  };
  if (code == mask_vocab::kManyFinalizersCode) {
    const BitSet& futures = w.table.futures(s);
    for (std::uint32_t t : w.table.matched_terminals(s)) restart_branch(t, futures.contains(t));
  } else if (code != mask_vocab::kNoFinalizerCode) {
    restart_branch(code, w.table.single_finalizer_continues(s));
  }
  push_bare(out, s, p, w.parsers);
}

// ---------------------------------------------------------------------------
// Many-branch byte step.

// Steps the branch list `in` by `byte` into `out` (cleared first): per
// input branch its guard, its lexer, the restart branches of the terminals
// ending at its successor, then its continuing branch when the boundary
// test allows it.
template <class Table>
void full_walk_step_many(const BranchList& in, std::uint8_t byte, DenseWalk<Table>& w, BranchList& out) {
  out.clear();
  FullWalkPruneGuard guard;
  for (const FullWalkBranch& b : in) {
    if (!b.guard.empty()) {
      if (!advance_guard(b.guard, w.table, byte, guard)) continue;
    } else {
      guard.clear();
    }
    const WalkCell c = w.table.cell(b.lexer, byte);
    if (c.dead()) continue;
    const std::uint32_t s = c.target;
    if (c.finalizer) {
      auto fork = [&](std::uint32_t t) {
        const std::uint32_t child = w.parsers.advance(b.parser, t);
        if (child == kNoParser) return;
        push_merging(out, FullWalkBranch{w.restart, child, remember_terminal_match(guard, w.table, s, t)}, w.parsers);
      };
      const std::uint32_t code = w.table.finalizer_code(s);
      if (code == mask_vocab::kManyFinalizersCode) {
        for (std::uint32_t t : w.table.matched_terminals(s)) fork(t);
      } else if (code != mask_vocab::kNoFinalizerCode) {
        fork(code);
      }
    }
    if (dense_boundary_allowed(w, b.parser, s)) push_merging(out, FullWalkBranch{s, b.parser, guard}, w.parsers);
  }
}

// ---------------------------------------------------------------------------
// Many-state step.

// Steps a branch set. Three bare branches over one parser entry whose
// successors are plain, pairwise different and allowed stay compact
// without a branch list: true, with the result in `compact_out`.
// Everything else takes the many-branch step: false, with the result in
// `out` (`scratch` holds the input list of a compact state).
template <class Table>
bool full_walk_step_many_state(const FullWalkManyState& state, std::uint8_t byte, DenseWalk<Table>& w,
                               BranchList& scratch, BranchList& out, CompactBranches& compact_out) {
  if (const auto* k = std::get_if<CompactBranches>(&state)) {
    const WalkCell e = w.table.cell(k->lexers[0], byte);
    const WalkCell f = w.table.cell(k->lexers[1], byte);
    const WalkCell g = w.table.cell(k->lexers[2], byte);
    const bool plain = !e.dead() && !f.dead() && !g.dead() && !e.finalizer && !f.finalizer && !g.finalizer &&
                       e.target != f.target && f.target != g.target && e.target != g.target;
    if (plain && dense_boundary_allowed(w, k->parser, e.target) && dense_boundary_allowed(w, k->parser, f.target) &&
        dense_boundary_allowed(w, k->parser, g.target)) {
      compact_out = CompactBranches{{e.target, f.target, g.target}, k->parser};
      return true;
    }
    scratch.clear();
    for (std::uint32_t l : k->lexers) scratch.push_back(FullWalkBranch{l, k->parser, {}});
    full_walk_step_many(scratch, byte, w, out);
    return false;
  }
  full_walk_step_many(std::get<BranchList>(state), byte, w, out);
  return false;
}

// ---------------------------------------------------------------------------
// Two-branch finalizing step.

// Steps two bare branches whose cells `c0`, `c1` (read by the caller) are
// dead, plain or final: a final branch through the scalar finalizer, a
// plain one kept when the boundary test allows it. Result in `out`.
template <class Table>
void full_walk_step_two_finalizing(DenseWalk<Table>& w, std::uint32_t p0, WalkCell c0, std::uint32_t p1, WalkCell c1,
                                   BranchList& out) {
  out.clear();
  auto one = [&](std::uint32_t p, WalkCell c) {
    if (c.dead()) return;
    if (c.finalizer) {
      full_walk_scalar_finalizer(w, c.target, p, out);
    } else if (dense_boundary_allowed(w, p, c.target)) {
      push_bare(out, c.target, p, w.parsers);
    }
  };
  one(p0, c0);
  one(p1, c1);
}

// ---------------------------------------------------------------------------
// Guarded pairs.

// The continuing branch (L, P) and the branch that ended the same text as
// terminal X: parser Q, lexer at the restart state R, guarded by (L, X).
struct FullWalkGuardedPair {
  std::uint32_t lexer = 0;           // L
  std::uint32_t parser = 0;          // P
  std::uint32_t guarded_parser = 0;  // Q
  std::uint32_t terminal = 0;        // X
  friend bool operator==(const FullWalkGuardedPair&, const FullWalkGuardedPair&) = default;
};

// The bytes known to map one guarded pair onto itself.
struct FullWalkGuardedPairMemo {
  std::optional<FullWalkGuardedPair> pair;
  std::array<std::uint64_t, 4> self_loop_bytes{};
  bool knows(const FullWalkGuardedPair& p, std::uint8_t b) const {
    return pair && *pair == p && ((self_loop_bytes[b / 64] >> (b % 64)) & 1u);
  }
  void learn(const FullWalkGuardedPair& p, std::uint8_t b) {
    if (!pair || !(*pair == p)) {
      pair = p;
      self_loop_bytes = {};
    }
    self_loop_bytes[b / 64] |= std::uint64_t{1} << (b % 64);
  }
  // Learns every byte of `bytes` at once.
  void learn_bytes(const FullWalkGuardedPair& p, const std::array<std::uint64_t, 4>& bytes) {
    if (!pair || !(*pair == p)) {
      pair = p;
      self_loop_bytes = {};
    }
    for (int i = 0; i < 4; ++i) self_loop_bytes[i] |= bytes[i];
  }
};

// Guarded pairs are on unless KESTRUM_DISABLE_GUARDED_BOUND_CONTINUATION
// is present (any value); read once per process.
bool full_walk_guarded_pair_enabled();

// The two branches of `list` as a guarded pair, when they are one.
inline std::optional<FullWalkGuardedPair> recognise_guarded_pair(const BranchList& list, std::uint32_t restart) {
  if (list.size() != 2) return std::nullopt;
  for (int k = 0; k < 2; ++k) {
    const FullWalkBranch& s = list[k];
    const FullWalkBranch& g = list[1 - k];
    if (s.guard.empty() && g.guard.size() == 1 && g.lexer == restart && g.guard[0].coordinate == s.lexer)
      return FullWalkGuardedPair{s.lexer, s.parser, g.parser, g.guard[0].terminal};
  }
  return std::nullopt;
}

// The pair's two branches, continuing first.
inline void guarded_pair_branches(const FullWalkGuardedPair& gp, std::uint32_t restart, BranchList& out) {
  out.clear();
  out.push_back(FullWalkBranch{gp.lexer, gp.parser, {}});
  FullWalkBranch g{restart, gp.guarded_parser, {}};
  g.guard.push_back(PruneMemory{gp.lexer, gp.terminal});
  out.push_back(std::move(g));
}

// Steps a guarded pair by `byte`. True with `*same` set when the result is
// a guarded pair written to `next` without a branch list (a byte known to
// map the pair onto itself, or the fast path: L moves to a state that ends
// X alone while X can still grow, so the guarded branch dies and the
// continuing one ends X again); otherwise false with the stepped branches
// in `out` (the general path), learning the byte when they form the same
// pair again.
template <class Table>
bool full_walk_step_guarded_pair(const FullWalkGuardedPair& gp, std::uint8_t byte, DenseWalk<Table>& w,
                                 FullWalkGuardedPairMemo& memo, BranchList& scratch, BranchList& out,
                                 FullWalkGuardedPair& next) {
  if (memo.knows(gp, byte)) {
    next = gp;
    return true;
  }
  const WalkCell c = w.table.cell(gp.lexer, byte);
  if (!c.dead() && c.finalizer && w.table.finalizer_code(c.target) == gp.terminal &&
      w.table.single_finalizer_continues(c.target) && w.parsers.advance(gp.parser, gp.terminal) == gp.guarded_parser) {
    next = FullWalkGuardedPair{c.target, gp.parser, gp.guarded_parser, gp.terminal};
    return true;
  }
  guarded_pair_branches(gp, w.restart, scratch);
  full_walk_step_many(scratch, byte, w, out);
  if (full_walk_guarded_pair_enabled())
    if (auto n = recognise_guarded_pair(out, w.restart); n && *n == gp) memo.learn(gp, byte);
  return false;
}

// ---------------------------------------------------------------------------
// How often each form was stepped, summed over the walks of this thread
// (each walk adds its counts when it ends; tests read them to see that a
// path was taken).
struct DenseFormCounts {
  std::uint64_t scalar = 0;
  std::uint64_t pair = 0;
  std::uint64_t guarded = 0;
  std::uint64_t guarded_shortcut = 0;  // self-loop memo or fast path
  std::uint64_t many = 0;
  std::uint64_t compact_fast = 0;
  std::uint64_t held_transition_hits = 0;
  std::uint64_t hot_lane_completed = 0;  // walks the hot lane finished
  std::uint64_t hot_lane_resumed = 0;    // walks it handed on at the step it could not carry
  std::uint64_t hot_lane_restarted = 0;  // walks redone from the root after it declined
  std::uint64_t witness_subtrees = 0;    // subtrees allowed by a live witness
  std::uint64_t identity_subtrees = 0;   // subtrees decided whole by identity bytes
  std::uint64_t root_range_walks = 0;    // walks narrowed to one root byte's subtree
  std::uint64_t hot_lane_bounded = 0;    // lanes run over a root byte's subtree alone
  DenseFormCounts& operator+=(const DenseFormCounts& o) {
    root_range_walks += o.root_range_walks;
    hot_lane_bounded += o.hot_lane_bounded;
    identity_subtrees += o.identity_subtrees;
    hot_lane_completed += o.hot_lane_completed;
    hot_lane_resumed += o.hot_lane_resumed;
    hot_lane_restarted += o.hot_lane_restarted;
    witness_subtrees += o.witness_subtrees;
    scalar += o.scalar;
    pair += o.pair;
    guarded += o.guarded;
    guarded_shortcut += o.guarded_shortcut;
    many += o.many;
    compact_fast += o.compact_fast;
    held_transition_hits += o.held_transition_hits;
    return *this;
  }
};
DenseFormCounts& dense_form_counts();

// ---------------------------------------------------------------------------
// Unions of lexer states through the vocabulary's projection states
// (memoised per walk, negative answers included): the generic walk's
// union memos (projection_unions.h) over the vocabulary.
using DenseUnionMemos = dynamic_mask::FullWalkUnionMemos;

inline std::optional<std::uint32_t> full_walk_projection_union_two(const mask_vocab::DynamicMaskVocab& vocab,
                                                                   DenseUnionMemos& memos, std::uint32_t a,
                                                                   std::uint32_t b) {
  VocabProjectionMerge merge{&vocab};
  return dynamic_mask::full_walk_projection_union_two(merge, memos, a, b);
}
inline std::optional<std::uint32_t> full_walk_projection_union_three(const mask_vocab::DynamicMaskVocab& vocab,
                                                                     DenseUnionMemos& memos, std::uint32_t a,
                                                                     std::uint32_t b, std::uint32_t c) {
  VocabProjectionMerge merge{&vocab};
  return dynamic_mask::full_walk_projection_union_three(merge, memos, a, b, c);
}

}  // namespace kestrum::dynamic_mask::full_walk_dense
