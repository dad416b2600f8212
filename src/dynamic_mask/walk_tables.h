// Walk tables: the one interface through which the vocabulary walk asks
// every question about lexer positions.
//
// A coordinate is a u32 naming one lexer position in the table's terms:
// a state of the flat lexer view (FullWalkFlat16, FullWalkFlat32), or a
// configuration of the scan cache (FullWalkConfigTransitions, for lexers
// with epsilon moves or without flat tables). The walk never looks inside
// a coordinate: it compares coordinates, keys memos by them and hands them
// back. The driver and kernels are templates over the table type, so each
// operation below is bound when the program is built:
//
//   root_state(lexer state)          where a walk root starts
//   cell(coordinate, byte)           successor and "some terminal ends
//                                    there", or dead
//   finalizer_code(coordinate)       the one terminal ending there,
//                                    kManyFinalizersCode or kNoFinalizerCode
//   matched_terminals(coordinate)    every terminal ending there, ascending
//   matches(coordinate, terminal)    one of them is `terminal`
//   futures(coordinate)              terminals still completable from there
//   future_contains(coordinate, t)   t is among them
//   is_start(coordinate)             the lexer stands at a token start
//   boundary_key(coordinate)         a memo key of the coordinate
//
// The configuration table also narrows restarts (projects_restarts,
// parser_initial_state): see FullWalkParserCache::initial_lexer.
//
// Tables serve one walk on one thread; the configuration table fills its
// row memo while it answers.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "base/invariant.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/hot_scalar_cache.h"
#include "dynamic_mask/projection_unions.h"
#include "dynamic_mask/scan_cache.h"
#include "dynamic_mask/thread_scratch.h"
#include "dynamic_mask/virtual_dense_rows.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::dynamic_mask {

inline constexpr std::uint32_t kDeadCoordinate = 0xFFFFFFFFu;

struct WalkCell {
  std::uint32_t target = kDeadCoordinate;
  bool finalizer = false;
  bool dead() const { return target == kDeadCoordinate; }
};

// Flat lexer view: row s holds 256 cells; the all-ones cell is dead, the
// top bit flags a target where a terminal ends, the rest is the target.
template <class Cell>
class FullWalkFlat {
 public:
  static constexpr Cell kDeadCell = static_cast<Cell>(~Cell{0});
  static constexpr Cell kFlag = static_cast<Cell>(Cell{1} << (sizeof(Cell) * 8 - 1));

  FullWalkFlat(std::span<const Cell> cells, std::span<const std::uint32_t> finalizer_code,
               std::span<const std::uint8_t> single_continues, const tokenizer::Tokenizer& tok,
               std::uint32_t start_state)
      : cells_(cells), codes_(finalizer_code), continues_(single_continues), tok_(&tok), start_(start_state) {}

  std::uint32_t root_state(std::uint32_t s) const { return s; }
  WalkCell cell(std::uint32_t s, std::uint8_t b) const {
    const Cell c = cells_[std::size_t{s} * 256 + b];
    if (c == kDeadCell) return WalkCell{};
    return WalkCell{static_cast<std::uint32_t>(c & static_cast<Cell>(~kFlag)), (c & kFlag) != 0};
  }
  std::uint32_t finalizer_code(std::uint32_t s) const { return codes_[s]; }
  bool single_finalizer_continues(std::uint32_t s) const { return continues_[s] != 0; }
  std::span<const std::uint32_t> matched_terminals(std::uint32_t s) const { return tok_->matched_terminals_slice(s); }
  bool matches(std::uint32_t s, std::uint32_t t) const { return tok_->matched_terminal_bitset(s).contains(t); }
  const BitSet& futures(std::uint32_t s) const { return tok_->possible_future_terminals(s); }
  bool future_contains(std::uint32_t s, std::uint32_t t) const { return futures(s).contains(t); }
  bool is_start(std::uint32_t s) const { return s == start_; }
  std::uint32_t boundary_key(std::uint32_t s) const { return s; }

  std::span<const Cell> cells() const { return cells_; }
  std::span<const std::uint32_t> finalizer_codes() const { return codes_; }
  std::span<const std::uint8_t> single_continues() const { return continues_; }
  const tokenizer::Tokenizer& tokenizer() const { return *tok_; }
  std::uint32_t start_state() const { return start_; }

 private:
  std::span<const Cell> cells_;
  std::span<const std::uint32_t> codes_;
  std::span<const std::uint8_t> continues_;
  const tokenizer::Tokenizer* tok_;
  std::uint32_t start_;
};
using FullWalkFlat16 = FullWalkFlat<std::uint16_t>;
using FullWalkFlat32 = FullWalkFlat<std::uint32_t>;

// The row storage of one configuration table, lent per thread
// (thread_scratch.h) and cleared when a table takes it. Between walks a
// thread keeps at most kKeptRowCells cells (8 MiB) of each row block;
// a larger block (a walk over thousands of configurations) is released.
struct ConfigRowScratch {
  static constexpr std::size_t kKeptRowCells = std::size_t{1} << 20;
  std::vector<std::uint64_t> dense;                                // interned configurations, 256 cells each
  std::vector<std::uint64_t> sparse;                               // the rest, 256 cells each
  absl::flat_hash_map<std::uint32_t, std::uint32_t> sparse_index;  // coordinate -> row of `sparse`
  FullWalkUnionMemos unions;                                       // the walk's configuration unions
  void clear() {
    for (std::vector<std::uint64_t>* v : {&dense, &sparse}) {
      if (v->capacity() > kKeptRowCells) {
        std::vector<std::uint64_t>().swap(*v);
      } else {
        v->clear();
      }
    }
    sparse_index.clear();
    unions.clear();
  }
};

inline bool is_hot_slot_coordinate(std::uint32_t c) { return (c & 0xFFFFFF00u) == kHotSlotCoordinateBase; }

// What a configuration table needs besides its scan cache.
struct ConfigTableOptions {
  // The scan cache's lexer, shared: the key of a persisted hot-scalar cache
  // (none: the cache is never persisted).
  std::shared_ptr<const tokenizer::Tokenizer> lexer;
  // The walked state's commit generation, the key's other half.
  std::uint64_t generation = 0;
  // The byte length of the vocabulary's longest token (0 without tokens):
  // the horizon of virtual dense keys.
  std::uint64_t max_token_byte_len = 0;
};

// The walk table over lexer configurations: successors memoised in lazily
// filled 256-wide rows per configuration.
//
// Coordinates (a u32, read in this order):
//   kHotSlotCoordinateBase | slot    slot 0-252 of the table's hot-scalar
//                                    cache: one plain lexer state
//   0x80000000 - 0xFFFFFFFD          a raw coordinate: one lexer state
//                                    without epsilon moves
//   below kHotSlotCoordinateBase     an interned configuration (or, for an
//                                    epsilon-free lexer, the lexer state)
// A plain lexer state has no epsilon moves, belongs to no virtual runtime
// and matches no terminal. With the hot-scalar cache on
// (KESTRUM_EXPERIMENT_HOT_SCALAR_CACHE), a cell whose successor is a plain
// state answers the state's hot slot (while fewer than 253 states are
// held), and a hot slot's successors are kept as one-byte codes in its row
// (hot_scalar_cache.h), which the generic walk's hot-scalar lane reads
// directly. A hot slot and the raw coordinate of its state are one
// position: every query answers them alike, and every coordinate is
// turned back into the raw one (`physical_coordinate`) before it reaches
// the scan cache. Hot slots are numbered per table, or per persisted cache
// (hot_scalar_cache.h): they are not `stable_coordinate`s.
//
// With profiling (the scan cache's switch, KESTRUM_PROFILE_DYNAMIC_CONFIG_
// TRANSITIONS) the table counts its cell and query work; `finish` prints the
// work report, hands a persisted hot-scalar cache back to the thread's
// store and hands back the error the walk recorded. Finish is the table's
// last operation: call it after a walk that returned normally (a failed
// walk drops the table without a report, and its hot-scalar cache with it).
class FullWalkConfigTransitions {
 public:
  // `start_state`: the state in which a token starts (a configuration
  // holding it stands at a token start).
  FullWalkConfigTransitions(DynamicNfaScanCache& cache, std::uint32_t start_state,
                            const ConfigTableOptions& options = {})
      : cache_(&cache),
        start_(start_state),
        profile_(cache.profile()),
        hot_enabled_(hot_scalar_cache_enabled()),
        virtual_dense_on_(virtual_dense_cell_cache_enabled()),
        max_token_byte_len_(options.max_token_byte_len),
        scan_at_start_(cache.counters()),
        hot_handle_(options.lexer, options.generation, hot_enabled_ && hot_scalar_persist_enabled()),
        hot_(&hot_handle_.get()) {
    rows_->clear();
    if (virtual_dense_on_) num_states_ = cache.tokenizer().num_states();
  }

  std::uint32_t root_state(std::uint32_t s) {
    if (!profile_) return cache_->config_for_raw_start(s);
    const auto t0 = Clock::now();
    const std::uint32_t c = cache_->config_for_raw_start(s);
    counters_.config_for_start_ns += ns_since(t0);
    return c;
  }
  WalkCell cell(std::uint32_t c, std::uint8_t b) {
    if (is_hot_slot_coordinate(c)) return hot_cell(static_cast<std::uint8_t>(c), b);
    if (profile_) {
      ++counters_.cell_calls;
      if (!cache_->epsilon_free()) ++counters_.config_cell_calls;
      counters_.max_raw_state = std::max<std::uint64_t>(counters_.max_raw_state, c);
    }
    std::uint64_t& slot = row(c)[b];
    if (slot == kUnfilled) {
      // A virtual state shares the cells of its dense row.
      std::optional<std::uint32_t> dense_row;
      if (virtual_dense_on_ && cache_->is_raw(c) && (c & ~kRawConfigTag) >= num_states_) {
        dense_row = virtual_dense_row_for_raw_state(c & ~kRawConfigTag);
        if (dense_row) {
          const std::uint64_t v = virtual_dense_.cell(*dense_row, b);
          if (v != kUnfilled) return decode(v);
        }
      }
      const auto t0 = profile_ ? Clock::now() : Clock::time_point();
      const std::uint32_t next = cache_->step_config(c, b);
      if (next == kDeadConfig) {
        slot = kDeadSlot;
      } else if (cache_->config_matched(next).is_empty()) {
        slot = promote(next);
      } else {
        slot = next | kFinalizerBit;
      }
      if (dense_row) virtual_dense_.fill_cell(*dense_row, b, slot);
      if (profile_) {
        ++counters_.raw_cell_misses;
        ++counters_.physical_raw_misses;
        counters_.physical_transition_ns += ns_since(t0);
      }
    } else if (profile_) {
      ++counters_.raw_cell_hits;
    }
    return decode(slot);
  }

  // The cell of hot slot `slot`: from its row when the code is known,
  // else through `hot_cell_slow` (a code not read yet counts a miss).
  WalkCell hot_cell(std::uint8_t slot, std::uint8_t b) {
    if (slot < hot_->size()) {
      const std::uint8_t v = hot_->cell(slot, b);
      if (v < kHotEscape) return WalkCell{kHotSlotCoordinateBase | v, false};
      if (v == kHotDead) return WalkCell{};
      if (v == kHotUnknown) ++hot_->misses;
    }
    return hot_cell_slow(slot, b);
  }
  // Steps the lexer state of hot slot `slot` on `b` and writes the code
  // of the answer into the slot's row: kHotDead, the successor's slot when
  // it is plain and can be held, else kHotEscape (counted in `slow`, and
  // answered through the scan cache on every visit). A slot the cache
  // does not hold records an error and answers dead; so does a scan cache
  // that may not grow (the escape code stays).
  WalkCell hot_cell_slow(std::uint8_t slot, std::uint8_t b) {
    if (slot >= hot_->size()) {
      error_ = "invalid full-walk hot scalar state";
      return WalkCell{};
    }
    const tokenizer::Tokenizer& tok = cache_->tokenizer();
    const std::uint32_t n = tok.get_transition(hot_->state(slot), b);
    if (n == lexer::kDeadState) {
      hot_->set_cell(slot, b, kHotDead);
      return WalkCell{};
    }
    if (plain_state(n))
      if (const std::optional<std::uint8_t> t = hot_->intern(n)) {
        hot_->set_cell(slot, b, *t);
        return WalkCell{kHotSlotCoordinateBase | *t, false};
      }
    hot_->set_cell(slot, b, kHotEscape);
    ++hot_->slow;
    const std::uint32_t r = cache_->config_for_raw_start(n);
    if (r == kDeadConfig) {
      error_ = cache_->error().value_or("dynamic lexer configuration could not grow");
      return WalkCell{};
    }
    return WalkCell{r, !cache_->config_matched(r).is_empty()};
  }
  // The coordinate the scan cache knows for `c`: a held hot slot becomes
  // the raw coordinate of its lexer state; everything else stays (hot-slot
  // coordinates too while the hot-scalar cache is off).
  std::uint32_t physical_coordinate(std::uint32_t c) const {
    if (!hot_enabled_ || !is_hot_slot_coordinate(c)) return c;
    const auto slot = static_cast<std::uint8_t>(c);
    if (slot >= hot_->size()) return c;
    const std::uint32_t q = hot_->state(slot);
    if (q >= 0x7FFFFFFCu) fail_internal_invariant("dynamic lexer state exceeds representable raw-config coordinate");
    return q | kRawConfigTag;
  }
  // The table's hot-scalar cache (its rows are read by the hot-scalar lane).
  FullWalkHotScalarCache& hot_scalar() { return *hot_; }
  const FullWalkHotScalarCache& hot_scalar() const { return *hot_; }
  bool hot_scalar_enabled() const { return hot_enabled_; }
  // The row of virtual lexer state `s` in the virtual dense rows, or none
  // (virtual_dense_rows.h).
  std::optional<std::uint32_t> virtual_dense_row_for_raw_state(std::uint32_t s) {
    return virtual_dense_.row_for_raw_state(
        s, [&](std::uint32_t v) { return virtual_dense_key(cache_->tokenizer(), v, max_token_byte_len_); });
  }
  const VirtualDenseRows& virtual_dense_rows() const { return virtual_dense_; }

  std::uint32_t finalizer_code(std::uint32_t c) const {
    const BitSet& m = cache_->config_matched(physical_coordinate(c));
    const std::uint64_t n = m.count_ones();
    if (n == 0) return mask_vocab::kNoFinalizerCode;
    if (n > 1) return mask_vocab::kManyFinalizersCode;
    return static_cast<std::uint32_t>(*m.iter_ones().begin());
  }
  bool single_finalizer_continues(std::uint32_t c) {
    const auto t0 = profile_ ? Clock::now() : Clock::time_point();
    const std::uint32_t code = finalizer_code(c);
    const bool r =
        code < mask_vocab::kManyFinalizersCode && cache_->config_futures(physical_coordinate(c)).contains(code);
    if (profile_) {
      ++counters_.single_finalizer_continues_calls;
      counters_.single_finalizer_continues_ns += ns_since(t0);
    }
    return r;
  }
  std::vector<std::uint32_t> matched_terminals(std::uint32_t c) const {
    std::vector<std::uint32_t> out;
    for (std::uint64_t t : cache_->config_matched(physical_coordinate(c)).iter_ones())
      out.push_back(static_cast<std::uint32_t>(t));
    return out;
  }
  bool matches(std::uint32_t c, std::uint32_t t) const {
    return cache_->config_matched(physical_coordinate(c)).contains(t);
  }
  const BitSet& futures(std::uint32_t c) const { return cache_->config_futures(physical_coordinate(c)); }
  bool future_contains(std::uint32_t c, std::uint32_t t) {
    c = physical_coordinate(c);
    if (!profile_) return cache_->config_futures(c).contains(t);
    const auto t0 = Clock::now();
    const bool r = cache_->config_futures(c).contains(t);
    ++counters_.future_contains_calls;
    counters_.future_contains_ns += ns_since(t0);
    ++future_contains_by_terminal_[t];
    ++future_contains_by_state_[{c, t}];
    return r;
  }
  // A narrowed restart (parser_initial_state) stands at a token start even
  // when the start state itself was dropped from it.
  bool is_start(std::uint32_t c) const {
    c = physical_coordinate(c);
    return cache_->config_contains(c, start_) || cache_->config_is_fresh_reset(c);
  }
  std::uint32_t boundary_key(std::uint32_t c) const { return physical_coordinate(c); }

  // Whether restarts after a terminal may be narrowed to the terminals the
  // parser admits: the parser-admitted projection is on, the lexer has
  // epsilon moves and is the constraint's own (and
  // KESTRUM_EXPERIMENT_NARROWED_RESTARTS is set).
  bool projects_restarts() const {
    return cache_->projection_enabled() && !cache_->epsilon_free() && cache_->own_tokenizer() &&
           narrowed_restarts_enabled();
  }
  // The restart configuration restricted to lexing `terminals`: a copy
  // apart from every stepped configuration (so the walk knows it stands at
  // a token start), or `restart` when nothing survives the restriction or
  // the cache may not grow (its error is kept for the fill).
  std::uint32_t parser_initial_state(std::uint32_t restart, const BitSet& terminals) {
    const std::optional<std::uint32_t> narrowed = cache_->config_for_parser_admitted(start_, terminals);
    if (!narrowed) return restart;
    const std::uint32_t fresh = cache_->fresh_reset_config(*narrowed);
    return fresh == kDeadConfig ? restart : fresh;
  }

  // The configuration uniting `cs` (projection_unions.h), or none; and the
  // walk's union memos over this table's configurations.
  std::optional<std::uint32_t> merge_states(std::span<const std::uint32_t> cs) {
    if (std::none_of(cs.begin(), cs.end(), is_hot_slot_coordinate)) return cache_->merge_configs(cs);
    absl::InlinedVector<std::uint32_t, 8> physical;
    for (std::uint32_t c : cs) physical.push_back(physical_coordinate(c));
    return cache_->merge_configs(std::span<const std::uint32_t>(physical.data(), physical.size()));
  }
  FullWalkUnionMemos& union_memos() { return rows_->unions; }
  // Whether `c` stands for one lexer state without epsilon moves (a raw
  // coordinate or a hot slot).
  bool is_raw(std::uint32_t c) const { return cache_->is_raw(physical_coordinate(c)); }
  // Whether `c` names the same lexer position in every walk over this
  // lexer: a lexer state (an epsilon-free lexer's coordinate, or a raw
  // coordinate), not an interned configuration nor a hot slot.
  bool stable_coordinate(std::uint32_t c) const { return cache_->epsilon_free() || cache_->is_raw(c); }
  std::size_t row_count() const { return rows_.get().dense.size() / 256 + rows_.get().sparse_index.size(); }

  // Cell and query counters of one walk (kept only while profiling).
  struct Counters {
    std::uint64_t cell_calls = 0;
    std::uint64_t raw_cell_hits = 0;
    std::uint64_t raw_cell_misses = 0;
    std::uint64_t config_cell_calls = 0;
    std::uint64_t physical_raw_misses = 0;
    std::uint64_t virtual_raw_misses = 0;
    std::uint64_t physical_transition_ns = 0;
    std::uint64_t virtual_transition_ns = 0;
    std::uint64_t config_for_start_ns = 0;
    std::uint64_t has_finalizer_ns = 0;
    std::uint64_t max_raw_state = 0;
    std::uint64_t future_contains_calls = 0;
    std::uint64_t future_contains_ns = 0;
    std::uint64_t future_intersects_calls = 0;
    std::uint64_t future_intersects_ns = 0;
    std::uint64_t single_finalizer_continues_calls = 0;
    std::uint64_t single_finalizer_continues_ns = 0;
  };
  const Counters& counters() const { return counters_; }
  bool profile() const { return profile_; }

  // Records a walk error; `finish` returns the first one (a hot-slot
  // error replaces it).
  void record_error(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }
  const std::string& recorded_error() const { return error_; }

  // Prints the work report when profiling and returns the recorded error
  // (none when the walk recorded none). Consumes the table.
  std::optional<std::string> finish() &&;
  // The report lines `finish` prints, in order (for the profile channel).
  std::vector<std::string> work_report_lines() const;

 private:
  using Clock = std::chrono::steady_clock;
  static std::uint64_t ns_since(Clock::time_point t0) {
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }

  // Row cells: the successor id in the low 32 bits, bit 32 for "a terminal
  // ends there"; unfilled and dead are reserved (no id is 0xFFFFFFFE).
  static constexpr std::uint64_t kUnfilled = ~std::uint64_t{0};
  static constexpr std::uint64_t kDeadSlot = kDeadConfig;
  static constexpr std::uint64_t kFinalizerBit = std::uint64_t{1} << 32;

  static WalkCell decode(std::uint64_t v) {
    if (v == kDeadSlot) return WalkCell{};
    return WalkCell{static_cast<std::uint32_t>(v), (v & kFinalizerBit) != 0};
  }
  // Whether lexer state `n` may hold a hot slot: no epsilon moves, no
  // virtual runtime, no terminal ends there.
  bool plain_state(std::uint32_t n) const {
    const tokenizer::Tokenizer& tok = cache_->tokenizer();
    return !tok.state_has_epsilon_transitions(n) && !tok.state_is_virtual_runtime(n) &&
           tok.matched_terminal_bitset(n).is_empty();
  }
  // The cell value of successor `next`, where no terminal ends: a raw
  // coordinate of a plain state becomes its hot slot while one is free.
  std::uint64_t promote(std::uint32_t next) {
    if (!hot_enabled_ || !cache_->is_raw(next)) return next;
    const std::uint32_t q = next & ~kRawConfigTag;  // no epsilon moves, no terminal ends
    if (cache_->tokenizer().state_is_virtual_runtime(q)) return next;
    const std::optional<std::uint8_t> t = hot_->intern(q);
    return t ? kHotSlotCoordinateBase | *t : next;
  }

  std::uint64_t* row(std::uint32_t c) {
    if (!cache_->epsilon_free() && !cache_->is_raw(c)) {
      // Interned ids are dense: one flat block of rows.
      std::vector<std::uint64_t>& dense = rows_->dense;
      const std::size_t need = (std::size_t{c} + 1) * 256;
      if (dense.size() < need) dense.resize(std::max(need, dense.size() * 2), kUnfilled);
      return dense.data() + std::size_t{c} * 256;
    }
    std::vector<std::uint64_t>& sparse = rows_->sparse;
    auto [it, fresh] = rows_->sparse_index.try_emplace(c, static_cast<std::uint32_t>(sparse.size() / 256));
    if (fresh) sparse.resize(sparse.size() + 256, kUnfilled);
    return sparse.data() + std::size_t{it->second} * 256;
  }

  DynamicNfaScanCache* cache_;
  std::uint32_t start_;
  bool profile_;
  bool hot_enabled_;
  bool virtual_dense_on_;
  std::uint64_t max_token_byte_len_;
  std::uint32_t num_states_ = 0;  // the lexer's physical states (with virtual dense rows only)
  DynamicNfaScanCache::Counters scan_at_start_;
  HotScalarCacheHandle hot_handle_;
  FullWalkHotScalarCache* hot_;
  VirtualDenseRows virtual_dense_;
  Counters counters_;
  absl::flat_hash_map<std::uint32_t, std::uint64_t> future_contains_by_terminal_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> future_contains_by_state_;
  std::string error_;
  ThreadScratch<ConfigRowScratch> rows_;
};

}  // namespace kestrum::dynamic_mask
