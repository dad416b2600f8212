// Vocabulary preparation.
#include "compiler/vocab_prepare.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "vocab/vocab_digest.h"

namespace kestrum::compiler {
namespace {

// The vocabulary caches of the terminal-automaton builders.
void prepare_vocab_for_terminal_dwa(const Vocab&) {
  // TODO: fill the terminal-automaton builders' vocabulary caches (nothing reads them yet).
}

// The ordered vocabulary trie artifacts and the dynamic mask vocabulary
// index shared by every constraint of this vocabulary.
void prepare_ordered_vocab_trie_artifacts(const Vocab&) {
  // TODO: build the ordered trie and the shared dynamic mask vocabulary index.
}

}  // namespace

std::shared_ptr<const constraint::PackedTokenBytes> prepare_vocab_packed_token_bytes(
    const Vocab& vocab) {
  using Slot = constraint::VocabPackedTokenBytes;
  if (std::shared_ptr<const Slot> hit = vocab.vocab_derived_cache_get_internal<Slot>())
    return std::shared_ptr<const constraint::PackedTokenBytes>(hit, &hit->table);
  Result<constraint::PackedTokenBytes> packed =
      constraint::PackedTokenBytes::from_runtime_entries(vocab.entries());
  if (!packed.ok())
    fail_internal("vocabulary token bytes should form a valid indexed runtime vocabulary: " +
                  packed.error().debug());
  auto fresh = std::make_shared<const Slot>(Slot{std::move(packed).value()});
  vocab.vocab_derived_cache_set_internal<Slot>(fresh);
  return std::shared_ptr<const constraint::PackedTokenBytes>(fresh, &fresh->table);
}

constraint::SharedU32s vocab_empty_byte_token_ids(const Vocab& vocab) {
  if (auto hit = vocab.vocab_derived_cache_get_internal<VocabEmptyByteTokenIds>()) return hit->ids;
  std::vector<uint32_t> ids;
  for (const VocabEntry& e : vocab.entries())
    if (e.bytes.empty()) ids.push_back(e.id);
  auto fresh = std::make_shared<const VocabEmptyByteTokenIds>(
      VocabEmptyByteTokenIds{constraint::make_shared_u32s(std::move(ids))});
  vocab.vocab_derived_cache_set_internal<VocabEmptyByteTokenIds>(fresh);
  // Whoever stored first, everybody shares that list.
  if (auto stored = vocab.vocab_derived_cache_get_internal<VocabEmptyByteTokenIds>())
    return stored->ids;
  return fresh->ids;
}

void prepare_vocab_for_compile(const Vocab& vocab) {
  const bool profile = env_present("KESTRUM_PROFILE_VOCAB_PREPARE");
  auto stage = [&](const char* name, auto&& work) {
    std::optional<Stopwatch> clock;
    if (profile) clock.emplace();
    work();
    if (profile)
      DiagLine(Channel::Profile, "vocab_prepare").kv("name", name).ms("ms", clock->elapsed_ms()).emit();
  };
  stage("packed_token_bytes", [&] { prepare_vocab_packed_token_bytes(vocab); });
  stage("terminal_dwa", [&] { prepare_vocab_for_terminal_dwa(vocab); });
  stage("possible_matches", [&] { prepare_ordered_vocab_trie_artifacts(vocab); });
  stage("dynamic_mask", [&] { prepare_ordered_vocab_trie_artifacts(vocab); });
}

void prepare_vocab_for_dynamic_compile(const Vocab& vocab) {
  prepare_vocab_packed_token_bytes(vocab);
  vocab_content_digest(vocab);
  prepare_vocab_for_terminal_dwa(vocab);
  prepare_ordered_vocab_trie_artifacts(vocab);
}

}  // namespace kestrum::compiler
