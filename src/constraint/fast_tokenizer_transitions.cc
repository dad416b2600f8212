// Builders of FastTokenizerTransitions. Entry points:
// fast_tokenizer_transitions.h. Rows are filled from each state's defined
// transitions over a table that starts dead; above 1023 states the rows are
// filled in parallel (one task per 256-cell row) when the pool has more
// than one worker. Every row is written by exactly one task, so the result
// does not depend on scheduling.
#include "constraint/fast_tokenizer_transitions.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/invariant.h"
#include "subset_table/subset_table.h"

namespace kestrum::constraint {

namespace {

bool parallel_rows(std::uint64_t n) {
  return n > 1023 && tbb::this_task_arena::max_concurrency() > 1;
}

template <class F>
void for_each_state(std::uint32_t n, F&& fill) {
  if (parallel_rows(n)) {
    tbb::parallel_for(std::uint32_t{0}, n, [&](std::uint32_t s) { fill(s); });
  } else {
    for (std::uint32_t s = 0; s < n; ++s) fill(s);
  }
}

template <class F>
void for_each_transition(const tokenizer::Tokenizer& tok, std::uint32_t s, F&& f) {
  tokenizer::TokenizerTransitionsIter it = tok.transitions_from(s);
  while (auto p = it.next()) f(p->first, p->second);
}

// The u16 cells of a targets-only or flagged 16-bit table.
std::vector<std::uint16_t> flat16_cells(const tokenizer::Tokenizer& tok, std::uint32_t n,
                                        const std::vector<std::uint32_t>* codes) {
  std::vector<std::uint16_t> cells(std::size_t{n} * 256, 0xFFFF);
  for_each_state(n, [&](std::uint32_t s) {
    std::uint16_t* row = cells.data() + std::size_t{s} * 256;
    for_each_transition(tok, s, [&](std::uint8_t byte, std::uint32_t target) {
      if (target >= 0x8000u)
        fail_internal_invariant("flat16 tokenizer target exceeds 15-bit state coordinate");
      std::uint16_t cell = static_cast<std::uint16_t>(target);
      if (codes && target < codes->size() && (*codes)[target] != kNoFinalizer) cell |= 0x8000u;
      row[byte] = cell;
    });
  });
  return cells;
}

}  // namespace

const char* FastTokenizerTransitions::form_name() const {
  static const char* const kNames[] = {"Dense", "Flat", "Flat16", "Flat32", "Fallback", "Hybrid"};
  return kNames[v_.index()];
}

std::uint64_t FastTokenizerTransitions::state_count() const {
  switch (v_.index()) {
    case 0:
      return std::get<Dense>(v_).rows.size();
    case 1:
      return std::get<Flat>(v_).cells ? std::get<Flat>(v_).cells->size() / 256 : 0;
    case 2:
      return std::get<Flat16>(v_).transitions->size() / 256;
    case 3:
      return std::get<Flat32>(v_).transitions->size() / 256;
    case 4:
      return std::get<Fallback>(v_).num_states;
    default:
      return std::get<Hybrid>(v_).state_to_dense_row.size();
  }
}

std::pair<SharedVec<std::uint32_t>, SharedVec<std::uint8_t>>
FastTokenizerTransitions::full_walk_finalizer_metadata(const tokenizer::Tokenizer& tok) {
  const std::uint32_t n = tok.num_states();
  std::vector<std::uint32_t> codes(n, kNoFinalizer);
  std::vector<std::uint8_t> continues(n, 0);
  static_assert(kNoFinalizer == subset_table::kNoFinalizer && kManyFinalizers == subset_table::kManyFinalizers);
  for_each_state(n, [&](std::uint32_t s) {
    const subset_table::FinalizerCode f = subset_table::state_finalizer(tok, s);
    codes[s] = f.code;
    continues[s] = f.continues ? 1 : 0;
  });
  return {std::make_shared<const std::vector<std::uint32_t>>(std::move(codes)),
          std::make_shared<const std::vector<std::uint8_t>>(std::move(continues))};
}

std::optional<FastTokenizerTransitions> FastTokenizerTransitions::flat16_for(
    const tokenizer::Tokenizer& tok) {
  const std::uint32_t n = tok.num_states();
  if (n > 32767) return std::nullopt;
  auto [codes, continues] = full_walk_finalizer_metadata(tok);
  auto cells = flat16_cells(tok, n, codes.get());
  return FastTokenizerTransitions(
      Flat16{std::make_shared<const std::vector<std::uint16_t>>(std::move(cells)),
             std::move(codes), std::move(continues)});
}

std::optional<FastTokenizerTransitions> FastTokenizerTransitions::flat16_transitions_only_for(
    const tokenizer::Tokenizer& tok) {
  const std::uint32_t n = tok.num_states();
  if (n > 32767) return std::nullopt;
  auto cells = flat16_cells(tok, n, nullptr);
  return FastTokenizerTransitions(
      Flat16{std::make_shared<const std::vector<std::uint16_t>>(std::move(cells)),
             std::make_shared<const std::vector<std::uint32_t>>(),
             std::make_shared<const std::vector<std::uint8_t>>()});
}

std::optional<FastTokenizerTransitions> FastTokenizerTransitions::flat32_for(
    const tokenizer::Tokenizer& tok) {
  const std::uint32_t n = tok.num_states();
  if (n > 2147483647u) return std::nullopt;
  auto [codes, continues] = full_walk_finalizer_metadata(tok);
  std::vector<std::uint32_t> cells(std::size_t{n} * 256, 0xFFFFFFFFu);
  for_each_state(n, [&](std::uint32_t s) {
    std::uint32_t* row = cells.data() + std::size_t{s} * 256;
    for_each_transition(tok, s, [&](std::uint8_t byte, std::uint32_t target) {
      std::uint32_t cell = target;
      if (target < codes->size() && (*codes)[target] != kNoFinalizer) cell |= 0x80000000u;
      row[byte] = cell;
    });
  });
  return FastTokenizerTransitions(
      Flat32{std::make_shared<const std::vector<std::uint32_t>>(std::move(cells)),
             std::move(codes), std::move(continues)});
}

bool tokenizer_fast_transitions_are_flat16(const tokenizer::Tokenizer& tok) {
  return !tok.has_virtual_runtimes() && tok.num_states() <= 16384;
}

FastTokenizerTransitions compute_tokenizer_fast_transitions_for(const tokenizer::Tokenizer& tok) {
  const std::uint32_t n = tok.num_states();
  if (tokenizer_fast_transitions_are_flat16(tok)) return *FastTokenizerTransitions::flat16_transitions_only_for(tok);
  if (tok.has_virtual_runtimes()) return FastTokenizerTransitions(FastTokenizerTransitions::Fallback{n});
  // TODO: dense and hybrid row tables for tokenizers above 16,384 states;
  // until then the tokenizer answers each step of such a tokenizer.
  return FastTokenizerTransitions(FastTokenizerTransitions::Fallback{n});
}

}  // namespace kestrum::constraint
