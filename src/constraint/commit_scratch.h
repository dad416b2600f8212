// Working memory of the commit engine, reserved once per sequence state and
// reused by every commit: tokenizer-scan scratch, the flat-frontier pool,
// the small-queue scratch, template-advance state and the two parser
// caches. Each type reserves its storage up front (the bounds are part of
// the commit paths' contracts: a path that would exceed them declines) and
// keeps it across `clear`. Owned by one state, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "glr/gss_semantic_key.h"
#include "glr/parser_union.h"
#include "tokenizer/tokenizer.h"
#include "vocab/bitset.h"

namespace kestrum::constraint {

// Scratch of one tokenizer scan: the two state sets it alternates between
// and the matches of the last scan. All three keep the capacity given at
// creation; a scan that would need more declines instead of growing them.
struct ReusableTokenizerExecScratch {
  std::vector<std::uint32_t> current;
  std::vector<std::uint32_t> next;
  std::vector<tokenizer::TokenizerMatch> matches;
  static ReusableTokenizerExecScratch with_capacity(std::size_t n) {
    ReusableTokenizerExecScratch s;
    s.current.reserve(n);
    s.next.reserve(n);
    s.matches.reserve(n);
    return s;
  }
  void clear() {
    current.clear();
    next.clear();
    matches.clear();
  }
};

// The flat-frontier pool: preallocated single-path stacks and the retired
// list, with two small inline work lists.
struct FlatFrontierScratch {
  std::size_t frontier_reservation = 0;
  std::size_t stack_reservation = 0;
  std::vector<std::vector<std::uint32_t>> pool;
  absl::InlinedVector<std::uint32_t, 16> work;
  absl::InlinedVector<std::uint32_t, 16> retired;
  std::size_t in_use = 0;
  static FlatFrontierScratch with_reservation_policy(std::size_t frontier, std::size_t stack) {
    FlatFrontierScratch s;
    s.frontier_reservation = frontier;
    s.stack_reservation = stack;
    s.pool.resize(frontier);
    for (auto& p : s.pool) p.reserve(stack);
    return s;
  }
  void clear() {
    work.clear();
    retired.clear();
    in_use = 0;
  }
};

struct SmallCommitQueueScratch {
  std::vector<glr::ParseGss> queue;
  void clear() { queue.clear(); }
};

// Template-DFA advance working state.
struct TemplateAdvanceRuntime {
  glr::GssSemanticKeyInterner<glr::EmptyAcc> interner =
      glr::GssSemanticKeyInterner<glr::EmptyAcc>::with_budget(1024, 1024, 2048);
  std::vector<std::uint32_t> work;
  std::uint64_t counters = 0;
  std::uint64_t limit = 1024;
  bool flag = false;
  static TemplateAdvanceRuntime fresh(bool reserve_work) {
    TemplateAdvanceRuntime t;
    if (reserve_work) t.work.reserve(256);
    return t;
  }
};

// What one stack set admits, learnt across the end states of commits: the
// terminals decided so far, the admitted subset of them, and up to 8
// (future-terminal set, answer) pairs of single-state questions, oldest
// first. The stack set is held so that its identity stays unique while the
// entry lives.
struct ParserAdmissionCacheEntry {
  BitSet admitted;
  glr::ParseGss stacks;
  BitSet decided;
  absl::InlinedVector<std::pair<BitSet, bool>, 8> memo;
};

struct ParserRelativeMaskEqCacheEntry {
  BitSet admitted_terminals;
  std::uint32_t lower_lexer_state = 0;
  std::uint32_t higher_lexer_state = 0;
};

}  // namespace kestrum::constraint
