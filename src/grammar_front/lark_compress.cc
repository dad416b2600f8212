// Lark terminal graph step; see lark_compress.h.
#include "grammar_front/lark_compress.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/diag.h"
#include "base/env.h"
#include "grammar_front/lark_parse.h"
#include "grammar/right_linear.h"
#include "grammar/terminal_resolve.h"
#include "lexer_compiler/labeled_nfa.h"

namespace kestrum::grammar_front::lark {
namespace {

// This abseil build keeps its own string_view type for heterogeneous lookup.
absl::string_view av(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Right-linear compression of a terminal subgrammar (non-leaf terminals
// playing nonterminals, leaf terminals playing terminals) into a rule whose
// body is one expression automaton; none when the grammar does not qualify.
std::optional<NamedGrammar> try_compress_right_linear(const NamedGrammar& subgrammar,
                                                      size_t min_rules) {
  NamedGrammar g = subgrammar;
  if (!compress_right_linear_grammar_impl(g, min_rules, false)) return std::nullopt;
  return g;
}

}  // namespace

LarkTerminalGraphIndex::LarkTerminalGraphIndex(const NamedGrammar& grammar) {
  for (const NamedRule& r : grammar.rules) {
    if (r.is_terminal) terminal_rules[r.name] = &r;
  }
  for (const auto& [name, rule] : terminal_rules) {
    std::vector<std::string> out;
    for (std::string_view ref : lark_ref_names(rule->expr)) {
      if (terminal_rules.contains(av(ref))) out.emplace_back(ref);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    edges.emplace(name, std::move(out));
  }
}

bool LarkTerminalGraphIndex::is_leaf(std::string_view name) const {
  auto it = edges.find(av(name));
  return it == edges.end() || it->second.empty();
}

absl::flat_hash_set<std::string> reachable_lark_terminal_rules(const LarkTerminalGraphIndex& index,
                                                               std::string_view root) {
  absl::flat_hash_set<std::string> seen;
  std::vector<std::string_view> work{root};
  while (!work.empty()) {
    std::string_view name = work.back();
    work.pop_back();
    if (!seen.emplace(name).second) continue;
    auto it = index.edges.find(av(name));
    if (it == index.edges.end()) continue;
    for (const std::string& next : it->second) {
      if (!seen.contains(next)) work.push_back(next);
    }
  }
  return seen;
}

Result<std::shared_ptr<const lexer::DFA>> compile_compressed_lark_terminal_graph(
    const NamedGrammar& entry, std::string_view root, const NamedGrammar& compressed) {
  const GrammarExpr::ExprNFA* body = nullptr;
  for (const NamedRule& r : compressed.rules) {
    if (r.name == root && !r.is_terminal) {
      body = r.expr.get_if<GrammarExpr::ExprNFA>();
      break;
    }
  }
  if (body == nullptr) {
    return Error::grammar_parse("internal error compressing Lark terminal graph rooted at " +
                                std::string(root));
  }
  KESTRUM_TRY(std::vector<lexer::Expr> exprs,
              resolve_terminal_subexpressions(entry, body->nfa->symbols));
  auto dfa = lexer_compiler::compile_expression_labeled_nfa(body->nfa->nfa, exprs);
  if (!dfa.ok()) return Error::grammar_parse(dfa.error().message());
  return std::shared_ptr<const lexer::DFA>(
      std::make_shared<lexer::DFA>(std::move(dfa).value()));
}

Result<NamedGrammar> compress_lark_terminal_graphs(NamedGrammar grammar) {
  // Every lookup below reads the grammar as it is on entry; the rules
  // change only after all roots are processed.
  const LarkTerminalGraphIndex index(grammar);
  const absl::flat_hash_set<std::string> terminals = grammar.terminal_names_set();

  std::set<std::string> roots;  // ascending byte order
  if (terminals.contains(grammar.start)) roots.insert(grammar.start);
  if (grammar.ignore) roots.insert(*grammar.ignore);
  for (const auto& [name, partition] : grammar.terminal_lexer_partitions) roots.insert(name);
  for (const NamedRule& r : grammar.rules) {
    if (r.is_terminal) continue;
    for (std::string_view ref : lark_ref_names(r.expr)) {
      if (terminals.contains(av(ref))) roots.emplace(ref);
    }
  }

  std::map<std::string, std::shared_ptr<const lexer::DFA>> compiled;
  for (const std::string& root : roots) {
    const auto reachable = reachable_lark_terminal_rules(index, root);
    if (reachable.size() <= kLarkTerminalGraphMaxUncompiled) continue;

    std::vector<std::string_view> names(reachable.begin(), reachable.end());
    std::sort(names.begin(), names.end());
    NamedGrammar sub;
    sub.start = root;
    for (std::string_view name : names) {
      auto it = index.terminal_rules.find(av(name));
      if (it == index.terminal_rules.end()) {
        return Error::grammar_parse("internal error resolving Lark terminal graph rule " +
                                    std::string(name));
      }
      NamedRule copy = *it->second;
      copy.is_terminal = index.is_leaf(name);
      copy.is_internal = false;
      sub.rules.push_back(std::move(copy));
    }
    std::optional<NamedGrammar> rewritten =
        try_compress_right_linear(sub, kLarkTerminalGraphMinRules);
    if (!rewritten) continue;  // declined: the graph stays as rules
    KESTRUM_TRY(auto dfa, compile_compressed_lark_terminal_graph(grammar, root, *rewritten));
    compiled.emplace(root, std::move(dfa));
  }

  // Terminals reached from an uncompiled root stay as rules.
  absl::flat_hash_set<std::string> keep;
  for (const std::string& root : roots) {
    if (compiled.contains(root)) continue;
    auto reachable = reachable_lark_terminal_rules(index, root);
    keep.insert(reachable.begin(), reachable.end());
  }

  std::vector<NamedRule> rules;
  rules.reserve(grammar.rules.size());
  for (NamedRule& r : grammar.rules) {
    if (r.is_terminal) {
      const bool is_root = roots.contains(r.name);
      if (!is_root && !keep.contains(r.name)) continue;
      r.is_internal = !is_root;
      auto c = compiled.find(r.name);
      if (c != compiled.end()) r.expr = GrammarExpr::lexer_dfa(c->second);
    }
    rules.push_back(std::move(r));
  }
  grammar.rules = std::move(rules);

  if (!compiled.empty() && (env_present("KESTRUM_PROFILE_COMPILE") ||
                            env_present("KESTRUM_PROFILE_COMPILE_SUMMARY"))) {
    size_t dfa_states = 0;
    for (const auto& [name, dfa] : compiled) dfa_states += dfa->num_states();
    DiagLine(Channel::Profile, "lark_terminal_graph")
        .kv("roots", roots.size())
        .kv("compiled", compiled.size())
        .kv("dfa_states", dfa_states)
        .emit();
  }
  return grammar;
}

}  // namespace kestrum::grammar_front::lark
