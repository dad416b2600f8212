// The fuzz targets' independent check of a compiled lexer expression: the
// test suite's backtracking matcher (tests/cpp/support/expr_test_matcher.h)
// decides a few short probe strings, and the compiled automaton must agree.
// The matcher is recursive and walks repeats count by count, so it runs only
// on small, shallow trees with small repeat bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"
#include "support/expr_test_matcher.h"

namespace kestrum::fuzz {

// Small enough for the recursive matcher: few nodes, shallow, repeat
// minimums small, no embedded automata with epsilon edges it cannot follow.
inline bool small_for_reference(const lexer::Expr& root) {
  using E = lexer::Expr;
  std::vector<std::pair<const E*, std::size_t>> stack{{&root, 0}};
  std::size_t nodes = 0;
  while (!stack.empty()) {
    auto [e, depth] = stack.back();
    stack.pop_back();
    if (++nodes > 200 || depth > 24) return false;
    auto push = [&](const E& c) { stack.emplace_back(&c, depth + 1); };
    switch (e->kind()) {
      case E::Kind::Seq:
        for (const E& c : e->get_if<E::Seq>()->items) push(c);
        break;
      case E::Kind::Choice:
        for (const E& c : e->get_if<E::Choice>()->items) push(c);
        break;
      case E::Kind::Intersect:
        push(*e->get_if<E::Intersect>()->expr);
        push(*e->get_if<E::Intersect>()->intersect);
        break;
      case E::Kind::Exclude:
        push(*e->get_if<E::Exclude>()->expr);
        push(*e->get_if<E::Exclude>()->exclude);
        break;
      case E::Kind::Repeat: {
        const auto& r = *e->get_if<E::Repeat>();
        if (r.min > 16) return false;
        push(*r.expr);
        break;
      }
      case E::Kind::Shared:
        push(*e->get_if<E::Shared>()->inner);
        break;
      case E::Kind::Dfa:
        if (e->get_if<E::Dfa>()->dfa->num_states() > 64) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// Whether `dfa` accepts `s` with group `group` from state 0 (epsilon edges
// followed).
inline bool dfa_accepts(const lexer::DFA& dfa, std::string_view s, std::uint32_t group) {
  if (dfa.num_states() == 0) return false;
  const std::uint32_t start[1] = {0};
  lexer::StateList cur = dfa.epsilon_closure(start);
  for (char c : s) {
    cur = dfa.step_all(cur, static_cast<std::uint8_t>(c));
    if (cur.empty()) return false;
  }
  for (std::uint32_t q : cur) {
    const BitSet& f = dfa.states()[q].finalizers;
    if (group < f.len() && f.contains(group)) return true;
  }
  return false;
}

// Short probe strings taken from the input: windows of up to 6 bytes at the
// first positions, and the empty string.
inline std::vector<std::string> probes_of(std::span<const std::uint8_t> bytes) {
  std::vector<std::string> out{std::string()};
  for (std::size_t i = 0; i < bytes.size() && i < 12; ++i)
    for (std::size_t k = 1; k <= 6 && i + k <= bytes.size(); ++k)
      out.emplace_back(reinterpret_cast<const char*>(bytes.data() + i), k);
  return out;
}

// The compiled DFA (group 0) accepts exactly the probes the matcher accepts.
inline void check_against_reference(const lexer::Expr& e, const lexer::DFA& dfa,
                                    std::span<const std::uint8_t> probe_source) {
  if (!small_for_reference(e)) return;
  for (const std::string& p : probes_of(probe_source)) {
    const lexer::testing::Ends ends = lexer::testing::match_ends(e, p, 0);
    const bool want = ends.count(p.size()) != 0;
    if (dfa_accepts(dfa, p, 0) != want) fail("compiled expression disagrees with the matcher");
  }
}

}  // namespace kestrum::fuzz
