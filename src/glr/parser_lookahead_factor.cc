#include "glr/parser_lookahead_factor.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/invariant.h"
#include "glr/gss_push_pop.h"
#include "glr/gss_single_path.h"
#include "glr/gss_top.h"
#include "glr/parser_admissible.h"
#include "glr/parser_nondet.h"

namespace kestrum::glr {
namespace {

using parse_table::Action;
using parse_table::GLRTable;
using parse_table::kEofTerminal;

// The normalisation's bound on reductions per call.
constexpr int kMaxInvariantReductions = 64;

// The row key of terminal bit `t` (end of input is the last bit).
std::uint32_t row_key(const GLRTable& table, std::uint64_t t) {
  return t == table.num_terminals ? kEofTerminal : static_cast<std::uint32_t>(t);
}

struct Rule {
  std::uint32_t nonterminal;
  std::uint32_t pop;
};

// Adds the reducing action `a` to the rule seen so far; false when it
// reduces by another rule.
bool same_rule(std::optional<Rule>& rule, const Action::Reduce& r) {
  if (!rule) {
    rule = Rule{r.nonterminal, r.pop};
    return true;
  }
  return rule->nonterminal == r.nonterminal && rule->pop == r.pop;
}

// The single top state of a graph that is one top path; none otherwise.
std::optional<std::uint32_t> single_path_top(const ParseGss& g) {
  if (!try_virtual_stack(g)) return std::nullopt;
  return single_exclusive_top_value(g);
}

// The graph after reducing (A, n) on every stack.
ParseGss apply_reduction(const GLRTable& table, const ParseGss& g, const Rule& rule) {
  ParseGss out;
  for (ReduceBranch& b : reduce_branches_from_isolated(table.goto_, g, rule.nonterminal, rule.pop)) {
    merge_into(out, push(b.replace ? popn(b.stacks, 1) : b.stacks, b.target));
  }
  return out;
}

std::string bits_text(const BitSet& s) {
  std::string out = "[";
  bool first = true;
  for (std::uint64_t b : s.iter_ones()) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(b);
  }
  return out + "]";
}

std::string stacks_text(const ParseGss& g) {
  std::optional<std::vector<StackWithAcc<TerminalsDisallowed>>> stacks = to_stacks(g, 64);
  if (!stacks) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < stacks->size(); ++i) {
    if (i) out += ", ";
    out += "([";
    const auto& s = (*stacks)[i].first;
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (k) out += ", ";
      out += std::to_string(s[k]);
    }
    out += "], " + (*stacks)[i].second.debug_string() + ")";
  }
  return out + "])";
}

std::string ordered_set_text(const std::set<std::uint32_t>& s) {
  std::string out = "{";
  bool first = true;
  for (std::uint32_t t : s) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(t);
  }
  return out + "}";
}

}  // namespace

std::optional<LookaheadReductionFactor> lookahead_reduction_factor(const GLRTable& table, const ParseGss& g) {
  const std::optional<std::uint32_t> top = single_path_top(g);
  if (!top) return std::nullopt;
  const std::uint64_t domain = std::uint64_t{table.num_terminals} + 1;
  const BitSet all = BitSet::all(domain);
  const BitSet adm = stack_admissible_terminals(table, g, all);
  if (adm.is_empty() || *top >= table.action.size()) return std::nullopt;
  std::optional<Rule> rule;
  BitSet reducing(domain);
  for (std::uint64_t t : adm.iter_ones()) {
    if (t > table.num_terminals) return std::nullopt;
    const Action* a = table.action[*top].get(row_key(table, t));
    if (a == nullptr) continue;
    const Action::Reduce* r = a->get_if<Action::Reduce>();
    if (r == nullptr) continue;
    if (!same_rule(rule, *r)) return std::nullopt;
    reducing.set(t);
  }
  if (!rule || reducing.is_empty() || reducing == adm) return std::nullopt;
  ParseGss next = apply_reduction(table, g, *rule);
  if (is_empty(next)) return std::nullopt;
  const BitSet after = stack_admissible_terminals(table, next, all);
  if (!reducing.is_subset(after)) return std::nullopt;
  LookaheadReductionFactor out;
  for (std::uint64_t t : after.difference(reducing).iter_ones()) {
    if (t >= table.num_terminals || out.blocked.size() == 4) return std::nullopt;
    out.blocked.push_back(static_cast<std::uint32_t>(t));
  }
  if (env_present("KESTRUM_DEBUG_LOOKAHEAD_FACTOR")) {
    std::string blocked = "[";
    for (std::size_t i = 0; i < out.blocked.size(); ++i) {
      if (i) blocked += ", ";
      blocked += std::to_string(out.blocked[i]);
    }
    blocked += "]";
    const std::string line = "[kestrum/debug][lookahead_factor] policy=" +
                             std::string(parse_table::admission_policy_name(table.admission_policy)) +
                             " top=" + std::to_string(*top) + " reduce=(" + std::to_string(rule->nonterminal) +
                             "," + std::to_string(rule->pop) + ") reduce_terms=" + bits_text(reducing) +
                             " after=" + bits_text(after) + " blocked=" + blocked + " next=" + stacks_text(next) +
                             "\n";
    std::fputs(line.c_str(), stderr);
  }
  out.next = std::move(next);
  return out;
}

std::optional<FastLookaheadReductionFactor> lookahead_reduction_factor_row_subset(const GLRTable& table,
                                                                                  const ParseGss& g) {
  const std::optional<std::uint32_t> top = single_path_top(g);
  if (!top) return std::nullopt;
  if (table.advance.size() != table.num_states || *top >= table.advance.size()) return std::nullopt;
  if (*top >= table.action.size()) return std::nullopt;
  const std::uint64_t domain = std::uint64_t{table.num_terminals} + 1;
  std::optional<Rule> rule;
  BitSet reducing(domain);
  bool mixed = false;
  for (std::uint64_t t : table.advance[*top].iter_ones()) {
    if (t > table.num_terminals) return std::nullopt;
    const Action* a = table.action[*top].get(row_key(table, t));
    if (a == nullptr) return std::nullopt;
    const Action::Reduce* r = a->get_if<Action::Reduce>();
    if (r == nullptr) {
      mixed = true;
      continue;
    }
    if (!same_rule(rule, *r)) return std::nullopt;
    reducing.set(t);
  }
  if (!rule || reducing.is_empty() || !mixed) return std::nullopt;
  ParseGss next = apply_reduction(table, g, *rule);
  if (is_empty(next)) return std::nullopt;
  BitSet after(domain);
  for (std::uint32_t q : next.root.children_keys()) {
    if (q >= table.advance.size()) return std::nullopt;
    after.union_with(table.advance[q]);
  }
  if (env_present("KESTRUM_VALIDATE_FAST_LOOKAHEAD_FACTOR")) {
    if (std::optional<LookaheadReductionFactor> exact = lookahead_reduction_factor(table, g)) {
      if (!(exact->next == next)) {
        fail_internal("fast lookahead factor changed reduction frontier\n  fast: " + stacks_text(next) +
                      "\n exact: " + stacks_text(exact->next));
      }
      std::set<std::uint32_t> fast_blocked;
      for (std::uint64_t t : after.difference(reducing).iter_ones()) {
        if (t < table.num_terminals) fast_blocked.insert(static_cast<std::uint32_t>(t));
      }
      std::set<std::uint32_t> exact_blocked(exact->blocked.begin(), exact->blocked.end());
      for (std::uint32_t t : exact_blocked) {
        if (fast_blocked.count(t) == 0) {
          fail_internal("fast lookahead factor failed to conservatively guard exact blockers: exact=" +
                        ordered_set_text(exact_blocked) + " fast=" + ordered_set_text(fast_blocked));
        }
      }
    }
  }
  return FastLookaheadReductionFactor{std::move(next), std::move(reducing), std::move(after)};
}

ParseGss normalize_lookahead_invariant_reductions(const GLRTable& table, const ParseGss& g) {
  ParseGss current = g;
  const std::uint64_t domain = std::uint64_t{table.num_terminals} + 1;
  const BitSet all = BitSet::all(domain);
  int steps = 0;
  for (;;) {
    const std::optional<std::uint32_t> top = single_path_top(current);
    if (!top) break;
    const BitSet adm = stack_admissible_terminals(table, current, all);
    if (adm.is_empty() || *top >= table.action.size()) break;
    ++steps;
    std::optional<Rule> rule;
    bool uniform = true;
    for (std::uint64_t t : adm.iter_ones()) {
      const Action* a = t > table.num_terminals ? nullptr : table.action[*top].get(row_key(table, t));
      const Action::Reduce* r = a == nullptr ? nullptr : a->get_if<Action::Reduce>();
      if (r == nullptr || !same_rule(rule, *r)) {
        uniform = false;
        break;
      }
    }
    if (!uniform || !rule) break;
    ParseGss next = apply_reduction(table, current, *rule);
    if (is_empty(next) || next == current) break;
    if (!(stack_admissible_terminals(table, next, all) == adm)) break;
    current = std::move(next);
    if (steps >= kMaxInvariantReductions) break;
  }
  return current;
}

}  // namespace kestrum::glr
