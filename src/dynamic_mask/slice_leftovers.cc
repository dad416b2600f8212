// Token slices of the dynamic mask vocabulary. Entry: slice_leftovers.h.
#include "dynamic_mask/slice_leftovers.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/invariant.h"
#include "mask_vocab/partitioned_trie.h"
#include "mask_vocab/slice_trie.h"

namespace kestrum::dynamic_mask {

using mask_vocab::DynamicMaskSliceDescription;
using mask_vocab::DynamicMaskTrie;
using mask_vocab::PartitionedTokenRef;
using mask_vocab::VocabPartitionDfa;

namespace slice_leftovers_internal {

std::uint32_t word_slice_bound(std::uint32_t longest, const char* raw) {
  longest = std::min(longest, kMaxWordSliceBound);
  if (raw == nullptr) return longest;
  std::string_view v(raw);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return longest;
  std::uint64_t value = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return longest;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    if (value > 0xFFFFFFFFFFFFull) return longest;
  }
  if (value == 0) return longest;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(longest, value));
}

}  // namespace slice_leftovers_internal

namespace {

std::shared_ptr<const VocabPartitionDfa> compile_slice(std::string_view name, const std::string& pattern,
                                                       std::string_view message) {
  auto r = VocabPartitionDfa::compile_utf8_regex(name, pattern);
  if (!r.ok()) fail_internal_invariant(std::string(message) + ": " + r.error().display());
  return std::make_shared<const VocabPartitionDfa>(std::move(r).value());
}

bool bytes_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

struct Candidate {
  std::uint16_t key;
  std::uint32_t klass;
  std::span<const std::uint8_t> bytes;
};

void set_bit(std::vector<std::uint32_t>& words, std::uint32_t t) {
  if (t / 32 < words.size()) words[t / 32] |= 1u << (t % 32);
}

DynamicMaskTrie trie_of(const std::vector<Candidate>& list) {
  std::vector<PartitionedTokenRef> refs;
  refs.reserve(list.size());
  for (const Candidate& c : list) refs.push_back(PartitionedTokenRef{c.key, c.klass, c.bytes});
  return mask_vocab::from_partitioned_token_refs(refs);
}

}  // namespace

bool constraint_needs_slices(const constraint::Constraint& c) {
  if (!c.static_dynamic_overlay) return true;
  const auto& o = *c.static_dynamic_overlay;
  if (o.segmented_parser_components.empty() || !o.segmented_mask_authoritative || o.segmented_parser_links.empty())
    return true;
  for (const auto& comp : o.segmented_parser_components) {
    if (!comp.boundary) continue;
    const auto& backend = comp.boundary->backend;
    if (std::holds_alternative<constraint::SegmentedBoundaryShard::DynamicTerminalTrie>(backend)) return true;
    if (const auto* sp = std::get_if<constraint::SegmentedBoundaryShard::StaticParser>(&backend))
      if (!sp->parser || !sp->parser->recursive_parser_dwa) return true;
  }
  return false;
}

void prepare_llg_slice_leftovers(const constraint::Constraint& c, mask_vocab::DynamicMaskVocab& vocab) {
  if (vocab.llg_slice_leftovers && !vocab.llg_slice_leftovers->empty()) return;
  const auto safe = compile_slice("llg-safe+", "[^\"\\\\\\x00-\\x1F\\x7F]+", "safe-string slice regex must compile");
  const auto ws = compile_slice("llg-whitespace", "[\\x20\\x0A\\x0D\\x09]+", "whitespace slice regex must compile");
  const std::uint32_t longest = vocab.trie->nodes.empty() ? 0 : vocab.trie->nodes[0].subtree_max_byte_len;
  const std::uint32_t bound = slice_leftovers_internal::word_slice_bound(
      longest, std::getenv("KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_MAX_BYTES"));
  // The bounded word slice is optional: should its automaton still not
  // fit, the vocabulary goes without it (its tokens are walked) rather
  // than failing the fill.
  std::shared_ptr<const VocabPartitionDfa> bounded;
  if (longest > 0 && std::getenv("KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE") != nullptr) {
    auto r = VocabPartitionDfa::compile_utf8_regex(
        "dynamic-optional-space-nonspace-safe",
        " ?[^\\s\"\\\\\\x00-\\x1F\\x7F]{1," + std::to_string(bound) + "}");
    if (r.ok()) bounded = std::make_shared<const VocabPartitionDfa>(std::move(r).value());
  }

  const std::size_t words = vocab.all_original_token_words->size();
  std::vector<std::uint32_t> safe_mask(words, 0), ws_mask(words, 0), bounded_mask(words, 0);
  U8Set safe_bytes, ws_bytes, bounded_bytes;
  std::uint32_t safe_max = 0, ws_max = 0, bounded_max = 0;
  std::uint16_t max_chars = 0;
  std::vector<Candidate> partition, leftover;
  const auto& offsets = *vocab.canonical_original_token_offsets;
  const auto& tokens = *vocab.canonical_original_tokens;
  const std::size_t classes = offsets.size() >= 2 ? offsets.size() - 1 : 0;
  // Membership per class, in parallel (pure reads of the token bytes and
  // the automata), then gathered in class order.
  struct ClassInfo {
    std::optional<std::span<const std::uint8_t>> bytes;
    std::uint16_t chars = 0;
    bool safe = false, ws = false, bounded = false;
  };
  std::vector<ClassInfo> info(classes);
  auto classify = [&](std::size_t i) {
    const std::uint32_t a = offsets[i];
    const std::uint32_t e = offsets[i + 1];
    if (e < a || e > tokens.size()) fail_internal_invariant("canonical original-token range out of order");
    if (a == e) return;
    ClassInfo& ci = info[i];
    ci.bytes = c.token_bytes_for(tokens[a]);
    if (!ci.bytes) return;
    ci.safe = mask_vocab::slice_dfa_accepts(*safe, *ci.bytes);
    if (ci.safe) {
      const auto n = mask_vocab::utf8_scalar_count(*ci.bytes);
      if (!n) fail_internal_invariant("safe-string UTF-8 regex matched invalid UTF-8");
      // A longer token keeps key 0: no master's radius reaches it, so the
      // master walk meets it like any token outside the safe strings.
      if (*n <= slice_leftovers_internal::kMaxMasterSliceChars) ci.chars = static_cast<std::uint16_t>(*n);
    }
    ci.ws = mask_vocab::slice_dfa_accepts(*ws, *ci.bytes);
    ci.bounded = bounded && mask_vocab::slice_dfa_accepts(*bounded, *ci.bytes);
  };
  if (classes >= 4096 && tbb::this_task_arena::max_concurrency() > 1) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, classes, 1024), [&](const auto& r) {
      for (std::size_t i = r.begin(); i < r.end(); ++i) classify(i);
    });
  } else {
    for (std::size_t i = 0; i < classes; ++i) classify(i);
  }
  for (std::size_t i = 0; i < classes; ++i) {
    const ClassInfo& ci = info[i];
    if (!ci.bytes) continue;
    const std::span<const std::uint8_t> bytes = *ci.bytes;
    const std::uint32_t a = offsets[i];
    const std::uint32_t e = offsets[i + 1];
    max_chars = std::max(max_chars, ci.chars);
    partition.push_back(Candidate{static_cast<std::uint16_t>(ci.chars | (ci.ws ? 0x8000 : 0)),
                                  static_cast<std::uint32_t>(i), bytes});
    const auto len = static_cast<std::uint32_t>(bytes.size());
    auto note = [&](bool in, U8Set& set, std::uint32_t& max, std::vector<std::uint32_t>& mask) {
      if (!in) return;
      max = std::max(max, len);
      for (std::uint8_t x : bytes) set.insert(x);
      for (std::uint32_t k = a; k < e; ++k) set_bit(mask, tokens[k]);
    };
    note(ci.safe, safe_bytes, safe_max, safe_mask);
    note(ci.ws, ws_bytes, ws_max, ws_mask);
    note(ci.bounded, bounded_bytes, bounded_max, bounded_mask);
    if (!ci.bounded) leftover.push_back(Candidate{0, static_cast<std::uint32_t>(i), bytes});
  }
  // Candidates are listed in class order. A vocabulary index numbers its
  // classes in byte order, so the byte order usually holds already; then a
  // stable sort by key alone gives the full order (empty bytes, key, bytes,
  // class) without comparing byte strings.
  bool byte_ordered = true;
  for (std::size_t i = 1; i < partition.size() && byte_ordered; ++i)
    byte_ordered = !bytes_less(partition[i].bytes, partition[i - 1].bytes);
  if (byte_ordered) {
    std::stable_sort(partition.begin(), partition.end(), [](const Candidate& x, const Candidate& y) {
      if (x.bytes.empty() != y.bytes.empty()) return x.bytes.empty();
      return x.key < y.key;
    });
  } else {
    std::sort(partition.begin(), partition.end(), [](const Candidate& x, const Candidate& y) {
      if (x.bytes.empty() != y.bytes.empty()) return x.bytes.empty();
      if (x.key != y.key) return x.key < y.key;
      if (bytes_less(x.bytes, y.bytes)) return true;
      if (bytes_less(y.bytes, x.bytes)) return false;
      return x.klass < y.klass;
    });
    std::sort(leftover.begin(), leftover.end(), [](const Candidate& x, const Candidate& y) {
      if (bytes_less(x.bytes, y.bytes)) return true;
      if (bytes_less(y.bytes, x.bytes)) return false;
      return x.klass < y.klass;
    });
  }
  auto partition_trie = std::make_shared<const DynamicMaskTrie>(trie_of(partition));

  // The candidates by character count (a counting sort), so that each
  // budget adds its classes to the running mask.
  std::vector<std::uint32_t> chars_start(std::size_t{max_chars} + 2, 0);
  for (const Candidate& cand : partition) ++chars_start[(cand.key & 0x7FFF) + 1];
  for (std::size_t n = 1; n < chars_start.size(); ++n) chars_start[n] += chars_start[n - 1];
  std::vector<std::uint32_t> by_chars(partition.size());
  {
    std::vector<std::uint32_t> next(chars_start.begin(), chars_start.end() - 1);
    for (const Candidate& cand : partition) by_chars[next[cand.key & 0x7FFF]++] = cand.klass;
  }
  std::vector<std::vector<std::uint32_t>> admitted;
  admitted.reserve(2 * (std::size_t{max_chars} + 1));
  std::vector<std::uint32_t> running(words, 0);
  for (std::size_t n = 0; n <= max_chars; ++n) {
    if (n >= 1)
      for (std::uint32_t j = chars_start[n]; j < chars_start[n + 1]; ++j)
        for (std::uint32_t k = offsets[by_chars[j]]; k < offsets[by_chars[j] + 1]; ++k) set_bit(running, tokens[k]);
    admitted.push_back(running);
    std::vector<std::uint32_t> with_ws = running;
    for (std::size_t w = 0; w < words; ++w) with_ws[w] |= ws_mask[w];
    admitted.push_back(std::move(with_ws));
  }

  auto empty_trie = std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::root_only());
  std::vector<DynamicMaskSliceDescription> entries;
  entries.push_back({mask_vocab::kSafeStringSliceId, safe, empty_trie, mask_vocab::share_u32s(std::move(safe_mask)),
                     safe_bytes, safe_max});
  entries.push_back({mask_vocab::kWhitespaceSliceId, ws, empty_trie, mask_vocab::share_u32s(std::move(ws_mask)),
                     ws_bytes, ws_max});
  entries.push_back({mask_vocab::kMasterSliceId, safe, partition_trie, mask_vocab::share_u32s({}), U8Set{}, 0});
  if (bounded)
    entries.push_back({mask_vocab::kBoundedWordSliceId, bounded,
                       std::make_shared<const DynamicMaskTrie>(trie_of(leftover)),
                       mask_vocab::share_u32s(std::move(bounded_mask)), bounded_bytes, bounded_max});
  vocab.set_llg_master_admitted_words(max_chars, std::move(admitted));
  vocab.set_llg_slice_leftovers(std::move(entries));
}

}  // namespace kestrum::dynamic_mask
