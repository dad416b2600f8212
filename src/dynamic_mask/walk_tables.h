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
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/projection_unions.h"
#include "dynamic_mask/scan_cache.h"
#include "dynamic_mask/thread_scratch.h"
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

// The walk table over lexer configurations: successors memoised in lazily
// filled 256-wide rows per configuration.
//
// With profiling (the scan cache's switch, KESTRUM_PROFILE_DYNAMIC_CONFIG_
// TRANSITIONS) the table counts its cell and query work; `finish` prints the
// work report and hands back the error the walk recorded. Finish is the
// table's last operation: call it after a walk that returned normally (a
// failed walk drops the table without a report).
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

class FullWalkConfigTransitions {
 public:
  // `start_state`: the state in which a token starts (a configuration
  // holding it stands at a token start).
  FullWalkConfigTransitions(DynamicNfaScanCache& cache, std::uint32_t start_state)
      : cache_(&cache), start_(start_state), profile_(cache.profile()), scan_at_start_(cache.counters()) {
    rows_->clear();
  }

  std::uint32_t root_state(std::uint32_t s) {
    if (!profile_) return cache_->config_for_raw_start(s);
    const auto t0 = Clock::now();
    const std::uint32_t c = cache_->config_for_raw_start(s);
    counters_.config_for_start_ns += ns_since(t0);
    return c;
  }
  WalkCell cell(std::uint32_t c, std::uint8_t b) {
    if (profile_) {
      ++counters_.cell_calls;
      if (!cache_->epsilon_free()) ++counters_.config_cell_calls;
      counters_.max_raw_state = std::max<std::uint64_t>(counters_.max_raw_state, c);
    }
    std::uint64_t& slot = row(c)[b];
    if (slot == kUnfilled) {
      const auto t0 = profile_ ? Clock::now() : Clock::time_point();
      const std::uint32_t next = cache_->step_config(c, b);
      if (next == kDeadConfig) {
        slot = kDeadSlot;
      } else {
        slot = next | (cache_->config_matched(next).is_empty() ? 0u : kFinalizerBit);
      }
      if (profile_) {
        ++counters_.raw_cell_misses;
        ++counters_.physical_raw_misses;
        counters_.physical_transition_ns += ns_since(t0);
      }
    } else if (profile_) {
      ++counters_.raw_cell_hits;
    }
    if (slot == kDeadSlot) return WalkCell{};
    return WalkCell{static_cast<std::uint32_t>(slot), (slot & kFinalizerBit) != 0};
  }
  std::uint32_t finalizer_code(std::uint32_t c) const {
    const BitSet& m = cache_->config_matched(c);
    const std::uint64_t n = m.count_ones();
    if (n == 0) return mask_vocab::kNoFinalizerCode;
    if (n > 1) return mask_vocab::kManyFinalizersCode;
    return static_cast<std::uint32_t>(*m.iter_ones().begin());
  }
  bool single_finalizer_continues(std::uint32_t c) {
    const auto t0 = profile_ ? Clock::now() : Clock::time_point();
    const std::uint32_t code = finalizer_code(c);
    const bool r = code < mask_vocab::kManyFinalizersCode && cache_->config_futures(c).contains(code);
    if (profile_) {
      ++counters_.single_finalizer_continues_calls;
      counters_.single_finalizer_continues_ns += ns_since(t0);
    }
    return r;
  }
  std::vector<std::uint32_t> matched_terminals(std::uint32_t c) const {
    std::vector<std::uint32_t> out;
    for (std::uint64_t t : cache_->config_matched(c).iter_ones()) out.push_back(static_cast<std::uint32_t>(t));
    return out;
  }
  bool matches(std::uint32_t c, std::uint32_t t) const { return cache_->config_matched(c).contains(t); }
  const BitSet& futures(std::uint32_t c) const { return cache_->config_futures(c); }
  bool future_contains(std::uint32_t c, std::uint32_t t) {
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
  bool is_start(std::uint32_t c) const { return cache_->config_contains(c, start_) || cache_->config_is_fresh_reset(c); }
  std::uint32_t boundary_key(std::uint32_t c) const { return c; }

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
  std::optional<std::uint32_t> merge_states(std::span<const std::uint32_t> cs) { return cache_->merge_configs(cs); }
  FullWalkUnionMemos& union_memos() { return rows_->unions; }
  // Whether `c` is a raw coordinate (one lexer state without epsilon moves).
  bool is_raw(std::uint32_t c) const { return cache_->is_raw(c); }
  // Whether `c` names the same lexer position in every walk over this
  // lexer: a lexer state (an epsilon-free lexer's coordinate, or a raw
  // coordinate), not an interned configuration.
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

  // Records a walk error; `finish` returns the first one.
  void record_error(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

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
  DynamicNfaScanCache::Counters scan_at_start_;
  Counters counters_;
  absl::flat_hash_map<std::uint32_t, std::uint64_t> future_contains_by_terminal_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> future_contains_by_state_;
  std::string error_;
  ThreadScratch<ConfigRowScratch> rows_;
};

}  // namespace kestrum::dynamic_mask
