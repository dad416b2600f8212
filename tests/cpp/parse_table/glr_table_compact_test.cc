#include "parse_table/glr_table_compact.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <random>

#include <tbb/task_arena.h>

namespace kestrum::parse_table {
namespace {

using grammar::Rule;
using Bytes = std::vector<std::uint8_t>;

void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void set_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <class F>
auto in_pool(int threads, F&& f) {
  tbb::task_arena arena(threads);
  return arena.execute(std::forward<F>(f));
}

std::string error_of(const Result<DecodedCompactTable>& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

GLRTable strip_derived(GLRTable t) {
  t.unconditional_advance.clear();
  t.guarded_shift_index.clear();
  return t;
}

// Same cells in every row (row forms may differ after the simple form).
void expect_same_table(const GLRTable& got, const GLRTable& want) {
  ASSERT_EQ(got.action.size(), want.action.size());
  for (std::size_t i = 0; i < got.action.size(); ++i)
    EXPECT_TRUE(got.action[i].same_cells(want.action[i])) << "row " << i;
  GLRTable a = strip_derived(got);
  GLRTable b = strip_derived(want);
  a.action.clear();
  b.action.clear();
  EXPECT_EQ(a, b);
}

std::vector<Rule> make_rules(std::size_t n) {
  std::vector<Rule> rules;
  rules.push_back(Rule{0, {Symbol::nonterminal(1)}});
  for (std::size_t i = 1; i < n; ++i)
    rules.push_back(Rule{static_cast<std::uint32_t>(1 + i % 5),
                         {Symbol::terminal(static_cast<std::uint32_t>(i % 7))}});
  return rules;
}

// A table with every field and every action kind; `simple` keeps to the
// simple kinds and Sparse rows only. Reductions pop at least one state:
// random empty reductions would make stack-growing cycles, which loading
// refuses. So does a control-shift cycle that lifts the stack forever, which
// the random actions on the control terminals 2 and 5 make for 6 states
// without `simple`.
GLRTable sample_table(std::uint32_t states, bool simple, std::size_t rules = 3) {
  std::mt19937 rng(states * 2 + simple);
  GLRTable t;
  t.num_states = states;
  t.num_terminals = 30;
  t.rules = make_rules(rules);
  t.num_rules = static_cast<std::uint32_t>(rules);
  t.nonterminal_display_names = {"start", "expr", "t\xC3\xA9rm", "", "x", "y"};
  t.construction = GlrTableConstruction::ExperimentalCoreMerged;
  t.admission_policy = AdmissionPolicy::ExactSimulation;
  for (std::uint32_t s = 0; s < states; ++s) {
    std::vector<std::pair<std::uint32_t, Action>> p;
    const std::uint32_t width = s % 4 == 0 ? 20 : 3;
    for (std::uint32_t k = 0; k < width; ++k) {
      const std::uint32_t term = (s + 3 * k) % 30;
      switch (rng() % (simple ? 5 : 8)) {
        case 0: p.emplace_back(term, Action::shift(static_cast<std::uint32_t>(rng() % states), rng() % 2)); break;
        case 1: p.emplace_back(term, Action::reduce(rng() % 6, 1 + rng() % 2)); break;
        case 2:
          p.emplace_back(term, Action::split(rng() % 2 ? std::optional<GotoEntry>(GotoEntry{
                                                             static_cast<std::uint32_t>(rng() % states), rng() % 2 == 0})
                                                       : std::nullopt,
                                             {{1, 2}, {3, 1}}, rng() % 2));
          break;
        case 3: p.emplace_back(term, Action::skip()); break;
        case 4: p.emplace_back(term, Action::accept()); break;
        case 5: p.emplace_back(term, Action::stack_shifts({{1, {static_cast<std::uint32_t>(rng() % states)}}})); break;
        case 6:
          p.emplace_back(term, Action::guarded_stack_shifts({{{{0, {0, s}}}, 1, {static_cast<std::uint32_t>(rng() % states)}}}));
          break;
        default:
          p.emplace_back(term, Action::replace_shifts(std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(rng() % states)}));
      }
    }
    if (s % 5 == 1) p.emplace_back(kEofTerminal, Action::accept());
    ActionRow row = ActionRow::from_pairs(std::move(p));
    if (!simple && s % 7 == 3) {
      ActionRow full;
      for (std::uint32_t term = 0; term < 30; ++term) full.insert(term, Action::reduce(2, 1));
      full.insert(4, Action::skip());
      full.compress_default(30);
      row = std::move(full);
    }
    t.action.push_back(std::move(row));
    GotoRow g;
    for (std::uint32_t k = 0; k < s % 11; ++k) g.insert(k, GotoEntry{static_cast<std::uint32_t>(rng() % states), rng() % 2 == 0});
    t.goto_.push_back(std::move(g));
  }
  t.rebuild_advance_rows_from_actions();
  t.forwarded_shifts = {{0, 1}, {states - 1, 77}};
  t.control_terminals = {2, 5};
  t.skip_terminals = {3};
  t.direct_regular_wide_frontiers = {{0, 1, {0, states - 1}}};
  return t;
}

GLRTable tiny_table() {
  GLRTable t;
  t.num_states = 1;
  t.num_terminals = 1;
  t.action.push_back(ActionRow::from_pairs({{kEofTerminal, Action::accept()}}));
  t.goto_.emplace_back();
  return t;
}

TEST(CompactTableTest, HandCheckedBytesOfATinyTable) {
  Bytes want = {'G', 'T', 'C', '3'};
  put_u64(want, 28);  // action
  put_u64(want, 16);  // goto
  put_u64(want, 20);  // advance
  put_u64(want, 68);  // metadata
  // Action section, plain form: one Sparse row {eof: Accept}.
  put_u64(want, 1);
  put_u32(want, 0);
  put_u64(want, 1);
  put_u32(want, 0xFFFFFFFF);
  put_u32(want, 5);
  // Goto section: one empty row.
  put_u64(want, 1);
  put_u64(want, 0);
  // Advance section: width 0, no ids, no rows.
  put_u32(want, 0);
  put_u64(want, 0);
  put_u64(want, 0);
  // Metadata, full form.
  put_u32(want, 1);
  put_u32(want, 1);
  put_u32(want, 0);
  put_u64(want, 0);  // rules
  put_u64(want, 0);  // names
  put_u32(want, 0);  // construction
  put_u32(want, 0);  // admission policy
  for (int i = 0; i < 4; ++i) put_u64(want, 0);
  ASSERT_EQ(want.size(), 168u);
  const GLRTable t = tiny_table();
  for (int threads : {1, 4}) {
    EXPECT_EQ(in_pool(threads, [&] { return to_compact_bytes(t); }), want);
  }
  auto back = from_compact_bytes_deferred(want);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->table, t);
  EXPECT_FALSE(back->deferred_rules.has_value());
}

TEST(CompactTableTest, HandCheckedGotoSection) {
  std::vector<GotoRow> rows(2);
  rows[0].insert(5, GotoEntry{1, false});
  ByteWriter w;
  write_goto_rows_record(w, rows);
  Bytes want;
  put_u64(want, 2);
  put_u64(want, 1);
  put_u32(want, 5);
  put_u32(want, 1);
  want.push_back(0);
  put_u64(want, 0);
  EXPECT_EQ(w.bytes(), want);
  EXPECT_EQ(want.size(), 33u);
}

TEST(CompactTableTest, RoundTripsUnderEveryPoolSize) {
  for (bool simple : {true, false}) {
    for (std::uint32_t states : {1u, 40u, 700u, 1100u}) {
      const GLRTable t = sample_table(states, simple);
      Bytes first;
      for (int threads : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << "simple=" << simple << " states=" << states
                                        << " threads=" << threads);
        const Bytes bytes = in_pool(threads, [&] { return to_compact_bytes(t); });
        for (int read_threads : {1, 4}) {
          auto back = in_pool(read_threads, [&] { return from_compact_bytes_deferred(bytes); });
          ASSERT_TRUE(back.ok()) << back.error();
          expect_same_table(back->table, t);
        }
        // GTC2 reads the same.
        Bytes gtc2 = bytes;
        gtc2[3] = '2';
        auto old = from_compact_bytes_deferred(gtc2);
        ASSERT_TRUE(old.ok());
        expect_same_table(old->table, t);
      }
    }
  }
}

TEST(CompactTableTest, ContainerErrors) {
  EXPECT_EQ(error_of(from_compact_bytes_deferred(Bytes{1, 2, 3})),
            "io error: unexpected end of file");
  Bytes header = {'G', 'T', 'C', '3'};
  header.resize(35, 0);
  EXPECT_EQ(error_of(from_compact_bytes_deferred(header)), "truncated parallel GLR table header");
  header.push_back(0);
  // All four lengths 0: the empty metadata section's error wins over the
  // action section's.
  EXPECT_EQ(error_of(from_compact_bytes_deferred(header)), "io error: unexpected end of file");

  const Bytes good = to_compact_bytes(tiny_table());
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(error_of(from_compact_bytes_deferred(longer)),
            "invalid parallel GLR table section lengths");
  EXPECT_EQ(error_of(from_compact_bytes_deferred(std::span(good).first(good.size() - 1))),
            "invalid parallel GLR table section lengths");
  Bytes overflow = good;
  set_u64(overflow, 4, std::numeric_limits<std::uint64_t>::max() - 35);
  EXPECT_EQ(error_of(from_compact_bytes_deferred(overflow)),
            "parallel GLR table section lengths overflow");
}

// Builds a GTC3 body from raw sections.
Bytes body_of(const Bytes& a, const Bytes& g, const Bytes& v, const Bytes& m) {
  Bytes b = {'G', 'T', 'C', '3'};
  put_u64(b, a.size());
  put_u64(b, g.size());
  put_u64(b, v.size());
  put_u64(b, m.size());
  for (const Bytes* s : {&a, &g, &v, &m}) b.insert(b.end(), s->begin(), s->end());
  return b;
}

struct Sections {
  Bytes action, goto_rows, advance, meta;
};

Sections sections_of(const GLRTable& t) {
  Sections s;
  s.action = encode_action_rows(t.action);
  ByteWriter g;
  write_goto_rows_record(g, t.goto_);
  s.goto_rows = g.take();
  ByteWriter v;
  CompactAdvance::from_rows(t.advance).write_record(v);
  s.advance = v.take();
  s.meta = encode_meta(t, t.rules);
  return s;
}

TEST(CompactTableTest, AssemblyChecks) {
  // Without its control terminals: their random shifts lift the stack
  // forever at this size.
  GLRTable t = sample_table(6, false);
  t.control_terminals.clear();
  Sections s = sections_of(t);
  // Bytes after a goto or advance record inside its section are ignored.
  Sections padded = s;
  padded.goto_rows.push_back(9);
  padded.advance.push_back(9);
  EXPECT_TRUE(from_compact_bytes_deferred(
                  body_of(padded.action, padded.goto_rows, padded.advance, padded.meta))
                  .ok());
  // Empty action and goto lists with states to cover are refused, as the
  // structure check and the parser index a row per state.
  GLRTable rowless = t;
  rowless.action.clear();
  rowless.goto_.clear();
  rowless.advance.clear();
  EXPECT_EQ(error_of(from_compact_bytes_deferred(to_compact_bytes(rowless))),
            "invalid GLR table: action row count 0 does not match num_states 6");
  // 5 action rows beside 6 goto rows.
  GLRTable five = t;
  five.action.pop_back();
  five.advance.clear();
  EXPECT_EQ(error_of(from_compact_bytes_deferred(to_compact_bytes(five))),
            "compact GLR table row count does not match num_states: action=5 goto=6 "
            "num_states=6");
  GLRTable adv = t;
  adv.advance.pop_back();
  EXPECT_EQ(error_of(from_compact_bytes_deferred(to_compact_bytes(adv))),
            "compact GLR advance row count does not match num_states");
  // A state out of range is refused even though every section decodes.
  GLRTable bad = t;
  bad.goto_[2].insert(40, GotoEntry{6, false});
  EXPECT_EQ(error_of(from_compact_bytes_deferred(to_compact_bytes(bad))),
            "invalid GLR table: state 2 nonterminal 40 has invalid goto target 6 >= num_states 6");
}

TEST(CompactAdvanceTest, DeduplicationAndExpansion) {
  auto row = [](std::initializer_list<std::uint32_t> bits) {
    BitSet b(10);
    for (auto i : bits) b.set(i);
    return b;
  };
  const BitSet A = row({1}), B = row({2, 9}), C = row({});
  const CompactAdvance adv = CompactAdvance::from_rows({A, B, A, C});
  EXPECT_EQ(adv.bit_len, 10u);
  EXPECT_EQ(adv.row_ids, (std::vector<std::uint32_t>{0, 1, 0, 2}));
  EXPECT_EQ(adv.unique_rows, (std::vector<std::vector<std::uint32_t>>{{1}, {2, 9}, {}}));
  auto rows = adv.into_rows(9);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (std::vector<BitSet>{A, B, A, C}));

  const CompactAdvance empty = CompactAdvance::from_rows({});
  EXPECT_EQ(empty, CompactAdvance{});
  EXPECT_TRUE(empty.into_rows(1000).value().empty());

  EXPECT_EQ(adv.into_rows(11).error().message(),
            "compact GLR advance width 10 is smaller than 11 terminals");
  CompactAdvance out_of_range = adv;
  out_of_range.unique_rows[1].push_back(10);
  EXPECT_EQ(out_of_range.into_rows(9).error().message(),
            "compact GLR advance terminal 10 is out of range for width 10");
  CompactAdvance bad_id = adv;
  bad_id.row_ids.push_back(3);
  EXPECT_EQ(bad_id.into_rows(9).error().message(), "invalid compact GLR advance row id");
  CompactAdvance huge;
  huge.bit_len = 0xFFFFFFFF;
  huge.row_ids.assign(3, 0);
  huge.unique_rows.assign(1, {});
  EXPECT_FALSE(huge.into_rows(5).ok());  // would need 2 GiB: refused before allocating
}

TEST(CompactMetaTest, FullAndDeferredForms) {
  for (std::size_t n : {std::size_t{1023}, std::size_t{1024}}) {
    GLRTable t = sample_table(3, true, n);
    const Bytes m = encode_meta(t, t.rules);
    const bool deferred = n >= 1024;
    EXPECT_EQ(m.size() >= 4 && std::memcmp(m.data(), "GTM2", 4) == 0, deferred);
    auto r = decode_meta_deferred(m, nullptr, 0);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->second.has_value(), deferred);
    if (!deferred) {
      EXPECT_EQ(r->first.rules, t.rules);
      continue;
    }
    EXPECT_EQ(m[4] | (m[5] << 8), 1024);
    EXPECT_EQ(r->first.rules, std::vector<Rule>{t.rules.front()});
    ByteWriter w;
    write_rules_record(w, std::span<const Rule>(t.rules));
    EXPECT_TRUE(std::ranges::equal(r->second->as_slice(), w.bytes()));
    EXPECT_EQ(r->second->decode().value(), t.rules);
    // The whole table: deferred rules come back beside a one-rule list.
    auto back = from_compact_bytes_deferred(to_compact_bytes(t));
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_TRUE(back->deferred_rules.has_value());
    EXPECT_EQ(back->table.rules.size(), 1u);
    EXPECT_EQ(back->deferred_rules->decode().value(), t.rules);
  }
}

TEST(CompactMetaTest, DeferredHeaderErrors) {
  GLRTable t = sample_table(3, true, 1024);
  const Bytes m = encode_meta(t, t.rules);
  auto err = [](const Bytes& b) {
    auto r = decode_meta_deferred(b, nullptr, 0);
    return r.ok() ? std::string("<ok>") : r.error().message();
  };
  EXPECT_EQ(err(Bytes(m.begin(), m.begin() + 23)), "truncated deferred GLR metadata header");
  Bytes a = m;
  set_u64(a, 8, std::numeric_limits<std::uint64_t>::max() - 23);
  EXPECT_EQ(err(a), "deferred GLR metadata rules overflow");
  Bytes b = m;
  set_u64(b, 16, std::numeric_limits<std::uint64_t>::max() - 30);
  EXPECT_EQ(err(b), "deferred GLR metadata payload overflow");
  Bytes longer = m;
  longer.push_back(0);
  EXPECT_EQ(err(longer), "invalid deferred GLR metadata lengths");
  Bytes count = m;
  count[4] ^= 1;
  EXPECT_EQ(err(count), "deferred GLR metadata rule count mismatch");

  // A hand-made deferred section with no rules.
  auto deferred_section = [](bool first_rule) {
    ByteWriter meta;
    meta.write_u32(0);
    meta.write_u32(0);
    meta.write_u32(0);  // num_rules
    meta.write_u8(first_rule ? 1 : 0);
    if (first_rule) write_rule_record(meta, Rule{0, {}});
    for (int i = 0; i < 1; ++i) meta.write_u64(0);  // names
    meta.write_u32(0);
    meta.write_u32(0);
    for (int i = 0; i < 4; ++i) meta.write_u64(0);
    Bytes rules;
    put_u64(rules, 0);
    Bytes out = {'G', 'T', 'M', '2'};
    put_u32(out, 0);
    put_u64(out, rules.size());
    put_u64(out, meta.size());
    out.insert(out.end(), rules.begin(), rules.end());
    out.insert(out.end(), meta.bytes().begin(), meta.bytes().end());
    return out;
  };
  auto ok = decode_meta_deferred(deferred_section(false), nullptr, 0);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->first.rules.empty());
  EXPECT_EQ(err(deferred_section(true)), "deferred GLR metadata first-rule mismatch");
}

TEST(CompactTableTest, BackedReads) {
  GLRTable t = sample_table(5, true, 1500);
  const Bytes body = to_compact_bytes(t);
  Bytes file(100, 0xEE);
  file.insert(file.end(), body.begin(), body.end());
  file.resize(file.size() + 10, 0xEE);
  SharedBytes backing(std::move(file));
  auto inside = backing.span().subspan(100, body.size());
  auto r = from_compact_bytes_deferred_backed(inside, backing, 100);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->deferred_rules.has_value());
  EXPECT_TRUE(r->deferred_rules->is_backed());
  // The rules record starts after the three row sections and the 24-byte
  // metadata header.
  const Sections s = sections_of(t);
  EXPECT_EQ(r->deferred_rules->start(),
            100 + 36 + s.action.size() + s.goto_rows.size() + s.advance.size() + 24);
  EXPECT_EQ(r->deferred_rules->as_slice().data(),
            backing.data() + r->deferred_rules->start());
  EXPECT_EQ(r->deferred_rules->decode().value(), t.rules);

  EXPECT_EQ(error_of(from_compact_bytes_deferred_backed(std::span(body), backing, 100)),
            "GLR table section does not match artifact backing");
  EXPECT_EQ(error_of(from_compact_bytes_deferred_backed(inside, backing, 20)),
            "GLR table section does not match artifact backing");
  EXPECT_EQ(error_of(from_compact_bytes_deferred_backed(inside, backing, 200)),
            "GLR table section is outside artifact backing");
  EXPECT_EQ(error_of(from_compact_bytes_deferred_backed(
                inside, backing, std::numeric_limits<std::size_t>::max() - 3)),
            "GLR table backing range overflow");
  // The metadata reader checks the rule bytes against the backing itself.
  auto meta = decode_meta_deferred(s.meta, &backing, 0);
  EXPECT_EQ(meta.ok() ? "<ok>" : meta.error().message(),
            "deferred GLR rules do not match artifact backing");
  auto past = decode_meta_deferred(s.meta, &backing, backing.size());
  EXPECT_EQ(past.ok() ? "<ok>" : past.error().message(),
            "deferred GLR rules do not match artifact backing");
}

TEST(CompactTableTest, RetainedRulePreconditions) {
  GLRTable t = sample_table(3, true, 4);
  const std::vector<Rule> full = t.rules;
  t.rules.resize(1);
  auto bytes = to_compact_bytes_with_rules(t, full);
  auto back = from_compact_bytes_deferred(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->table.rules, full);
  auto fewer = catch_internal_invariant(
      [&] { to_compact_bytes_with_rules(t, std::span(full).first(3)); });
  EXPECT_EQ(fewer.error().message(), "retained GLR rule count");
  std::vector<Rule> other = full;
  other[0].lhs = 9;
  auto first = catch_internal_invariant([&] { to_compact_bytes_with_rules(t, other); });
  EXPECT_EQ(first.error().message(), "retained augmented GLR rule");
}

TEST(CompactTableTest, ExternalSerdeSwitchIsPerThread) {
  EXPECT_FALSE(external_serde_enabled());
  EXPECT_FALSE(set_external_serde(true));
  EXPECT_TRUE(external_serde_enabled());
  bool other = true;
  std::thread([&] { other = external_serde_enabled(); }).join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(set_external_serde(false));
}

TEST(CompactTableTest, ProfileLines) {
  const Bytes body = to_compact_bytes(sample_table(4, true));
  setenv("KESTRUM_PROFILE_SERIALIZATION", "", 1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(in_pool(1, [&] { return from_compact_bytes_deferred(body); }).ok());
  const std::string on = testing::internal::GetCapturedStderr();
  unsetenv("KESTRUM_PROFILE_SERIALIZATION");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(from_compact_bytes_deferred(body).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const auto a = on.find("[kestrum/profile][table_decode] name=action ms=");
  const auto g = on.find("[kestrum/profile][table_decode] name=goto ms=");
  const auto v = on.find("[kestrum/profile][table_decode] name=advance ms=");
  const auto s = on.find(
      "[kestrum/profile][table_meta_shape] rules=3 deferred_rule_bytes=0 names=6 forwarded=2 "
      "controls=2 skips=1 wide=1 name_bytes=72 forwarded_bytes=24 control_bytes=16 "
      "skip_bytes=12 wide_bytes=32\n");
  const auto m = on.find("[kestrum/profile][table_decode] name=meta ms=");
  ASSERT_NE(a, std::string::npos) << on;
  ASSERT_NE(s, std::string::npos) << on;
  EXPECT_TRUE(a < g && g < v && v < s && s < m) << on;
}

// ---- Action section.

TEST(ActionSectionTest, FormChoice) {
  struct Case {
    const char* name;
    std::uint32_t rows;
    int threads;
    bool simple_actions;
    bool one_indexed;
    bool one_default;
    std::string magic;  // "" = plain
    std::uint32_t chunks;
  };
  const Case cases[] = {
      {"indexed row, one thread", 100, 1, true, true, false, "GSA1", 1},
      {"indexed row, four threads", 100, 4, true, true, false, "GSA1", 2},
      {"600 simple rows", 600, 4, true, false, false, "GSA1", 8},
      {"600 rows with a default row", 600, 4, true, false, true, "", 0},
      {"511 rows", 511, 4, true, false, false, "", 0},
      {"10000 complex rows, 8 threads", 10000, 8, false, false, false, "GTA1", 16},
      {"10000 complex rows, 1 thread", 10000, 1, false, false, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ActionRow> rows;
    for (std::uint32_t s = 0; s < c.rows; ++s) {
      std::vector<std::pair<std::uint32_t, Action>> p = {{0, Action::shift(s, false)},
                                                         {1, Action::reduce(1, 2)}};
      if (!c.simple_actions && s == 7) p.emplace_back(2, Action::stack_shifts({{0, {1}}}));
      rows.push_back(ActionRow::from_pairs(p));
    }
    if (c.one_indexed) {
      std::vector<std::pair<std::uint32_t, Action>> p;
      for (std::uint32_t t = 0; t < 12; ++t) p.emplace_back(t, Action::skip());
      rows[3] = ActionRow::from_indexed_entries(p);
    }
    if (c.one_default) {
      rows[5] = ActionRow::from_pairs({{0, Action::skip()}, {1, Action::skip()}});
      rows[5].compress_default(2);
      ASSERT_EQ(rows[5].form(), ActionRow::Form::Default);
    }
    const Bytes b = in_pool(c.threads, [&] { return encode_action_rows(rows); });
    if (c.magic.empty()) {
      EXPECT_TRUE(b.size() < 4 || (std::memcmp(b.data(), "GSA1", 4) != 0 &&
                                   std::memcmp(b.data(), "GTA1", 4) != 0));
    } else {
      ASSERT_EQ(std::string(b.begin(), b.begin() + 4), c.magic);
      EXPECT_EQ(b[8] | (b[9] << 8), static_cast<int>(c.chunks));
      if (c.name == std::string("indexed row, four threads")) {
        EXPECT_EQ(b[12], 64);  // rows of chunk 0
        EXPECT_EQ(b[24], 36);  // rows of chunk 1
      }
    }
    auto back = decode_action_rows(b);
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_TRUE((*back)[i].same_cells(rows[i]));
  }
  EXPECT_EQ(encode_action_rows({}), Bytes(8, 0));
  EXPECT_TRUE(decode_action_rows(Bytes(8, 0)).value().empty());
}

TEST(ActionSectionTest, SimpleFormRowShapes) {
  std::vector<ActionRow> rows(2);
  std::vector<std::pair<std::uint32_t, Action>> twenty, wide;
  for (std::uint32_t t = 0; t < 20; ++t) {
    twenty.emplace_back(t * 100, Action::shift(t, t % 2));
    wide.emplace_back(t == 19 ? 20000 : t, Action::reduce(t, 1));
  }
  rows.push_back(ActionRow::from_pairs(twenty));
  rows.push_back(ActionRow::from_pairs(wide));
  rows.push_back(ActionRow::from_pairs({{0, Action::split(std::nullopt, {}, true)}}));
  rows[0] = ActionRow::from_indexed_entries(twenty);  // forces the simple form
  const Bytes b = in_pool(1, [&] { return encode_action_rows(rows); });
  ASSERT_EQ(std::string(b.begin(), b.begin() + 4), "GSA1");
  auto back = decode_action_rows(b);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ((*back)[1].form(), ActionRow::Form::Sparse);  // empty row
  EXPECT_EQ((*back)[1].len(), 0u);
  EXPECT_EQ((*back)[2].form(), ActionRow::Form::Indexed);
  EXPECT_EQ((*back)[2].len(), 20u);
  EXPECT_EQ((*back)[3].form(), ActionRow::Form::Sparse);
  // The empty accepting Split is tag 4, flags 4, reduce count 0.
  const Bytes tail = {0, 0, 0, 0, 4, 4, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), b.end() - 10));
}

// A simple-form section of one chunk holding the given row payload.
Bytes simple_section(std::uint32_t rows, const Bytes& payload) {
  Bytes b = {'G', 'S', 'A', '1'};
  put_u32(b, rows);
  put_u32(b, 1);
  put_u32(b, rows);
  put_u64(b, payload.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::string section_error(const Bytes& b) {
  auto r = decode_action_rows(b);
  return r.ok() ? "<ok>" : r.error().message();
}

TEST(ActionSectionTest, SimpleEntryErrors) {
  auto row = [](std::initializer_list<std::uint8_t> entry_tail, std::uint32_t entries = 1) {
    Bytes p;
    put_u32(p, entries);
    put_u32(p, 5);  // terminal
    p.insert(p.end(), entry_tail);
    return p;
  };
  const struct {
    Bytes payload;
    const char* message;
  } cases[] = {
      {row({4, 2, 0, 0, 0, 0}), "invalid simple GLR split flags"},
      {row({4, 6, 0, 0, 0, 0}), "invalid simple GLR split flags"},
      {row({4, 8, 0, 0, 0, 0}), "invalid simple GLR split flags"},
      {row({0, 1, 0, 0, 0, 2}), "invalid simple GLR shift replace flag"},
      {row({5}), "invalid simple GLR action tag"},
      {row({}), "truncated simple GLR action tag"},
      {row({0, 1, 0, 0, 0}), "truncated simple GLR shift replace flag"},
      {row({0, 1, 0}), "truncated simple GLR shift target u32"},
      {row({1, 1, 0, 0, 0, 1, 0}), "truncated simple GLR reduce length u32"},
      {row({4}), "truncated simple GLR split flags"},
      {row({4, 1, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}), "truncated simple GLR split reduce length u32"},
      {row({4, 0, 1, 0, 0, 0}), "truncated simple GLR split nonterminal u32"},
      {row({4, 0, 1, 0}), "truncated simple GLR split reduce count u32"},
      {row({2, 0}), "trailing bytes in simple GLR action chunk"},
      {row({2}, 2), "truncated simple GLR action terminal u32"},
      {Bytes{1, 0}, "truncated simple GLR action u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(section_error(simple_section(1, c.payload)), c.message);
  // The same terminal twice, in a small and in an indexable row.
  for (std::uint32_t n : {2u, 20u}) {
    Bytes p;
    put_u32(p, n);
    for (std::uint32_t i = 0; i < n; ++i) {
      put_u32(p, i == n - 1 ? 0 : i);
      p.push_back(3);
    }
    EXPECT_EQ(section_error(simple_section(1, p)), "duplicate terminal in simple GLR action row");
  }
}

TEST(ActionSectionTest, ChunkHeaderErrors) {
  Bytes empty_row;
  put_u32(empty_row, 0);
  const Bytes good = simple_section(1, empty_row);
  ASSERT_EQ(section_error(good), "<ok>");
  EXPECT_EQ(section_error(Bytes(good.begin(), good.begin() + 7)), "truncated simple GLR action header");
  EXPECT_EQ(section_error(Bytes{1, 2, 3}), "io error: unexpected end of file");
  EXPECT_EQ(section_error(Bytes{1, 0, 0, 0, 0, 0, 0}), "io error: unexpected end of file");
  Bytes c0 = good;
  c0[8] = 0;
  EXPECT_EQ(section_error(c0), "invalid simple GLR action chunk count");
  Bytes c2 = good;
  c2[8] = 2;
  EXPECT_EQ(section_error(c2), "invalid simple GLR action chunk count");
  Bytes r0 = simple_section(0, empty_row);
  EXPECT_EQ(section_error(r0), "empty chunk in simple GLR action section");
  Bytes trailing = good;
  trailing.push_back(0);
  EXPECT_EQ(section_error(trailing), "invalid simple GLR action row count or trailing bytes");
  Bytes short_payload = good;
  short_payload.pop_back();
  EXPECT_EQ(section_error(short_payload), "truncated simple GLR action payload");
  Bytes overflow = good;
  set_u64(overflow, 16, std::numeric_limits<std::uint64_t>::max() - 5);
  EXPECT_EQ(section_error(overflow), "simple GLR action payload overflow");
  Bytes descriptors = {'G', 'T', 'A', '1'};
  put_u32(descriptors, 5);
  put_u32(descriptors, 2);
  EXPECT_EQ(section_error(descriptors), "truncated chunked GLR action descriptors");
  // Two chunks whose row counts overflow u32.
  Bytes rows_overflow = {'G', 'T', 'A', '1'};
  put_u32(rows_overflow, 0xFFFFFFFF);
  put_u32(rows_overflow, 2);
  put_u32(rows_overflow, 0xFFFFFFFF);
  put_u64(rows_overflow, 0);
  put_u32(rows_overflow, 1);
  put_u64(rows_overflow, 0);
  EXPECT_EQ(section_error(rows_overflow), "chunked GLR action row count overflow");
  // Chunked form: the row count of a chunk's record must match, bytes after
  // it are accepted.
  Bytes chunk;
  put_u64(chunk, 1);
  put_u32(chunk, 0);
  put_u64(chunk, 0);
  Bytes chunked = {'G', 'T', 'A', '1'};
  put_u32(chunked, 2);
  put_u32(chunked, 1);
  put_u32(chunked, 2);
  put_u64(chunked, chunk.size() + 1);
  chunked.insert(chunked.end(), chunk.begin(), chunk.end());
  chunked.push_back(0);
  EXPECT_EQ(section_error(chunked), "chunked GLR action row count mismatch");
  chunked[4] = 1;
  chunked[12] = 1;
  EXPECT_EQ(section_error(chunked), "<ok>");
}

// Every prefix and every single-byte change of small valid bodies (one per
// action-section form, one with deferred rules): an error or a table that
// passes the load checks and survives the run-time rebuilds; never a crash.
TEST(CompactTableTest, TruncationAndCorruptionNeverCrash) {
  std::vector<Bytes> bodies;
  bodies.push_back(to_compact_bytes(tiny_table()));
  bodies.push_back(in_pool(1, [] { return to_compact_bytes(sample_table(4, false)); }));
  {
    GLRTable t = sample_table(3, true);
    std::vector<std::pair<std::uint32_t, Action>> p;
    for (std::uint32_t term = 0; term < 10; ++term) p.emplace_back(term, Action::shift(term % 3, false));
    t.action[0] = ActionRow::from_indexed_entries(p);
    t.rebuild_advance_rows_from_actions();
    bodies.push_back(in_pool(1, [&] { return to_compact_bytes(t); }));  // GSA1
  }
  {
    // A whole-table record without magic.
    const GLRTable t = sample_table(3, false);
    ByteWriter w;
    w.write_u64(t.action.size());
    for (const auto& r : t.action) r.write_record(w);
    write_goto_rows_record(w, t.goto_);
    w.write_u32(t.num_states);
    w.write_u32(t.num_terminals);
    w.write_u32(t.num_rules);
    write_rules_record(w, std::span<const Rule>(t.rules));
    w.write_u64(t.nonterminal_display_names.size());
    for (const auto& n : t.nonterminal_display_names) write_string_record(w, n);
    w.write_u32(2);
    w.write_u32(1);
    CompactAdvance::from_rows(t.advance).write_record(w);
    w.write_u64(t.forwarded_shifts.size());
    for (auto [s, term] : t.forwarded_shifts) {
      w.write_u32(s);
      w.write_u32(term);
    }
    w.write_u64(2);
    w.write_u32(2);
    w.write_u32(5);
    w.write_u64(1);
    w.write_u32(3);
    w.write_u64(1);
    write_wide_frontier_record(w, t.direct_regular_wide_frontiers[0]);
    Bytes whole = w.take();
    auto back = from_compact_bytes_deferred(whole);
    ASSERT_TRUE(back.ok()) << back.error();
    expect_same_table(back->table, t);
    bodies.push_back(std::move(whole));
  }
  for (const Bytes& body : bodies) {
    for (std::size_t n = 0; n < body.size(); ++n)
      ASSERT_FALSE(from_compact_bytes_deferred(std::span(body).first(n)).ok()) << n;
    for (std::size_t i = 0; i < body.size(); ++i) {
      for (std::uint8_t delta : {std::uint8_t{1}, std::uint8_t{0x40}, std::uint8_t{0xFF}}) {
        Bytes bad = body;
        bad[i] ^= delta;
        auto r = from_compact_bytes_deferred(bad);
        if (!r.ok()) continue;
        GLRTable& t = r->table;
        ASSERT_FALSE(loaded_table_error(t).has_value());
        t.rebuild_unconditional_advance_rows();
        t.rebuild_guarded_shift_index();
        (void)t.has_ambiguity();
        for (std::uint32_t s = 0; s < t.action.size(); ++s)
          for (std::uint32_t term : {0u, 1u, 29u, kEofTerminal}) (void)t.action[s].get(term);
      }
    }
  }
}

}  // namespace
}  // namespace kestrum::parse_table
