// The value types a Constraint record holds besides the token tables: the
// two small types the record owns (`ConstraintRuntimeBackend`,
// `BoundaryTrigger`), the parser-table wrapper, special-token and late-slot
// records, the commit template automata, and stand-ins for the structures
// that later stages bring (parser automata, mask-row caches, composition
// overlays, the template parser).
//
// A stand-in is a type of its own with the name its stage will keep; it
// carries only what the record's queries already read and its empty state,
// so that the record's field set, copy and debug print are final while the
// stages that fill those fields do not exist yet. Every type here is a plain
// value: copies share what is held through shared handles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/record.h"
#include "base/shared_bytes.h"
#include "constraint/direct_regular_frontiers.h"
#include "finite_automata/dfa.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "parse_table/glr_table.h"
#include "parse_table/glr_table_record.h"
#include "tokenizer/tokenizer.h"
#include "vocab/bitset.h"
#include "weight/packed_weight_pool.h"

namespace kestrum::constraint {

class Constraint;

using SharedU32s = std::shared_ptr<const std::vector<std::uint32_t>>;
using SharedU64s = std::shared_ptr<const std::vector<std::uint64_t>>;
// One shared empty list of each kind (fields that must never be null).
const SharedU32s& empty_shared_u32s();
const SharedU64s& empty_shared_u64s();
inline SharedU32s make_shared_u32s(std::vector<std::uint32_t> v) {
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(v));
}

// Which engine serves a constraint: the precomputed automata or the
// dynamic engine. One byte; a u32 variant index in the record form.
enum class ConstraintRuntimeBackend : std::uint8_t { Static = 0, Dynamic = 1 };
constexpr std::uint32_t record_enum_count(ConstraintRuntimeBackend) { return 2; }
const char* backend_name(ConstraintRuntimeBackend b);

// ---------------------------------------------------------------------------
// Stand-ins for structures later stages build.

// TODO: replaced by the weighted-automaton model's deterministic automaton.
// Holds the state count and start state of the empty automaton that a
// dynamic constraint carries (one state, no transitions, no final weight).
struct DWA {
  std::uint32_t num_states = 1;
  std::uint32_t start_state = 0;
  bool shared_transition_rows = false;
  static DWA new_empty() { return DWA{}; }
  friend bool operator==(const DWA&, const DWA&) = default;
  std::string debug_string() const;
};

#define KESTRUM_CONSTRAINT_STANDIN(Name)                        \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
    std::string debug_string() const { return #Name; }          \
  }

// Parser-automaton and mask-cache structures of the precomputed engine.
KESTRUM_CONSTRAINT_STANDIN(PackedRuntimeDwa);
KESTRUM_CONSTRAINT_STANDIN(DirectRegularWideFrontierAcceptance);
KESTRUM_CONSTRAINT_STANDIN(DirectRegularParserStateAcceptance);
KESTRUM_CONSTRAINT_STANDIN(PreparedCompletion);
KESTRUM_CONSTRAINT_STANDIN(BoundaryCandidateSummary);
KESTRUM_CONSTRAINT_STANDIN(CompositionGrammarSummary);
KESTRUM_CONSTRAINT_STANDIN(TerminalCharacterization);
KESTRUM_CONSTRAINT_STANDIN(FastCommitTemplateDfas);
KESTRUM_CONSTRAINT_STANDIN(DenseBufMaskRows);
KESTRUM_CONSTRAINT_STANDIN(PackedDwaDenseWeightMaskCache);
KESTRUM_CONSTRAINT_STANDIN(FastDwaTransitions);
KESTRUM_CONSTRAINT_STANDIN(IndexedDagDenseTransitionRow);
KESTRUM_CONSTRAINT_STANDIN(IndexedDagDenseTransitionMasks);
KESTRUM_CONSTRAINT_STANDIN(FinalMaskMapping);
KESTRUM_CONSTRAINT_STANDIN(DeferredCompositionMetadataBytes);
KESTRUM_CONSTRAINT_STANDIN(RecursiveStaticObservation);
KESTRUM_CONSTRAINT_STANDIN(SegmentedTerminalTrie);

#undef KESTRUM_CONSTRAINT_STANDIN

// The encoded rule list of a loaded parse table, decoded on first use.
using DeferredRuleBytes = parse_table::DeferredRuleBytes;

// One entry of an internal token's buffer mask: output-mask word
// `word_index` holds `bits`. In saved artifacts it is 8 bytes little-endian
// (u16 index, u16 zero, u32 bits).
struct PackedInternalTokenBufMask {
  std::uint16_t word_index = 0;
  std::uint32_t bits = 0;
  friend bool operator==(const PackedInternalTokenBufMask&,
                         const PackedInternalTokenBufMask&) = default;
  std::string debug_string() const;
};

// The flat internal-token buffer masks as read in place from a loaded
// artifact; `len` is its entry count and `entries` the 8 * len bytes of
// those entries inside the artifact buffer (empty for a value built by
// hand). The view keeps the artifact alive.
struct BackedInternalTokenBufMasks {
  std::size_t len = 0;
  SharedBytes entries;
  // Entry i, or none past the end or when the bytes do not cover it.
  std::optional<PackedInternalTokenBufMask> get(std::size_t i) const;
  friend bool operator==(const BackedInternalTokenBufMasks& a, const BackedInternalTokenBufMasks& b) {
    return a.len == b.len && a.entries == b.entries;
  }
  std::string debug_string() const;
};

// The encoded terminal expressions of a loaded constraint (a counted
// sequence of expression records), kept as bytes until first needed: a
// range of the artifact buffer (`backed`) or a copy of its own.
struct DeferredTerminalExprBytes {
  SharedBytes bytes;
  bool backed = false;
  // The offset of `bytes` inside the artifact body when backed.
  std::size_t start = 0;
  friend bool operator==(const DeferredTerminalExprBytes& a, const DeferredTerminalExprBytes& b) {
    return a.backed == b.backed && a.start == b.start && a.bytes == b.bytes;
  }
  std::string debug_string() const;
};

// The non-automaton weights of a loaded constraint, kept in the read-only
// pool they were saved in: per map entry of the four weight maps, the index
// of its weight in `pool`. Saving such a constraint writes the pool's bytes
// back unchanged.
// TODO: the packed final-mask cache that the runtime rebuild fills.
struct PackedNonDwaWeights {
  std::shared_ptr<const PackedRuntimeWeightPool> pool;
  std::map<std::int32_t, std::uint32_t> parser_top_accept;
  std::map<std::int32_t, std::vector<std::uint32_t>> parser_top_accept_parts;
  std::map<std::uint32_t, std::uint32_t> direct_regular_l1_complete_by_terminal;
  std::map<std::uint32_t, std::uint32_t> possible_matches;
  friend bool operator==(const PackedNonDwaWeights& a, const PackedNonDwaWeights& b) {
    return a.parser_top_accept == b.parser_top_accept &&
           a.parser_top_accept_parts == b.parser_top_accept_parts &&
           a.direct_regular_l1_complete_by_terminal == b.direct_regular_l1_complete_by_terminal &&
           a.possible_matches == b.possible_matches &&
           (a.pool ? a.pool->wire() : SharedBytes()) == (b.pool ? b.pool->wire() : SharedBytes());
  }
  std::string debug_string() const;
};

// The dynamic engine's vocabulary index (the record holds it by value).
using DynamicMaskVocab = mask_vocab::DynamicMaskVocab;

// TODO: the native template parser. Holds the fields the parser-backend
// accessors read.
struct TemplateComposition {
  std::size_t program_count = 0;
  std::size_t control_start = 0;
};
struct LinkGrammar {
  std::set<std::uint32_t> control_terminals;
};
struct TemplateParser {
  std::uint32_t state_count = 0;
  std::uint32_t terminal_count = 0;
  std::vector<BitSet> possible;
  std::set<std::uint32_t> skip_terminals;
  std::shared_ptr<const TemplateComposition> composition;
  std::shared_ptr<const LinkGrammar> link_grammar;
  std::string debug_string() const;
};

// ---------------------------------------------------------------------------
// Composition overlay (only the parts the record's queries read so far).

struct SegmentedBoundaryParser {
  std::optional<DWA> recursive_parser_dwa;
};
struct SegmentedBoundaryShard {
  struct StaticParser {
    std::shared_ptr<const SegmentedBoundaryParser> parser;
  };
  struct DynamicTerminalTrie {
    std::shared_ptr<const SegmentedTerminalTrie> trie;
  };
  struct DynamicDirect {};
  std::variant<StaticParser, DynamicTerminalTrie, DynamicDirect> backend = DynamicDirect{};
};
struct SegmentedParserComponent {
  std::shared_ptr<const Constraint> constraint;
  std::optional<SegmentedBoundaryShard> boundary;
};
struct ScopedSubgrammarLink {
  std::uint32_t parent_component = 0;
  std::uint32_t slot_terminal = 0;
  std::uint32_t child_component = 0;
  std::uint32_t child_start = 0;
  std::uint32_t return_pop = 0;
  bool child_start_nullable = false;
};
// TODO: the full overlay of a composed constraint.
struct StaticDynamicOverlayMetadata {
  std::vector<SegmentedParserComponent> segmented_parser_components;
  std::vector<ScopedSubgrammarLink> segmented_parser_links;
  bool segmented_mask_authoritative = false;
  std::optional<RecursiveStaticObservation> recursive_static_observation;
  std::string debug_string() const;
};

// ---------------------------------------------------------------------------
// Records owned by the constraint.

// A terminal that stands for one exact model token.
struct SpecialTokenTerminal {
  std::uint32_t terminal_id = 0;
  std::uint32_t token_id = 0;
  friend bool operator==(const SpecialTokenTerminal&, const SpecialTokenTerminal&) = default;
  friend auto operator<=>(const SpecialTokenTerminal&, const SpecialTokenTerminal&) = default;
  KESTRUM_RECORD_FIELDS(terminal_id, token_id)
};

// A grammar slot left open for late binding: its name and the placeholder
// terminal standing for it.
struct LateGrammarSlot {
  std::string name;
  std::uint32_t terminal_id = 0;
  friend bool operator==(const LateGrammarSlot&, const LateGrammarSlot&) = default;
};

// The split commit template of one terminal: POP, READ and PUSH automata
// over i32 stack labels and, per state of the first phase, where to
// continue in the second.
struct CommitTemplateDfas {
  fa::DFA pop;
  fa::DFA read;
  fa::DFA push;
  std::vector<std::optional<std::uint32_t>> pop_to_read;
  std::vector<std::optional<std::uint32_t>> pop_to_push;
  std::vector<std::optional<std::uint32_t>> read_to_push;
  friend bool operator==(const CommitTemplateDfas&, const CommitTemplateDfas&) = default;
  KESTRUM_RECORD_FIELDS(pop, read, push, pop_to_read, pop_to_push, read_to_push)
};

// Storage of a retained LR parse table; empty when the table-free parser
// serves the constraint.
struct ParserTableStorage {
  std::optional<parse_table::GLRTable> table;
  std::string debug_string() const;
};

// Which committed tokens count as boundary events.
struct BoundaryTrigger {
  struct None {};
  struct Tokens {
    SharedU32s ids;
  };
  struct Exact {
    std::shared_ptr<const DWA> dwa;
  };
  std::variant<None, Tokens, Exact> value = None{};
  // "None", "Tokens([..])" or "Exact(..)".
  std::string debug_string() const;
};

}  // namespace kestrum::constraint
