// The small sections: original-token map, internal token buffer masks, the
// runtime wire, the weight pool and the core header; written by their
// encoders, read back by their readers, and refused when damaged.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/body_format.h"
#include "artifact/core_section.h"
#include "artifact/runtime_section.h"
#include "artifact/small_sections.h"
#include "artifact/weight_sections.h"
#include "weight/weight.h"

namespace kestrum::artifact {
namespace {

using constraint::Constraint;
using constraint::PackedInternalTokenBufMask;

SharedBytes backing_of(const std::vector<std::uint8_t>& bytes) { return SharedBytes::copy_of(bytes); }

std::vector<std::uint8_t> ibm(const char* tag, std::vector<std::uint32_t> offsets,
                              const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
  const bool v2 = std::string(tag) == "IBM2";
  std::vector<std::uint8_t> out(12);
  std::memcpy(out.data(), tag, 4);
  store_u32_le(out.data() + 4, static_cast<std::uint32_t>(offsets.size() - 1));
  store_u32_le(out.data() + 8, static_cast<std::uint32_t>(entries.size()));
  for (std::uint32_t o : offsets) {
    out.resize(out.size() + 4);
    store_u32_le(out.data() + out.size() - 4, o);
  }
  for (auto [index, bits] : entries) {
    out.resize(out.size() + (v2 ? 8 : 6));
    std::uint8_t* p = out.data() + out.size() - (v2 ? 8 : 6);
    store_u16_le(p, index);
    if (v2) {
      store_u16_le(p + 2, 0);
      store_u32_le(p + 4, bits);
    } else {
      store_u32_le(p + 2, bits);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Internal token buffer masks.

TEST(InternalTokenBufMasks, EmptyConstraintWritesTheSixteenByteSection) {
  Constraint c;
  auto bytes = encode_internal_token_buf_masks(c);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(), ibm("IBM2", {0}, {}));
  auto back = decode_internal_token_buf_masks(bytes.value(), nullptr, 0);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().offsets, std::vector<std::uint32_t>{0});
  EXPECT_TRUE(back.value().owned.empty());
}

TEST(InternalTokenBufMasks, NestedListsReadBackEntryForEntry) {
  std::mt19937 rng(7);
  Constraint c;
  for (int t = 0; t < 40; ++t) {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> row;
    for (int k = rng() % 4; k > 0; --k) row.emplace_back(static_cast<std::uint16_t>(rng()), static_cast<std::uint32_t>(rng()));
    c.internal_token_buf_masks.push_back(row);
  }
  auto bytes = encode_internal_token_buf_masks(c);
  ASSERT_TRUE(bytes.ok());
  // Read in place from a buffer that holds the section at offset 5, and as
  // a copy.
  std::vector<std::uint8_t> body(5, 0x11);
  body.insert(body.end(), bytes.value().begin(), bytes.value().end());
  const SharedBytes backing = backing_of(body);
  auto backed = load_internal_token_buf_masks(backing.span().subspan(5), &backing);
  auto owned = decode_internal_token_buf_masks(bytes.value(), nullptr, 0);
  ASSERT_TRUE(backed.ok() && owned.ok());
  ASSERT_TRUE(backed.value().backed.has_value());
  EXPECT_TRUE(backed.value().owned.empty());
  EXPECT_TRUE(backed.value().backed->entries.shares_storage_with(backing));
  std::size_t e = 0;
  for (std::size_t t = 0; t < c.internal_token_buf_masks.size(); ++t) {
    ASSERT_EQ(backed.value().offsets[t], e);
    for (auto [index, bits] : c.internal_token_buf_masks[t]) {
      const PackedInternalTokenBufMask want{index, bits};
      EXPECT_EQ(backed.value().backed->get(e), want);
      EXPECT_EQ(owned.value().owned[e], want);
      ++e;
    }
  }
  EXPECT_EQ(backed.value().offsets.back(), e);

  // The flat form of a loaded constraint writes the same section again.
  Constraint loaded;
  loaded.internal_token_to_tokens.resize(c.internal_token_buf_masks.size());
  loaded.internal_token_buf_offsets = backed.value().offsets;
  loaded.backed_internal_token_buf_flat = backed.value().backed;
  auto again = encode_internal_token_buf_masks(loaded);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), bytes.value());
}

TEST(InternalTokenBufMasks, PaddingIsSkippedAndMovesTheView) {
  const std::vector<std::uint8_t> plain = ibm("IBM2", {0, 1}, {{3, 0xF0}});
  for (std::size_t pad = 0; pad <= 4; ++pad) {
    std::vector<std::uint8_t> body(pad, 0);
    body.insert(body.end(), plain.begin(), plain.end());
    const SharedBytes backing = backing_of(body);
    auto r = load_internal_token_buf_masks(backing.span(), &backing);
    if (pad == 4) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "invalid internal-token buffer-mask section");
      continue;
    }
    ASSERT_TRUE(r.ok()) << pad;
    EXPECT_EQ(r.value().backed->entries.storage_offset(), pad + 20);
    EXPECT_EQ(r.value().backed->get(0), (PackedInternalTokenBufMask{3, 0xF0}));
  }
}

TEST(InternalTokenBufMasks, ReadsTheSixByteForm) {
  const std::vector<std::uint8_t> v1 = ibm("IBM1", {0, 2}, {{1, 0xAABBCCDD}, {9, 7}});
  ASSERT_EQ(v1.size(), 32u);
  const SharedBytes backing = backing_of(v1);
  auto r = load_internal_token_buf_masks(backing.span(), &backing);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().backed.has_value());
  EXPECT_EQ(r.value().owned,
            (std::vector<PackedInternalTokenBufMask>{{1, 0xAABBCCDD}, {9, 7}}));
}

TEST(InternalTokenBufMasks, RefusesDamagedSections) {
  std::vector<std::uint8_t> padded_v1 = {0};
  const std::vector<std::uint8_t> v1 = ibm("IBM1", {0}, {});
  padded_v1.insert(padded_v1.end(), v1.begin(), v1.end());
  std::vector<std::uint8_t> longer = ibm("IBM2", {0, 1}, {{0, 1}});
  longer.push_back(0);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> section;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"three bytes", {'I', 'B', 'M'}, "invalid internal-token buffer-mask section"},
      {"IBM1 behind a zero", padded_v1, "invalid internal-token buffer-mask section"},
      {"unknown tag", {'I', 'B', 'M', '3', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "invalid internal-token buffer-mask section"},
      {"eleven bytes", {'I', 'B', 'M', '2', 0, 0, 0, 0, 0, 0, 0}, "invalid internal-token buffer-mask section"},
      {"one byte too long", longer, "invalid internal-token buffer-mask section length"},
      {"non-monotonic", ibm("IBM2", {0, 2, 1, 2}, {{0, 1}, {0, 2}}),
       "non-monotonic internal-token buffer-mask offsets"},
      {"first offset", ibm("IBM2", {1, 2}, {{0, 1}, {0, 2}}), "invalid internal-token buffer-mask offsets"},
      {"last offset", ibm("IBM2", {0, 1}, {{0, 1}, {0, 2}}), "invalid internal-token buffer-mask offsets"},
      // A count far beyond the bytes fails on the length, before anything
      // is reserved.
      {"huge count", [] {
         std::vector<std::uint8_t> s = ibm("IBM2", {0}, {});
         store_u32_le(s.data() + 4, 0xFFFFFFFF);
         return s;
       }(),
       "invalid internal-token buffer-mask section length"},
  };
  for (const Case& c : cases) {
    const SharedBytes backing = backing_of(c.section);
    for (const SharedBytes* b : {&backing, static_cast<const SharedBytes*>(nullptr)}) {
      auto r = load_internal_token_buf_masks(b ? b->span() : std::span<const std::uint8_t>(c.section), b);
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
}

TEST(InternalTokenBufMasks, CountsBeyondTheirFieldsAreRefused) {
  EXPECT_TRUE(check_internal_token_buf_mask_counts(0xFFFFFFFFull, 0xFFFFFFFFull).ok());
  for (auto [k, e] : {std::pair<std::uint64_t, std::uint64_t>{0x100000000ull, 0},
                      {0, 0x100000000ull},
                      {0x100000005ull, 0x200000000ull}}) {
    auto r = check_internal_token_buf_mask_counts(k, e);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Serialization error: internal-token buffer masks exceed the saved form: " +
                                       std::to_string(k) + " tokens and " + std::to_string(e) +
                                       " entries (at most 4294967295 each)");
  }
}

// ---------------------------------------------------------------------------
// Original-token map.

TEST(OriginalTokenMap, WidthFollowsTheLargestMappedId) {
  struct Case {
    std::vector<std::uint32_t> map;
    std::uint8_t width;
  };
  const std::uint32_t none = 0xFFFFFFFFu;
  const std::vector<Case> cases = {
      {{}, 1}, {{none, none}, 1}, {{0, 254, none}, 1}, {{255}, 2}, {{65534, 3}, 2}, {{65535}, 4}, {{none, 70000}, 4},
  };
  for (const Case& tc : cases) {
    Constraint c;
    c.original_token_to_internal = tc.map;
    const std::vector<std::uint8_t> section = encode_original_token_map_section(c);
    ASSERT_EQ(section.size(), 9 + tc.map.size() * tc.width);
    EXPECT_EQ(std::string(section.begin(), section.begin() + 4), "OTM2");
    EXPECT_EQ(section[4], tc.width);
    const SharedBytes backing = backing_of(section);
    auto back = decode_original_token_map_section(backing.span(), &backing);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value()->materialize(), tc.map);
    // Read back and written again: the same bytes.
    Constraint loaded;
    loaded.packed_original_token_to_internal = back.value();
    EXPECT_EQ(encode_original_token_map_section(loaded), section);
  }
}

TEST(OriginalTokenMap, RefusesDamagedSections) {
  Constraint c;
  c.original_token_to_internal = {1, 2};
  const std::vector<std::uint8_t> good = encode_original_token_map_section(c);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<std::uint8_t> magic = good;
  magic[3] = '1';
  std::vector<std::uint8_t> width = good;
  width[4] = 3;
  std::vector<std::uint8_t> count = good;
  count[5] = 3;
  const std::vector<std::pair<std::vector<std::uint8_t>, const char*>> cases = {
      {trailing, "invalid fixed original-token map length"},
      {magic, "invalid fixed original-token map header"},
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 8), "invalid fixed original-token map header"},
      {width, "invalid fixed original-token map width"},
      {count, "invalid fixed original-token map length"},
  };
  for (const auto& [bytes, error] : cases) {
    const SharedBytes backing = backing_of(bytes);
    auto r = decode_original_token_map_section(backing.span(), &backing);
    ASSERT_FALSE(r.ok()) << error;
    EXPECT_EQ(r.error().message(), error);
  }
  EXPECT_EQ(decode_original_token_map_section(good, nullptr).error().message(),
            "current original-token map has no artifact backing");
}

// ---------------------------------------------------------------------------
// Runtime wire.

std::vector<std::uint8_t> runtime_of(const Constraint& c) {
  auto r = encode_runtime_section(c, VocabPolicy::Embedded);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::vector<std::uint8_t>{};
}

TEST(RuntimeWire, EmptyConstraintWritesFiftySixBytes) {
  const std::vector<std::uint8_t> got = runtime_of(Constraint());
  std::vector<std::uint8_t> want = {'R', '3', '5', 0};
  auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) want.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  u64(36);
  u64(0);
  want.push_back(0);  // dynamic proofs
  u64(0);             // terminal live states
  want.push_back(0);  // segmented runtime
  want.push_back(0);  // dynamic mask vocabulary
  u64(0);             // virtual runtime metadata
  want.push_back(0);  // embedded static mask
  u64(0);             // dense-mask ids
  u64(0);             // dense-mask rows
  EXPECT_EQ(got, want);
}

TEST(RuntimeWire, LiveStatesReadBack) {
  Constraint c;
  c.terminal_live_states = {{0, 3}, {}, {7}};
  const std::vector<std::uint8_t> bytes = runtime_of(c);
  const SharedBytes backing = backing_of(bytes);
  auto r = load_runtime_section(backing.span(), &backing);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().terminal_live_states, c.terminal_live_states);
  EXPECT_FALSE(r.value().dynamic_mask_vocab.has_value());
}

TEST(RuntimeWire, RefusesDamagedWires) {
  const std::vector<std::uint8_t> good = runtime_of(Constraint());
  auto with = [&](auto&& edit) {
    std::vector<std::uint8_t> b = good;
    edit(b);
    return b;
  };
  const std::uint64_t kM = 36;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> wire;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"19 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 19), "invalid current runtime wire header"},
      {"tag", with([](auto& b) { b[0] = 'X'; }), "invalid current runtime wire header"},
      {"M = 2^64 - 20", with([](auto& b) { store_u64_le(b.data() + 4, UINT64_MAX - 19); }),
       "runtime metadata range overflow"},
      {"M = 2^64 - 21, S = 0", with([](auto& b) { store_u64_le(b.data() + 4, UINT64_MAX - 20); }),
       "invalid current runtime wire lengths"},
      {"M = 2^64 - 21, S = 1",
       with([](auto& b) {
         store_u64_le(b.data() + 4, UINT64_MAX - 20);
         store_u64_le(b.data() + 12, 1);
       }),
       "runtime static range overflow"},
      {"one trailing byte", with([](auto& b) { b.push_back(0); }), "invalid current runtime wire lengths"},
      {"embedded static mask", with([&](auto& b) { b[20 + 1 + 8 + 1 + 1 + 8] = 1; }),
       "current runtime metadata unexpectedly embeds static residual payload"},
      {"rows without ids",
       with([&](auto& b) {
         store_u64_le(b.data() + 20 + kM - 8, 1);
         b.insert(b.end(), 8, 0);
         store_u64_le(b.data() + 4, kM + 8);
       }),
       "packed DWA dense-mask slab has rows but no ids"},
      {"bad option tag", with([](auto& b) { b[20] = 2; }), "tag for enum is not valid, found 2"},
      {"record cut short",
       with([&](auto& b) {
         b.resize(20 + 10);
         store_u64_le(b.data() + 4, 10);
       }),
       "invalid length 3, expected struct ConstraintArtifactCurrentRuntime with 8 elements"},
      {"live-state count past the bytes",
       with([](auto& b) { store_u64_le(b.data() + 21, UINT64_MAX); }), "io error: unexpected end of file"},
      {"template proofs", with([](auto& b) { b[20] = 1; }),
       "saved constraint runtime dynamic proofs of template parsers are not supported yet"},
  };
  for (const Case& c : cases) {
    const SharedBytes backing = backing_of(c.wire);
    auto r = load_runtime_section(backing.span(), &backing);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
  // Bytes after the eighth field inside the record are not examined.
  std::vector<std::uint8_t> extra = good;
  extra.insert(extra.end(), {1, 2, 3});
  store_u64_le(extra.data() + 4, kM + 3);
  const SharedBytes backing = backing_of(extra);
  EXPECT_TRUE(load_runtime_section(backing.span(), &backing).ok());
  EXPECT_EQ(load_runtime_section(good, nullptr).error().message(), "current runtime has no artifact backing");
}

// ---------------------------------------------------------------------------
// Weight pool.

Weight weight_of(std::uint32_t token) {
  return Weight::from_token_set_for_tsid(0, RangeSetU32(token, token));
}

TEST(WeightPool, SharesInstancesNotContents) {
  Constraint c;
  const Weight a = weight_of(1);
  const Weight b = weight_of(2);
  c.parser_top_accept = {{-1, a}, {4, b}};
  c.parser_top_accept_parts = {{0, {b, a}}, {1, {}}};
  c.possible_matches = {{9, a}};
  SerializedWeightPool p = constraint_serialized_weight_pool_with_ids(c);
  EXPECT_EQ(p.ids, (std::vector<std::uint32_t>{0, 1, 1, 0, 0}));
  ASSERT_EQ(p.pool.size(), 2u);
  EXPECT_EQ(p.pool[0].identity(), a.identity());
}

TEST(WeightPool, AttachChecksTheIdCount) {
  Constraint c;
  c.parser_top_accept = {{0, weight_of(1)}, {1, weight_of(2)}};
  c.possible_matches = {{3, weight_of(3)}};
  auto pool = std::make_shared<const PackedRuntimeWeightPool>();
  auto r = attach_packed_non_dwa_weights(c, pool, {0, 1, 2, 0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "packed Weight id count mismatch: expected 3, found 4");
  EXPECT_EQ(c.packed_non_dwa_weights, nullptr);
  ASSERT_TRUE(attach_packed_non_dwa_weights(c, pool, {2, 0, 1}).ok());
  EXPECT_EQ(c.packed_non_dwa_weights->parser_top_accept, (std::map<std::int32_t, std::uint32_t>{{0, 2}, {1, 0}}));
  EXPECT_EQ(c.packed_non_dwa_weights->possible_matches, (std::map<std::uint32_t, std::uint32_t>{{3, 1}}));
  EXPECT_EQ(packed_constraint_serialized_weight_ids(c), (std::vector<std::uint32_t>{2, 0, 1}));

  Constraint empty;
  ASSERT_TRUE(attach_packed_non_dwa_weights(empty, pool, {}).ok());
  EXPECT_TRUE(empty.packed_non_dwa_weights->parser_top_accept_parts.empty());
}

// ---------------------------------------------------------------------------
// Core header.

TEST(CoreHeader, RefusesDamagedHeaders) {
  auto core = [](const char* tag, std::size_t len) {
    std::vector<std::uint8_t> b(len, 0);
    std::memcpy(b.data(), tag, 4);
    return b;
  };
  auto with = [](std::vector<std::uint8_t> b, auto&& edit) {
    edit(b);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> section;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"three bytes", {'C', '2', '2'}, "invalid current constraint core header"},
      {"unknown tag", core("C23", 24), "invalid current constraint core header"},
      {"C22 of 23 bytes", core("C22", 23), "truncated current constraint core header"},
      {"C21 of 23 bytes", core("C21", 23), "truncated previous current-core header"},
      {"C20 of 23 bytes", core("C20", 23), "truncated previous-previous current-core header"},
      {"C19 of 19 bytes", core("C19", 19), "truncated previous-previous-previous current-core header"},
      {"C22 flags 2", with(core("C22", 24), [](auto& b) { b[4] = 2; }), "unsupported current constraint core flags"},
      {"C21 flags 2", with(core("C21", 24), [](auto& b) { b[4] = 2; }),
       "unsupported previous current constraint core flags"},
      {"R overflow", with(core("C22", 24), [](auto& b) { store_u64_le(b.data() + 8, UINT64_MAX); }),
       "current core base length overflow"},
      {"U overflow",
       with(core("C22", 24), [](auto& b) {
         store_u64_le(b.data() + 8, 1);
         store_u64_le(b.data() + 16, UINT64_MAX - 24);
       }),
       "current core expression length overflow"},
      {"one byte short", with(core("C22", 24), [](auto& b) { store_u64_le(b.data() + 8, 1); }),
       "invalid current constraint core section lengths"},
      {"C22 with an empty record", core("C22", 24), "io error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    auto r = decode_current_core(c.section, nullptr, 0);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace kestrum::artifact
