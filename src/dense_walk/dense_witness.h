// Live witnesses: proofs that every token below a trie node is allowed,
// without walking the node's subtree.
//
// A branch (lexer l, parser entry p) without a guard is a live witness for
// a subtree when every byte on the subtree's labels steps l to l itself
// (with or without a terminal ending there) and the boundary rule allows
// (p, l). Reading any token of the subtree then keeps a branch at l whose
// stacks hold p's (a step keeps the continuing branch, merged at most with
// others into a union of stacks), and the boundary rule allows it at every
// token end: every token of the subtree is allowed.
//
//   FullWalkIdentityByteClasses     the bytes stepping a state to itself,
//                                   split by whether a terminal ends there
//   FullWalkIdentityProofCache      those classes per state, for one walk,
//                                   at most 64 states
//   full_walk_live_component_witness  the test of one branch
//   full_walk_frontier_live_witness   the search over a depth's branches
//   bitset_sole_live_terminal         the one terminal a state can still
//                                     produce, when there is one
//
// Everything here belongs to one walk on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "dense_walk/dense_walk_kernels.h"
#include "dense_walk/dense_walk_state.h"
#include "mask_vocab/dynamic_mask_trie.h"
#include "tokenizer/tokenizer.h"
#include "vocab/bitset.h"

namespace kestrum::dynamic_mask::full_walk_dense {

struct FullWalkIdentityByteClasses {
  mask_vocab::ByteWords plain_bytes{};
  mask_vocab::ByteWords final_bytes{};
  friend bool operator==(const FullWalkIdentityByteClasses&, const FullWalkIdentityByteClasses&) = default;
};

// The classes of `s` over a flat walk table: byte b is in `plain_bytes`
// when cell (s, b) is s without a terminal end, in `final_bytes` when it
// is s with one.
template <class Table>
FullWalkIdentityByteClasses identity_byte_classes(Table& table, std::uint32_t s) {
  FullWalkIdentityByteClasses k;
  for (unsigned b = 0; b < 256; ++b) {
    const WalkCell c = table.cell(s, static_cast<std::uint8_t>(b));
    if (c.dead() || c.target != s) continue;
    mask_vocab::byte_words_set(c.finalizer ? k.final_bytes : k.plain_bytes, static_cast<std::uint8_t>(b));
  }
  return k;
}

class FullWalkIdentityProofCache {
 public:
  static constexpr std::size_t kLimit = 64;

  // The classes of `s`: remembered, or computed and remembered while the
  // memo holds fewer than 64 states; none (no proof) for a state beyond.
  template <class Table>
  std::optional<FullWalkIdentityByteClasses> get(Table& table, std::uint32_t s) {
    if (auto it = map_.find(s); it != map_.end()) return it->second;
    if (map_.size() >= kLimit) return std::nullopt;
    // A table that proves classes from its members' rows (the lazy union
    // table) is asked instead of stepping every byte of a union state.
    std::optional<FullWalkIdentityByteClasses> k;
    if constexpr (requires { table.proven_identity_classes(s); }) {
      k = table.proven_identity_classes(s);
    } else {
      k = identity_byte_classes(table, s);
    }
    map_.emplace(s, k);
    return k;
  }
  std::size_t size() const { return map_.size(); }

 private:
  absl::flat_hash_map<std::uint32_t, std::optional<FullWalkIdentityByteClasses>> map_;
};

// Whether the bare branch (l, p) is a live witness for a subtree whose
// label bytes are `subtree`. The identity test comes first, so a failing
// candidate costs no parser work.
template <class Table>
bool full_walk_live_component_witness(DenseWalk<Table>& w, FullWalkIdentityProofCache& memo, std::uint32_t l,
                                      std::uint32_t p, const mask_vocab::ByteWords& subtree) {
  const std::optional<FullWalkIdentityByteClasses> k = memo.get(w.table, l);
  if (!k) return false;
  for (int i = 0; i < 4; ++i)
    if ((subtree[i] & ~(k->plain_bytes[i] | k->final_bytes[i])) != 0) return false;
  return dense_boundary_allowed(w, p, l);
}

template <class Table>
bool compact_live_witness(DenseWalk<Table>& w, FullWalkIdentityProofCache& memo, const CompactBranches& k,
                          const mask_vocab::ByteWords& subtree) {
  for (std::uint32_t l : k.lexers)
    if (full_walk_live_component_witness(w, memo, l, k.parser, subtree)) return true;
  return false;
}

template <class Table>
bool listed_live_witness(DenseWalk<Table>& w, FullWalkIdentityProofCache& memo, const BranchList& list,
                         const mask_vocab::ByteWords& subtree) {
  if (list.size() > 8) return false;
  for (const FullWalkBranch& b : list)
    if (b.guard.empty() && full_walk_live_component_witness(w, memo, b.lexer, b.parser, subtree)) return true;
  return false;
}

// What a depth holds, as the witness search sees it.
struct FrontierOne {
  std::uint32_t lexer, parser;
};
struct FrontierTwo {
  std::uint32_t lexer0, parser0, lexer1, parser1;
};
using FullWalkFrontierView = std::variant<FrontierOne, FrontierTwo, const FullWalkManyState*>;

// Whether some branch of `view` is a live witness: the one branch; the
// first, then the second of two; the three of a compact set; the bare
// branches of a listed set in order (a list of more than 8 branches is not
// searched).
template <class Table>
bool full_walk_frontier_live_witness(DenseWalk<Table>& w, FullWalkIdentityProofCache& memo,
                                     const FullWalkFrontierView& view, const mask_vocab::ByteWords& subtree) {
  if (const auto* one = std::get_if<FrontierOne>(&view))
    return full_walk_live_component_witness(w, memo, one->lexer, one->parser, subtree);
  if (const auto* two = std::get_if<FrontierTwo>(&view))
    return full_walk_live_component_witness(w, memo, two->lexer0, two->parser0, subtree) ||
           full_walk_live_component_witness(w, memo, two->lexer1, two->parser1, subtree);
  const FullWalkManyState& many = *std::get<const FullWalkManyState*>(view);
  if (const auto* k = std::get_if<CompactBranches>(&many)) return compact_live_witness(w, memo, *k, subtree);
  return listed_live_witness(w, memo, std::get<BranchList>(many), subtree);
}

// The one terminal among `matched` (ascending) then `futures` (ascending),
// when they name exactly one; none for two different ones or none at all.
std::optional<std::uint32_t> bitset_sole_live_terminal(const BitSet& matched, const BitSet& futures);

}  // namespace kestrum::dynamic_mask::full_walk_dense
