// Builders of FastTokenizerTransitions. Entry points:
// fast_tokenizer_transitions.h. The flat forms share the dynamic mask
// vocabulary's table builder (the same cell layout), which fills rows in
// parallel above 1023 states with every row written by exactly one task.
#include "constraint/fast_tokenizer_transitions.h"

#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::constraint {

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
  static_assert(kNoFinalizer == mask_vocab::kNoFinalizerCode && kManyFinalizers == mask_vocab::kManyFinalizersCode);
  return mask_vocab::full_walk_finalizer_tables(tok);
}

std::optional<FastTokenizerTransitions> FastTokenizerTransitions::flat16_for(
    const tokenizer::Tokenizer& tok) {
  const std::uint32_t n = tok.num_states();
  if (n > 32767) return std::nullopt;
  auto [codes, continues] = full_walk_finalizer_metadata(tok);
  auto cells = mask_vocab::full_walk_flat16_cells(tok, *codes);
  return FastTokenizerTransitions(
      Flat16{std::make_shared<const std::vector<std::uint16_t>>(std::move(cells)),
             std::move(codes), std::move(continues)});
}

std::optional<FastTokenizerTransitions> FastTokenizerTransitions::flat16_transitions_only_for(
    const tokenizer::Tokenizer& tok) {
  const std::uint32_t n = tok.num_states();
  if (n > 32767) return std::nullopt;
  auto cells = mask_vocab::full_walk_flat16_cells(tok, {});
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
  auto cells = mask_vocab::full_walk_flat32_cells(tok, *codes);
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
