// The saved form of the dynamic mask vocabulary: read an artifact, write it
// back and check the rewrite reads to the same bytes, rebuild the
// vocabulary from it, query every node's tokens and projection states, and
// save the rebuilt vocabulary again (it must read back to the same trie).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "fuzz_support.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/vocab_artifact.h"

using namespace kestrum;
using namespace kestrum::mask_vocab;

namespace {

constexpr std::size_t kMaxNodes = 4096;

std::vector<std::uint8_t> written(const DynamicMaskVocabArtifact& a) {
  ByteWriter w;
  fuzz::check(write_vocab_artifact(a, w).ok(), "a read artifact does not write");
  return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(std::span<const std::uint8_t>(data, size));
  Result<DynamicMaskVocabArtifact> a = read_vocab_artifact(in);
  if (!a.ok()) return 0;
  const std::vector<std::uint8_t> bytes = written(a.value());
  ByteReader again_in(bytes);
  Result<DynamicMaskVocabArtifact> again = read_vocab_artifact(again_in);
  fuzz::check_ok(again, "a rewritten artifact does not read");
  fuzz::check(again_in.remaining() == 0, "a rewritten artifact leaves bytes unread");
  fuzz::check(written(again.value()) == bytes, "artifact round trip changed it");

  const DynamicMaskTrie trie = a->trie;
  Result<DynamicMaskVocab> v = from_artifact_impl(std::move(a).value(), nullptr);
  if (!v.ok()) return 0;
  fuzz::check(v->initialized, "a rebuilt vocabulary is not initialised");
  const std::size_t nodes = v->trie->nodes.size();
  for (std::size_t n = 0; n < nodes && n < kMaxNodes; ++n) {
    for (std::uint32_t t : v->subtree_original_tokens(static_cast<std::uint32_t>(n)))
      (void)t;
    (void)v->trie->children(static_cast<std::uint32_t>(n));
  }
  for (std::uint32_t s = 0; s < 8; ++s) (void)v->mask_projection_state(s);
  (void)v->mask_runtime_state();

  auto back = to_artifact_impl(v.value(), true);
  fuzz::check(back.has_value(), "a rebuilt vocabulary has no artifact");
  const std::vector<std::uint8_t> saved = written(*back);
  ByteReader saved_in(saved);
  Result<DynamicMaskVocabArtifact> reread = read_vocab_artifact(saved_in);
  fuzz::check_ok(reread, "the rebuilt vocabulary's artifact does not read");
  fuzz::check(reread->trie == trie, "the rebuilt vocabulary saves another trie");
  fuzz::check(from_artifact_impl(std::move(reread).value(), nullptr).ok(),
              "the rebuilt vocabulary's artifact does not rebuild");
  return 0;
}
