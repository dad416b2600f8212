// The body header checks, the payload split and the alignment pads.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/artifact.h"
#include "artifact/body_format.h"

namespace kestrum::artifact {
namespace {

std::vector<std::uint8_t> payload_with(const std::vector<std::uint64_t>& lens, std::size_t extra = 0) {
  std::vector<std::uint8_t> p(92, 0);
  std::memcpy(p.data(), "S30\0", 4);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < lens.size(); ++i) {
    store_u64_le(p.data() + 4 + 8 * i, lens[i]);
    total += lens[i];
  }
  p.resize(92 + static_cast<std::size_t>(total) + extra, 0xAB);
  return p;
}

std::vector<std::uint8_t> header(std::uint16_t version, std::uint64_t payload_len, std::size_t body_len) {
  std::vector<std::uint8_t> b(body_len, 0);
  std::memcpy(b.data(), "KESCONS\0", 8);
  store_u16_le(b.data() + 8, version);
  store_u64_le(b.data() + 10, payload_len);
  return b;
}

TEST(PayloadSplit, CutsElevenSectionsInOrder) {
  auto empty = v30_sections(payload_with(std::vector<std::uint64_t>(11, 0)));
  ASSERT_TRUE(empty.ok());
  for (const auto& s : empty.value()) EXPECT_TRUE(s.empty());

  std::vector<std::uint64_t> lens = {1, 0, 2, 0, 3, 0, 0, 4, 0, 0, 5};
  std::vector<std::uint8_t> p = payload_with(lens);
  auto split = v30_sections(p);
  ASSERT_TRUE(split.ok());
  std::size_t at = 92;
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(split.value()[i].size(), lens[i]);
    EXPECT_EQ(split.value()[i].data(), p.data() + at);
    at += lens[i];
  }
}

TEST(PayloadSplit, RefusesBrokenTables) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    std::string error;
  };
  std::vector<std::uint8_t> short_payload = payload_with(std::vector<std::uint64_t>(11, 0));
  short_payload.pop_back();
  std::vector<std::uint8_t> bad_tag = payload_with(std::vector<std::uint64_t>(11, 0));
  bad_tag[3] = '1';
  // The running sum passes 2^64 - 1 and a later length would wrap it back.
  std::vector<std::uint8_t> overflow = payload_with(std::vector<std::uint64_t>(11, 0));
  store_u64_le(overflow.data() + 4, UINT64_MAX - 91);  // the sum reaches 2^64 - 1
  store_u64_le(overflow.data() + 12, 1);                // passes it
  store_u64_le(overflow.data() + 20, 92);               // would wrap back to 92
  const std::vector<Case> cases = {
      {"91 bytes", short_payload, "Serialization error: invalid v30 constraint section header"},
      {"wrong tag", bad_tag, "Serialization error: invalid v30 constraint section header"},
      {"one trailing byte", payload_with({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1),
       "Serialization error: invalid v30 constraint section lengths"},
      {"overflow", overflow, "Serialization error: v30 constraint section lengths overflow"},
  };
  for (const Case& c : cases) {
    auto r = v30_sections(c.payload);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().display(), c.error) << c.what;
  }
  std::vector<std::uint8_t> past = payload_with(std::vector<std::uint64_t>(11, 0));
  store_u64_le(past.data() + 4, 1);
  EXPECT_EQ(v30_sections(past).error().display(), "Serialization error: invalid v30 constraint section lengths");
}

TEST(BodyHeader, ChecksInTheirFixedOrder) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> body;
    bool vocab;
    std::string error;
  };
  std::vector<std::uint8_t> bad_magic = header(30, 0, 18);
  bad_magic[7] = 'X';
  const std::vector<Case> cases = {
      {"17 bytes", header(30, 0, 17), false, "invalid constraint artifact header"},
      {"magic", bad_magic, false, "invalid constraint artifact header"},
      // The vocabulary check comes before the length check.
      {"38 without vocabulary", header(38, 999, 18), false,
       "this external-vocabulary artifact requires the exact external vocabulary"},
      {"39 without vocabulary", header(39, 0, 18), false,
       "this external-vocabulary artifact requires the exact external vocabulary"},
      {"version 31", header(31, 0, 18), false, "unsupported constraint artifact version 31"},
      {"version 27", header(27, 0, 18), true, "unsupported constraint artifact version 27"},
      {"payload length", header(30, 1, 18), false, "invalid constraint artifact payload length"},
      {"payload length wraps", header(30, UINT64_MAX - 17, 18), false, "invalid constraint artifact payload length"},
  };
  for (const Case& c : cases) {
    auto r = validate_body_header(c.body, c.vocab);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
  for (std::uint16_t v : {30, 37, 38, 39}) {
    auto r = validate_body_header(header(v, 4, 22), true);
    ASSERT_TRUE(r.ok()) << v;
    EXPECT_EQ(r.value(), v);
  }
}

TEST(BodyHeader, VersionFollowsPolicyAndParser) {
  EXPECT_EQ(body_version(VocabPolicy::Embedded, false), 30);
  EXPECT_EQ(body_version(VocabPolicy::Embedded, true), 37);
  EXPECT_EQ(body_version(VocabPolicy::External, true), 38);
  EXPECT_EQ(body_version(VocabPolicy::External, false), 39);
}

TEST(Alignment, PadsOnlyTheInPlaceForms) {
  std::vector<std::uint8_t> ibm2(40, 0);
  std::memcpy(ibm2.data(), "IBM2", 4);
  std::vector<std::uint8_t> ibm1 = ibm2;
  ibm1[3] = '1';
  std::vector<std::uint8_t> short_ibm2(ibm2.begin(), ibm2.begin() + 11);
  std::vector<std::uint8_t> tmc7 = {'T', 'M', 'C', '7'};
  std::vector<std::uint8_t> tmc5 = {'T', 'M', 'C', '5'};
  // Sections 0 to 7 of 1,001 bytes: section 8 starts at 1,111.
  EXPECT_EQ(internal_token_buf_masks_pad(1111, ibm2), 1u);
  EXPECT_EQ(token_mask_cache_pad(1111, 41, tmc7), 0u);
  EXPECT_EQ(token_mask_cache_pad(1111, 40, tmc7), 1u);
  EXPECT_EQ(internal_token_buf_masks_pad(1112, ibm2), 0u);
  EXPECT_EQ(internal_token_buf_masks_pad(1110, ibm2), 2u);
  EXPECT_EQ(internal_token_buf_masks_pad(1109, ibm2), 3u);
  EXPECT_EQ(internal_token_buf_masks_pad(1111, ibm1), 0u);
  EXPECT_EQ(internal_token_buf_masks_pad(1111, short_ibm2), 0u);
  EXPECT_EQ(token_mask_cache_pad(1111, 40, tmc5), 0u);
}

TEST(CloneSerializedArtifact, CopiesEveryByteAtEverySize) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{0x3FFFFF}, std::size_t{0x400000},
                        std::size_t{5 << 20} + 7}) {
    std::vector<std::uint8_t> src(n);
    for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<std::uint8_t>(i * 131 + (i >> 16));
    EXPECT_EQ(clone_serialized_artifact(src), src) << n;
  }
}

}  // namespace
}  // namespace kestrum::artifact
