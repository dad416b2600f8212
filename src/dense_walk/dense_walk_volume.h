// The work counters of one profiled dense walk (the full_walk_volume line):
// what the op loop fetched, which branch forms stepped its bytes, how the
// terminal ends were settled and what pruning removed. Only the profiled
// copy of the walk (dense_walk_driver.h) touches them; the unprofiled copy
// carries no counting code at all.
//
// The path's effect flag: clear from the root until a step could change
// the walk's lexing (a terminal end of one branch, or any step of two or
// more branches); saved and restored per depth with the branches, so the
// pre_effect counters say how much of the walk was plain lexeme growth of
// one branch.
#pragma once

#include <cstdint>
#include <variant>

#include "base/diag.h"
#include "dense_walk/dense_walk_state.h"
#include "dynamic_mask/walk_parser_cache.h"
#include "mask_vocab/dynamic_mask_trie.h"

namespace kestrum::dynamic_mask::full_walk_dense {

struct DenseWalkVolume {
  std::uint64_t ops = 0, byte_ops = 0, token_endpoints = 0;
  std::uint64_t finalizing_bytes = 0, direct_finalizers = 0, inadmissible_finalizers = 0;
  std::uint64_t pre_effect_byte_ops = 0, pre_effect_token_endpoints = 0, first_effect_frontiers = 0;
  std::uint64_t scalar_lane_bytes = 0, two_distinct_lane_bytes = 0, two_same_lane_bytes = 0, multi_lane_bytes = 0;
  std::uint64_t multi_three_same_bytes = 0, multi_branches_2 = 0, multi_branches_3 = 0, multi_branches_4plus = 0;
  std::uint64_t multi_two_same_parser = 0, multi_two_both_passed = 0, multi_two_one_pending = 0,
                multi_two_both_pending = 0;
  std::uint64_t multi_two_pending_mem1 = 0, multi_two_pending_mem2 = 0, multi_two_pending_mem3plus = 0;
  std::uint64_t multi_two_guard_eq_passed_lexer = 0, multi_two_pending_lexer_is_initial = 0;
  std::uint64_t dead_tokens_cleared = 0;

  // A byte step of a guarded pair: two branches, the one at the restart
  // state guarded by one match of the other's lexer state.
  void guarded_pair_byte() {
    ++multi_lane_bytes;
    ++multi_branches_2;
    ++multi_two_one_pending;
    ++multi_two_pending_mem1;
    ++multi_two_guard_eq_passed_lexer;
    ++multi_two_pending_lexer_is_initial;
  }

  // A byte step of a branch set: the compact triple, or a list by its
  // size; two branches also by their parser entries and guards.
  void set_byte(const FullWalkManyState& s, std::uint32_t restart) {
    if (const auto* l = std::get_if<BranchList>(&s)) return list_byte(*l, restart);
    compact_byte();
  }
  void compact_byte() {
    ++multi_lane_bytes;
    ++multi_three_same_bytes;
  }
  void list_byte(const BranchList& l, std::uint32_t restart) {
    ++multi_lane_bytes;
    if (l.size() < 2) return;
    if (l.size() >= 4) {
      ++multi_branches_4plus;
      return;
    }
    if (l.size() == 3) {
      ++multi_branches_3;
      return;
    }
    ++multi_branches_2;
    if (l[0].parser == l[1].parser) ++multi_two_same_parser;
    const bool g0 = !l[0].guard.empty(), g1 = !l[1].guard.empty();
    if (!g0 && !g1) {
      ++multi_two_both_passed;
      return;
    }
    if (g0 && g1) {
      ++multi_two_both_pending;
      return;
    }
    ++multi_two_one_pending;
    const FullWalkBranch& guarded = g0 ? l[0] : l[1];
    const FullWalkBranch& passed = g0 ? l[1] : l[0];
    const std::size_t n = guarded.guard.size();
    ++(n == 1 ? multi_two_pending_mem1 : n == 2 ? multi_two_pending_mem2 : multi_two_pending_mem3plus);
    if (n == 1 && guarded.guard[0].coordinate == passed.lexer) {
      ++multi_two_guard_eq_passed_lexer;
      if (guarded.lexer == restart) ++multi_two_pending_lexer_is_initial;
    }
  }

  // The line, with the parser cache's own counters and the walked trie's
  // size.
  void print(std::uint64_t generation, const FullWalkParserCache& parsers,
             const mask_vocab::DynamicMaskTrie& trie) const {
    const FullWalkParserCache::Counters& pc = parsers.counters();
    DiagLine(Channel::Profile, "full_walk_volume")
        .kv("generation", generation)
        .kv("ops", ops)
        .kv("byte_ops", byte_ops)
        .kv("token_endpoints", token_endpoints)
        .kv("finalizing_bytes", finalizing_bytes)
        .kv("direct_finalizers", direct_finalizers)
        .kv("pre_effect_byte_ops", pre_effect_byte_ops)
        .kv("pre_effect_token_endpoints", pre_effect_token_endpoints)
        .kv("first_effect_frontiers", first_effect_frontiers)
        .kv("scalar_lane_bytes", scalar_lane_bytes)
        .kv("two_distinct_lane_bytes", two_distinct_lane_bytes)
        .kv("two_same_lane_bytes", two_same_lane_bytes)
        .kv("multi_lane_bytes", multi_lane_bytes)
        .kv("multi_three_same_bytes", multi_three_same_bytes)
        .kv("multi_branches_2", multi_branches_2)
        .kv("multi_branches_3", multi_branches_3)
        .kv("multi_branches_4plus", multi_branches_4plus)
        .kv("multi_two_same_parser", multi_two_same_parser)
        .kv("multi_two_both_passed", multi_two_both_passed)
        .kv("multi_two_one_pending", multi_two_one_pending)
        .kv("multi_two_both_pending", multi_two_both_pending)
        .kv("multi_two_pending_mem1", multi_two_pending_mem1)
        .kv("multi_two_pending_mem2", multi_two_pending_mem2)
        .kv("multi_two_pending_mem3plus", multi_two_pending_mem3plus)
        .kv("multi_two_guard_eq_passed_lexer", multi_two_guard_eq_passed_lexer)
        .kv("multi_two_pending_lexer_is_initial", multi_two_pending_lexer_is_initial)
        .kv("boundary_calls", pc.boundary_calls)
        .kv("boundary_misses", pc.boundary_calls - pc.boundary_hits)
        .kv("parser_advance_calls", pc.advance_calls)
        .kv("parser_advance_misses", pc.advance_misses)
        .kv("inadmissible_finalizers", inadmissible_finalizers)
        .kv("parser_nodes", parsers.size())
        .kv("dead_tokens_cleared", dead_tokens_cleared)
        .kv("total_ops", trie.full_walk_ops.size())
        .kv("total_tokens", trie.subtree_tokens.size())
        .emit();
  }
};

}  // namespace kestrum::dynamic_mask::full_walk_dense
