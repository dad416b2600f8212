// Action: the content of one GLR parse-table cell (what a parse stack whose
// top state reads a terminal does), with its explicit stack-effect
// companions `StackShift`, `StackShiftGuard` and `GuardedStackShift`.
//
// Built by table construction, rewritten (as new values) by table
// optimisation, stored in action rows, saved in the record form, applied by
// the GLR parser. Plain values; the `ReplaceShifts` target list is immutable
// and shared through an atomically counted pointer, so actions that share it
// may be copied and dropped on different threads. A stored action is never
// changed; concurrent reads are safe.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/fast_hash.h"
#include "base/record.h"

namespace kestrum::parse_table {

// The end-of-input terminal key of action rows.
inline constexpr std::uint32_t kEofTerminal = 0xFFFFFFFFu;

// One explicit stack effect: remove `pop` entries, then append `pushes` (the
// last becomes the top). Does not apply to a stack shallower than `pop`.
struct StackShift {
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> pushes;

  friend bool operator==(const StackShift&, const StackShift&) = default;
  // The canonical order: `pop`, then `pushes` (a proper prefix first).
  friend auto operator<=>(const StackShift&, const StackShift&) = default;
  void hash_into(FastHasher& h) const;
  std::string debug_string() const;
};

// Canonical order: `pop`, then `pushes` lexicographically (a proper prefix
// first). Returns <0, 0, >0.
int compare_stack_shifts(const StackShift& a, const StackShift& b);
// Stable sort into the canonical order; with `dedup`, adjacent duplicates are
// dropped afterwards.
void canonicalize_stack_shifts(std::vector<StackShift>& shifts, bool dedup);

// Holds when the stack has an entry at depth `pop` (0 = top) and it is one of
// `states` (sorted ascending; looked up by binary search).
struct StackShiftGuard {
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> states;

  friend bool operator==(const StackShiftGuard&, const StackShiftGuard&) = default;
  friend auto operator<=>(const StackShiftGuard&, const StackShiftGuard&) = default;
  void hash_into(FastHasher& h) const;
  std::string debug_string() const;
};

// A stack effect that applies only where all `guards` hold (tested in list
// order).
struct GuardedStackShift {
  std::vector<StackShiftGuard> guards;
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> pushes;

  friend bool operator==(const GuardedStackShift&, const GuardedStackShift&) = default;
  // By `guards`, then `pop`, then `pushes`.
  friend auto operator<=>(const GuardedStackShift&, const GuardedStackShift&) = default;
  void hash_into(FastHasher& h) const;
  std::string debug_string() const;
};

// A shift target or goto entry: push `target`, or with `replace` set replace
// the top entry by it.
struct GotoEntry {
  std::uint32_t target = 0;
  bool replace = false;

  friend bool operator==(const GotoEntry&, const GotoEntry&) = default;
  // "(7, false)".
  std::string debug_string() const;
};

// One reduction alternative of a Split cell.
struct Reduction {
  std::uint32_t nonterminal = 0;
  std::uint32_t pop = 0;

  friend bool operator==(const Reduction&, const Reduction&) = default;
  friend auto operator<=>(const Reduction&, const Reduction&) = default;
};

using SharedTargets = std::shared_ptr<const std::vector<std::uint32_t>>;

class Action {
 public:
  // Declaration order = variant index of the record form and the hash.
  enum class Kind : std::uint8_t {
    Shift = 0,
    StackShifts = 1,
    GuardedStackShifts = 2,
    Reduce = 3,
    Split = 4,
    Accept = 5,
    ReplaceShifts = 6,
    Skip = 7,
  };
  static constexpr std::uint32_t kKindCount = 8;

  // The terminal is consumed; push `target` or replace the top by it.
  struct Shift {
    std::uint32_t target = 0;
    bool replace = false;
    friend bool operator==(const Shift&, const Shift&) = default;
  };
  // The terminal is consumed; each applicable alternative gives a successor.
  struct StackShifts {
    std::vector<StackShift> shifts;
    friend bool operator==(const StackShifts&, const StackShifts&) = default;
  };
  struct GuardedStackShifts {
    std::vector<GuardedStackShift> shifts;
    friend bool operator==(const GuardedStackShifts&, const GuardedStackShifts&) = default;
  };
  // Not consuming: pop `pop` entries, then follow the new top's goto entry.
  struct Reduce {
    std::uint32_t nonterminal = 0;
    std::uint32_t pop = 0;
    friend bool operator==(const Reduce&, const Reduce&) = default;
  };
  // A conflict cell: every part present is an alternative of its own.
  struct Split {
    std::optional<GotoEntry> shift;
    std::vector<Reduction> reduces;
    bool accept = false;
    friend bool operator==(const Split&, const Split&) = default;
  };
  struct Accept {
    friend bool operator==(const Accept&, const Accept&) = default;
  };
  // The terminal is consumed; the top is removed once and each target pushed
  // onto what remains, one successor per target. `targets` is never null.
  struct ReplaceShifts {
    SharedTargets targets;
    friend bool operator==(const ReplaceShifts& a, const ReplaceShifts& b) {
      return a.targets == b.targets || *a.targets == *b.targets;
    }
  };
  // The terminal is consumed; the stack is unchanged.
  struct Skip {
    friend bool operator==(const Skip&, const Skip&) = default;
  };

  using Variant = std::variant<Shift, StackShifts, GuardedStackShifts, Reduce,
                               Split, Accept, ReplaceShifts, Skip>;

  Action() : v_(Accept{}) {}
  Action(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  Action(Shift v) : v_(std::move(v)) {}
  Action(StackShifts v) : v_(std::move(v)) {}
  Action(GuardedStackShifts v) : v_(std::move(v)) {}
  Action(Reduce v) : v_(std::move(v)) {}
  Action(Split v) : v_(std::move(v)) {}
  Action(Accept v) : v_(v) {}
  Action(ReplaceShifts v);
  Action(Skip v) : v_(v) {}

  static Action shift(std::uint32_t target, bool replace) {
    return Action(Shift{target, replace});
  }
  static Action reduce(std::uint32_t nonterminal, std::uint32_t pop) {
    return Action(Reduce{nonterminal, pop});
  }
  static Action accept() { return Action(Accept{}); }
  static Action skip() { return Action(Skip{}); }
  static Action stack_shifts(std::vector<StackShift> shifts) {
    return Action(StackShifts{std::move(shifts)});
  }
  static Action guarded_stack_shifts(std::vector<GuardedStackShift> shifts) {
    return Action(GuardedStackShifts{std::move(shifts)});
  }
  static Action split(std::optional<GotoEntry> shift,
                      std::vector<Reduction> reduces, bool accept) {
    return Action(Split{shift, std::move(reduces), accept});
  }
  // A new shared list holding `targets`.
  static Action replace_shifts(std::vector<std::uint32_t> targets);
  // Shares `targets` (must not be null).
  static Action replace_shifts(SharedTargets targets);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const Action& a, const Action& b) { return a.v_ == b.v_; }

  // Feeds the variant index and the fields, in declaration order, to `h`.
  void hash_into(FastHasher& h) const;
  std::uint64_t fast_hash() const {
    FastHasher h;
    hash_into(h);
    return h.finish();
  }
  // "Shift(7, false)", "Reduce(12, 3)", "Split { shift: None, ... }", ...
  std::string debug_string() const;

  // Record form: u32 variant index, then the payload. `Sink` is ByteWriter
  // or RecordSizeCounter.
  template <class Sink>
  void write_record(Sink& out) const;
  std::size_t record_size() const;
  // Reads one action at the decoder's cursor; false (with the decoder's
  // error set) on failure.
  static bool read_record(RecordDecoder& in, Action& out);

 private:
  Variant v_;
};

// Hash functor for hash maps keyed by actions.
struct ActionHash {
  std::size_t operator()(const Action& a) const {
    return static_cast<std::size_t>(a.fast_hash());
  }
};

// Record form of the companions (exposed for the compact table sections).
template <class Sink>
void write_stack_shift(Sink& out, const StackShift& s);
template <class Sink>
void write_stack_shift_guard(Sink& out, const StackShiftGuard& g);
template <class Sink>
void write_guarded_stack_shift(Sink& out, const GuardedStackShift& g);
bool read_stack_shift(RecordDecoder& in, StackShift& out);
bool read_stack_shift_guard(RecordDecoder& in, StackShiftGuard& out);
bool read_guarded_stack_shift(RecordDecoder& in, GuardedStackShift& out);

// Reads a u64 count followed by that many u32 values (count checked against
// the remaining input before anything is reserved).
bool read_u32_list(RecordDecoder& in, std::vector<std::uint32_t>& out);
template <class Sink>
void write_u32_list(Sink& out, std::span<const std::uint32_t> values) {
  out.write_u64(values.size());
  for (std::uint32_t v : values) out.write_u32(v);
}
// "[1, 2, 3]".
std::string debug_u32_list(std::span<const std::uint32_t> values);

}  // namespace kestrum::parse_table

namespace kestrum {

// The generic record codec delegates to the action's own form, so records
// holding actions (optional actions, pairs) encode with the generic code.
template <>
struct RecordCodec<parse_table::Action> {
  template <class Sink>
  static void encode(Sink& s, const parse_table::Action& a) {
    a.write_record(s);
  }
  static bool decode(RecordDecoder& d, parse_table::Action& out) {
    return parse_table::Action::read_record(d, out);
  }
  static constexpr std::size_t min_size = 4;
};

}  // namespace kestrum
