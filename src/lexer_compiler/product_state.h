// Product components, product state tuples and their lookup, byte classes
// shared by components, and the build trace of a product DFA.
//
// A product DFA (product_dfa.h) runs one component automaton per coordinate
// in lock step. This header defines:
//   - `ProductComponent`: one coordinate's automaton, a shared DFA or one of
//     two virtual forms that are never expanded (a fixed sequence of byte
//     sets, a bounded repeat of a base DFA), with the questions the product
//     asks of a component state (accepting/live flags, dead state, finite
//     language) and its plain and shared DFA forms;
//   - `ProductTuple`: a product state as sparse (coordinate, state) pairs,
//     dead coordinates absent;
//   - `ProductStateTuples` / `ProductStateLookup`: tuples by state id and
//     state ids by tuple (plain map, 64-bit fingerprints, or a dense pair
//     table for two-coordinate products);
//   - `ProductBuildTrace`: what maps the states of a product DFA back to
//     tuples, returned by the product builder on request;
//   - product byte classes, per-component class rows
//     (`ProductComponentClassTransitions`) and the growth recorder used in
//     product profiling.
//
// Built by product_dfa.cc and product_component.cc; read by the structural
// pair code and by callers that extend a traced product DFA
// (`add_product_tuple_state`).
//
// Ownership and threading: components are immutable once built; their heavy
// payloads are shared by reference count, so clones are cheap and any thread
// may query them. Tuples, lookups and traces are plain values owned by one
// construction or its caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "lexer/lexer_dfa.h"
#include "vocab/u8set.h"

namespace kestrum::lexer_compiler {

// Trace of a lazily built zero-minimum repeat suffix component; the product
// code only holds it by shared reference.
struct ZeroMinRepeatSuffixComponentTrace;

// ---- Components -----------------------------------------------------------

class ProductComponent {
 public:
  // A DFA whose group 0 is the component's language; state 0 the start.
  struct MaterializedDfa {
    std::shared_ptr<const lexer::DFA> dfa;
  };
  // As MaterializedDfa, plus the trace of the lazy zero-minimum repeat
  // construction that produced the DFA.
  struct LazyZeroMinRepeatSuffix {
    std::shared_ptr<const lexer::DFA> dfa;
    std::shared_ptr<const ZeroMinRepeatSuffixComponentTrace> trace;
  };
  // Exactly one byte of `sets[i]` at position i. State i = i bytes matched;
  // state n (n = sets.size()) accepts. `live` has n + 1 flags: live[i] is
  // false when some set at or after position i is empty.
  struct VirtualFixedSequence {
    std::shared_ptr<const std::vector<U8Set>> sets;
    std::shared_ptr<const std::vector<bool>> live;
  };
  // min..max copies of a base DFA with b states: state q*b + r is base state
  // r after q completed copies. The base must be non-nullable and
  // prefix-free, so reaching an accepting base state completes a copy.
  struct VirtualBoundedRepeat {
    uint32_t min = 0;
    uint32_t max = 0;
    std::shared_ptr<const lexer::DFA> base;
  };
  enum class Kind : uint8_t {
    MaterializedDfa = 0,
    LazyZeroMinRepeatSuffix = 1,
    VirtualFixedSequence = 2,
    VirtualBoundedRepeat = 3,
  };
  using Variant = std::variant<MaterializedDfa, LazyZeroMinRepeatSuffix,
                               VirtualFixedSequence, VirtualBoundedRepeat>;

  ProductComponent(MaterializedDfa v) : v_(std::move(v)) {}
  ProductComponent(LazyZeroMinRepeatSuffix v) : v_(std::move(v)) {}
  ProductComponent(VirtualFixedSequence v) : v_(std::move(v)) {}
  ProductComponent(VirtualBoundedRepeat v) : v_(std::move(v)) {}

  // Shorthands.
  static ProductComponent materialized(std::shared_ptr<const lexer::DFA> dfa) {
    return MaterializedDfa{std::move(dfa)};
  }
  static ProductComponent materialized(lexer::DFA dfa) {
    return MaterializedDfa{std::make_shared<const lexer::DFA>(std::move(dfa))};
  }
  // Liveness flags are derived from the sets.
  static ProductComponent fixed_sequence(std::vector<U8Set> sets);
  static ProductComponent bounded_repeat(uint32_t min, uint32_t max,
                                         std::shared_ptr<const lexer::DFA> base) {
    return VirtualBoundedRepeat{min, max, std::move(base)};
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  // The DFA of the two DFA variants; null for the virtual forms.
  const lexer::DFA* dfa() const;
  // "materialized", "virtual_fixed_sequence" or "virtual_bounded_repeat".
  std::string_view kind_label() const;

  // The lowest non-accepting state whose 256 transitions all loop to itself
  // (DFA variants; the base DFA's, in base numbering, for a bounded repeat);
  // none for a fixed sequence or when no state qualifies.
  std::optional<uint32_t> dead_state() const;

  // The shared single-group DFA of the component: the DFA itself for the DFA
  // variants, a fresh chain DFA for a fixed sequence, null for a bounded
  // repeat.
  std::shared_ptr<const lexer::DFA> terminal_residual_dfa_arc() const;

 private:
  Variant v_;
};

// Liveness flags of a fixed sequence: n + 1 flags, flag n true, flag i true
// when set i is not empty and flag i + 1 is true.
std::vector<bool> fixed_sequence_liveness(std::span<const U8Set> sets);

// Accepting and live flags of one component state (see the variants). A
// state outside a DFA is an internal invariant failure; a bounded repeat
// with an empty base too.
struct ComponentStateFlags {
  bool accepting = false;
  bool live = false;
  bool operator==(const ComponentStateFlags&) const = default;
};
ComponentStateFlags product_component_state_flags(const ProductComponent& c,
                                                  uint32_t state);

// True when the component's language is finite: fixed sequences always,
// bounded repeats never (their product handling treats them as unbounded
// in shape), DFAs when the useful part reachable from the start is acyclic.
bool product_component_has_finite_language(const ProductComponent& c);

// A plain DFA of the component owned by the caller: a copy for the DFA
// variants, the layered repeat DFA for a bounded repeat (none when it
// cannot be built), none for a fixed sequence.
std::optional<lexer::DFA> product_component_mapping_dfa(const ProductComponent& c);

// The dead state of a DFA by the rule of `ProductComponent::dead_state`.
std::optional<uint32_t> dfa_dead_state(const lexer::DFA& dfa);

// ---- Tuples ---------------------------------------------------------------

// (coordinate, component state), ascending by coordinate; 12 pairs inline.
using ProductTuplePair = std::pair<uint32_t, uint32_t>;
using ProductTuple = absl::InlinedVector<ProductTuplePair, 12>;

inline constexpr uint64_t kProductFingerprintSeed = 0x9e3779b97f4a7c15ull;
// One step of the tuple fingerprint: folds (coordinate, state) into `f`.
inline uint64_t product_fingerprint_fold(uint64_t f, uint32_t coordinate,
                                         uint32_t state) {
  const uint64_t pair = (static_cast<uint64_t>(coordinate) << 32) | state;
  return ((f << 27 | f >> 37) + pair * 0x9e3779b185ebca87ull) *
         0xc2b2ae3d27d4eb4full;
}
uint64_t product_tuple_fingerprint(std::span<const ProductTuplePair> tuple);

// True for [(0, a), (1, b)].
inline bool is_pair_tuple(std::span<const ProductTuplePair> t) {
  return t.size() == 2 && t[0].first == 0 && t[1].first == 1;
}

// Tuples by product state id: a list of tuples (`Full`), or of (a, b) pairs
// standing for [(0, a), (1, b)] (`Pairs`), which turns into `Full` once, at
// the first push of another shape.
class ProductStateTuples {
 public:
  using Full = std::vector<ProductTuple>;
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

  ProductStateTuples() = default;
  static ProductStateTuples full(Full tuples = {});
  static ProductStateTuples pairs(Pairs pairs = {});

  bool is_pairs() const { return v_.index() == 1; }
  size_t size() const;
  // The tuple of state `index`; out of range: internal invariant failure.
  ProductTuple tuple(size_t index) const;
  void push(ProductTuple tuple);

  const Full* full_tuples() const { return std::get_if<0>(&v_); }
  const Pairs* pair_list() const { return std::get_if<1>(&v_); }

 private:
  std::variant<Full, Pairs> v_;
};

// State id by tuple.
class ProductStateLookup {
 public:
  using TupleMap = absl::flat_hash_map<ProductTuple, uint32_t>;
  struct Map {
    TupleMap map;
  };
  // Each tuple kept once in `canonical_tuples` (indexed by state id);
  // `by_fingerprint` holds the first tuple of every fingerprint, later
  // tuples with a fingerprint already present go to `collisions`.
  struct Fingerprint {
    std::vector<ProductTuple> canonical_tuples;
    absl::flat_hash_map<uint64_t, uint32_t> by_fingerprint;
    TupleMap collisions;
  };
  // Pair tuple (a, b) in cell a * stride + b of `dense` (kDeadState =
  // empty) when that cell exists; every other tuple in `fallback`.
  struct DensePair {
    std::vector<uint32_t> dense;
    size_t stride = 0;
    TupleMap fallback;
  };
  using Variant = std::variant<Map, Fingerprint, DensePair>;

  ProductStateLookup() : v_(Map{}) {}
  explicit ProductStateLookup(Variant v) : v_(std::move(v)) {}
  static ProductStateLookup map() { return ProductStateLookup(Map{}); }
  static ProductStateLookup fingerprint() {
    return ProductStateLookup(Fingerprint{});
  }
  static ProductStateLookup dense_pair(size_t rows, size_t stride);

  const Variant& variant() const { return v_; }

  // The id of `tuple`, or none.
  std::optional<uint32_t> get(std::span<const ProductTuplePair> tuple) const;
  // As `get`, with the tuple's fingerprint already computed (only the
  // fingerprint form uses it).
  std::optional<uint32_t> get_with_fingerprint(
      std::span<const ProductTuplePair> tuple, uint64_t fingerprint) const;
  // Enters a tuple that is not present yet.
  void insert(const ProductTuple& tuple, uint32_t id);
  void insert_with_fingerprint(const ProductTuple& tuple, uint64_t fingerprint,
                               uint32_t id);

 private:
  // The dense cell of a pair tuple, when it lies inside the table.
  std::optional<size_t> dense_cell(const DensePair& d,
                                   std::span<const ProductTuplePair> t) const;
  Variant v_;
};

// ---- Trace ----------------------------------------------------------------

struct ProductBuildTrace {
  ProductStateTuples tuples;
  std::vector<ProductComponent> components;
  std::vector<std::vector<size_t>> coordinate_groups;
  ProductStateLookup lookup;
  bool direct_single_visible_group = false;
};

// Adds `tuple` as a new state of a traced product DFA, or finds it. The new
// state's metadata gives coordinate i the group i (group count = number of
// components); with `direct_single_visible_group` it accepts group 0 by the
// single-visible rule and has an empty one-bit future set. The new state has
// no transitions; the caller adds them. Returns (state id, added).
std::pair<uint32_t, bool> add_product_tuple_state(lexer::DFA& dfa, ProductBuildTrace& trace,
                                                  ProductTuple tuple,
                                                  const lexer::GroupTable& exclusions,
                                                  const lexer::GroupTable& intersections);

// ---- Byte classes and class rows ------------------------------------------

// Moves of one state over byte classes: (class id, target) ascending by
// class, one entry per class at most.
using ClassRow = std::vector<std::pair<uint8_t, uint32_t>>;

// The coarsest partition of the bytes that every component's transitions
// respect (up to the order sets are applied in), numbered by position.
struct ProductByteClasses {
  std::array<uint8_t, 256> byte_to_class{};
  std::vector<std::vector<uint8_t>> class_bytes;
  size_t num_classes() const { return class_bytes.size(); }
};
ProductByteClasses compute_product_equivalence_classes(
    std::span<const ProductComponent> components);

// Class rows of one coordinate. `DfaRows`: one per DFA state;
// `FixedSequenceRows`: n + 1 rows, row i leads every class of set i to
// i + 1, row n empty; `BoundedRepeatRows`: one per base DFA state, targets
// in base numbering.
struct ProductComponentClassTransitions {
  enum class Kind : uint8_t { DfaRows = 0, FixedSequenceRows = 1, BoundedRepeatRows = 2 };
  Kind kind = Kind::DfaRows;
  std::vector<ClassRow> rows;
  size_t entry_count() const;
};

// ---- Growth profiling -----------------------------------------------------

// Counts, per coordinate i, the distinct projections of the recorded tuples
// onto coordinates 0..i (a trie over per-coordinate keys: state + 1, 0 for
// an absent coordinate, u32::MAX for u32::MAX).
class ProductGrowthRecorder {
 public:
  explicit ProductGrowthRecorder(size_t coordinate_count);
  void record(size_t coordinate_count, std::span<const ProductTuplePair> tuple);
  const std::vector<size_t>& counts() const { return counts_; }

 private:
  struct Node {
    absl::flat_hash_map<uint32_t, size_t> children;
  };
  std::vector<Node> nodes_;
  std::vector<size_t> counts_;
  std::vector<uint32_t> scratch_;
};

}  // namespace kestrum::lexer_compiler
