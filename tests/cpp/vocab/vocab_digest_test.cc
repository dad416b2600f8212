// Vocabulary content digest: fixed expected values from an independent
// BLAKE3, agreement of the buffered and unbuffered feeds with a digest of the
// explicitly built transcript, the environment switches and misuse checks.
#include "vocab/vocab_digest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/invariant.h"
#include "vocab/vocab.h"
#include "support/scoped_env.h"

namespace kestrum {
namespace {

using Entries = std::map<uint32_t, std::string>;

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::array<uint8_t, 32> digest(const Entries& e, bool buffered) {
  return compute_vocab_content_digest_of(
      e.size(),
      [&](auto&& emit) {
        for (const auto& [id, s] : e) emit(id, bytes_of(s));
      },
      buffered);
}

std::array<uint8_t, 32> digest_with_env(const Entries& e) {
  return vocab_content_digest_of(e.size(), [&](auto&& emit) {
    for (const auto& [id, s] : e) emit(id, bytes_of(s));
  });
}

// Second path: the transcript written out byte by byte, hashed in one go.
std::string transcript(const Entries& e) {
  std::string t("kestrum-vocab-content-v1", 24);
  t.push_back('\0');
  auto put = [&](uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
      t.push_back(static_cast<char>(v >> (8 * i)));
    }
  };
  put(e.size(), 8);
  for (const auto& [id, s] : e) {
    put(id, 4);
    put(s.size(), 8);
    t += s;
  }
  return t;
}

std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(VocabDigestTest, MatchesIndependentValues) {
  // Expected values hashed by an independent BLAKE3 over the same transcript.
  struct Case {
    const char* name;
    Entries entries;
    const char* hex;
  };
  const Case cases[] = {
      {"empty", {},
       "00f8765b6ccfc6476abd5c1e2cd572d2256f85f9740d113b1f4f050e510fc11d"},
      {"small",
       {{0, "a"}, {1, ""}, {5, "hello"}, {7, all_bytes()},
        {4294967295u, " world"}},
       "36b17d3840dde1fd6f3bfbd8a9611115c603ebf03c8d4ddb3e32a873038bcbce"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(digest(c.entries, true)), c.hex);
    EXPECT_EQ(to_hex(digest(c.entries, false)), c.hex);
  }
  EXPECT_EQ(transcript({}).size(), 33u);
  // An empty token string still contributes its id and a zero length.
  EXPECT_NE(digest({{1, ""}}, true), digest({}, true));
  EXPECT_NE(digest({{1, ""}}, true), digest({{2, ""}}, true));
}

// Sizes chosen around the 4096-byte staging block: the transcript is
// 33 bytes of header, then 12 bytes plus the string per token.
TEST(VocabDigestTest, BufferedAndUnbufferedAgreeWithTranscript) {
  auto str = [](size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
  };
  struct Case {
    const char* name;
    Entries entries;
  };
  const Case cases[] = {
      {"transcript of exactly one block", {{3, str(4096 - 45, 'a')}}},
      {"one block plus one byte", {{3, str(4096 - 44, 'a')}}},
      {"string straddles the block boundary",
       {{0, str(3000, 'b')}, {1, str(3000, 'c')}}},
      {"long string, staging not empty", {{0, str(10000, 'd')}}},
      // 33 + 12 + 4039 + 12 = 4096: the second string starts on an empty
      // block and is handed over directly.
      {"long string from an empty block",
       {{0, str(4039, 'e')}, {1, str(10000, 'f')}}},
      {"string of exactly one block from an empty block",
       {{0, str(4039, 'e')}, {1, str(4096, 'f')}, {2, "x"}}},
      {"id and length fields straddle the boundary",
       {{0, str(4096 - 33 - 12 - 6, 'g')}, {9, str(5, 'h')}}},
      {"empty strings", {{0, ""}, {1, ""}, {2, "z"}, {10, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = blake3(transcript(c.entries));
    EXPECT_EQ(digest(c.entries, true), want);
    EXPECT_EQ(digest(c.entries, false), want);
  }
}

TEST(VocabDigestTest, RandomVocabulariesAgreeWithTranscript) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    Entries e;
    const int n = static_cast<int>(rng() % 300);
    uint32_t id = rng() % 5;
    for (int i = 0; i < n; ++i) {
      size_t len = rng() % 8 == 0 ? rng() % 9000 : rng() % 20;
      std::string s(len, '\0');
      for (char& ch : s) ch = static_cast<char>(rng());
      e[id] = std::move(s);
      id += 1 + rng() % 3;
    }
    const auto want = blake3(transcript(e));
    EXPECT_EQ(digest(e, true), want) << trial;
    EXPECT_EQ(digest(e, false), want) << trial;
  }
}

// Sets or clears one environment variable for the life of the object.
using ::kestrum::test_support::ScopedEnv;

// The feed choice is visible through the validation line, written only when
// the buffered feed ran.
TEST(VocabDigestTest, EnvironmentSelectsFeedAndValidates) {
  const Entries e = {{0, "ab"}, {4, std::string(5000, 'q')}, {9, ""}};
  const auto want = blake3(transcript(e));
  const std::string line =
      "[kestrum/validate][buffered_vocab_digest] exact=true tokens=3\n";
  struct Case {
    std::optional<std::string> buffered;
    bool validate;
    bool line_expected;
  };
  const Case cases[] = {
      {std::nullopt, true, true},  // unset means buffered
      {"  OFF ", true, false},
      {"off", true, false},
      {"", true, false},
      {"0", true, false},
      {"False", true, false},
      {"no", true, false},
      {"2", true, true},
      {"yes", true, true},
      {"on", true, true},
      {std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "buffered=" << (c.buffered ? *c.buffered : "<unset>")
                 << " validate=" << c.validate);
    ScopedEnv b("KESTRUM_BUFFERED_VOCAB_DIGEST", c.buffered);
    // Present with an empty value still asks for validation.
    ScopedEnv v("KESTRUM_VALIDATE_BUFFERED_VOCAB_DIGEST",
                c.validate ? std::optional<std::string>("")
                           : std::optional<std::string>());
    testing::internal::CaptureStderr();
    const auto got = digest_with_env(e);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, want);
    EXPECT_EQ(err, c.line_expected ? line : "");
  }
}

TEST(VocabDigestTest, MismatchedFeedsFailAnInvariant) {
  std::array<uint8_t, 32> a{}, b{};
  b[31] = 1;
  try {
    vocab_digest_internal::check_buffered_digest(a, b, 1);
    FAIL() << "no failure";
  } catch (const InternalInvariantViolation& v) {
    EXPECT_EQ(v.message,
              "buffered vocabulary digest changed the canonical byte "
              "transcript");
  }
}

// A sequence that breaks its declared count or id order would be digested
// as a different transcript; the writer refuses it instead.
TEST(VocabDigestTest, MisuseFailsAnInvariant) {
  const std::string s = "x";
  auto run = [&](uint64_t count, std::vector<uint32_t> ids) {
    return compute_vocab_content_digest_of(
        count,
        [&](auto&& emit) {
          for (uint32_t id : ids) emit(id, bytes_of(s));
        },
        true);
  };
  EXPECT_THROW(run(1, {}), InternalInvariantViolation);
  EXPECT_THROW(run(1, {0, 1}), InternalInvariantViolation);
  EXPECT_THROW(run(2, {1, 1}), InternalInvariantViolation);
  EXPECT_THROW(run(2, {2, 1}), InternalInvariantViolation);
  EXPECT_NO_THROW(run(2, {0, 4294967295u}));

  VocabDigestTranscript t(0, false);
  t.finish();
  EXPECT_THROW(t.finish(), InternalInvariantViolation);
}

Vocab make_vocab(const Entries& e, std::vector<uint32_t> exact_only = {}) {
  std::vector<Vocab::Pair> pairs;
  for (const auto& [id, s] : e) {
    pairs.emplace_back(id, std::vector<uint8_t>(s.begin(), s.end()));
  }
  return Vocab::new_with_exact_token_ids(std::move(pairs), exact_only);
}

TEST(VocabDigestTest, VocabDigestMatchesTranscriptAndIgnoresExactOnlyIds) {
  const Entries e = {{0, "a"}, {1, ""}, {5, "hello"}, {7, all_bytes()},
                     {4294967295u, " world"}};
  const char* want =
      "36b17d3840dde1fd6f3bfbd8a9611115c603ebf03c8d4ddb3e32a873038bcbce";
  const Vocab v = make_vocab(e);
  EXPECT_EQ(to_hex(compute_vocab_content_digest(v, true)), want);
  EXPECT_EQ(to_hex(compute_vocab_content_digest(v, false)), want);
  EXPECT_EQ(to_hex(vocab_content_digest(v)), want);
  EXPECT_EQ(to_hex(vocab_content_digest(make_vocab(e, {2, 3, 100}))), want);
  EXPECT_EQ(to_hex(vocab_content_digest(Vocab())),
            "00f8765b6ccfc6476abd5c1e2cd572d2256f85f9740d113b1f4f050e510fc11d");
}

// Once stored, the digest is returned as is, to the vocabulary and to its
// copies, without reading the environment again; a separately built equal
// vocabulary has its own cache and computes afresh.
TEST(VocabDigestTest, VocabDigestIsCachedAndSharedByCopies) {
  const Entries e = {{0, "ab"}, {3, "cd"}};
  const Vocab v = make_vocab(e);
  ScopedEnv b("KESTRUM_BUFFERED_VOCAB_DIGEST", std::nullopt);
  ScopedEnv off("KESTRUM_VALIDATE_BUFFERED_VOCAB_DIGEST", std::nullopt);
  const auto first = vocab_content_digest(v);
  EXPECT_EQ(first, blake3(transcript(e)));
  EXPECT_NE(v.vocab_derived_cache_get_internal<VocabContentDigest>(), nullptr);

  ScopedEnv on("KESTRUM_VALIDATE_BUFFERED_VOCAB_DIGEST", "1");
  const Vocab copy = v;
  testing::internal::CaptureStderr();
  EXPECT_EQ(vocab_content_digest(v), first);
  EXPECT_EQ(vocab_content_digest(copy), first);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  EXPECT_EQ(vocab_content_digest(make_vocab(e)), first);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[kestrum/validate][buffered_vocab_digest] exact=true tokens=2\n");
}

}  // namespace
}  // namespace kestrum
