// Flat full-walk table helpers shared by the dynamic_mask walker tests.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::dynamic_mask::flat_walk_tables {

// The 32-bit layout of a 16-bit flat table (same targets and flags), so
// that one lexer exercises both cell widths.
inline mask_vocab::FullWalkFlat32Tables widen(const mask_vocab::FullWalkFlat16Tables& t) {
  std::vector<std::uint32_t> cells;
  cells.reserve(t.transitions->size());
  for (std::uint16_t c : *t.transitions)
    cells.push_back(c == 0xFFFF ? 0xFFFFFFFFu : ((c & 0x7FFFu) | ((c & 0x8000u) ? 0x80000000u : 0u)));
  return {std::make_shared<const std::vector<std::uint32_t>>(std::move(cells)), t.finalizer_code,
          t.single_finalizer_continues};
}

}  // namespace kestrum::dynamic_mask::flat_walk_tables
