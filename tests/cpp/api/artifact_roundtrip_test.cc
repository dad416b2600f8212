// Saved constraints through the library interface: compiled constraints of
// the compile tests' and the commit oracle's grammar tables saved and loaded
// again (with their own token bytes, and rebuilt from the caller's
// vocabulary) must mask and commit exactly as the originals along the same
// random walks, re-save to their input bytes, and agree with the
// brute-force references; damaged inputs fail with the documented error
// instead.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "api/compile.h"
#include "api/constraint_io.h"
#include "artifact/artifact.h"
#include "artifact/body_format.h"
#include "artifact/vocab_index_check.h"
#include "compiler/grammar_cases.h"
#include "support/commit_oracle.h"
#include "support/mask_oracle.h"
#include "support/saved_constraint_samples.h"
#include "vocab/vocab_digest.h"

namespace kestrum::api {
namespace {

using artifact::load_u16_le;
using artifact::load_u64_le;
using compiler::test_support::GrammarCase;
using compiler::test_support::grammar_cases;
using compiler::test_support::vocab_of;
using constraint::Constraint;
using constraint::ConstraintState;

class SavedConstraints : public ::testing::Test {};

Constraint compile_case(const GrammarCase& gc, const Vocab& vocab, std::vector<std::uint32_t> end_tokens) {
  BuildOptions options;
  options.optimization = Optimization::FastBuild;
  options.end_tokens = std::move(end_tokens);
  const Grammar g = gc.kesg ? Grammar::from_kesg(gc.text) : Grammar::from_lark(gc.text);
  Result<Constraint> c = compile_with(g, vocab, options);
  if (!c.ok()) ADD_FAILURE() << gc.name << ": " << c.error().display();
  return std::move(c).value();
}

std::vector<std::uint8_t> saved(const Constraint& c, bool external = false) {
  Result<std::vector<std::uint8_t>> bytes = save_constraint(c, external);
  if (!bytes.ok()) ADD_FAILURE() << bytes.error().display();
  return bytes.ok() ? std::move(bytes).value() : std::vector<std::uint8_t>{};
}

template <typename Stacks>
Stacks distinct_stacks(Stacks stacks) {
  for (auto& [entry, list] : stacks) list.erase(std::unique(list.begin(), list.end()), list.end());
  return stacks;
}

// Walks `a` and `b` side by side with one random sequence per walk: the
// masks, the commit outcomes (and their errors), acceptance and the
// distinct parse stacks must agree at every step. Steps mostly pick
// allowed tokens so that walks go deep, sometimes any token.
void expect_same_walks(const Constraint& a, const Constraint& b, std::uint32_t seed, int walks = 12,
                       int steps = 12) {
  std::mt19937 rng(seed);
  const auto tokens = a.token_bytes_iter();
  ASSERT_EQ(tokens.size(), b.token_bytes_iter().size());
  ASSERT_EQ(a.mask_len(), b.mask_len());
  for (int w = 0; w < walks; ++w) {
    ConstraintState sa = a.start();
    ConstraintState sb = b.start();
    std::string where = "walk " + std::to_string(w) + ":";
    for (int step = 0; step < steps; ++step) {
      Result<std::vector<std::uint32_t>> ma = sa.mask();
      Result<std::vector<std::uint32_t>> mb = sb.mask();
      ASSERT_EQ(ma.ok(), mb.ok()) << where;
      if (ma.ok()) {
        ASSERT_EQ(ma.value(), mb.value()) << where;
      }
      ASSERT_EQ(sa.is_accepting(), sb.is_accepting()) << where;
      std::vector<std::uint32_t> allowed;
      if (ma.ok())
        for (std::uint32_t i = 0; i < ma.value().size() * 32; ++i)
          if (ma.value()[i / 32] >> (i % 32) & 1) allowed.push_back(i);
      std::uint32_t id;
      if (!allowed.empty() && rng() % 6 != 0)
        id = allowed[rng() % allowed.size()];
      else
        id = tokens[rng() % tokens.size()].first;
      where += " " + std::to_string(id);
      const Result<void> ra = sa.commit_token(id);
      const Result<void> rb = sb.commit_token(id);
      ASSERT_EQ(ra.ok(), rb.ok()) << where;
      if (!ra.ok()) {
        EXPECT_EQ(ra.error().display(), rb.error().display()) << where;
        break;
      }
      // The same stacks, each once: how often an ambiguous grammar's
      // stack graph repeats one stack depends on the order of earlier
      // reductions, even between two states of one constraint.
      auto pa = sa.debug_parser_stacks();
      auto pb = sb.debug_parser_stacks();
      if (pa.ok() && pb.ok()) {
        ASSERT_EQ(distinct_stacks(std::move(pa).value()), distinct_stacks(std::move(pb).value())) << where;
      }
    }
  }
}

TEST_F(SavedConstraints, RoundTripsMaskCommitAndReSaveExactly) {
  std::uint32_t seed = 500;
  for (const GrammarCase& gc : grammar_cases()) {
    SCOPED_TRACE(gc.name);
    const Vocab vocab = vocab_of(gc.tokens);
    // Every other case carries end tokens, so both the bare body and the
    // envelope are exercised.
    std::vector<std::uint32_t> ends;
    if (seed % 2 == 0) ends = {vocab.max_token_id() + 1, vocab.max_token_id() + 5};
    const Constraint original = compile_case(gc, vocab, ends);
    const std::vector<std::uint8_t> bytes = saved(original);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(artifact::starts_with(bytes, ends.empty() ? "KESCONS" : "KESROOT2"), true);
    // Saving twice writes the same bytes.
    EXPECT_EQ(saved(original), bytes);

    Result<Constraint> loaded = load_constraint(bytes);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded->end_tokens ? *loaded->end_tokens : std::vector<std::uint32_t>{}, ends);
    EXPECT_EQ(saved(*loaded), bytes);
    expect_same_walks(original, *loaded, seed++);

    // The cached body is not what makes the bytes equal: a copy without it
    // encodes the same body again.
    Constraint uncached = loaded->clone();
    uncached.serialized_artifact_cache.reset();
    EXPECT_EQ(saved(uncached), bytes);

    // An owned input is kept without a copy and stays alive with the
    // constraint.
    Result<Constraint> from_owned = load_constraint(std::vector<std::uint8_t>(bytes));
    ASSERT_TRUE(from_owned.ok());
    expect_same_walks(original, *from_owned, seed++, 4);
  }
}

// The oracle table with an end token and one byte string under two ids:
// loaded from the embedded and from the external form (whose vocabulary
// index is rebuilt from the caller's vocabulary), each constraint walks
// like the original, re-saves to its input, commits what the reference
// accepts and fills the masks its commits allow.
TEST_F(SavedConstraints, OracleTableRoundTripsThroughBothVocabularyForms) {
  std::uint32_t seed = 2001;
  for (const auto& gc : constraint::commit_oracle::grammar_cases()) {
    SCOPED_TRACE(gc.name);
    std::vector<Vocab::Pair> pairs;
    auto n = static_cast<std::uint32_t>(gc.tokens.size());
    for (const auto& [id, text] : constraint::commit_oracle::numbered(gc.tokens))
      pairs.emplace_back(id, std::vector<std::uint8_t>(text.begin(), text.end()));
    pairs.emplace_back(n++, std::vector<std::uint8_t>(gc.tokens[0].begin(), gc.tokens[0].end()));
    const std::uint32_t end_token = n++;
    pairs.emplace_back(end_token, std::vector<std::uint8_t>{0x01});
    const Vocab vocab = Vocab::create(std::move(pairs));
    BuildOptions options;
    options.optimization = Optimization::FastBuild;
    options.end_tokens = {end_token};
    const Grammar g = gc.kesg ? Grammar::from_kesg(gc.text) : Grammar::from_lark(gc.text);
    Result<Constraint> original = compile_with(g, vocab, options);
    ASSERT_TRUE(original.ok()) << original.error().display();

    for (const bool external : {false, true}) {
      SCOPED_TRACE(external ? "external vocabulary" : "embedded vocabulary");
      const std::vector<std::uint8_t> bytes = saved(*original, external);
      ASSERT_FALSE(bytes.empty());
      Result<Constraint> loaded = load_constraint(bytes, external ? &vocab : nullptr);
      ASSERT_TRUE(loaded.ok()) << loaded.error().display();
      EXPECT_EQ(saved(*loaded, external), bytes);
      expect_same_walks(*original, *loaded, seed++, 20, 14);
      const std::string label = std::string(gc.name) + (external ? " (external load)" : " (embedded load)");
      constraint::commit_oracle::run_commit_oracle(gc, *loaded, label, 30, 10, seed++);
      constraint::mask_oracle::run_mask_oracle(*loaded, n, label, 20, 14, seed++);
    }
  }
}

TEST_F(SavedConstraints, ExternalVocabularyNeedsTheSameVocabulary) {
  std::uint32_t seed = 900;
  for (const GrammarCase& gc : grammar_cases()) {
    SCOPED_TRACE(gc.name);
    const Vocab vocab = vocab_of(gc.tokens);
    const Constraint original = compile_case(gc, vocab, {vocab.max_token_id() + 1});
    EXPECT_EQ(artifact::artifact_vocab_digest(original), vocab_content_digest(vocab));
    const std::vector<std::uint8_t> bytes = saved(original, /*external=*/true);
    EXPECT_EQ(saved(original, true), bytes);
    const std::vector<std::uint8_t> embedded = saved(original);
    // The body leaves the token bytes out.
    EXPECT_LT(bytes.size(), embedded.size());
    EXPECT_EQ(artifact::load_u16_le(bytes.data() + 20 + 8), 39);  // after the 20-byte envelope

    Result<Constraint> without = load_constraint(bytes);
    ASSERT_FALSE(without.ok());
    EXPECT_EQ(without.error().display(),
              "Serialization error: this external-vocabulary artifact requires the exact external vocabulary");

    Result<Constraint> loaded = load_constraint(bytes, &vocab);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_TRUE(loaded->dynamic_mask_vocab.initialized);
    EXPECT_EQ(loaded->token_bytes, vocab.shared_entries());
    EXPECT_EQ(saved(*loaded, true), bytes);
    expect_same_walks(original, *loaded, seed++);
    EXPECT_EQ(artifact::artifact_vocab_digest(*loaded), vocab_content_digest(vocab));

    // One token's bytes changed: another vocabulary.
    std::vector<std::pair<std::uint32_t, std::string>> other = gc.tokens;
    other.back().second += "z";
    const Vocab different = vocab_of(other);
    Result<Constraint> mismatch = load_constraint(bytes, &different);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().display(),
              "Serialization error: external LR artifact vocabulary content digest mismatch");

    // An embedded body ignores a given vocabulary, whatever it is.
    Result<Constraint> ignoring = load_constraint(embedded, &different);
    ASSERT_TRUE(ignoring.ok());
    expect_same_walks(original, *ignoring, seed++, 3);

    // Binding a vocabulary after loading checks it against the token table.
    Result<Constraint> bound = artifact::load_with_vocab(embedded, vocab);
    ASSERT_TRUE(bound.ok()) << bound.error().display();
    EXPECT_TRUE(bound->late_bind_vocab.is_filled());
    EXPECT_FALSE(artifact::load_with_vocab(embedded, different).ok());
  }
}

// The smallest constraint of the table, checked byte by byte where the
// bytes do not depend on other parts' encoders.
TEST_F(SavedConstraints, HeaderAndSectionTableBytes) {
  const GrammarCase& gc = grammar_cases()[4];  // "overlapping"
  const Vocab vocab = vocab_of(gc.tokens);
  const Constraint c = compile_case(gc, vocab, {3, 7});
  const std::vector<std::uint8_t> bytes = saved(c);
  // Envelope: magic, E = 2, X = 0, the ids 3 and 7, then the body.
  const std::vector<std::uint8_t> envelope = {'K', 'E', 'S', 'R', 'O', 'O', 'T', '2', 2, 0, 0, 0, 0, 0,
                                              0,   0,   3,   0,   0,   0,   7,   0,   0, 0};
  ASSERT_GT(bytes.size(), envelope.size() + 110);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 24), envelope);
  const std::span<const std::uint8_t> body = std::span<const std::uint8_t>(bytes).subspan(24);
  EXPECT_EQ(std::string(body.begin(), body.begin() + 8), std::string("KESCONS\0", 8));
  EXPECT_EQ(body[8], 30);
  EXPECT_EQ(body[9], 0);
  EXPECT_EQ(load_u64_le(body.data() + 10), body.size() - 18);
  EXPECT_EQ(std::string(body.begin() + 18, body.begin() + 22), std::string("S30\0", 4));
  std::vector<std::uint64_t> len(11);
  std::vector<std::size_t> at(11);
  std::size_t offset = 110;
  for (std::size_t i = 0; i < 11; ++i) {
    len[i] = load_u64_le(body.data() + 22 + 8 * i);
    at[i] = offset;
    offset += len[i];
  }
  EXPECT_EQ(offset, body.size());
  auto section = [&](std::size_t i) { return body.subspan(at[i], len[i]); };
  auto tag = [&](std::size_t i) { return std::string(section(i).begin(), section(i).begin() + 4); };
  EXPECT_EQ(tag(0), "WPL3");
  EXPECT_EQ(tag(1), "DWP6");
  EXPECT_EQ(tag(2), "GTC3");
  EXPECT_EQ(tag(3), std::string("C22\0", 4));
  EXPECT_EQ(tag(5), "TBP2");
  EXPECT_EQ(tag(7), "TKF2");
  // Runtime: the record fills the section (no trailing mask payload); no
  // template proofs, no live states, no segmented runtime, then the saved
  // vocabulary index.
  ASSERT_GT(len[4], 31u);
  EXPECT_EQ(std::string(section(4).begin(), section(4).begin() + 4), std::string("R35\0", 4));
  EXPECT_EQ(load_u64_le(section(4).data() + 4), len[4] - 20);
  EXPECT_EQ(load_u64_le(section(4).data() + 12), 0u);
  EXPECT_EQ(section(4)[20], 0);
  EXPECT_EQ(load_u64_le(section(4).data() + 21), 0u);
  EXPECT_EQ(section(4)[29], 0);
  EXPECT_EQ(section(4)[30], 1);
  // Identity token space: the empty original-token map.
  const std::vector<std::uint8_t> otm = {'O', 'T', 'M', '2', 1, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(section(6).begin(), section(6).end()), otm);
  // Buffer masks: zero pad bytes up to a 4-byte boundary, then the empty
  // "IBM2" section.
  const std::size_t pad = (4 - at[8] % 4) % 4;
  EXPECT_EQ(len[8], pad + 16);
  std::vector<std::uint8_t> ibm(pad, 0);
  for (char ch : std::string("IBM2")) ibm.push_back(static_cast<std::uint8_t>(ch));
  ibm.resize(pad + 16, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(section(8).begin(), section(8).end()), ibm);
  EXPECT_EQ((at[8] + pad) % 4, 0u);
  EXPECT_EQ(len[9], 0u);
  EXPECT_EQ(len[10], 0u);
  // The token bytes section is the vocabulary's packed table.
  const std::vector<std::uint8_t> packed = constraint::token_bytes_artifact_serde::pack(vocab.entries());
  EXPECT_EQ(std::vector<std::uint8_t>(section(5).begin(), section(5).end()), packed);

  // Saved without the vocabulary, the runtime section leaves the index out
  // (the load rebuilds it from the caller's vocabulary): eight empty fields.
  const std::vector<std::uint8_t> external = saved(c, /*external=*/true);
  const std::span<const std::uint8_t> ebody = std::span<const std::uint8_t>(external).subspan(24);
  EXPECT_EQ(load_u16_le(ebody.data() + 8), 39);
  std::size_t runtime_at = 110;
  for (std::size_t i = 0; i < 4; ++i) runtime_at += load_u64_le(ebody.data() + 22 + 8 * i);
  ASSERT_EQ(load_u64_le(ebody.data() + 22 + 8 * 4), 56u);
  std::vector<std::uint8_t> runtime = {'R', '3', '5', 0, 36, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  runtime.resize(56, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(ebody.begin() + runtime_at, ebody.begin() + runtime_at + 56), runtime);
}

TEST_F(SavedConstraints, EnvelopeErrors) {
  const GrammarCase& gc = grammar_cases()[4];
  const Vocab vocab = vocab_of(gc.tokens);
  const std::vector<std::uint8_t> body = saved(compile_case(gc, vocab, {}));
  ASSERT_TRUE(artifact::starts_with(body, "KESCONS"));
  auto root2 = [&](std::vector<std::uint32_t> ends, std::vector<std::uint32_t> exact, bool with_body = true) {
    std::vector<std::uint8_t> out(16);
    std::memcpy(out.data(), "KESROOT2", 8);
    artifact::store_u32_le(out.data() + 8, static_cast<std::uint32_t>(ends.size()));
    artifact::store_u32_le(out.data() + 12, static_cast<std::uint32_t>(exact.size()));
    for (auto list : {ends, exact})
      for (std::uint32_t id : list) {
        out.resize(out.size() + 4);
        artifact::store_u32_le(out.data() + out.size() - 4, id);
      }
    if (with_body) out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  auto root1 = [&](std::vector<std::uint32_t> ends) {
    std::vector<std::uint8_t> out(12);
    std::memcpy(out.data(), "KESROOT1", 8);
    artifact::store_u32_le(out.data() + 8, static_cast<std::uint32_t>(ends.size()));
    for (std::uint32_t id : ends) {
      out.resize(out.size() + 4);
      artifact::store_u32_le(out.data() + out.size() - 4, id);
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  const std::vector<std::uint8_t> one_end = root1({9});
  std::vector<std::uint8_t> fifteen = root2({}, {}, false);
  fifteen.pop_back();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* error;  // null: loads
  };
  const std::vector<Case> cases = {
      {"KESROOT2 of 15 bytes", fifteen, "truncated root policy header"},
      {"KESROOT2 without a body", root2({1, 2}, {40}, false), "invalid root policy length"},
      {"KESROOT2 empty lists", root2({}, {}), nullptr},
      {"KESROOT2 repeated end id", root2({5, 5}, {}), "noncanonical root vocabulary policy"},
      {"KESROOT2 descending exact ids", root2({}, {50, 40}), "noncanonical root vocabulary policy"},
      {"exact id with bytes", root2({}, {1}), "root exact-only token domain overlaps byte vocabulary"},
      {"exact id without bytes", root2({9}, {40, 41}), nullptr},
      {"KESROOT1 with no end token", root1({}), "noncanonical end-token policy"},
      {"KESROOT1 repeated end id", root1({5, 5}), "noncanonical end-token policy"},
      {"KESROOT1", root1({9}), nullptr},
      {"seven bytes", std::vector<std::uint8_t>(body.begin(), body.begin() + 7), "invalid constraint artifact header"},
      {"KESROOT1 of 11 bytes", std::vector<std::uint8_t>(one_end.begin(), one_end.begin() + 11),
       "truncated root policy header"},
  };
  for (const Case& c : cases) {
    Result<Constraint> r = load_constraint(c.bytes);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().display(), std::string("Serialization error: ") + c.error) << c.what;
  }
  Result<Constraint> exact = load_constraint(root2({9}, {40, 41}));
  ASSERT_TRUE(exact.ok());
  ASSERT_TRUE(exact->late_bind_vocab.is_filled());
  EXPECT_EQ(std::vector<std::uint32_t>(exact->late_bind_vocab.get()->exact_only_token_ids().begin(),
                                       exact->late_bind_vocab.get()->exact_only_token_ids().end()),
            (std::vector<std::uint32_t>{40, 41}));
  // Saved again, the envelope carries the exact-only ids.
  const std::vector<std::uint8_t> again = saved(*exact);
  const std::vector<std::uint8_t> with_exact = root2({9}, {40, 41});
  EXPECT_EQ(std::vector<std::uint8_t>(again.begin(), again.begin() + 28),
            std::vector<std::uint8_t>(with_exact.begin(), with_exact.begin() + 28));
}

// Every truncation fails with an error; every single-byte change of the
// body header and section table fails with an error or loads a constraint
// that walks like the original.
TEST_F(SavedConstraints, DamagedHeadersAndTruncationsFailCleanly) {
  const GrammarCase& gc = grammar_cases()[0];  // json
  const Vocab vocab = vocab_of(gc.tokens);
  const Constraint original = compile_case(gc, vocab, {40});
  const std::vector<std::uint8_t> bytes = saved(original);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    Result<Constraint> r = load_constraint(std::span<const std::uint8_t>(bytes.data(), n));
    ASSERT_FALSE(r.ok()) << "truncated to " << n;
    EXPECT_EQ(r.error().kind(), Error::Kind::Serialization) << n;
  }
  const std::size_t body_at = 20;  // envelope with one end token
  int loaded = 0;
  for (std::size_t i = body_at; i < body_at + 110; ++i) {
    for (int v = 0; v < 256; ++v) {
      if (v == bytes[i]) continue;
      std::vector<std::uint8_t> damaged = bytes;
      damaged[i] = static_cast<std::uint8_t>(v);
      Result<Constraint> r = load_constraint(damaged);
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind(), Error::Kind::Serialization) << i << " " << v;
        continue;
      }
      ++loaded;
      expect_same_walks(original, *r, static_cast<std::uint32_t>(i * 256 + v), 2, 8);
    }
  }
  RecordProperty("damaged_loads", loaded);
}

// Body offsets of the eleven sections of a bare body.
std::vector<std::size_t> section_offsets(std::span<const std::uint8_t> body) {
  std::vector<std::size_t> at;
  std::size_t offset = 110;
  for (std::size_t i = 0; i < 11; ++i) {
    at.push_back(offset);
    offset += load_u64_le(body.data() + 22 + 8 * i);
  }
  return at;
}

std::size_t find_tag(std::span<const std::uint8_t> body, std::size_t from, std::string_view tag) {
  for (std::size_t i = from; i + tag.size() <= body.size(); ++i)
    if (std::memcmp(body.data() + i, tag.data(), tag.size()) == 0) return i;
  ADD_FAILURE() << "no " << tag;
  return 0;
}

// Wrong magic, versions, lengths, trailing bytes and counts larger than
// the bytes behind them: each its own error, nothing reserved for a count
// the input cannot back (an oversized count would otherwise try to
// allocate gigabytes or read past the buffer, which the sanitizer build
// reports).
TEST_F(SavedConstraints, MalformedBodiesAreRefusedWithTheirError) {
  const GrammarCase& gc = grammar_cases()[0];  // json
  const Vocab vocab = vocab_of(gc.tokens);
  const std::vector<std::uint8_t> body = saved(compile_case(gc, vocab, {}));
  ASSERT_TRUE(artifact::starts_with(body, std::string_view("KESCONS\0", 8)));
  const std::vector<std::size_t> at = section_offsets(body);
  const std::size_t runtime = at[4];
  const std::size_t ibm = find_tag(body, at[8], "IBM2");
  const std::size_t otm = at[6];
  ASSERT_EQ(std::string(body.begin() + otm, body.begin() + otm + 4), "OTM2");

  using Edit = std::function<void(std::vector<std::uint8_t>&)>;
  auto u64_at = [](std::size_t pos, std::uint64_t v) -> Edit {
    return [=](std::vector<std::uint8_t>& b) { artifact::store_u64_le(b.data() + pos, v); };
  };
  auto u32_at = [](std::size_t pos, std::uint32_t v) -> Edit {
    return [=](std::vector<std::uint8_t>& b) { artifact::store_u32_le(b.data() + pos, v); };
  };
  struct Case {
    const char* what;
    Edit edit;
    const char* error;  // null: any Serialization error
  };
  const std::uint64_t payload = body.size() - 18;
  const std::vector<Case> cases = {
      {"wrong magic", [](auto& b) { b[6] = 'T'; }, "invalid constraint artifact header"},
      {"unknown version", [](auto& b) { b[8] = 31; }, "unsupported constraint artifact version 31"},
      {"version 0x1E00", [](auto& b) { b[9] = 1; }, "unsupported constraint artifact version 286"},
      {"external version without a vocabulary", [](auto& b) { b[8] = 39; },
       "this external-vocabulary artifact requires the exact external vocabulary"},
      {"trailing byte", [](auto& b) { b.push_back(0); }, "invalid constraint artifact payload length"},
      {"payload length one short", u64_at(10, payload - 1), "invalid constraint artifact payload length"},
      {"payload length past u64", u64_at(10, ~std::uint64_t{0}), "invalid constraint artifact payload length"},
      {"section table tag", [](auto& b) { b[19] = '1'; }, "invalid v30 constraint section header"},
      {"section length past u64", u64_at(22, ~std::uint64_t{0} - 50), "v30 constraint section lengths overflow"},
      {"section lengths short of the payload", u64_at(22 + 8 * 10, 7), "invalid v30 constraint section lengths"},
      {"runtime record length past u64", u64_at(runtime + 4, ~std::uint64_t{0} - 3),
       "runtime metadata range overflow"},
      {"runtime payload length past u64", u64_at(runtime + 12, ~std::uint64_t{0} - 30),
       "runtime static range overflow"},
      {"runtime lengths short of the section", u64_at(runtime + 4, 3), "invalid current runtime wire lengths"},
      {"runtime live-state count", u64_at(runtime + 21, std::uint64_t{1} << 60), nullptr},
      {"buffer-mask token count", u32_at(ibm + 4, 0xFFFFFFFFu), nullptr},
      {"buffer-mask entry count", u32_at(ibm + 8, 0xFFFFFFF0u), nullptr},
      {"original-token map width", [=](auto& b) { b[otm + 4] = 9; }, nullptr},
      {"original-token map count", u32_at(otm + 5, 0xFFFFFFFFu), nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> damaged = body;
    c.edit(damaged);
    Result<Constraint> r = load_constraint(damaged);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), Error::Kind::Serialization) << c.what;
    if (c.error) {
      EXPECT_EQ(r.error().display(), std::string("Serialization error: ") + c.error) << c.what;
    }
  }
}

// Every single-byte change anywhere in a small saved constraint, with and
// without its vocabulary, fails with a Serialization error or loads a
// constraint that still fills the masks its own commits allow: a damaged
// section is either refused or read as another consistent constraint,
// never trusted half-checked.
TEST_F(SavedConstraints, EveryByteChangeFailsCleanlyOrLoadsAConsistentConstraint) {
  const auto& gc = constraint::commit_oracle::grammar_cases()[1];  // arithmetic
  std::vector<Vocab::Pair> pairs;
  for (const auto& [id, text] : constraint::commit_oracle::numbered(gc.tokens))
    pairs.emplace_back(id, std::vector<std::uint8_t>(text.begin(), text.end()));
  const auto n = static_cast<std::uint32_t>(pairs.size());
  const Vocab vocab = Vocab::create(std::move(pairs));
  BuildOptions options;
  options.optimization = Optimization::FastBuild;
  Result<Constraint> c = compile_with(Grammar::from_lark(gc.text), vocab, options);
  ASSERT_TRUE(c.ok());
  // Thousands of small loads: one thread keeps the task pool's hand-offs
  // out of the sweep's time.
  tbb::task_arena one_thread(1);
  for (const bool external : {false, true}) {
    const std::vector<std::uint8_t> bytes = saved(*c, external);
    ASSERT_TRUE(artifact::starts_with(bytes, std::string_view("KESCONS\0", 8)));
    const std::vector<std::size_t> at = section_offsets(bytes);
    auto where = [&](std::size_t i) {
      std::size_t section = 0;
      while (section + 1 < at.size() && at[section + 1] <= i) ++section;
      return std::string(external ? "external, " : "embedded, ") +
             (i < 110 ? std::string("header")
                      : "section " + std::to_string(section) + " + " + std::to_string(i - at[section]));
    };
    int loaded = 0;
    one_thread.execute([&] {
      for (std::size_t i = 0; i < bytes.size() && !HasFailure(); ++i) {
        // A low-bit change keeps counts and ids plausible; all ones makes
        // them huge. One change per byte, alternating, keeps the sweep
        // short.
        const std::uint8_t v = i % 2 == 0 || bytes[i] == 0xFF ? static_cast<std::uint8_t>(bytes[i] ^ 0x01) : 0xFF;
        std::vector<std::uint8_t> damaged = bytes;
        damaged[i] = v;
        Result<Constraint> r = load_constraint(damaged, external ? &vocab : nullptr);
        if (!r.ok()) {
          EXPECT_EQ(r.error().kind(), Error::Kind::Serialization) << where(i);
          continue;
        }
        ++loaded;
        constraint::mask_oracle::run_mask_oracle(*r, n, where(i) + " = " + std::to_string(v), 1, 5,
                                                 static_cast<std::uint32_t>(i));
      }
    });
    RecordProperty(external ? "external_damaged_loads" : "embedded_damaged_loads", loaded);
  }
}

// The saved vocabulary index is checked against the token table: each
// damage below passes the index's own structure checks but would make the
// mask walk read other tokens than the constraint has.
TEST_F(SavedConstraints, VocabularyIndexMustSpellTheTokenTable) {
  const GrammarCase& gc = grammar_cases()[0];  // json
  const Vocab vocab = vocab_of(gc.tokens);
  const Constraint c = compile_case(gc, vocab, {});
  ASSERT_TRUE(c.dynamic_mask_vocab.initialized);
  ASSERT_TRUE(artifact::check_saved_dynamic_vocab(c, c.dynamic_mask_vocab).ok());
  const mask_vocab::DynamicMaskTrie& trie = *c.dynamic_mask_vocab.trie;
  // The first edge with a label, and a node that carries a token.
  std::size_t labelled = 0;
  while (labelled < trie.edges.size() && trie.edges[labelled].byte_len == 0) ++labelled;
  ASSERT_LT(labelled, trie.edges.size());
  std::size_t with_token = 1;
  while (with_token < trie.nodes.size() && !trie.nodes[with_token].token_id) ++with_token;
  ASSERT_LT(with_token, trie.nodes.size());

  using TrieEdit = std::function<void(mask_vocab::DynamicMaskTrie&)>;
  struct Case {
    const char* what;
    TrieEdit edit;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"label byte", [&](auto& t) { t.edge_bytes[t.edges[labelled].byte_start] ^= 0x20; }, "spells token id"},
      {"edge back to the root", [&](auto& t) { t.edges[labelled].child = 0; }, "trie is not a tree"},
      {"token dropped", [&](auto& t) { t.nodes[with_token].token_id.reset(); }, "does not reach"},
      {"token named twice",
       [&](auto& t) {
         for (std::size_t n = with_token + 1; n < t.nodes.size(); ++n)
           if (t.nodes[n].token_id) {
             t.nodes[n].token_id = t.nodes[with_token].token_id;
             break;
           }
       },
       "names a token twice"},
      {"walk table", [&](auto& t) { t.walk_edges.back().byte_len ^= 1; }, "walk tables"},
  };
  for (const Case& k : cases) {
    mask_vocab::DynamicMaskTrie damaged = trie;
    k.edit(damaged);
    constraint::DynamicMaskVocab v = mask_vocab::DynamicMaskVocab::from_alias_store(
        std::make_shared<const mask_vocab::DynamicMaskTrie>(std::move(damaged)), c.dynamic_mask_vocab.token_aliases);
    const Result<void> r = artifact::check_saved_dynamic_vocab(c, v);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_NE(r.error().display().find(k.error), std::string::npos) << k.what << ": " << r.error().display();
  }
}

// The shared samples (also the seeds of the saved-constraint fuzz target)
// load, and load only with the vocabulary they need.
TEST_F(SavedConstraints, SamplesLoad) {
  const std::vector<test_support::SavedSample> samples = test_support::saved_constraint_samples();
  ASSERT_EQ(samples.size(), 3u);
  const Vocab vocab = test_support::sample_vocab();
  for (const test_support::SavedSample& s : samples) {
    EXPECT_EQ(load_constraint(s.bytes).ok(), !s.needs_vocab) << s.name;
    Result<Constraint> c = load_constraint(s.bytes, &vocab);
    ASSERT_TRUE(c.ok()) << s.name << ": " << c.error().display();
    constraint::mask_oracle::run_mask_oracle(*c, 10, s.name, 4, 8, 77);
  }
}

}  // namespace
}  // namespace kestrum::api
