// The dense walk over flat lexer tables: the depth-first trie walk of
// walk_driver.h, with every small branch set held by id in the walk's
// transition memo. A held set stepped by a byte records the held set it
// leads to, so the next time the walk meets the same set and byte (the
// same lexer positions and parser entries after different prefixes) it
// takes the recorded answer without stepping; whether a token may end at
// a held set is remembered the same way. Within one walk a step is a pure
// function of the set and the byte (the parser cache's ids and memos are
// fixed for the walk), so the mask equals the generic walk's bit for bit.
//
// Used for epsilon-free lexers whose trie depth bound is at most 254.
// TODO: the many-state and two-branch kernels, the hot scalar lane and
// deferred output of the full dense walker step sets without the generic
// kernel once they exist.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dynamic_mask/dense_walk_state.h"
#include "dynamic_mask/walk_driver.h"

namespace kestrum::dynamic_mask::full_walk_dense {

namespace detail {

inline const FullWalkManyState* held_or_null(const FullWalkManyCursor& c, const FullWalkManyTransitionMemo& memo) {
  if (const auto* id = std::get_if<HeldId>(&c)) return &memo.state(*id);
  return nullptr;
}

// The branches of a cursor in the generic walk's form.
inline void to_generic(const FullWalkManyCursor& c, const FullWalkManyTransitionMemo& memo,
                       dynamic_mask::BranchList& out) {
  out.clear();
  auto from_list = [&](const BranchList& l) {
    for (const FullWalkBranch& b : l) {
      dynamic_mask::FullWalkBranch g{b.lexer, b.parser, {}};
      for (const GuardPair& p : b.guard) g.guard.push_back(PruneMemory{p.lexer, p.terminal});
      out.push_back(std::move(g));
    }
  };
  auto from_compact = [&](const CompactBranches& k) {
    for (std::uint32_t lexer : k.lexers) out.push_back(dynamic_mask::FullWalkBranch{lexer, k.parser, {}});
  };
  const FullWalkManyState* held = held_or_null(c, memo);
  if (held != nullptr) {
    if (const auto* l = std::get_if<BranchList>(held)) from_list(*l);
    else from_compact(std::get<CompactBranches>(*held));
  } else if (const auto* l = std::get_if<BranchList>(&c)) {
    from_list(*l);
  } else {
    from_compact(std::get<CompactBranches>(c));
  }
}

inline BranchList to_dense(const dynamic_mask::BranchList& in) {
  BranchList out;
  for (const dynamic_mask::FullWalkBranch& g : in) {
    FullWalkBranch b{g.lexer, g.parser, {}};
    for (const PruneMemory& m : g.guard) b.guard.push_back(GuardPair{m.coordinate, m.terminal});
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace detail

template <class Table>
WalkStats try_dense_full_walk(Table& table, FullWalkParserCache& parsers, const mask_vocab::DynamicMaskVocab& vocab,
                              const dynamic_mask::BranchList& roots, std::uint32_t restart, bool accelerate,
                              std::span<std::uint32_t> out) {
  std::fill(out.begin(), out.end(), 0u);
  WalkStats stats;
  const mask_vocab::DynamicMaskTrie& trie = *vocab.trie;
  const auto& ops = trie.full_walk_ops;
  const auto& op_edges = trie.full_walk_op_edges;
  const auto& walk_edges = trie.walk_edges;
  const std::span<const std::uint64_t> markers(*vocab.node_token_markers);
  const std::span<const std::uint32_t> word_offsets(*vocab.canonical_original_word_offsets);
  const std::span<const mask_vocab::WordMask> word_masks(*vocab.canonical_original_word_masks);

  FullWalkManyTransitionMemo memo(accelerate ? FullWalkManyTransitionMemo::kDefaultLimit : 0);
  std::vector<std::int8_t> end_allowed;  // per held id: -1 unknown, else the answer
  FullWalkManyStack stack;
  dynamic_mask::BranchList generic, next;
  for (const dynamic_mask::FullWalkBranch& r : roots) push_unique(generic, r);
  if (generic.empty()) return stats;
  stack.save(0, memo.hold(full_walk_many_state_from_branches(detail::to_dense(generic))));

  FullWalkManyCursor work;
  const std::size_t n = ops.size();
  for (std::size_t i = 0; i < n;) {
    const std::uint32_t meta = ops[i].meta;
    const std::uint32_t d = mask_vocab::op_parent_depth(meta);
    ++stats.ops;
    if (meta & mask_vocab::kOpFeedsByte) {
      const std::uint8_t byte = mask_vocab::op_byte(meta);
      const FullWalkManyCursor& from = (meta & mask_vocab::kOpFirstOfEdge) ? stack.at(d) : work;
      const HeldId* from_id = std::get_if<HeldId>(&from);
      if (from_id != nullptr && memo.transition(*from_id, byte) != kNoTransition) {
        work = memo.transition(*from_id, byte);
      } else {
        const std::optional<HeldId> source = from_id ? std::optional<HeldId>(*from_id) : std::nullopt;
        detail::to_generic(from, memo, generic);
        full_walk_step_many(generic, byte, restart, table, parsers, next);
        FullWalkManyCursor stepped = memo.hold(full_walk_many_state_from_branches(detail::to_dense(next)));
        if (source)
          if (const auto* to = std::get_if<HeldId>(&stepped)) memo.record_transition(*source, byte, *to);
        work = std::move(stepped);
      }
    } else {
      clone_from(work, stack.at(d));
    }
    detail::to_generic(work, memo, generic);
    if (generic.empty()) {
      // Nothing lives on this edge: skip the rest of it and its subtree.
      ++stats.skipped_subtrees;
      i = trie.subtree_ops_end(op_edges[i]);
      continue;
    }
    stats.max_branches = std::max<std::uint64_t>(stats.max_branches, generic.size());
    if (meta & mask_vocab::kOpLastOfEdge) {
      if (meta & mask_vocab::kOpToTokenNode) {
        ++stats.token_ends;
        bool allowed;
        if (const auto* id = std::get_if<HeldId>(&work)) {
          if (end_allowed.size() <= *id) end_allowed.resize(std::size_t{*id} + 1, -1);
          if (end_allowed[*id] < 0) end_allowed[*id] = token_end_allowed(generic, table, parsers) ? 1 : 0;
          allowed = end_allowed[*id] == 1;
        } else {
          allowed = token_end_allowed(generic, table, parsers);
        }
        if (allowed) {
          ++stats.allowed_token_ends;
          const std::uint32_t child = walk_edges[op_edges[i]].child;
          mask_vocab::or_token_marker(markers[child], out, word_offsets, word_masks);
        }
      }
      stack.save(d + 1, work);
    }
    ++i;
  }
  return stats;
}

}  // namespace kestrum::dynamic_mask::full_walk_dense
