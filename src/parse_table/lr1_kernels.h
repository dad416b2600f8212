// LR(1) items and the per-state steps of the canonical LR(1) item-set
// builder (parse_table/lr1_items.h): the item core and item maps, the closure (with
// and without its emission cache), fingerprints, the kernel/closed-state
// match, LR(0) core keys, and the expansion job that turns one closed state
// into its successors.
//
// Expansion jobs run in parallel; each reads only the shared, unchanging
// context (`Lr1ExpansionContext`) and builds its own maps. New closed maps
// start with one reference and are shared afterwards only by the builder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "grammar_normalize/analysis.h"
#include "parse_table/lr0_items.h"
#include "parse_table/lr_pending.h"
#include "vocab/bitset.h"

namespace kestrum::parse_table {

using grammar_normalize::AnalyzedGrammar;

// An LR(1) item without its lookahead. Ordered by rule, dot, stack_depth,
// then transferred (false first). A `transferred` item is never closed,
// advances only over nonterminals and never reduces; the builders here
// never create one, but every step honours the flag.
struct LR1ItemCore {
  std::uint32_t rule = 0;
  std::uint32_t dot = 0;
  std::uint32_t stack_depth = 0;
  bool transferred = false;

  friend bool operator==(const LR1ItemCore&, const LR1ItemCore&) = default;
  friend auto operator<=>(const LR1ItemCore&, const LR1ItemCore&) = default;
  template <class H>
  friend H AbslHashValue(H h, const LR1ItemCore& c) {
    return H::combine(std::move(h), c.rule, c.dot, c.stack_depth, c.transferred);
  }
  // "LR1ItemCore { rule: 1, dot: 0, stack_depth: 2, transferred: false }".
  std::string debug_string() const;
};

// An item set: items ascending by core, each core once, with its lookahead
// set (T + 1 bits, bit T = end of input).
using LR1ItemMap = std::vector<std::pair<LR1ItemCore, BitSet>>;
using SharedLR1ItemMap = std::shared_ptr<const LR1ItemMap>;

// Union of the lookaheads emitted to one nonterminal's rules during one
// closure call.
using Lr1EmissionCache = absl::flat_hash_map<std::uint32_t, BitSet>;
// Unions `set` into the entry of `nonterminal` (a copy when absent); true
// when that changed the entry (always true for a new entry).
bool emitted_lr1_lookaheads_changed(Lr1EmissionCache& cache, std::uint32_t nonterminal,
                                    const BitSet& set);

// Closes `kernel`: every added item has dot 0, the depth of its rule's
// length and transferred false; only newly added lookahead bits propagate.
// Both variants compute the same map.
LR1ItemMap lr1_closure(const LR1ItemMap& kernel, const AnalyzedGrammar& grammar,
                       const std::vector<RuleSuffixFirst>& suffix, bool use_emission_cache);

// 64-bit fingerprint of an item map (count, then per item its core fields,
// word count, words and domain length). Equal maps fingerprint alike.
std::uint64_t lr1_item_set_fingerprint(const LR1ItemMap& map);

// True exactly when the items of `closed` with dot > 0 equal `kernel`
// (cores and lookaheads) and every other item of `closed` has dot 0.
bool lr1_kernel_matches_closed_state(const LR1ItemMap& kernel, const LR1ItemMap& closed);

// The LR(0) core of a state: its items as Item, transferred and lookaheads
// dropped, consecutive repeats written once.
std::vector<Item> lr1_core_key(const LR1ItemMap& map);

// What expanding a state yields for one symbol.
struct LR1Successor {
  Symbol symbol;
  // Set when the kernel index matched an existing state.
  std::optional<std::uint32_t> existing;
  // The closed map of a new candidate state (null when `existing`).
  SharedLR1ItemMap closed;
  std::uint64_t closed_fingerprint = 0;
  // 0 when kernel reuse is off.
  std::uint64_t kernel_fingerprint = 0;
  // The kernel was rebuilt with lowered depths: a replacing transition.
  bool depth_rebased = false;
  bool forwarded = false;
};

// Read-only context of one expansion pass.
struct Lr1ExpansionContext {
  const AnalyzedGrammar& grammar;
  const std::vector<SharedLR1ItemMap>& states;
  const std::vector<RuleSuffixFirst>& suffix;
  // Kernel fingerprint -> states reached from such a kernel, in order of
  // first recording. Consulted only when `kernel_reuse`.
  const absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>>& kernel_index;
  bool kernel_reuse = true;
  bool emission_cache = true;
};

// Successor step: normalises the kernel (replacing transition when no item
// has dot 1), reuses a matching existing state, or closes the kernel.
// nullopt when the closed set is empty.
std::optional<LR1Successor> lr1_successor(const Lr1ExpansionContext& ctx, Symbol symbol,
                                          LR1ItemMap kernel);

// Expansion job: the successors of state `state`, ordered by symbol.
std::vector<LR1Successor> expand_lr1_state(const Lr1ExpansionContext& ctx, std::uint32_t state);

// Unwraps the shared states in order; a state still shared elsewhere is an
// internal invariant failure ("canonical item set still shared").
std::vector<LR1ItemMap> release_lr1_states(std::vector<SharedLR1ItemMap> states);

}  // namespace kestrum::parse_table
