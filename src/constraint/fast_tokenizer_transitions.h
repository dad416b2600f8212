// FastTokenizerTransitions: the byte-stepping table of a lexer for the hot
// loops (commit scans, vocabulary walks of the dynamic mask engine).
//
// For a lexer state and a byte it gives the next state with one bounds
// check and one load; every state the table does not hold (beyond it, a
// `Hybrid` state without a row, every state of `Fallback`) is answered by
// the tokenizer itself, so every form gives exactly `get_transition`.
// 0xFFFFFFFF is the dead result.
//
// Forms: `Dense` (one owned 256-cell row per state), `Flat` (one shared
// array, state * 256 + byte), `Flat16` / `Flat32` (shared arrays whose top
// cell bit flags a target that completes a terminal, with per-state
// finalizer metadata for the full vocabulary walk), `Fallback` (no table)
// and `Hybrid` (rows for some states). The shared arrays are immutable and
// shared by copies; `Dense` and `Hybrid` rows are copied.
//
// Built once per finalisation (runtime cache rebuild, dynamic mask
// vocabulary preparation), then read by any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace kestrum::constraint {

inline constexpr std::uint32_t kDeadTransition = 0xFFFFFFFFu;
// Finalizer codes of a state: no terminal completes / several do.
inline constexpr std::uint32_t kNoFinalizer = 0xFFFFFFFFu;
inline constexpr std::uint32_t kManyFinalizers = 0xFFFFFFFEu;

template <class T>
using SharedVec = std::shared_ptr<const std::vector<T>>;

class FastTokenizerTransitions {
 public:
  using Row = std::array<std::uint32_t, 256>;

  struct Dense {
    std::vector<Row> rows;
  };
  struct Flat {
    SharedVec<std::uint32_t> cells;
  };
  struct Flat16 {
    SharedVec<std::uint16_t> transitions;
    SharedVec<std::uint32_t> finalizer_code;
    SharedVec<std::uint8_t> single_finalizer_continues;
  };
  struct Flat32 {
    SharedVec<std::uint32_t> transitions;
    SharedVec<std::uint32_t> finalizer_code;
    SharedVec<std::uint8_t> single_finalizer_continues;
  };
  struct Fallback {
    std::uint64_t num_states = 0;
  };
  struct Hybrid {
    std::vector<std::uint32_t> state_to_dense_row;
    std::vector<Row> dense_rows;
  };
  using Variant = std::variant<Dense, Flat, Flat16, Flat32, Fallback, Hybrid>;

  // An empty `Fallback` (answers everything through the tokenizer).
  FastTokenizerTransitions() : v_(Fallback{0}) {}
  explicit FastTokenizerTransitions(Variant v) : v_(std::move(v)) {}

  const Variant& form() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  // "Dense", "Flat", ... (diagnostics and tests).
  const char* form_name() const;
  // The number of states the table was built for.
  std::uint64_t state_count() const;

  // The next state of `state` on `byte`, flag bits removed, or
  // kDeadTransition. `tokenizer` must be the one the table was built from.
  std::uint32_t transition(const tokenizer::Tokenizer& tokenizer, std::uint32_t state,
                           std::uint8_t byte) const {
    const std::size_t i = static_cast<std::size_t>(state) * 256 + byte;
    switch (v_.index()) {
      case 2: {
        const auto& t = *std::get<Flat16>(v_).transitions;
        if (i < t.size()) return t[i] == 0xFFFF ? kDeadTransition : (t[i] & 0x7FFFu);
        break;
      }
      case 0: {
        const auto& rows = std::get<Dense>(v_).rows;
        if (state < rows.size()) return rows[state][byte];
        break;
      }
      case 1: {
        const auto& c = *std::get<Flat>(v_).cells;
        if (i < c.size()) return c[i];
        break;
      }
      case 3: {
        const auto& t = *std::get<Flat32>(v_).transitions;
        if (i < t.size()) return t[i] == 0xFFFFFFFFu ? kDeadTransition : (t[i] & 0x7FFFFFFFu);
        break;
      }
      case 5: {
        const auto& h = std::get<Hybrid>(v_);
        if (state < h.state_to_dense_row.size()) {
          const std::uint32_t r = h.state_to_dense_row[state];
          if (r != kDeadTransition) return h.dense_rows[r][byte];
        }
        break;
      }
      default:
        break;
    }
    return tokenizer.get_transition(state, byte);
  }

  // `Flat16` with flags and finalizer metadata; none above 32767 states.
  static std::optional<FastTokenizerTransitions> flat16_for(const tokenizer::Tokenizer& tokenizer);
  // `Flat32` with flags and finalizer metadata; none above 2^31 - 1 states.
  static std::optional<FastTokenizerTransitions> flat32_for(const tokenizer::Tokenizer& tokenizer);
  // `Flat16` with targets only (no flags, empty metadata); none above 32767.
  static std::optional<FastTokenizerTransitions> flat16_transitions_only_for(
      const tokenizer::Tokenizer& tokenizer);
  // Per state: (finalizer code, whether its single completed terminal can
  // still continue).
  static std::pair<SharedVec<std::uint32_t>, SharedVec<std::uint8_t>> full_walk_finalizer_metadata(
      const tokenizer::Tokenizer& tokenizer);

 private:
  Variant v_;
};

// The table a constraint keeps for its tokenizer: `Fallback` for a
// tokenizer with virtual runtimes, `Flat16` (targets only) up to 16,384
// states; larger tokenizers also get `Fallback` for now.
FastTokenizerTransitions compute_tokenizer_fast_transitions_for(const tokenizer::Tokenizer& tokenizer);
// Whether that table is a `Flat16` one. A flagged `Flat16` table of the
// same tokenizer (`flat16_for`, or the dynamic mask walks' own) gives the
// same transitions and may stand in for it, so that one table serves both.
bool tokenizer_fast_transitions_are_flat16(const tokenizer::Tokenizer& tokenizer);

}  // namespace kestrum::constraint
