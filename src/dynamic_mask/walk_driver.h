// The generic depth-first trie walk: one driver, instantiated per walk
// table (flat 16-bit, flat 32-bit, configurations).
//
// The walk runs the trie's full-walk operations in order: one operation
// per label byte, grouped by walk edge in depth-first preorder, each
// carrying the depth of its edge's parent. The driver keeps one branch set
// per edge depth: the first operation of an edge reloads the set saved at
// the parent's depth, every byte steps it (walk_kernels.h), the last
// operation stores it at the child's depth and, when the child carries a
// token, ORs the token's output bits when a token may end there. A set
// that dies skips the rest of its edge and the edge's whole subtree. The
// per-depth sets live in one heap vector: no recursion, so a trie of any
// depth (a 10,000-byte token) is fine.
//
// Two modes cut work without changing the words. The prefix probe: when a
// single bare branch steps to a coordinate where no terminal ends, its
// stacks are asked whether the lexer can still complete a terminal they
// admit (the token-end test of that coordinate, which only gets stricter
// further down); if not, the subtree is skipped (or, without dead skip,
// the edge walks on dead). A budget ends the probing once that many probes
// in a row removed no token. The single-byte root walk: a single bare root
// visits only the subtrees of the token-start edges whose first byte it
// can take, when there are at most 8 such bytes and their subtrees hold at
// most half of the trie.
//
// With a direct lane (direct_residual.h) the root walks as a residual
// coordinate of its one admitted terminal T beside the per-depth branch
// sets, which then hold only the branches made by matches of T: the lane
// is saved and reloaded per depth with the sets, a byte T cannot take ends
// it (and, with no set left, cuts the subtree), and a token may end where T
// can still be completed (asked once per coordinate) or where a set's
// branch allows it.
//
// Output: u32 words (original token t is bit t mod 32 of word t / 32); the
// driver writes every word (zeroing first). In the adaptive mode the walk
// writes nothing while it runs: it lists the allowed token ends, the
// blocked ones and the dead subtrees with the token bits behind each, and
// at the end writes whichever side touches fewer bits: the allowed tokens
// into zeros, or every vocabulary token minus the blocked and dead ones.
// Tokens with no bytes (the trie root's) are never reached by a walk; the
// adaptive finish adds them, for the post-steps to keep or clear. Special-token bits and the
// placeholder and empty-byte rules are applied by the caller.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "dynamic_mask/direct_residual.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/thread_scratch.h"
#include "dynamic_mask/master_route_walk.h"
#include "dynamic_mask/walk_kernels.h"
#include "dynamic_mask/walk_roots.h"
#include "dynamic_mask/walk_transition_cache.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::dynamic_mask {

// What a walker did with a fill: wrote the words, declined (another
// walker serves), or failed with a message.
struct WalkHandled {};
struct WalkDeclined {};
using WalkOutcome = std::variant<WalkHandled, WalkDeclined, std::string>;

// The walk branches of `roots`: one parser-cache entry per stack object,
// the root's lexer coordinate, its exclusions as prune guards (their
// states through the table's `root_state`).
template <class Table>
BranchList seed_walk_branches(const DynamicBranches& roots, FullWalkParserCache& parsers, Table& table) {
  BranchList branches;
  absl::InlinedVector<std::pair<const void*, std::uint32_t>, 4> seen;  // one entry per stack object
  for (const DynamicBranch& r : roots) {
    std::uint32_t entry = kNoParserEntry;
    const void* key = r.stacks.root.id();
    for (const auto& [k, e] : seen)
      if (k == key) entry = e;
    if (entry == kNoParserEntry) {
      entry = parsers.push_stacks(r.stacks, r.memo);
      seen.emplace_back(key, entry);
    }
    FullWalkBranch b{r.lexer_root, entry, {}};
    if (r.exclusions)
      for (const ExclusionTriple& x : *r.exclusions) b.guard.push_back(PruneMemory{table.root_state(x[0]), x[2]});
    branches.push_back(std::move(b));
  }
  return branches;
}

// Counters of one walk. The first five are kept always; the work counters
// below them only when the walk is asked to count them (profiling), since
// some cost a table read per skipped subtree or blocked token end. Every
// stepped byte counts once in byte_ops and once in exactly one of the four
// by-width counters; every tested token end once in token_ends and once in
// exactly one of allowed_token_ends and blocked_endpoints.
struct WalkStats {
  std::uint64_t ops = 0;
  std::uint64_t skipped_subtrees = 0;
  std::uint64_t token_ends = 0;
  std::uint64_t allowed_token_ends = 0;
  std::uint64_t max_branches = 0;

  std::uint64_t byte_ops = 0;
  std::uint64_t scalar_byte_ops = 0;  // one branch
  std::uint64_t two_byte_ops = 0;     // two branches
  std::uint64_t multi_byte_ops = 0;   // three or more
  std::uint64_t dead_byte_ops = 0;    // none: an edge a probe blocked without dead skip
  std::uint64_t blocked_endpoints = 0;
  std::uint64_t blocked_dead_endpoints = 0;
  std::uint64_t blocked_original_tokens = 0;
  std::uint64_t dead_subtree_original_tokens = 0;

  // Direct lane: bytes stepped on it, matches of its terminal, token ends
  // tested while it lived.
  std::uint64_t first_match_direct_bytes = 0;
  std::uint64_t first_match_direct_finalizers = 0;
  std::uint64_t first_match_direct_endpoints = 0;

  // Modes: root op ranges walked (single-byte root walk), subtrees cut by
  // a prefix probe, edges a probe left walking dead (no dead skip).
  std::uint64_t root_ranges = 0;
  std::uint64_t probe_skips = 0;
  std::uint64_t probe_dead_edges = 0;
  // Bytes stepped from a set the transition cache holds.
  std::uint64_t held_steps = 0;

  // Adaptive output mode: token bits behind the allowed ends, and behind
  // the blocked ends and dead subtrees.
  std::uint64_t positive_work = 0;
  std::uint64_t negative_work = 0;
};

// The original token ids of the trie token ending at `node` of `trie` (a
// trie over the vocabulary's trie tokens; 0 for none).
inline std::uint64_t node_original_token_count(const mask_vocab::DynamicMaskVocab& vocab,
                                               const mask_vocab::DynamicMaskTrie& trie, std::uint32_t node) {
  const std::optional<std::uint32_t>& token = trie.nodes[node].token_id;
  const auto& offsets = *vocab.canonical_original_token_offsets;
  if (!token || std::size_t{*token} + 1 >= offsets.size()) return 0;
  return offsets[*token + 1] - offsets[*token];
}

// Clears the bits of one token marker (the inverse of or_token_marker).
inline void clear_token_marker(std::uint64_t marker, std::span<std::uint32_t> out,
                               std::span<const std::uint32_t> word_offsets,
                               std::span<const mask_vocab::WordMask> word_masks) {
  if (marker == 0) return;
  if ((marker & mask_vocab::kSpillMarker) == 0) {
    const auto w = static_cast<std::uint32_t>(marker >> 32);
    if (w < out.size()) out[w] &= ~static_cast<std::uint32_t>(marker);
    return;
  }
  const auto t = static_cast<std::uint32_t>(marker) - 1;
  for (std::uint32_t i = word_offsets[t]; i < word_offsets[t + 1]; ++i)
    if (word_masks[i].word < out.size()) out[word_masks[i].word] &= ~word_masks[i].bits;
}

// The tokens with no bytes (the root's), which no walk reaches.
inline void or_root_tokens(const mask_vocab::DynamicMaskVocab& vocab, std::span<std::uint32_t> out) {
  const std::span<const std::uint32_t> word_offsets(*vocab.canonical_original_word_offsets);
  const std::span<const mask_vocab::WordMask> word_masks(*vocab.canonical_original_word_masks);
  if (const std::optional<std::uint32_t>& root = vocab.trie->nodes[0].token_id;
      root && std::size_t{*root} + 1 < word_offsets.size())
    for (std::uint32_t i = word_offsets[*root]; i < word_offsets[*root + 1]; ++i)
      if (word_masks[i].word < out.size()) out[word_masks[i].word] |= word_masks[i].bits;
}

// Every vocabulary token into `out` (the negative start).
inline void fill_all_tokens(const mask_vocab::DynamicMaskVocab& vocab, std::span<std::uint32_t> out) {
  const std::vector<std::uint32_t>& all = *vocab.all_original_token_words;
  const std::size_t n = std::min(all.size(), out.size());
  std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0u);
}

// The adaptive finish: the cheaper side (ties go to the allowed tokens),
// then the tokens with no bytes.
inline void finish_adaptive_output(const mask_vocab::DynamicMaskVocab& vocab, std::span<const std::uint64_t> positive,
                                   std::span<const std::uint64_t> negative, std::span<const std::uint32_t> dead_nodes,
                                   const WalkStats& stats, std::span<std::uint32_t> out) {
  const std::span<const std::uint32_t> word_offsets(*vocab.canonical_original_word_offsets);
  const std::span<const mask_vocab::WordMask> word_masks(*vocab.canonical_original_word_masks);
  if (stats.positive_work <= stats.negative_work) {
    std::fill(out.begin(), out.end(), 0u);
    for (std::uint64_t m : positive) mask_vocab::or_token_marker(m, out, word_offsets, word_masks);
  } else {
    fill_all_tokens(vocab, out);
    for (std::uint32_t node : dead_nodes)
      for (std::uint32_t t : vocab.subtree_original_tokens(node))
        if (t / 32 < out.size()) out[t / 32] &= ~(1u << (t % 32));
    for (std::uint64_t m : negative) clear_token_marker(m, out, word_offsets, word_masks);
  }
  or_root_tokens(vocab, out);
}

// Steps the lane by `byte`: it ends when its terminal cannot take the byte;
// a match of the terminal shifts it on the root's stacks and adds the
// branch after it to `out` (the shadow set of this byte), remembering the
// match when the terminal can still grow, as the longest-match rule asks.
template <class Table>
void step_direct_lane(const DirectLaneStart& lane, std::optional<tokenizer::TerminalResidualDirectCoordinate>& at,
                      std::uint8_t byte, std::uint32_t restart, const mask_vocab::DynamicMaskVocab& vocab,
                      Table& table, FullWalkParserCache& parsers, BranchList& out, WalkStats& stats) {
  ++stats.first_match_direct_bytes;
  at = tokenizer::terminal_residual_direct_coordinate_step(*lane.tokenizer, *at, byte);
  if (!at || tokenizer::terminal_residual_direct_coordinate_accepting(*lane.tokenizer, *at) != true) return;
  ++stats.first_match_direct_finalizers;
  const std::uint32_t child = parsers.advance(lane.parser, lane.terminal);
  if (child == kNoParserEntry) return;
  FullWalkPruneGuard guard;
  if (tokenizer::terminal_residual_direct_coordinate_has_future(*lane.tokenizer, *at) == true)
    guard.push_back(PruneMemory{table.root_state(vocab.mask_walk_state(at->state)), lane.terminal});
  push_merging(out, FullWalkBranch{restart, child, std::move(guard)}, parsers);
}

// A run of ops the walk visits, [start, end): one token-start edge's
// subtree.
struct RootOpRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const RootOpRange&, const RootOpRange&) = default;
};

// The most branch sets one generic walk interns when it remembers their
// transitions: about 1.5 MiB per thread at most (a 512-byte row, byte sets,
// flags and the list per set, plus 16 KiB of index), kept between walks.
// On the C-like benchmark a limit of 256 filled up in two walks of three.
inline constexpr std::uint32_t kGenericWalkTransitionStates = 2048;

// Working storage of one generic walk, lent per thread (thread_scratch.h)
// and cleared at the start of every walk: the per-depth branch sets, their
// handles in the transition cache, and lanes (sized by the trie's depth
// bound), the lane's future memo, the adaptive lists and the cache.
struct GenericWalkScratch {
  std::vector<BranchList> sets;
  // Per depth: the handle of the depth's set when the transition cache
  // holds it (the list in `sets` is then not used), else kNoHandle.
  std::vector<std::uint32_t> handles;
  FullWalkManyTransitionCache transitions;
  std::vector<std::optional<tokenizer::TerminalResidualDirectCoordinate>> lanes;
  absl::flat_hash_map<tokenizer::TerminalResidualDirectCoordinate, bool, DirectCoordinateHash> lane_future;
  std::vector<std::uint64_t> positive, negative;
  std::vector<std::uint32_t> dead_nodes;
  std::vector<RootOpRange> ranges;
  // The branches on the current edge and the ones the next byte makes.
  BranchList work, next;

  void reset(std::size_t depth_slots, bool with_lanes) {
    clear_depth_lists(sets, depth_slots);
    handles.assign(depth_slots, FullWalkManyTransitionCache::kNoHandle);
    work.clear();
    next.clear();
    lanes.assign(with_lanes ? depth_slots : 0, std::nullopt);
    lane_future.clear();
    positive.clear();
    negative.clear();
    dead_nodes.clear();
  }
};

// The single-byte root walk: into `ranges` (cleared first), the subtrees
// of the token-start edges whose first byte `live` keeps, in op order: the
// root edges by ascending first byte, or in a trie partitioned at the root
// (every root edge empty, leading to one class node per token class) each
// class node's edges by ascending first byte. Those ranges leave from depth
// 1, which the walk then seeds with depth 0's set. Nothing (the whole trie
// is walked) when the trie has neither shape, when a class node is a token
// (the empty token: its end lies outside every range), when no edge is
// live, and, unless `forced`, when more than 8 distinct first bytes are
// live or the ranges hold more than half of the trie's ops: a root that
// can start many tokens gains nothing from them. (The root's own tokens
// are never walked: the fill's post-steps decide them, ranges or not.)
// `ranges` is any list of RootOpRange with clear() and push_back() (the
// dense walk, which asks for one byte, passes an inline one).
template <class Live, class Ranges>
void single_byte_root_ranges(const mask_vocab::DynamicMaskTrie& trie, Live live, bool forced, Ranges& ranges) {
  ranges.clear();
  const auto& edges = trie.walk_edges;
  const auto& op_starts = trie.full_walk_edge_op_starts;
  if (edges.empty() || op_starts.size() != edges.size() + 1) return;
  mask_vocab::ByteWords seen{};
  unsigned distinct = 0;
  std::uint64_t covered = 0;
  // Adds walk edge `e` when its first byte is live; false to give up.
  const auto take = [&](std::uint32_t e) {
    const mask_vocab::DynamicMaskTrieWalkEdge& w = edges[e];
    if (w.byte_len == 0 || w.byte_start >= trie.edge_bytes.size() || w.subtree_end >= op_starts.size()) return false;
    const std::uint8_t b = trie.edge_bytes[w.byte_start];
    if (!live(b)) return true;
    if (!mask_vocab::byte_words_contains(seen, b)) {
      mask_vocab::byte_words_set(seen, b);
      if (++distinct > 8 && !forced) return false;
    }
    const std::uint32_t start = op_starts[e], end = op_starts[w.subtree_end];
    if (end < start) fail_internal_invariant("walk edge subtree outside the trie");
    ranges.push_back(RootOpRange{start, end});
    covered += end - start;
    return true;
  };
  bool ok = true;
  if (trie.full_walk_root_byte_op_starts) {
    for (std::uint32_t op : trie.full_walk_root_byte_op_starts->entries)
      if (ok && op != mask_vocab::kNoRootByteOp) {
        if (op >= trie.full_walk_op_edges.size()) fail_internal_invariant("root byte op outside the trie");
        ok = take(trie.full_walk_op_edges[op]);
      }
  } else {
    for (std::uint32_t m = 0; ok && m < edges.size(); m = edges[m].subtree_end) {
      const mask_vocab::DynamicMaskTrieWalkEdge& marker = edges[m];
      if (marker.parent_depth != 0 || marker.byte_len != 0 || marker.subtree_end <= m ||
          marker.child >= trie.nodes.size() || trie.nodes[marker.child].token_id) {
        ok = false;
        break;
      }
      for (std::uint32_t e = m + 1; ok && e < marker.subtree_end; e = edges[e].subtree_end) {
        if (edges[e].subtree_end <= e) fail_internal_invariant("walk edge subtree outside the trie");
        ok = take(e);
      }
    }
  }
  if (!ok || (!forced && 2 * covered > trie.full_walk_ops.size())) ranges.clear();
}

// How one generic walk runs, beside its roots and output mode: the prefix
// probe, whether the root is transparent (its stacks admit whatever its
// lexer can complete, so the edges that leave the trie root are never
// probed) and whether a single bare root may walk by root ranges (forced:
// whatever their number and share).
struct GenericWalkModes {
  PrefixProbeSettings probes;
  bool root_transparent = false;
  bool single_byte_root_walk = false;
  bool force_root_ranges = false;
};

template <class Table>
WalkStats try_full_walk_mask_with_table(Table& table, FullWalkParserCache& parsers,
                                        const mask_vocab::DynamicMaskVocab& vocab, const BranchList& roots,
                                        std::uint32_t restart, std::span<std::uint32_t> out,
                                        bool count_work = false, const DirectLaneStart* lane = nullptr,
                                        bool adaptive = false, const MasterTrieWalk* master = nullptr,
                                        const GenericWalkModes& modes = {}) {
  // Under a master the walk runs over the master trie in negative output:
  // every token starts allowed, the covered root groups are passed over and
  // the walk clears the rejected tokens of the others.
  if (master) {
    adaptive = false;
    fill_all_tokens(vocab, out);
    or_root_tokens(vocab, out);
  } else {
    std::fill(out.begin(), out.end(), 0u);
  }
  WalkStats stats;
  const mask_vocab::DynamicMaskTrie& trie = master ? *master->trie : *vocab.trie;
  const auto& ops = trie.full_walk_ops;
  const auto& op_edges = trie.full_walk_op_edges;
  const auto& walk_edges = trie.walk_edges;
  const std::span<const std::uint64_t> markers = master ? master->node_markers : std::span(*vocab.node_token_markers);
  // The tokens below a node of the walked trie.
  const auto subtree_tokens = [&](std::uint32_t node) -> std::span<const std::uint32_t> {
    if (!master) return vocab.subtree_original_tokens(node);
    return mask_vocab::subtree_original_tokens_of(trie, *master->slice->subtree_original_token_offsets,
                                                  *master->slice->subtree_original_tokens, node);
  };
  std::size_t root_group = 0;  // root edges of the master trie seen so far
  const std::span<const std::uint32_t> word_offsets(*vocab.canonical_original_word_offsets);
  const std::span<const mask_vocab::WordMask> word_masks(*vocab.canonical_original_word_masks);

  using Coordinate = tokenizer::TerminalResidualDirectCoordinate;
  ThreadScratch<GenericWalkScratch> scratch;
  scratch->reset(std::size_t{trie.full_walk_max_parent_depth} + 2, lane != nullptr);
  std::vector<BranchList>& sets = scratch->sets;
  std::vector<std::optional<Coordinate>>& lanes = scratch->lanes;
  if (lane) {
    lanes[0] = lane->coordinate;
  } else {
    for (const FullWalkBranch& r : roots) push_unique(sets[0], r);
    if (sets[0].empty()) return stats;
  }
  // The transition cache (not beside a direct lane, whose matches join the
  // stepped set after each byte): a set it holds travels as its handle, and
  // a step from a held set that was taken before is one row read.
  constexpr std::uint32_t kNoHandle = FullWalkManyTransitionCache::kNoHandle;
  FullWalkManyTransitionCache* transitions = nullptr;
  if (!lane && many_transition_cache_enabled()) {
    transitions = &scratch->transitions;
    transitions->reset(kGenericWalkTransitionStates, false, false, config_transitions_profile_enabled());
  }
  std::vector<std::uint32_t>& handles = scratch->handles;
  // The branch set of a list and a handle: the held set, or the list.
  const auto held = [&](const BranchList& list, std::uint32_t h) -> const BranchList& {
    return h == kNoHandle ? list : transitions->state(h);
  };
  // The single-byte root walk: one bare root over the vocabulary trie in
  // direct output visits only the subtrees of the root edges whose first
  // byte its lexer can take (the others die at that byte anyway).
  std::vector<RootOpRange>& ranges = scratch->ranges;
  ranges.clear();
  if (modes.single_byte_root_walk && !lane && !adaptive && !master && sets[0].size() == 1 &&
      sets[0][0].guard.empty() && !vocab.mask_tokenizer && !vocab.mask_determinized_tokenizer) {
    const std::uint32_t root = sets[0][0].lexer;
    single_byte_root_ranges(
        trie, [&](std::uint8_t b) { return !table.cell(root, b).dead(); }, modes.force_root_ranges, ranges);
    if (!ranges.empty()) sets[1] = sets[0];  // the class nodes of a partitioned trie
  }
  const RootOpRange whole{0, static_cast<std::uint32_t>(ops.size())};
  const std::span<const RootOpRange> walked = ranges.empty() ? std::span(&whole, 1) : std::span(ranges);
  stats.root_ranges = ranges.size();
  // Whether the lane's terminal can still be completed, per coordinate.
  auto& lane_future = scratch->lane_future;
  std::optional<Coordinate> current;  // the lane on the current edge
  // Adaptive lists: markers of allowed and of blocked token ends, dead
  // subtree nodes.
  std::vector<std::uint64_t>& positive = scratch->positive;
  std::vector<std::uint64_t>& negative = scratch->negative;
  std::vector<std::uint32_t>& dead_nodes = scratch->dead_nodes;
  // The prefix probe: `unprobed` holds on the edges that leave a
  // transparent root; `probe_count` counts probes in a row that removed no
  // token (saturating); a probe without dead skip leaves the edge walking
  // on `dead` to its end (its token end blocked, its children skipped).
  const PrefixProbeSettings& probes = modes.probes;
  std::uint32_t probe_count = 0;
  const auto fruitless = [&] {
    if (probe_count != 0xFFFFFFFFu) ++probe_count;
  };
  bool unprobed = false, dead = false;
  // Skips the rest of op `i`'s edge and its subtree: the op after it.
  const auto skip_subtree = [&](std::size_t i) -> std::size_t {
    ++stats.skipped_subtrees;
    const std::uint32_t child = walk_edges[op_edges[i]].child;
    if (master)
      for (std::uint32_t t : subtree_tokens(child))
        if (t / 32 < out.size()) out[t / 32] &= ~(1u << (t % 32));
    if (count_work || adaptive) {
      const std::uint64_t lost = subtree_tokens(child).size();
      if (count_work) stats.dead_subtree_original_tokens += lost;
      if (adaptive) {
        dead_nodes.push_back(child);
        stats.negative_work += lost;
      }
    }
    return trie.subtree_ops_end(op_edges[i]);
  };
  BranchList& work = scratch->work;
  BranchList& next = scratch->next;
  std::uint32_t work_h = kNoHandle, next_h = kNoHandle;
  for (const RootOpRange& range : walked)
    for (std::size_t i = range.start; i < range.end;) {
      const std::uint32_t meta = ops[i].meta;
      const std::uint32_t d = mask_vocab::op_parent_depth(meta);
      const bool first = (meta & mask_vocab::kOpFirstOfEdge) != 0;
      ++stats.ops;
      if (master && d == 0 && first) {
        const std::size_t h = root_group++;
        const std::vector<std::uint16_t>& classes = trie.root_layout_classes;
        if (h < classes.size() &&
            mask_vocab::master_covers_layout_class(classes[h], master->proof.safe_radius, master->proof.whitespace)) {
          i = trie.subtree_ops_end(op_edges[i]);
          continue;
        }
        if (h < classes.size() && master->upper_radius && (classes[h] & 0x7FFF) > *master->upper_radius) {
          i = skip_subtree(i);
          continue;
        }
      }
      if (first) {
        unprobed = d == 0 && modes.root_transparent;
        dead = false;
        if (lane) current = lanes[d];
      }
      if (meta & mask_vocab::kOpFeedsByte) {
        const std::uint32_t from_h = first ? handles[d] : work_h;
        const BranchList& from = held(first ? sets[d] : work, from_h);
        const std::uint8_t byte = mask_vocab::op_byte(meta);
        if (count_work) {
          ++stats.byte_ops;
          ++(dead                ? stats.dead_byte_ops
             : from.size() == 1 ? stats.scalar_byte_ops
             : from.size() == 2 ? stats.two_byte_ops
                                : stats.multi_byte_ops);
        }
        // A bare branch stepping to where no terminal ends stays one bare
        // branch: no list step, and the probe may ask about it. A dead edge
        // steps nothing.
        if (!dead) {
          bool plain = false, stepped = false;
          next_h = kNoHandle;
          if (from.size() == 1 && from[0].guard.empty()) {
            const WalkCell c = table.cell(from[0].lexer, byte);
            plain = !c.dead() && !c.finalizer;
            stepped = plain || c.dead();
            next.clear();
            if (plain) {
              next.push_back(FullWalkBranch{c.target, from[0].parser, {}});
            } else {
              unprobed = false;
            }
          }
          if (!stepped && transitions) {
            if (from_h != kNoHandle) ++stats.held_steps;
            const std::uint32_t to =
                transitions->step_handle(from_h, &from, byte, restart, table, parsers, next, false);
            if (to == FullWalkManyTransitionCache::kDeadHandle) {
              next.clear();
            } else {
              next_h = to;  // kNoHandle: the set stands in `next`
            }
          } else if (!stepped) {
            full_walk_step_many(from, byte, restart, table, parsers, next);
          }
          if (lane && current) step_direct_lane(*lane, current, byte, restart, vocab, table, parsers, next, stats);
          std::swap(work, next);
          std::swap(work_h, next_h);
          if (plain && probes.enabled && !unprobed && !current && (!probes.budget || probe_count < *probes.budget)) {
            const FullWalkBranch& b = work[0];
            if (b.lexer == restart || branch_boundary_allowed(table, parsers, b.lexer, b.parser)) {
              fruitless();
            } else if (probes.dead_skip) {
              if (subtree_tokens(walk_edges[op_edges[i]].child).empty())
                fruitless();
              else
                probe_count = 0;
              ++stats.probe_skips;
              i = skip_subtree(i);
              continue;
            } else {
              ++stats.probe_dead_edges;
              work.clear();
              dead = true;
            }
          }
        }
      } else {
        work_h = handles[d];
        if (work_h == kNoHandle) work = sets[d];
      }
      const BranchList& live = held(work, work_h);
      if (live.empty() && !current && !dead) {
        // Nothing lives on this edge: skip the rest of it and its subtree.
        i = skip_subtree(i);
        continue;
      }
      stats.max_branches = std::max<std::uint64_t>(stats.max_branches, live.size());
      if (meta & mask_vocab::kOpLastOfEdge) {
        if (meta & mask_vocab::kOpToTokenNode) {
          ++stats.token_ends;
          const std::uint32_t child = walk_edges[op_edges[i]].child;
          bool allowed = false;
          if (current) {
            ++stats.first_match_direct_endpoints;
            auto [it, fresh] = lane_future.try_emplace(*current, false);
            if (fresh)
              it->second =
                  tokenizer::terminal_residual_direct_coordinate_has_future(*lane->tokenizer, *current) == true;
            allowed = it->second;
          }
          if (allowed || (work_h != kNoHandle ? transitions->token_boundary_allowed(work_h, table, parsers)
                                              : token_end_allowed(work, table, parsers))) {
            ++stats.allowed_token_ends;
            if (adaptive) {
              positive.push_back(markers[child]);
              stats.positive_work += node_original_token_count(vocab, trie, child);
            } else if (!master) {
              mask_vocab::or_token_marker(markers[child], out, word_offsets, word_masks);
            }
          } else if (master || count_work || adaptive) {
            if (master) clear_token_marker(markers[child], out, word_offsets, word_masks);
            const std::uint64_t blocked = node_original_token_count(vocab, trie, child);
            if (count_work) {
              ++stats.blocked_endpoints;
              if (dead) ++stats.blocked_dead_endpoints;
              stats.blocked_original_tokens += blocked;
            }
            if (adaptive) {
              negative.push_back(markers[child]);
              stats.negative_work += blocked;
            }
          }
        }
        // Swapped, not moved: both lists keep their storage for the next walk.
        std::swap(sets[d + 1], work);
        handles[d + 1] = work_h;
        work.clear();
        work_h = kNoHandle;
        if (lane) lanes[d + 1] = current;
      }
      ++i;
    }
  if (adaptive) finish_adaptive_output(vocab, positive, negative, dead_nodes, stats, out);
  if (transitions) transitions->report();
  return stats;
}

}  // namespace kestrum::dynamic_mask
