// The generic walk's hot-scalar lane: a pre-walk that settles the whole
// trie in one pass when the walk starts from one bare root branch.
//
// Instead of per-depth branch lists the lane carries, per depth, one bare
// branch (a table coordinate and a parser entry) or a pair of bare
// branches, and only where neither fits (a branch with a prune guard,
// three branches) a general branch list. A hot-slot coordinate of the
// configuration table (walk_tables.h) is stepped by one byte read from
// its row in the table's hot-scalar cache (a code not read yet is filled
// by the table's `hot_cell`); every other step goes through the
// table's `cell`, and every step that ends a terminal goes through the
// generic kernel (full_walk_step_many on the lane's branches),
// so each step the lane takes is the step the generic walk takes on the
// same branches: its mask is the walk's mask bit for bit, and it never
// needs to hand the walk back.
//
// Output as the generic walk's direct mode: the words start empty and an
// allowed token end ORs its marker, so a dead subtree costs nothing (on a
// large vocabulary most subtrees die at their first byte; clearing their
// tokens from a full mask cost more than the walk saved). The fill's
// post-steps (special, placeholder, empty-byte and end tokens) run on the
// lane's words as on every walker's.
//
// The scalar-conditioned check: after a single lane steps to a coordinate
// where no terminal ends, the token-end rule is asked at once; a
// coordinate where no token may end and from which no terminal the entry
// admits (nor the ignore terminal) can still be completed has a dead
// subtree, which is skipped with its tokens cleared. The check stops for
// the rest of the walk after `budget` checks in a row that removed no
// token (KESTRUM_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_BUDGET, 4 unless
// set; none means unbounded); it runs when a budget is set or
// KESTRUM_EXPERIMENT_CONFIG_SCALAR_CONDITIONED(_DEAD_SKIP) is set, and not
// with KESTRUM_PROFILE_SKIP_PREFIX_PROBES, nor after commit generation 0
// with KESTRUM_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_INITIAL_ONLY. Either
// way the mask is the same: the check only skips work.
//
// Single-threaded: the lane borrows the walk's table and parser cache for
// one call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dynamic_mask/hot_scalar_cache.h"
#include "dynamic_mask/thread_scratch.h"
#include "dynamic_mask/walk_driver.h"
#include "dynamic_mask/walk_kernels.h"

namespace kestrum::dynamic_mask {

// Check settings of one lane call.
struct HotScalarChecks {
  bool checking = false;
  std::optional<std::uint32_t> budget;
};

// The settings the switches give for a state at commit generation
// `generation`.
HotScalarChecks hot_scalar_checks_for(std::uint64_t generation);

// Lane walks in this process, and their steps that needed a general
// branch list (tests and benchmarks read them).
struct HotScalarLaneCounts {
  std::uint64_t walks = 0;
  std::uint64_t list_steps = 0;
};
HotScalarLaneCounts hot_scalar_lane_counts();
void note_hot_scalar_lane(std::uint64_t list_steps);

// One depth slot of the lane: dead, a single branch (with its hot slot or
// kNoHotSlot), a pair of bare branches, or a general list (kept beside).
struct HotLaneSlot {
  static constexpr std::uint8_t kDead = 0, kSingle = 1, kPair = 2, kList = 3;
  static constexpr std::uint8_t kNoHotSlot = 0xFF;
  std::uint8_t kind = kDead;
  std::uint8_t slot = kNoHotSlot;
  std::uint32_t lexer = 0, parser = 0, lexer2 = 0, parser2 = 0;
};

struct HotScalarLaneScratch {
  std::vector<HotLaneSlot> depths;
  std::vector<BranchList> lists;  // per depth, for kList slots
  BranchList in, out;
};

// Steps a lane that is not a hot single by `byte` through the generic
// kernel: `from` (its list in `from_list` when kList) into `to` (its list
// into `to_list` when the result is kList).
template <class Table>
void hot_lane_general_step(const HotLaneSlot& from, const BranchList& from_list, std::uint8_t byte,
                           std::uint32_t restart, Table& table, FullWalkParserCache& parsers, HotScalarLaneScratch& s,
                           HotLaneSlot& to, BranchList& to_list) {
  const BranchList* in = &from_list;
  if (from.kind != HotLaneSlot::kList) {
    s.in.clear();
    s.in.push_back(FullWalkBranch{from.lexer, from.parser, {}});
    if (from.kind == HotLaneSlot::kPair) s.in.push_back(FullWalkBranch{from.lexer2, from.parser2, {}});
    in = &s.in;
  }
  full_walk_step_many(*in, byte, restart, table, parsers, s.out);
  to.slot = HotLaneSlot::kNoHotSlot;
  if (s.out.empty()) {
    to.kind = HotLaneSlot::kDead;
  } else if (s.out.size() > 2 || !s.out[0].guard.empty() || (s.out.size() == 2 && !s.out[1].guard.empty())) {
    to.kind = HotLaneSlot::kList;
    std::swap(to_list, s.out);
  } else {
    to.kind = s.out.size() == 1 ? HotLaneSlot::kSingle : HotLaneSlot::kPair;
    to.lexer = s.out[0].lexer;
    to.parser = s.out[0].parser;
    if (s.out.size() == 2) {
      to.lexer2 = s.out[1].lexer;
      to.parser2 = s.out[1].parser;
    }
  }
}

// Runs the lane over the vocabulary's trie from the bare branch `root`
// into `out`, which then holds the walk's mask (before the post-steps).
template <class Table>
void hot_scalar_edges(Table& table, FullWalkParserCache& parsers, const mask_vocab::DynamicMaskVocab& vocab,
                      const FullWalkBranch& root, std::uint32_t restart, const HotScalarChecks& checks,
                      std::span<std::uint32_t> out, WalkStats& stats) {
  FullWalkHotScalarCache& hot = table.hot_scalar();
  const mask_vocab::DynamicMaskTrie& trie = *vocab.trie;
  const auto& ops = trie.full_walk_ops;
  const auto& op_edges = trie.full_walk_op_edges;
  const auto& walk_edges = trie.walk_edges;
  const std::span<const std::uint64_t> markers(*vocab.node_token_markers);
  const std::span<const std::uint32_t> word_offsets(*vocab.canonical_original_word_offsets);
  const std::span<const mask_vocab::WordMask> word_masks(*vocab.canonical_original_word_masks);

  ThreadScratch<HotScalarLaneScratch> scratch;
  std::vector<HotLaneSlot>& depths = scratch->depths;
  const std::size_t depth_slots = std::size_t{trie.full_walk_max_parent_depth} + 2;
  depths.assign(depth_slots, HotLaneSlot{});
  std::vector<BranchList>& lists = scratch->lists;
  clear_depth_lists(lists, depth_slots);
  BranchList cur_list;  // the list of `cur` when kList
  // The slot of a hot-slot coordinate the table holds.
  auto slot_of = [&](std::uint32_t lexer) -> std::uint8_t {
    if (!is_hot_slot_coordinate(lexer) || static_cast<std::uint8_t>(lexer) >= hot.size())
      return HotLaneSlot::kNoHotSlot;
    return static_cast<std::uint8_t>(lexer);
  };
  if (root.guard.empty()) {
    depths[0] = HotLaneSlot{HotLaneSlot::kSingle, slot_of(root.lexer), root.lexer, root.parser, 0, 0};
  } else {
    depths[0].kind = HotLaneSlot::kList;
    lists[0].push_back(root);
  }
  std::uint64_t list_steps = 0;

  std::fill(out.begin(), out.end(), 0u);
  // Token-end verdicts of the last two single branches, newest first.
  std::uint64_t memo_key[2] = {~std::uint64_t{0}, ~std::uint64_t{0}};
  bool memo_verdict[2] = {false, false};
  std::uint32_t fruitless = 0;
  auto check_open = [&] { return checks.checking && (!checks.budget || fruitless < *checks.budget); };
  auto bump = [&] {
    if (fruitless != 0xFFFFFFFFu) ++fruitless;
  };
  // Skips the subtree below op `i` (its tokens stay out): the op after it.
  auto skip_dead = [&](std::size_t i) -> std::size_t {
    ++stats.skipped_subtrees;
    return trie.subtree_ops_end(op_edges[i]);
  };

  HotLaneSlot cur;
  const std::size_t n = ops.size();
  for (std::size_t i = 0; i < n;) {
    const std::uint32_t meta = ops[i].meta;
    const std::uint32_t d = mask_vocab::op_parent_depth(meta);
    ++stats.ops;
    if (meta & mask_vocab::kOpFeedsByte) {
      const bool first = (meta & mask_vocab::kOpFirstOfEdge) != 0;
      const HotLaneSlot from = first ? depths[d] : cur;
      const BranchList& from_list = first ? lists[d] : cur_list;
      const std::uint8_t byte = mask_vocab::op_byte(meta);
      bool plain = false;  // a single lane stepped to a coordinate where no terminal ends
      std::uint8_t code = kHotEscape;
      std::optional<WalkCell> escaped;  // the answer of a code filled as kHotEscape
      if (from.kind == HotLaneSlot::kSingle && from.slot != HotLaneSlot::kNoHotSlot) {
        code = hot.cell(from.slot, byte);
        if (code == kHotUnknown) {
          const WalkCell c = table.hot_cell(from.slot, byte);  // counts the miss and fills the code
          code = hot.cell(from.slot, byte);
          if (code == kHotEscape) escaped = c;
        }
      }
      if (code < kHotEscape) {
        cur = HotLaneSlot{HotLaneSlot::kSingle, code, kHotSlotCoordinateBase | code, from.parser, 0, 0};
        plain = true;
      } else if (code == kHotDead) {
        cur.kind = HotLaneSlot::kDead;
      } else if (from.kind == HotLaneSlot::kSingle) {
        // A step that ends no terminal needs no branch list.
        const WalkCell c = escaped ? *escaped : table.cell(from.lexer, byte);
        if (c.dead()) {
          cur.kind = HotLaneSlot::kDead;
        } else if (!c.finalizer) {
          cur = HotLaneSlot{HotLaneSlot::kSingle, slot_of(c.target), c.target, from.parser, 0, 0};
          plain = true;
        } else {
          hot_lane_general_step(from, from_list, byte, restart, table, parsers, scratch.get(), cur, cur_list);
        }
      } else {
        list_steps += from.kind == HotLaneSlot::kList ? 1 : 0;
        hot_lane_general_step(from, from_list, byte, restart, table, parsers, scratch.get(), cur, cur_list);
      }
      if (plain && check_open()) {
        if (branch_boundary_allowed(table, parsers, cur.lexer, cur.parser)) {
          bump();
        } else {
          const std::uint32_t child = walk_edges[op_edges[i]].child;
          if (vocab.subtree_original_tokens(child).empty()) {
            bump();
          } else {
            fruitless = 0;
          }
          i = skip_dead(i);
          continue;
        }
      }
    } else {
      cur = depths[d];
      if (cur.kind == HotLaneSlot::kList) cur_list = lists[d];
    }
    if (cur.kind == HotLaneSlot::kDead) {
      i = skip_dead(i);
      continue;
    }
    if (meta & mask_vocab::kOpLastOfEdge) {
      if (meta & mask_vocab::kOpToTokenNode) {
        ++stats.token_ends;
        bool allowed;
        if (cur.kind == HotLaneSlot::kSingle) {
          const std::uint64_t key = (std::uint64_t{cur.parser} << 32) | cur.lexer;
          if (key == memo_key[0]) {
            allowed = memo_verdict[0];
          } else if (key == memo_key[1]) {
            allowed = memo_verdict[1];
            std::swap(memo_key[0], memo_key[1]);
            std::swap(memo_verdict[0], memo_verdict[1]);
          } else {
            allowed = branch_boundary_allowed(table, parsers, cur.lexer, cur.parser);
            memo_key[1] = memo_key[0];
            memo_verdict[1] = memo_verdict[0];
            memo_key[0] = key;
            memo_verdict[0] = allowed;
          }
        } else if (cur.kind == HotLaneSlot::kPair) {
          allowed = branch_boundary_allowed(table, parsers, cur.lexer, cur.parser) ||
                    branch_boundary_allowed(table, parsers, cur.lexer2, cur.parser2);
        } else {
          allowed = token_end_allowed(cur_list, table, parsers);
        }
        if (allowed) {
          ++stats.allowed_token_ends;
          mask_vocab::or_token_marker(markers[walk_edges[op_edges[i]].child], out, word_offsets, word_masks);
        }
      }
      depths[d + 1] = cur;
      if (cur.kind == HotLaneSlot::kList) lists[d + 1] = std::move(cur_list);
    }
    ++i;
  }
  note_hot_scalar_lane(list_steps);
}

}  // namespace kestrum::dynamic_mask
