// The core section (section 3): the constraint's record form and what is
// stored beside it, in the layout "C22\0":
//   0 "C22\0"  4 u32 flags (1: `internal_tsid_to_states` left out, it is the
//   inverse of `state_to_internal_tsid`)  8 u64 R  16 u64 U
//   24 the core record (R bytes)  24+R the terminal expressions (U bytes:
//   u64 count, then each expression's binary form)
// Core record: the 24 fields of the record form, then the ignore
// expression (option), the parser-state domain labels (i32 sequence), the
// static/dynamic overlay (option) and the late grammar slots (sequence of
// {string, u32}). Fields with sections of their own are one-byte or empty
// placeholders; every weight is a u32 index into the weight pool of
// section 0.
//
// The record-form switches are per thread: the encoder and the reader set
// them on their own thread and restore every one before returning, on
// every path.
//
// The older layouts ("C21\0", "C20\0", "C19\0" and the headerless record)
// pass their header checks and are then refused as not readable yet.
// TODO: the older core layouts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/shared_bytes.h"
#include "constraint/constraint.h"
#include "constraint/token_bytes.h"
#include "lexer/expr.h"
#include "weight/packed_weight_pool.h"
#include "weight/weight.h"

namespace kestrum::artifact {

struct DecodedConstraintCore {
  std::unique_ptr<constraint::Constraint> constraint;
  std::optional<lexer::Expr> ignore_expr;
  std::vector<std::int32_t> parser_state_domain_labels;
  std::optional<constraint::DeferredTerminalExprBytes> terminal_expr_bytes;
  // Only a headerless record carries these (never read yet).
  std::optional<std::vector<lexer::Expr>> retained_terminal_exprs;
};

// The whole core section. `pool` is the weight pool of section 0 (empty
// when the constraint holds packed weights). Refuses what this build cannot
// store (a static/dynamic overlay); encoding failures of a valid record are
// internal invariant failures.
Result<std::vector<std::uint8_t>> encode_core_section(const constraint::Constraint& c,
                                                      std::span<const Weight> pool);

// Reads a tagged section; `offset` is where it starts in `backing` (the
// body), which is given only when the section lies inside it. The caller
// sets the reading switches.
Result<DecodedConstraintCore> decode_current_core(std::span<const std::uint8_t> section,
                                                  const SharedBytes* backing, std::uint64_t offset);

struct CoreBranchResult {
  DecodedConstraintCore core;
  std::optional<constraint::PackedTokenBytes> packed_token_bytes;
  std::shared_ptr<const PackedRuntimeWeightPool> pool;
  std::vector<std::uint32_t> weight_ids;
};

// Section 0 as a packed weight pool, then the core record with its weights
// read as pool indexes, under the reading switches.
Result<CoreBranchResult> read_core_branch(std::span<const std::uint8_t> weights,
                                          std::span<const std::uint8_t> core, const SharedBytes* backing,
                                          bool profile);

}  // namespace kestrum::artifact
