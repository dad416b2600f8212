// Dynamic mask vocabulary preparation. Entry: runtime_prepare.h.
#include "dynamic_mask/runtime_prepare.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include "absl/container/inlined_vector.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "constraint/mask_fill.h"
#include "dynamic_mask/fill_driver.h"
#include "dynamic_mask/slice_leftovers.h"
#include "mask_vocab/slice_containment.h"
#include "mask_vocab/vocab_char_type.h"

namespace kestrum::dynamic_mask {

using mask_vocab::DynamicMaskTrie;
using mask_vocab::DynamicMaskTrieEdge;
using mask_vocab::DynamicMaskTrieNode;
using mask_vocab::DynamicMaskVocab;

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool compile_profiling() {
  return env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY");
}

bool bytes_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::uint32_t u32(std::size_t n) {
  if (n > 0xFFFFFFFFu) fail_internal_invariant("dynamic mask trie exceeds u32 indexes");
  return static_cast<std::uint32_t>(n);
}

}  // namespace

void build_dynamic_mask_trie_children(std::span<const UniqueTokenEntry> entries, std::size_t depth,
                                      std::uint32_t parent, DynamicMaskTrie& trie) {
  // One frame per node whose children are being built; a child's label and
  // edge are recorded once its own subtree is complete, and a node's edges
  // are appended after all its children, so the edge ranges lie in
  // post-order, as the recursive formulation leaves them.
  struct Frame {
    std::size_t lo, hi, depth;
    std::uint32_t parent;
    std::size_t i;
    absl::InlinedVector<DynamicMaskTrieEdge, 4> local;
    bool pending = false;
    std::uint32_t pend_child = 0;
    std::size_t pend_end = 0;    // end of the group
    std::size_t pend_split = 0;  // e
    std::size_t pend_entry = 0;  // the group's first entry (its label)
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{0, entries.size(), depth, parent, 0, {}});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.pending) {
      const auto label = entries[f.pend_entry].bytes.subspan(f.depth, f.pend_split - f.depth);
      const std::uint32_t start = u32(trie.edge_bytes.size());
      trie.edge_bytes.insert(trie.edge_bytes.end(), label.begin(), label.end());
      f.local.push_back(DynamicMaskTrieEdge{start, u32(label.size()), f.pend_child});
      f.i = f.pend_end;
      f.pending = false;
      continue;
    }
    if (f.i >= f.hi) {
      if (f.parent >= trie.nodes.size()) fail_internal_invariant("dynamic mask trie parent out of range");
      trie.nodes[f.parent].first_child = u32(trie.edges.size());
      trie.nodes[f.parent].child_len = u32(f.local.size());
      trie.edges.insert(trie.edges.end(), f.local.begin(), f.local.end());
      stack.pop_back();
      continue;
    }
    const std::size_t i = f.i;
    const auto first = entries[i].bytes;
    if (first.size() <= f.depth) fail_internal_invariant("dynamic mask trie entry shorter than its depth");
    const std::uint8_t b = first[f.depth];
    std::size_t j = i + 1;
    while (j < f.hi && entries[j].bytes.size() > f.depth && entries[j].bytes[f.depth] == b) ++j;
    if (j == i) fail_internal_invariant("nonempty entries");
    const auto last = entries[j - 1].bytes;
    std::size_t e = f.depth;
    const std::size_t limit = std::min(first.size(), last.size());
    while (e < limit && first[e] == last[e]) ++e;
    const std::uint32_t c = u32(trie.nodes.size());
    DynamicMaskTrieNode node;
    std::size_t rest = i;
    if (first.size() == e) {
      node.token_id = entries[i].alias;
      ++rest;
    }
    trie.nodes.push_back(node);
    f.pending = true;
    f.pend_child = c;
    f.pend_end = j;
    f.pend_split = e;
    f.pend_entry = i;
    // `f` is not used past this push (the vector may move).
    if (rest < j) stack.push_back(Frame{rest, j, e, c, rest, {}});
  }
}

DynamicMaskVocab build_dynamic_mask_vocab(const constraint::Constraint& c) {
  const Clock::time_point t0 = Clock::now();
  std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> tokens = c.token_bytes_iter();
  return build_dynamic_mask_vocab_for_tokens(std::move(tokens), ms_since(t0));
}

DynamicMaskVocab build_dynamic_mask_vocab_for_tokens(
    std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> tokens, double collect_ms) {
  const bool profile = compile_profiling();
  const Clock::time_point t0 = Clock::now();
  Clock::time_point phase = t0;
  // Sort by bytes, ties by id: a total order, so the parallel sort gives
  // the same result.
  auto less = [](const auto& a, const auto& b) {
    if (bytes_less(a.second, b.second)) return true;
    if (bytes_less(b.second, a.second)) return false;
    return a.first < b.first;
  };
  if (tbb::this_task_arena::max_concurrency() > 1) {
    tbb::parallel_sort(tokens.begin(), tokens.end(), less);
  } else {
    std::sort(tokens.begin(), tokens.end(), less);
  }
  const double sort_ms = profile ? ms_since(phase) : 0.0;
  phase = Clock::now();
  // Aliases: one entry per distinct byte string.
  std::vector<std::optional<mask_vocab::PackedDynamicMaskTokenAliases>> aliases;
  std::vector<UniqueTokenEntry> unique;
  std::size_t alias_many = 0;
  for (std::size_t i = 0; i < tokens.size();) {
    std::size_t j = i + 1;
    while (j < tokens.size() && std::equal(tokens[j].second.begin(), tokens[j].second.end(),
                                           tokens[i].second.begin(), tokens[i].second.end()))
      ++j;
    if (j - i == 1) {
      aliases.emplace_back(mask_vocab::PackedAliasSingle{tokens[i].first});
    } else {
      mask_vocab::PackedAliasMany many;
      for (std::size_t k = i; k < j; ++k) many.ids.push_back(tokens[k].first);
      aliases.emplace_back(std::move(many));
      ++alias_many;
    }
    unique.push_back(UniqueTokenEntry{u32(aliases.size() - 1), tokens[i].second});
    i = j;
  }
  const double aliases_ms = profile ? ms_since(phase) : 0.0;
  phase = Clock::now();
  // Trie, partitioned at the root by character type.
  struct Ref {
    std::uint16_t type;
    UniqueTokenEntry entry;
  };
  std::vector<Ref> refs;
  refs.reserve(unique.size());
  for (const UniqueTokenEntry& u : unique) refs.push_back(Ref{mask_vocab::classify_vocab_char_type(u.bytes), u});
  std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) {
    const bool ea = a.entry.bytes.empty(), eb = b.entry.bytes.empty();
    if (ea != eb) return ea;
    if (a.type != b.type) return a.type < b.type;
    if (bytes_less(a.entry.bytes, b.entry.bytes)) return true;
    if (bytes_less(b.entry.bytes, a.entry.bytes)) return false;
    return a.entry.alias < b.entry.alias;
  });
  DynamicMaskTrie trie = DynamicMaskTrie::root_only();
  if (!refs.empty()) {
    std::size_t i = 0;
    if (refs[0].entry.bytes.empty()) {
      trie.nodes[0].token_id = refs[0].entry.alias;
      i = 1;
    }
    absl::InlinedVector<DynamicMaskTrieEdge, 16> root_edges;
    std::vector<UniqueTokenEntry> run;
    while (i < refs.size()) {
      std::size_t j = i;
      run.clear();
      while (j < refs.size() && refs[j].type == refs[i].type) run.push_back(refs[j++].entry);
      const std::uint32_t partition = u32(trie.nodes.size());
      trie.nodes.emplace_back();
      build_dynamic_mask_trie_children(run, 0, partition, trie);
      root_edges.push_back(DynamicMaskTrieEdge{u32(trie.edge_bytes.size()), 0, partition});
      i = j;
    }
    trie.nodes[0].first_child = u32(trie.edges.size());
    trie.nodes[0].child_len = u32(root_edges.size());
    trie.edges.insert(trie.edges.end(), root_edges.begin(), root_edges.end());
  }
  trie.finalize_subtree_metadata();
  const double trie_ms = profile ? ms_since(phase) : 0.0;
  if (profile)
    DiagLine(Channel::Profile, "runtime_dynamic_vocab")
        .kv("tokens", tokens.size())
        .kv("unique_bytes", unique.size())
        .kv("aliases", aliases.size())
        .kv("alias_many", alias_many)
        .ms("collect_ms", collect_ms)
        .ms("sort_ms", sort_ms)
        .ms("aliases_ms", aliases_ms)
        .ms("trie_ms", trie_ms)
        .kv("trie_nodes", trie.nodes.size())
        .kv("trie_edges", trie.edges.size())
        .kv("trie_bytes", trie.edge_bytes.size())
        .ms("total_ms", ms_since(t0))
        .emit();
  return DynamicMaskVocab::from_alias_store(
      std::make_shared<const DynamicMaskTrie>(std::move(trie)),
      mask_vocab::DynamicMaskAliasStore::packed(
          std::make_shared<const std::vector<std::optional<mask_vocab::PackedDynamicMaskTokenAliases>>>(
              std::move(aliases))));
}

void prepare_dynamic_mask_runtime_artifacts(const constraint::Constraint& c, DynamicMaskVocab& v) {
  // TODO: the virtual-residual mask projection, the fallback mask tokenizer
  // and the eager mask execution come with the virtual-runtime mask lexers.
  if (v.mask_tokenizer_fast_transitions) return;
  const tokenizer::Tokenizer* t = v.mask_determinized_tokenizer ? v.mask_determinized_tokenizer.get()
                                  : v.mask_tokenizer            ? v.mask_tokenizer.get()
                                                                : c.tokenizer.get();
  if (t != nullptr) v.mask_tokenizer_fast_transitions = mask_vocab::build_full_walk_fast_transitions(*t);
  // TODO: the virtual residuals' master-slice artifacts for the safe-string
  // and whitespace slices, once the residual runtimes can prepare them.
}

void install_dynamic_mask_engine() {
  static std::once_flag once;
  std::call_once(once, [] { constraint::install_dynamic_mask_fill(&fill_mask_dynamic_hook); });
}

void rebuild_dynamic_runtime_caches(constraint::Constraint& c) {
  install_dynamic_mask_engine();
  const bool profile = compile_profiling();
  const Clock::time_point t0 = Clock::now();
  // The commit-side tables (epsilon flag, advance rows, guarded-shift
  // index, fast tokenizer transitions) come from the general rebuild.
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  Clock::time_point phase = Clock::now();
  DynamicMaskVocab previous = std::move(c.dynamic_mask_vocab);
  c.dynamic_mask_vocab = DynamicMaskVocab();
  if (!previous.initialized) previous.materialize_pending_source();
  if (!previous.initialized) {
    DynamicMaskVocab fresh = build_dynamic_mask_vocab(c);
    fresh.inherit_dynamic_lexer_metadata_from(previous);
    previous = std::move(fresh);
  }
  const double vocab_ms = profile ? ms_since(phase) : 0.0;
  phase = Clock::now();
  if (constraint_needs_slices(c)) prepare_llg_slice_leftovers(c, previous);
  const double slice_ms = profile ? ms_since(phase) : 0.0;
  // TODO: direct-regular terminal support, eager containment quotients,
  // observation classes and hot frontiers of the later walkers are
  // prepared here once they exist.
  prepare_dynamic_mask_runtime_artifacts(c, previous);
  // Cached masks and memos are keyed by this constraint's lexer and parser
  // states: an index that arrives from elsewhere (a shared build, a saved
  // form) must not bring another constraint's answers along.
  previous.mask_cache = std::make_shared<mask_vocab::DynamicMaskCache>();
  previous.memos = std::make_shared<mask_vocab::DynamicMaskMemos>();
  previous.slice_proof_memos = std::make_shared<mask_vocab::SliceProofMemos>();
  c.dynamic_mask_vocab = std::move(previous);
  if (profile)
    DiagLine(Channel::Profile, "dynamic_runtime_finalize")
        .ms("guarded_shift_ms", 0.0)
        .ms("dynamic_vocab_ms", vocab_ms)
        .ms("tokenizer_fast_ms", 0.0)
        .ms("direct_regular_support_ms", 0.0)
        .ms("slice_leftovers_ms", slice_ms)
        .ms("terminal_observation_ms", 0.0)
        .ms("hot_frontier_ms", 0.0)
        .kv("hot_frontiers", 0)
        .ms("total_ms", ms_since(t0))
        .emit();
}

const DynamicMaskVocab& dynamic_mask_vocab_for_runtime(const constraint::Constraint& c) {
  const DynamicMaskVocab& installed = c.dynamic_mask_vocab;
  const bool virtual_lexer = c.tokenizer && c.tokenizer->has_virtual_runtimes();
  if (installed.initialized && (!virtual_lexer || installed.mask_tokenizer)) return installed;
  return c.lazy_dynamic_mask_vocab.get_or_init([&] {
    const bool profile = env_present("KESTRUM_PROFILE_DYNAMIC_MASK");
    const Clock::time_point t0 = Clock::now();
    DynamicMaskVocab copy = installed;
    copy.materialize_pending_source();
    if (!copy.initialized) copy = build_dynamic_mask_vocab(c);
    const double vocab_ms = profile ? ms_since(t0) : 0.0;
    const Clock::time_point ts = Clock::now();
    if (constraint_needs_slices(c)) prepare_llg_slice_leftovers(c, copy);
    const double slice_ms = profile ? ms_since(ts) : 0.0;
    const Clock::time_point t1 = Clock::now();
    prepare_dynamic_mask_runtime_artifacts(c, copy);
    // Its projection may differ from the installed index's: its own cache.
    copy.mask_cache = std::make_shared<mask_vocab::DynamicMaskCache>();
    copy.memos = std::make_shared<mask_vocab::DynamicMaskMemos>();
    copy.slice_proof_memos = std::make_shared<mask_vocab::SliceProofMemos>();
    if (profile) {
      DiagLine(Channel::Profile, "dynamic_mask_first_use").ms("vocab_materialize_ms", vocab_ms).emit();
      DiagLine(Channel::Profile, "dynamic_mask_first_use").ms("slice_prepare_ms", slice_ms).emit();
      DiagLine(Channel::Profile, "dynamic_mask_first_use").ms("lexer_runtime_prepare_ms", ms_since(t1)).emit();
      DiagLine(Channel::Profile, "dynamic_mask_first_use").ms("total_ms", ms_since(t0)).emit();
    }
    return copy;
  });
}

}  // namespace kestrum::dynamic_mask
