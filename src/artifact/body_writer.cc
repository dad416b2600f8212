// The body writer: the version, the cached body, the eleven section
// encoders as leaves of one join tree on the task pool, and the assembly of
// head, table and sections in one allocation (large sections copied in
// parallel chunks, a large fast tokenizer form written straight into its
// place). Entry: artifact.h.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "artifact/artifact.h"
#include "artifact/body_format.h"
#include "artifact/core_section.h"
#include "artifact/runtime_section.h"
#include "artifact/small_sections.h"
#include "artifact/weight_sections.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/fork_join.h"
#include "base/invariant.h"
#include "parse_table/glr_table_compact.h"
#include "tokenizer/tokenizer_fast_form.h"
#include "weighted_automata/dwa.h"

namespace kestrum::artifact {

namespace {

constexpr std::size_t kParallelCopyFloor = 0x400000;  // 4 MiB
constexpr std::size_t kMinChunk = 0x100000;           // 1 MiB
constexpr std::size_t kMaxCopyWorkers = 12;
constexpr std::size_t kInPlaceTokenizerMin = 409'600;
constexpr std::size_t kCompactTokenizerAbove = 67'108'864;

std::size_t pool_threads() { return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()); }

// Chunk length of a parallel copy of `n` bytes.
std::size_t copy_chunk(std::size_t n) {
  const std::size_t parts = std::clamp<std::size_t>(pool_threads(), 2, kMaxCopyWorkers);
  return std::max((n + parts - 1) / parts, kMinChunk);
}

std::string optional_len(std::optional<std::size_t> v) { return v ? std::to_string(*v) : "None"; }

// The grammar rules of the retained table: the decoded deferred rules when
// the table keeps only its first rule, else the table's own list.
std::vector<grammar::Rule> retained_table_rules(const Constraint& c) {
  const parse_table::GLRTable& table = c.retained_lr_table();
  if (const auto* decoded = c.deferred_table_rules.get()) return **decoded;
  if (c.deferred_table_rules_blob) {
    Result<std::vector<grammar::Rule>> rules = c.deferred_table_rules_blob->decode();
    if (!rules.ok()) fail_internal_invariant("validated retained grammar rules must remain readable");
    return std::move(rules).value();
  }
  return table.rules;
}

// The pooled form of the parser automaton.
// TODO: the record's automaton is still a stand-in with states and a start
// but no transitions; the real automaton and its packed run-time form
// (fast-wire sections) take its place with the precomputed engine.
std::vector<std::uint8_t> encode_dwa_section(const Constraint& c) {
  weighted_automata::DWA d = weighted_automata::DWA::with_no_states();
  for (std::uint32_t i = 0; i < c.parser_dwa.num_states; ++i) d.add_state();
  d.start_state = c.parser_dwa.start_state;
  return d.artifact_packed_bytes();
}

std::vector<std::uint8_t> encode_table_section(const Constraint& c, VocabPolicy policy) {
  const std::vector<grammar::Rule> rules = retained_table_rules(c);
  std::vector<std::uint8_t> table = parse_table::to_compact_bytes_with_rules(c.retained_lr_table(), rules);
  if (policy == VocabPolicy::Embedded) return table;
  const std::array<std::uint8_t, 32> digest = artifact_vocab_digest(c);
  std::vector<std::uint8_t> out;
  out.reserve(32 + table.size());
  out.insert(out.end(), digest.begin(), digest.end());
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

SharedBytes encode_token_bytes_section(const Constraint& c, VocabPolicy policy) {
  if (policy == VocabPolicy::External) return {};
  if (c.packed_token_bytes) {
    const constraint::PackedTokenBytes& p = *c.packed_token_bytes;
    if (p.wire_start == 0 && p.wire_len == p.wire.size()) return p.wire;
    return p.wire.slice(p.wire_start, p.wire_len);
  }
  return SharedBytes(constraint::token_bytes_artifact_serde::pack(*c.token_bytes));
}

struct TokenizerPlan {
  std::optional<tokenizer::FastTokenizerLayout> layout;
  bool in_place = false;
};

std::vector<std::uint8_t> encode_tokenizer_section(const Constraint& c, const TokenizerPlan& plan) {
  if (plan.in_place) return {};
  // TODO: a tokenizer without a fast layout keeps its compressed segments
  // and one above 64 MiB goes to the packed form once those forms have a
  // reader; until then both are written in the fast form, which is read.
  return tokenizer::to_fast_bytes(*c.tokenizer);
}

// Times one leaf and prints its line when profiling.
template <class F>
auto timed_leaf(bool profile, std::string_view name, F&& f) {
  Stopwatch clock;
  auto out = f();
  if (profile) {
    std::size_t n = 0;
    if constexpr (requires { out.ok(); }) {
      if (out.ok()) n = out.value().size();
    } else {
      n = out.size();
    }
    print_save_section(name, clock.elapsed_ms(), n);
  }
  return out;
}

struct EncodedSections {
  std::array<std::vector<std::uint8_t>, kSectionCount> owned;
  SharedBytes token_bytes;
};

// The things this build cannot store, refused before any work.
Result<void> check_storable(const Constraint& c) {
  if (c.template_parser)
    // TODO: the native template parser's wire forms.
    return Error::serialization("constraints with a native template parser cannot be saved yet");
  if (c.packed_parser_dwa) return Error::serialization("packed parser automata cannot be saved yet");
  if (!c.tokenizer) fail_internal_invariant("constraint record has no tokenizer");
  return {};
}

Result<EncodedSections> encode_sections(const Constraint& c, VocabPolicy policy, const TokenizerPlan& plan,
                                        bool profile) {
  auto vocabulary_half = [&]() -> std::pair<SharedBytes, std::array<Result<std::vector<std::uint8_t>>, 3>> {
    auto [tb, rest] = fork_join(
        [&] {
          Stopwatch clock;
          SharedBytes b = encode_token_bytes_section(c, policy);
          if (profile) print_save_section("token_bytes", clock.elapsed_ms(), b.size());
          return b;
        },
        [&] {
          auto [otm, tok_ibm] = fork_join(
              [&] {
                return timed_leaf(profile, "original_token_map",
                                  [&] { return encode_original_token_map_section(c); });
              },
              [&] {
                return fork_join(
                    [&] {
                      Stopwatch clock;
                      std::vector<std::uint8_t> t = encode_tokenizer_section(c, plan);
                      if (profile)
                        print_save_section("tokenizer", clock.elapsed_ms(),
                                           plan.in_place ? plan.layout->total_len : t.size());
                      return t;
                    },
                    [&] {
                      return timed_leaf(profile, "internal_token_buf_masks",
                                        [&] { return encode_internal_token_buf_masks(c); });
                    });
              });
          return std::array<Result<std::vector<std::uint8_t>>, 3>{
              Result<std::vector<std::uint8_t>>(std::move(otm)),
              Result<std::vector<std::uint8_t>>(std::move(tok_ibm.first)), std::move(tok_ibm.second)};
        });
    return {std::move(tb), std::move(rest)};
  };
  auto automaton_half = [&]() -> std::array<Result<std::vector<std::uint8_t>>, 7> {
    auto [weights_core, others] = fork_join(
        [&] {
          Stopwatch clock;
          std::vector<Weight> pool;
          if (!c.packed_non_dwa_weights) pool = constraint_serialized_weight_pool_with_ids(c).pool;
          auto pair = fork_join(
              [&] {
                return timed_leaf(profile, "weights", [&] { return encode_weights_section(c, pool); });
              },
              [&] { return encode_core_section(c, pool); });
          if (profile)
            DiagLine(Channel::Profile, "constraint_save_section")
                .kv("name", "weights_core_branch")
                .ms("ms", clock.elapsed_ms())
                .emit();
          return pair;
        },
        [&] {
          return fork_join(
              [&] {
                return fork_join([&] { return timed_leaf(profile, "dwa", [&] { return encode_dwa_section(c); }); },
                                 [&] {
                                   return timed_leaf(profile, "table",
                                                     [&] { return encode_table_section(c, policy); });
                                 });
              },
              [&] {
                return fork_join(
                    [&] {
                      return fork_join(
                          [&] {
                            return timed_leaf(profile, "runtime",
                                              [&] { return encode_runtime_section(c, policy); });
                          },
                          [&] {
                            return timed_leaf(profile, "token_mask_cache",
                                              [&] { return encode_token_mask_cache_section(c); });
                          });
                    },
                    [&] {
                      return timed_leaf(profile, "composition_metadata",
                                        [&] { return encode_composition_metadata_section(c); });
                    });
              });
        });
    auto& [dwa_table, rest] = others;
    auto& [runtime_tmc, composition] = rest;
    return {Result<std::vector<std::uint8_t>>(std::move(weights_core.first)), std::move(weights_core.second),
            Result<std::vector<std::uint8_t>>(std::move(dwa_table.first)),
            Result<std::vector<std::uint8_t>>(std::move(dwa_table.second)), std::move(runtime_tmc.first),
            Result<std::vector<std::uint8_t>>(std::move(runtime_tmc.second)), std::move(composition)};
  };
  auto [vocab, automaton] = fork_join(vocabulary_half, automaton_half);
  EncodedSections out;
  out.token_bytes = std::move(vocab.first);
  // Errors in the fixed section order, whatever the timing.
  constexpr std::array<std::size_t, 7> kAutomatonOrder = {kWeightsSection, kCoreSection,    kDwaSection,
                                                          kTableSection,   kRuntimeSection, kTokenMaskCacheSection,
                                                          kCompositionMetadataSection};
  constexpr std::array<std::size_t, 3> kVocabOrder = {kOriginalTokenMapSection, kTokenizerSection,
                                                      kInternalTokenBufMasksSection};
  for (std::size_t i = 0; i < automaton.size(); ++i) {
    if (!automaton[i].ok()) return std::move(automaton[i]).error();
    out.owned[kAutomatonOrder[i]] = std::move(automaton[i]).value();
  }
  for (std::size_t i = 0; i < vocab.second.size(); ++i) {
    if (!vocab.second[i].ok()) return std::move(vocab.second[i]).error();
    out.owned[kVocabOrder[i]] = std::move(vocab.second[i]).value();
  }
  return out;
}

struct CopyJob {
  std::uint8_t* dst;
  const std::uint8_t* src;
  std::size_t len;
};

std::vector<std::uint8_t> assemble(std::uint16_t version, const Constraint& c, EncodedSections& s,
                                   const TokenizerPlan& plan, bool profile) {
  std::array<std::span<const std::uint8_t>, kSectionCount> src;
  for (std::size_t i = 0; i < kSectionCount; ++i) src[i] = s.owned[i];
  src[kTokenBytesSection] = s.token_bytes.span();
  std::array<std::size_t, kSectionCount> len{};
  for (std::size_t i = 0; i < kSectionCount; ++i) len[i] = src[i].size();
  if (plan.in_place) len[kTokenizerSection] = plan.layout->total_len;
  std::size_t s8 = kFirstSectionOffset;
  for (std::size_t i = 0; i < kInternalTokenBufMasksSection; ++i) s8 += len[i];
  const std::size_t p8 = internal_token_buf_masks_pad(s8, src[kInternalTokenBufMasksSection]);
  len[kInternalTokenBufMasksSection] += p8;
  const std::size_t p9 = token_mask_cache_pad(s8, len[kInternalTokenBufMasksSection], src[kTokenMaskCacheSection]);
  len[kTokenMaskCacheSection] += p9;

  Stopwatch clock;
  std::size_t total = kFirstSectionOffset;
  for (std::size_t l : len) total += l;
  std::vector<std::uint8_t> body(total);
  std::memcpy(body.data(), kBodyMagic.data(), kBodyMagic.size());
  store_u16_le(body.data() + 8, version);
  store_u64_le(body.data() + 10, total - kBodyHeaderLen);
  std::memcpy(body.data() + kBodyHeaderLen, kPayloadTag.data(), kPayloadTag.size());
  for (std::size_t i = 0; i < kSectionCount; ++i) store_u64_le(body.data() + 22 + 8 * i, len[i]);

  const bool parallel = pool_threads() >= 2;
  std::vector<CopyJob> jobs;
  jobs.reserve(24);
  std::optional<std::span<std::uint8_t>> tokenizer_range;
  std::size_t at = kFirstSectionOffset;
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    std::size_t dst = at;
    at += len[i];
    if (i == kTokenizerSection && plan.in_place) {
      tokenizer_range = std::span<std::uint8_t>(body.data() + dst, len[i]);
      continue;
    }
    if (i == kInternalTokenBufMasksSection) dst += p8;  // pad bytes are already zero
    if (i == kTokenMaskCacheSection) dst += p9;
    const std::size_t n = src[i].size();
    if (n < kParallelCopyFloor || !parallel) {
      jobs.push_back({body.data() + dst, src[i].data(), n});
      continue;
    }
    const std::size_t chunk = copy_chunk(n);
    for (std::size_t off = 0; off < n; off += chunk)
      jobs.push_back({body.data() + dst + off, src[i].data() + off, std::min(chunk, n - off)});
  }
  auto run_job = [](const CopyJob& j) {
    if (j.len > 0) std::memcpy(j.dst, j.src, j.len);
  };
  auto write_tokenizer = [&] {
    if (!tokenizer_range) return;
    Stopwatch t;
    if (!plan.layout) fail_internal_invariant("direct tokenizer write requires a fast layout");
    Result<void> r = tokenizer::write_fast_bytes_with_layout(*c.tokenizer, *plan.layout, *tokenizer_range);
    if (!r.ok())
      fail_internal_invariant("precomputed fast tokenizer layout should match final section: " +
                              r.error().message());
    if (parallel && profile) print_save_section("tokenizer_direct", t.elapsed_ms(), tokenizer_range->size());
  };
  if (!parallel) {
    for (const CopyJob& j : jobs) run_job(j);
    write_tokenizer();
  } else {
    fork_join(
        [&] {
          tbb::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t k) { run_job(jobs[k]); });
        },
        write_tokenizer);
  }
  if (profile)
    DiagLine(Channel::Profile, "constraint_save_assemble").ms("ms", clock.elapsed_ms()).kv("mode", "parallel").emit();
  return body;
}

// Sizes of the run-time mask caches in the record encoding (a diagnostic
// of what storing them would cost; nothing is written into the body).
void print_cache_profile(const Constraint& c) {
  Stopwatch clock;
  auto sparse = [](const auto& rows) {
    std::size_t n = 8;
    for (const auto& r : rows) n += 8 + 6 * r.size();
    return n;
  };
  auto dense = [](const constraint::DenseBufMaskRows&) { return std::size_t{28}; };
  std::size_t heavy = 8;
  for (const auto& h : c.heavy_token_dense_masks) heavy += h ? 9 + 4 * h->size() : 1;
  const std::size_t sizes[] = {sparse(c.word_group_sparse_masks),
                               dense(c.word_group_prefix_buf_masks),
                               8 + 8 * c.word_group_sparse_prefix_entries.size(),
                               dense(c.pair_word_group_buf_masks),
                               dense(c.quad_word_group_buf_masks),
                               dense(c.super_word_group_buf_masks),
                               dense(c.mega_word_group_buf_masks),
                               dense(c.giga_word_group_buf_masks),
                               8 + 4 * c.all_tokens_buf_mask.size(),
                               heavy,
                               8 + 8 * c.internal_token_buf_flat.size(),
                               8 + 4 * c.internal_token_buf_offsets.size(),
                               8 + 8 * c.internal_token_buf_op_costs.size(),
                               8 + 8 * c.word_group_buf_op_costs.size()};
  const char* names[] = {"word_sparse", "word_prefix", "word_sparse_prefix", "pair",   "quad",
                         "super",       "mega",        "giga",               "all",    "heavy",
                         "flat",        "offsets",     "op_costs",           "word_costs"};
  DiagLine sizes_line(Channel::Profile, "runtime_mask_cache_sizes");
  std::size_t candidate = 0;
  for (std::size_t i = 0; i < 14; ++i) {
    sizes_line.kv(names[i], sizes[i]);
    candidate += sizes[i];
  }
  sizes_line.emit();
  // The candidate tuples also hold five single u64 values and the heavy
  // token index list.
  candidate += 5 * 8 + 8 + 8 * c.heavy_token_indices.size();
  DiagLine(Channel::Profile, "runtime_mask_cache_candidate").ms("ms", clock.elapsed_ms()).kv("bytes", candidate).emit();
}

}  // namespace

std::vector<std::uint8_t> clone_serialized_artifact(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return {};
  if (n < kParallelCopyFloor || pool_threads() < 2) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  const std::size_t chunk = copy_chunk(n);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<std::uint8_t> out(n);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t i) {
    const std::size_t from = i * chunk;
    std::memcpy(out.data() + from, bytes.data() + from, std::min(chunk, n - from));
  });
  return out;
}

Result<std::vector<std::uint8_t>> save_body_with_vocab_policy(const Constraint& c, VocabPolicy policy) {
  const std::uint16_t version = body_version(policy, c.template_parser != nullptr);
  if (c.serialized_artifact_cache && c.serialized_artifact_cache->size() >= 10 &&
      load_u16_le(c.serialized_artifact_cache->data() + 8) == version)
    return clone_serialized_artifact(*c.serialized_artifact_cache);
  KESTRUM_TRY_VOID(check_storable(c));
  const bool profile = serialization_profiling();
  if (env_present("KESTRUM_PROFILE_CACHE_ARTIFACT")) print_cache_profile(c);
  Stopwatch total;

  TokenizerPlan plan;
  plan.layout = tokenizer::fast_layout_for_write(*c.tokenizer);
  const std::optional<std::size_t> fast_len =
      plan.layout ? std::optional<std::size_t>(plan.layout->total_len) : std::nullopt;
  const bool compact = fast_len && *fast_len > kCompactTokenizerAbove;
  const bool preserve_compressed = !plan.layout;
  // No packed automaton is ever held, so the single-allocation assembly
  // always serves.
  const bool parallel_candidate = true;
  if (profile)
    DiagLine(Channel::Profile, "tokenizer_save_select")
        .kv("fast_len", optional_len(fast_len))
        .kv("fast_size", fast_len.value_or(0))
        .kv("compact", compact)
        .kv("preserve_compressed", preserve_compressed)
        .kv("parallel_assembly_candidate", parallel_candidate)
        .kv("packed_dwa_len", "None")
        .emit();
  plan.in_place = fast_len && *fast_len >= kInPlaceTokenizerMin && !compact && parallel_candidate;

  KESTRUM_TRY(EncodedSections sections, encode_sections(c, policy, plan, profile));
  std::vector<std::uint8_t> body = assemble(version, c, sections, plan, profile);
  if (profile)
    DiagLine(Channel::Profile, "constraint_save").ms("total_ms", total.elapsed_ms()).kv("bytes", body.size()).emit();
  return body;
}

}  // namespace kestrum::artifact
