#include "tokenizer/tokenizer_raw_read.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tokenizer/tokenizer_fast_form.h"
#include "tokenizer/tokenizer_packed.h"
#include "tokenizer/tokenizer_packed_meta.h"
#include "tokenizer_test_support.h"

namespace kestrum::tokenizer {
namespace {

using testing::as_bytes;
using testing::dispatch_dfa;
using testing::merged_dfa;
using testing::regex;
using testing::tokenizer_of;

std::vector<lexer::Expr> sample_terms() {
  return {regex("[a-z]+"), regex("if"), regex("[0-9]+(\\.[0-9]+)?"), regex("\\s+"),
          regex("\"[^\"]*\"")};
}

const char* const kInputs[] = {"",      "if",   "iffy x", "12.5", "12.",   "  if 3",
                               "\"q\" ", "\"un", "x1",     "\xff", "abc99", "if\"a\""};

// Every per-state query and a scan over a table of inputs agree.
void expect_same_tokenizer(const Tokenizer& a, const Tokenizer& b) {
  ASSERT_EQ(a.num_states(), b.num_states());
  ASSERT_EQ(a.num_terminals, b.num_terminals);
  for (uint32_t s = 0; s < a.num_states(); ++s) {
    EXPECT_EQ(a.transition_row(s), b.transition_row(s)) << "state " << s;
    EXPECT_EQ(a.state_finalizers(s), b.state_finalizers(s)) << "state " << s;
    EXPECT_EQ(a.state_futures(s), b.state_futures(s)) << "state " << s;
    EXPECT_EQ(a.singleton_epsilon_closure(s), b.singleton_epsilon_closure(s)) << "state " << s;
  }
  for (uint32_t g = 0; g < a.num_terminals; ++g)
    EXPECT_EQ(a.dfa.group_id_to_u8set()[g], b.dfa.group_id_to_u8set()[g]);
  for (const char* in : kInputs) {
    const TokenizerExecResult ra = a.execute_from_state(as_bytes(in), 0);
    const TokenizerExecResult rb = b.execute_from_state(as_bytes(in), 0);
    EXPECT_EQ(ra.end_states, rb.end_states) << in;
    auto key = [](std::vector<TokenizerMatch> m) {
      std::sort(m.begin(), m.end(), [](auto& x, auto& y) {
        return std::tie(x.id, x.width, x.end_state) < std::tie(y.id, y.width, y.end_state);
      });
      return m;
    };
    EXPECT_EQ(key(ra.matches), key(rb.matches)) << in;
  }
}

std::vector<Tokenizer> samples() {
  const std::vector<lexer::Expr> terms = sample_terms();
  std::vector<Tokenizer> out;
  out.push_back(tokenizer_of(merged_dfa(terms), terms));
  out.push_back(tokenizer_of(dispatch_dfa(terms), terms));  // epsilon edges
  return out;
}

TEST(TokenizerRawRead, RoundTripsBothFormsAndAnswersAlike) {
  for (const Tokenizer& tok : samples()) {
    for (bool tkf3 : {false, true}) {
      SCOPED_TRACE(tkf3 ? "TKF3" : "TKF2");
      const std::vector<uint8_t> bytes =
          tkf3 ? to_fast_bytes_with_packed_metadata(tok) : to_fast_bytes(tok);
      Result<Tokenizer> back = from_fast_bytes(bytes);
      ASSERT_TRUE(back.ok()) << back.error().message();
      expect_same_tokenizer(tok, back.value());
      EXPECT_FALSE(back.value().exprs);
      // Served by the packed tables over a one-state placeholder DFA.
      EXPECT_EQ(back.value().dfa.num_states(), 1u);
      EXPECT_TRUE(back.value().packed_runtime_transitions);
      EXPECT_TRUE(back.value().packed_runtime_metadata);
      // Writing the decoded tokenizer again gives the same bytes.
      EXPECT_EQ(to_fast_bytes(back.value()), to_fast_bytes(tok));
    }
  }
}

TEST(TokenizerRawRead, Tkf1ReadsWithFourByteIds) {
  // TKF1 = TKF2 at widths 4/4 without bytes 28..31.
  const Tokenizer tok = samples()[1];
  const std::vector<uint8_t> tkf2 = to_fast_bytes(tok);
  std::vector<uint8_t> tkf1(tkf2.begin(), tkf2.begin() + 28);
  std::memcpy(tkf1.data(), "TKF1", 4);
  ByteWriter w(tkf1);
  const auto& states = tok.dfa.states();
  auto offsets = [&](auto count_of) {
    uint32_t acc = 0;
    w.write_u32(0);
    for (const lexer::DFAState& s : states) w.write_u32(acc += count_of(s));
  };
  for (uint32_t g = 0; g < tok.num_terminals; ++g)
    w.write_bytes(std::span<const uint8_t>(tkf2.data() + 32 + 32 * g, 32));
  offsets([](const lexer::DFAState& s) { return uint32_t(s.transitions.size()); });
  for (const lexer::DFAState& s : states)
    for (const auto& e : s.transitions) w.write_u8(e.byte);
  for (const lexer::DFAState& s : states)
    for (const auto& e : s.transitions) w.write_u32(e.value);
  offsets([](const lexer::DFAState& s) { return uint32_t(s.epsilon_targets.size()); });
  for (const lexer::DFAState& s : states)
    for (uint32_t t : s.epsilon_targets) w.write_u32(t);
  offsets([](const lexer::DFAState& s) { return uint32_t(s.finalizers.count_ones()); });
  for (const lexer::DFAState& s : states)
    for (uint64_t t : s.finalizers.iter_ones()) w.write_u32(uint32_t(t));
  offsets(
      [](const lexer::DFAState& s) { return uint32_t(s.possible_future_group_ids.count_ones()); });
  for (const lexer::DFAState& s : states)
    for (uint64_t t : s.possible_future_group_ids.iter_ones()) w.write_u32(uint32_t(t));
  Result<Tokenizer> back = from_fast_bytes(tkf1);
  ASSERT_TRUE(back.ok()) << back.error().message();
  expect_same_tokenizer(tok, back.value());
}

std::string read_error(const std::vector<uint8_t>& bytes) {
  Result<Tokenizer> r = from_fast_bytes(bytes);
  return r.ok() ? "ok" : r.error().message();
}

std::vector<uint8_t> tiny_tkf2() {
  lexer::DFA dfa(2);
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, U8Set::from_byte('a'));
  dfa.add_transition(0, 'a', 1);
  BitSet fin(1), fut(1);
  fin.set(0);
  fut.set(0);
  dfa.overwrite_state_metadata(1, fin, BitSet(1));
  dfa.overwrite_state_metadata(0, BitSet(1), fut);
  return to_fast_bytes(Tokenizer::from_parts(std::move(dfa), 1, nullptr));
}

void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

TEST(TokenizerRawRead, HeaderAndStructureErrors) {
  const std::vector<uint8_t> good = tiny_tkf2();
  ASSERT_EQ(read_error(good), "ok");
  // Offsets of the tiny form: header 32, group 32, transition offsets at 64.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  std::vector<Case> cases;
  auto edit = [&](const char* name, std::string error, auto f) {
    std::vector<uint8_t> b = good;
    f(b);
    cases.push_back({name, std::move(b), std::move(error)});
  };
  cases.push_back({"three bytes", {'T', 'K', 'F'}, "invalid fast tokenizer header"});
  cases.push_back({"short TKS2", std::vector<uint8_t>{'T', 'K', 'S', '2'}, "invalid compressed tokenizer header"});
  cases.back().bytes.resize(30);
  edit("unknown tag", "invalid fast tokenizer header", [](auto& b) { b[3] = '9'; });
  edit("28 bytes", "truncated fast tokenizer state-id width", [](auto& b) { b.resize(28); });
  edit("no states", "fast tokenizer has no states", [](auto& b) { put_u32(b, 8, 0); });
  edit("TKF2 flag", "invalid fast tokenizer id widths or flags", [](auto& b) { b[30] = 1; });
  edit("flag 2", "invalid fast tokenizer id widths or flags", [](auto& b) { b[30] = 2; });
  edit("width 3", "invalid fast tokenizer id widths or flags", [](auto& b) { b[28] = 3; });
  edit("reserved", "invalid fast tokenizer id widths or flags", [](auto& b) { b[31] = 1; });
  edit("u16 states", "fast tokenizer u16 state ids cannot address all states",
       [](auto& b) { put_u32(b, 8, 65537); });
  edit("u16 terminals", "fast tokenizer u16 terminal ids cannot address all terminals",
       [](auto& b) { put_u32(b, 4, 65537); });
  edit("many groups", "truncated fast tokenizer groups", [](auto& b) { put_u32(b, 4, 60000); });
  edit("offsets end below T", "invalid fast tokenizer transition offsets",
       [](auto& b) { put_u32(b, 72, 0); });
  edit("target = N", "fast tokenizer transition target out of range", [](auto& b) { b[77] = 2; });
  edit("trailing byte", "trailing bytes in fast tokenizer", [](auto& b) { b.push_back(0); });
  edit("terminal id", "fast tokenizer terminal id out of range", [](auto& b) { b[b.size() - 2] = 1; });
  edit("metadata offsets", "invalid fast tokenizer metadata offsets",
       [](auto& b) { put_u32(b, 79 + 4, 1); });
  for (const Case& c : cases) EXPECT_EQ(read_error(c.bytes), c.error) << c.name;

  // The same 28 bytes tagged TKF1 pass the header and fail on a section.
  std::vector<uint8_t> v1(good.begin(), good.begin() + 28);
  v1[3] = '1';
  EXPECT_EQ(read_error(v1), "truncated fast tokenizer groups");
}

TEST(TokenizerRawRead, DecreasingOffsetsAreRefused) {
  // One terminal-free tokenizer of 3 states; offsets 0,3,2,5 with T = 5.
  lexer::DFA dfa(3);
  for (uint8_t b : {'a', 'b', 'c'}) dfa.add_transition(0, b, 1);
  for (uint8_t b : {'a', 'b'}) dfa.add_transition(2, b, 0);
  std::vector<uint8_t> bytes = to_fast_bytes(Tokenizer::from_parts(std::move(dfa), 0, nullptr));
  ASSERT_EQ(read_error(bytes), "ok");
  put_u32(bytes, 32 + 4 * 2, 2);
  EXPECT_EQ(read_error(bytes), "invalid fast tokenizer transition offsets");
}

TEST(TokenizerRawRead, StateWidthBoundary) {
  for (uint32_t n : {65536u, 65537u}) {
    lexer::DFA dfa(n);
    dfa.add_transition(0, 'x', n - 1);
    std::vector<uint8_t> bytes = to_fast_bytes(Tokenizer::from_parts(std::move(dfa), 0, nullptr));
    Result<Tokenizer> back = from_fast_bytes(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value().num_states(), n);
    EXPECT_EQ(back.value().step(0, 'x'), n - 1);
  }
}

TEST(TokenizerRawRead, WideTargetCheckSequentialAndParallel) {
  // 65,537 states force 4-byte targets; a chain of T transitions, and a
  // target of N planted at the start, middle or end is always refused.
  for (uint32_t t : {1000u, 300000u}) {
    const uint32_t n = 65537;
    lexer::DFA dfa(n);
    for (uint32_t i = 0; i < t; ++i) dfa.add_transition(i % n, uint8_t(i / n), (i + 1) % n);
    std::vector<uint8_t> bytes = to_fast_bytes(Tokenizer::from_parts(std::move(dfa), 0, nullptr));
    ASSERT_EQ(bytes[28], 4);
    ASSERT_EQ(read_error(bytes), "ok") << t;
    const size_t targets_at = 32 + 4 * (size_t{n} + 1) + t;
    for (size_t k : {size_t{0}, size_t{t / 2}, size_t{t - 1}}) {
      std::vector<uint8_t> bad = bytes;
      put_u32(bad, targets_at + 4 * k, n);
      EXPECT_EQ(read_error(bad), "fast tokenizer transition target out of range") << t << " " << k;
    }
  }
}

TEST(TokenizerRawRead, Tkf3FlagsAndTrailingBytes) {
  Tokenizer tok = samples()[0];
  std::vector<uint8_t> form = to_fast_bytes_with_packed_metadata(tok);
  Result<Tokenizer> plain = from_fast_bytes(form);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.value().scalar_deterministic_dispatch_cache.is_filled());
  mark_fast_wire_scalar_deterministic_dispatch(form);
  form.insert(form.end(), {1, 2, 3});  // ignored after the record
  Result<Tokenizer> flagged = from_fast_bytes(form);
  ASSERT_TRUE(flagged.ok()) << flagged.error().message();
  ASSERT_TRUE(flagged.value().scalar_deterministic_dispatch_cache.is_filled());
  EXPECT_TRUE(flagged.value().scalar_deterministic_dispatch_cache.get_or_init([] { return false; }));
  form[30] = 2;
  EXPECT_EQ(read_error(form), "invalid fast tokenizer id widths or flags");
}

TEST(TokenizerRawRead, Tkf3RecordIsValidated) {
  const Tokenizer tok = samples()[1];
  const FastTokenizerLayout layout = fast_layout(tok, tok.dfa.states());
  const std::vector<uint8_t> form = to_fast_bytes_with_packed_metadata(tok);
  const std::vector<uint8_t> prefix(form.begin(), form.begin() + layout.transition_prefix_len());
  const FastPackedMetadataArtifact good = fast_packed_metadata_artifact(tok.dfa.states());
  auto with = [&](auto f) {
    FastPackedMetadataArtifact a = good;
    f(a);
    std::vector<uint8_t> b = prefix;
    encode_fast_packed_metadata(a, b);
    return read_error(b);
  };
  const uint32_t n = tok.num_states();
  EXPECT_EQ(with([](auto&) {}), "ok");
  const std::string bad = "invalid TKF3 packed metadata";
  EXPECT_EQ(with([](auto& a) { a.finalizer_row_ids.pop_back(); }), bad);
  EXPECT_EQ(with([&](auto& a) { a.future_row_ids[0] = uint32_t(a.future_rows.size()); }), bad);
  EXPECT_EQ(with([&](auto& a) { a.epsilon_targets[0] = n; }), bad);
  EXPECT_EQ(with([&](auto& a) { a.epsilon_states[0] = n; }), bad);
  EXPECT_EQ(with([](auto& a) { a.epsilon_offsets.back() += 1; }), bad);
  EXPECT_EQ(with([](auto& a) { a.finalizer_rows.back().push_back(999); }), bad);
  EXPECT_EQ(with([](auto& a) { a.future_rows[0] = {1, 1}; }), bad);
  std::vector<uint8_t> cut = prefix;
  cut.push_back(0);
  EXPECT_EQ(read_error(cut).rfind("invalid TKF3 metadata: ", 0), 0u) << read_error(cut);
}

TEST(TokenizerRawRead, EveryTruncationFailsAndCorruptionNeverCrashes) {
  const Tokenizer tok = samples()[1];
  for (bool tkf3 : {false, true}) {
    const std::vector<uint8_t> form = tkf3 ? to_fast_bytes_with_packed_metadata(tok) : to_fast_bytes(tok);
    const Result<Tokenizer> ref = from_fast_bytes(form);
    ASSERT_TRUE(ref.ok());
    for (size_t len = 0; len < form.size(); ++len) {
      const std::vector<uint8_t> cut(form.begin(), form.begin() + len);
      EXPECT_FALSE(from_fast_bytes(cut).ok()) << "length " << len;
    }
    // Each byte flipped to a few values: an error, or a tokenizer whose own
    // form reads back to the same tokenizer (internally consistent).
    for (size_t i = 0; i < form.size(); ++i) {
      for (uint8_t x : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
        std::vector<uint8_t> bad = form;
        bad[i] ^= x;
        Result<Tokenizer> r = from_fast_bytes(bad);
        if (!r.ok()) continue;
        const std::vector<uint8_t> again = to_fast_bytes(r.value());
        Result<Tokenizer> r2 = from_fast_bytes(again);
        ASSERT_TRUE(r2.ok()) << "byte " << i;
        EXPECT_EQ(to_fast_bytes(r2.value()), again) << "byte " << i;
      }
    }
  }
}

TEST(TokenizerRawRead, BackedEntryChecksItsWindow) {
  const std::vector<uint8_t> form = tiny_tkf2();
  std::vector<uint8_t> artifact = {9, 9, 9};
  artifact.insert(artifact.end(), form.begin(), form.end());
  const SharedBytes backing = SharedBytes::copy_of(artifact);
  const std::span<const uint8_t> window = backing.span().subspan(3, form.size());
  Result<Tokenizer> ok = from_fast_bytes_backed(window, backing, 3);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  expect_same_tokenizer(from_fast_bytes(form).value(), ok.value());
  // Transition bytes and targets are borrowed from the backing, not copied.
  ASSERT_TRUE(ok.value().packed_runtime_transitions);
  EXPECT_TRUE(ok.value().packed_runtime_transitions->bytes.is_backed());
  EXPECT_EQ(ok.value().packed_runtime_transitions->targets.kind(), PackedRuntimeTargets::Kind::BackedU16);
  EXPECT_EQ(from_fast_bytes(form).value().packed_runtime_transitions->targets.kind(),
            PackedRuntimeTargets::Kind::U16);
  auto msg = [](Result<Tokenizer> r) { return r.ok() ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(msg(from_fast_bytes_backed(form, backing, 3)),
            "fast tokenizer section does not match artifact backing");
  EXPECT_EQ(msg(from_fast_bytes_backed(window, backing, 4)),
            "fast tokenizer section is outside artifact backing");
  EXPECT_EQ(msg(from_fast_bytes_backed(window, backing, SIZE_MAX - 2)),
            "fast tokenizer backing range overflow");
}

TEST(TokenizerRawRead, ProfileLineWhenSwitchedOn) {
  const Tokenizer tok = samples()[1];
  const std::vector<uint8_t> tkf2 = to_fast_bytes(tok);
  const std::vector<uint8_t> tkf3 = to_fast_bytes_with_packed_metadata(tok);
  setenv("KESTRUM_PROFILE_SERIALIZATION", "", 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(from_fast_bytes(tkf2).ok());
  ASSERT_TRUE(from_fast_bytes(tkf3).ok());
  EXPECT_FALSE(from_fast_bytes(std::vector<uint8_t>{'T'}).ok());  // failures print nothing
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("KESTRUM_PROFILE_SERIALIZATION");
  const std::string n = "states=" + std::to_string(tok.num_states()) + " ";
  EXPECT_EQ(err.rfind("[kestrum/profile][tokenizer_fast_decode] " + n, 0), 0u) << err;
  EXPECT_NE(err.find("\n[kestrum/profile][tokenizer_tkf3_decode] " + n), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(from_fast_bytes(tkf2).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(TokenizerRawRead, U16ValuesAllBelow) {
  const std::vector<uint8_t> v = {1, 0, 0xFF, 0xFF, 7};  // 1, 65535, odd byte ignored
  EXPECT_TRUE(u16_values_all_below({}, 0));
  EXPECT_FALSE(u16_values_all_below(v, 0));
  EXPECT_FALSE(u16_values_all_below(v, 65535));
  EXPECT_TRUE(u16_values_all_below(v, 65536));
  EXPECT_TRUE(u16_values_all_below(std::span<const uint8_t>(v).first(2), 2));
  EXPECT_FALSE(u16_values_all_below(std::span<const uint8_t>(v).first(2), 1));
}

}  // namespace
}  // namespace kestrum::tokenizer
