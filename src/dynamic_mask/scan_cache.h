// DynamicNfaScanCache: lexer configurations of one dynamic fill.
//
// A lexer with epsilon moves can be in several states at once after a
// byte. The cache gives every epsilon-closed state set the walk meets one
// u32 configuration id, and remembers per configuration its member states,
// the terminals matched at some member, the terminals still reachable from
// some member, and its successors by byte. With it the walkers treat the
// lexer as deterministic.
//
// Ids: for an epsilon-free lexer an id is the lexer state itself and
// nothing is interned. Otherwise a single state without epsilon moves is a
// raw coordinate (the state with bit 31 set, at most 0xFFFFFFFD), so the
// common one-state case needs no table; every other set is interned, ids
// dense from 0 in order of creation, never reused while the cache lives,
// and below kHotSlotCoordinateBase (the configuration table's hot slots).
// kDeadConfig (0xFFFFFFFE) is never an id.
//
// Growth limits: a cache made with a deadline stops growing once the
// deadline passes or its work ceiling (5,000,000 units) is exceeded; the
// operation that would grow answers kDeadConfig and the first such error
// is kept (`error`): whoever made the cache must check it after use.
//
// Made per guard computation, or borrowed per fill from the thread's
// scratch (thread_scratch.h) and reset before use: `reset` forgets every
// configuration, successor and projection the cache held (keeping the
// storage), so a reset cache answers exactly as a new one.
// Single-threaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <optional>
#include <span>
#include <vector>

#include <variant>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "constraint/constraint.h"
#include "tokenizer/tokenizer.h"
#include "vocab/bitset.h"

namespace kestrum::dynamic_mask {

// No member state left.
inline constexpr std::uint32_t kDeadConfig = 0xFFFFFFFEu;
// Tag of a raw coordinate (a lexer with epsilon moves only).
inline constexpr std::uint32_t kRawConfigTag = 0x80000000u;
// Coordinates kHotSlotCoordinateBase | slot (slot 0-252) name hot-scalar
// slots of the configuration table (walk_tables.h); interned ids stay
// below them.
inline constexpr std::uint32_t kHotSlotCoordinateBase = 0x7FFFFF00u;
inline constexpr std::uint64_t kScanWorkCeiling = 5000000;

class DynamicNfaScanCache {
 public:
  // `own_tokenizer`: the tokenizer is the constraint's own one.
  DynamicNfaScanCache(const constraint::Constraint& c, const tokenizer::Tokenizer& tok, bool own_tokenizer,
                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // An unbound cache for reusable scratch: `reset` binds it before any use.
  DynamicNfaScanCache() = default;
  // Binds the cache to `c` and `tok` and forgets everything it held, as
  // the constructor would start it; the containers keep their storage up
  // to kKeptScratchBytes each (a larger one, grown by a fill over thousands
  // of configurations, is released, so a thread's reused cache stays
  // bounded). The hash maps release large arrays on clearing themselves.
  static constexpr std::size_t kKeptScratchBytes = std::size_t{8} << 20;
  void reset(const constraint::Constraint& c, const tokenizer::Tokenizer& tok, bool own_tokenizer,
             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  bool epsilon_free() const { return epsilon_free_; }
  bool own_tokenizer() const { return own_tokenizer_; }
  // KESTRUM_DISABLE_PARSER_LEXER_PROJECTION unset (read at construction).
  bool projection_enabled() const { return projection_enabled_; }
  bool subset_union_mode = false;
  const tokenizer::Tokenizer& tokenizer() const { return *tok_; }
  const constraint::Constraint& constraint() const { return *c_; }

  // The configuration a raw lexer state starts: the state itself for an
  // epsilon-free lexer, its raw coordinate when it has no epsilon moves,
  // else its interned epsilon closure.
  std::uint32_t config_for_raw_start(std::uint32_t state);
  // The id of an epsilon-closed state list (any order, duplicates allowed).
  std::uint32_t intern_config(std::span<const std::uint32_t> states);
  // The successor configuration on `byte`, or kDeadConfig.
  std::uint32_t step_config(std::uint32_t id, std::uint8_t byte);
  // Whether `id` is a raw coordinate.
  bool is_raw(std::uint32_t id) const { return !epsilon_free_ && (id & kRawConfigTag) != 0 && id <= 0xFFFFFFFDu; }

  // The configuration the lexer restarts in from `id` after a terminal
  // match: a copy with the same members, sets and admitted set that is
  // never equal to a plain configuration (walk tables keep it apart);
  // one copy per id. Lexers with epsilon moves only.
  std::uint32_t fresh_reset_config(std::uint32_t id);
  // The fresh-reset copy of the empty configuration; an error for an
  // epsilon-free lexer.
  std::variant<std::uint32_t, std::string> fresh_empty_reset_config();
  bool config_is_fresh_reset(std::uint32_t id) const;
  // The configuration of the united member states of `ids`, or none: for
  // an epsilon-free lexer (its ids are single states), an empty list, a
  // fresh-reset member, members of different parser projections, or a
  // cache that may not grow.
  std::optional<std::uint32_t> merge_configs(std::span<const std::uint32_t> ids);

  // The first growth error (deadline or work ceiling), if any.
  const std::optional<std::string>& error() const { return error_; }
  // The growth test: an error text once the deadline has passed, or when
  // `current + additional` passes the work ceiling (only with a deadline).
  std::optional<std::string> check_growth(std::uint64_t current, std::uint64_t additional) const;

  // Parser-admitted projection (lexer_projection.cc): a configuration
  // restricted to the lexer states that can still produce one of a set of
  // terminals the parser admits, with its matched and future terminals
  // cut to that set; its successors are restricted by the same set.
  // The id of the restriction of an epsilon-closed list under registered
  // admitted set `admitted_set`, or kDeadConfig when no state survives.
  std::uint32_t intern_admitted_config(std::span<const std::uint32_t> states, std::uint32_t admitted_set);
  // The configuration `state` starts under the restriction to `admitted`,
  // or none when no projection applies or nothing survives.
  std::optional<std::uint32_t> config_for_parser_admitted(std::uint32_t state, const BitSet& admitted);
  std::size_t admitted_set_count() const { return admitted_sets_.size(); }
  // The admitted set of a projected configuration.
  std::optional<std::uint32_t> config_admitted_set(std::uint32_t id) const;

  // The member states of a configuration into `out` (cleared first); an
  // error for an interned id this cache never issued.
  std::optional<std::string> physical_states_for_config(std::uint32_t id,
                                                        absl::InlinedVector<std::uint32_t, 8>& out) const;
  const BitSet& config_matched(std::uint32_t id) const;
  const BitSet& config_futures(std::uint32_t id) const;
  // Whether the configuration holds `state`.
  bool config_contains(std::uint32_t id, std::uint32_t state) const;
  std::size_t interned_count() const { return configs_.size(); }

  // Work counters, kept only while profiling (KESTRUM_PROFILE_DYNAMIC_CONFIG_
  // TRANSITIONS, read once per process); they count from construction.
  // The cache keeps no successor memo of its own (the walk tables do), so
  // every step is a miss.
  struct Counters {
    std::uint64_t step_calls = 0;
    std::uint64_t step_cache_hits = 0;
    std::uint64_t step_cache_misses = 0;
    std::uint64_t physical_states_scanned = 0;
    std::uint64_t intern_calls = 0;
    std::uint64_t intern_hits = 0;
    std::uint64_t intern_new = 0;
    std::uint64_t physical_member_calls = 0;
    std::uint64_t physical_member_ns = 0;
    std::uint64_t virtual_residual_member_calls = 0;
    std::uint64_t virtual_residual_member_ns = 0;
  };
  bool profile() const { return profile_; }
  const Counters& counters() const { return counters_; }
  // Per terminal, (calls, nanoseconds) of virtual residual member steps.
  // TODO: filled once virtual residual runtimes step through this cache;
  // no lexer here has them, so it stays empty.
  const absl::flat_hash_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>>& virtual_transitions_by_terminal()
      const {
    return virtual_by_terminal_;
  }

 private:
  struct SpanHash {
    using is_transparent = void;
    std::size_t operator()(std::span<const std::uint32_t> s) const;
    std::size_t operator()(const std::vector<std::uint32_t>& s) const { return (*this)(std::span(s)); }
  };
  struct SpanEq {
    using is_transparent = void;
    bool operator()(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) const {
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
  };
  struct Config {
    std::vector<std::uint32_t> members;
    BitSet matched;
    BitSet futures;
    std::optional<std::uint32_t> admitted_set;  // a projected configuration
    bool fresh_reset = false;
  };
  // Records a growth error; true when growth may go on.
  bool grow_ok(std::uint64_t current, std::uint64_t additional);
  std::uint32_t raw_coordinate(std::uint32_t state) const;
  // The interned configuration record of `id` (an interned id only).
  const Config& interned(std::uint32_t id) const;

  // Projected-configuration keys: (admitted set, kept states), looked up
  // by a view so a hit copies nothing.
  using AdmittedKey = std::pair<std::uint32_t, std::vector<std::uint32_t>>;
  using AdmittedKeyView = std::pair<std::uint32_t, std::span<const std::uint32_t>>;
  struct AdmittedKeyHash {
    using is_transparent = void;
    std::size_t operator()(const AdmittedKeyView& k) const;
    std::size_t operator()(const AdmittedKey& k) const { return (*this)(AdmittedKeyView(k.first, k.second)); }
  };
  struct AdmittedKeyEq {
    using is_transparent = void;
    static AdmittedKeyView view(const AdmittedKey& k) { return {k.first, k.second}; }
    static const AdmittedKeyView& view(const AdmittedKeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const AdmittedKeyView x = view(a), y = view(b);
      return x.first == y.first && std::equal(x.second.begin(), x.second.end(), y.second.begin(), y.second.end());
    }
  };
  // Admitted-set keys: the set's words without trailing zero words.
  struct WordsHash {
    using is_transparent = void;
    std::size_t operator()(std::span<const std::uint64_t> w) const;
    std::size_t operator()(const std::vector<std::uint64_t>& w) const { return (*this)(std::span(w)); }
  };
  struct WordsEq {
    using is_transparent = void;
    bool operator()(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) const {
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
  };

  const constraint::Constraint* c_ = nullptr;
  const tokenizer::Tokenizer* tok_ = nullptr;
  bool own_tokenizer_ = false;
  bool epsilon_free_ = true;
  bool projection_enabled_ = true;
  bool profile_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::string> error_;
  Counters counters_;
  absl::flat_hash_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> virtual_by_terminal_;
  std::vector<Config> configs_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t, SpanHash, SpanEq> ids_;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> raw_start_ids_;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> fresh_reset_ids_;
  std::vector<std::uint32_t> scratch_;
  std::vector<std::uint32_t> sorted_;
  std::vector<BitSet> admitted_sets_;
  absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t, WordsHash, WordsEq> admitted_set_ids_;
  absl::flat_hash_map<AdmittedKey, std::uint32_t, AdmittedKeyHash, AdmittedKeyEq> admitted_config_ids_;
  std::vector<std::uint32_t> kept_;  // projection scratch
  std::vector<std::uint32_t> merge_scratch_;
};

}  // namespace kestrum::dynamic_mask
