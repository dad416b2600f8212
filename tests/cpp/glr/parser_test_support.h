// Helpers of the parser tests: stack sets written out as maps from stack
// (bottom first) to accumulator, graphs built from them, and hand-written
// tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "glr/leveled_gss.h"
#include "glr/parser_union.h"
#include "parse_table/glr_table.h"

// Hand-written tables use designated initializers that leave fields at
// their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestrum::glr::parser_test {

using Stack = std::vector<std::uint32_t>;  // bottom first
// Every stack of a graph with its accumulator; equal stacks are one entry.
using StackSet = std::map<Stack, TerminalsDisallowed>;

inline TerminalsDisallowed acc_of(std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs) {
  TerminalsDisallowed a;
  for (auto [s, t] : pairs) a = a.with_insert(s, t);
  return a;
}

inline ParseGss gss(const StackSet& stacks) {
  std::vector<StackWithAcc<TerminalsDisallowed>> v(stacks.begin(), stacks.end());
  return from_stacks<TerminalsDisallowed>(v);
}

// Stacks all carrying the empty accumulator.
inline ParseGss gss(std::vector<Stack> stacks) {
  StackSet s;
  for (Stack& st : stacks) s.emplace(std::move(st), TerminalsDisallowed());
  return gss(s);
}

inline StackSet stacks_of(const ParseGss& g) {
  auto v = to_stacks(g, 1u << 20);
  EXPECT_TRUE(v.has_value()) << "too many stacks";
  StackSet out;
  if (!v) return out;
  for (auto& [st, acc] : *v) {
    auto [it, fresh] = out.emplace(st, acc);
    if (!fresh) it->second = merge(it->second, acc);
  }
  return out;
}

inline std::string text(const StackSet& s) {
  std::string out = "{";
  for (const auto& [st, acc] : s) {
    out += " [";
    for (std::size_t i = 0; i < st.size(); ++i) out += (i ? " " : "") + std::to_string(st[i]);
    out += "]:" + acc.debug_string();
  }
  return out + " }";
}

// Hand-written tables: rows of (terminal, action) and goto rows of
// (nonterminal, entry); `advance` sets are rebuilt unless asked not to.
struct TableSpec {
  std::uint32_t num_terminals = 0;
  std::vector<std::vector<std::pair<std::uint32_t, parse_table::Action>>> actions;
  std::vector<std::vector<std::pair<std::uint32_t, parse_table::GotoEntry>>> gotos;
  parse_table::AdmissionPolicy policy = parse_table::AdmissionPolicy::ExactSimulation;
  std::set<std::uint32_t> controls;
  bool advance_rows = true;
};

inline parse_table::GLRTable make_table(const TableSpec& spec) {
  parse_table::GLRTable t;
  t.num_terminals = spec.num_terminals;
  t.num_states = static_cast<std::uint32_t>(spec.actions.size());
  for (const auto& row : spec.actions) t.action.push_back(parse_table::ActionRow::from_pairs(row));
  for (std::size_t i = 0; i < spec.actions.size(); ++i) {
    std::vector<std::pair<std::uint32_t, parse_table::GotoEntry>> row;
    if (i < spec.gotos.size()) row = spec.gotos[i];
    t.goto_.push_back(parse_table::GotoRow::from_pairs(row));
  }
  t.admission_policy = spec.policy;
  t.control_terminals = spec.controls;
  if (spec.advance_rows) t.rebuild_advance_rows_from_actions();
  t.rebuild_guarded_shift_index();
  return t;
}

}  // namespace kestrum::glr::parser_test
