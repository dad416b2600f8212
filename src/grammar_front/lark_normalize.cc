// Lark normalization; see lark_normalize.h.
#include "grammar_front/lark_normalize.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "grammar_front/lark_compress.h"
#include "grammar_front/lark_parse.h"

namespace kestrum::grammar_front::lark {
namespace {

// This abseil build keeps its own string_view type for heterogeneous lookup.
absl::string_view av(std::string_view s) { return absl::string_view(s.data(), s.size()); }

Result<void> check_references(const NamedGrammar& grammar, const LarkRuleMap& rules,
                              const absl::flat_hash_set<std::string>& terminals) {
  for (const NamedRule& rule : grammar.rules) {
    for (std::string_view ref : lark_ref_names(rule.expr)) {
      const bool exists = rules.contains(av(ref));
      if (rule.is_terminal) {
        if (!exists) {
          return Error::grammar_parse("terminal rule " + rule.name + " references undefined rule " +
                                      std::string(ref));
        }
        if (!terminals.contains(av(ref))) {
          return Error::grammar_parse("terminal rule " + rule.name + " references nonterminal " +
                                      std::string(ref));
        }
      } else if (!exists) {
        return Error::grammar_parse("unknown Lark rule reference " + std::string(ref));
      }
    }
  }
  return {};
}

}  // namespace

Result<void> validate_lark_terminal_acyclic(const LarkRuleMap& rules,
                                            const absl::flat_hash_set<std::string>& terminals) {
  enum class Mark : uint8_t { OnPath, Done };
  absl::flat_hash_map<std::string_view, Mark> marks;
  auto cycle = [](std::string_view name) {
    return Error::grammar_parse("cyclic Lark terminal definition involving " + std::string(name));
  };

  std::vector<std::string_view> order(terminals.begin(), terminals.end());
  std::sort(order.begin(), order.end());
  std::vector<std::pair<std::string_view, bool>> stack;  // (name, expanded)
  std::vector<std::string_view> children;
  for (std::string_view root : order) {
    if (marks.contains(root)) continue;  // only Done marks survive a search
    stack.emplace_back(root, false);
    while (!stack.empty()) {
      auto [name, expanded] = stack.back();
      stack.pop_back();
      if (expanded) {
        marks[name] = Mark::Done;
        continue;
      }
      auto it = marks.find(name);
      if (it != marks.end()) {
        if (it->second == Mark::Done) continue;
        return cycle(name);
      }
      marks.emplace(name, Mark::OnPath);
      stack.emplace_back(name, true);

      children.clear();
      auto rule = rules.find(av(name));
      if (rule != rules.end()) {
        for (std::string_view ref : lark_ref_names(*rule->second)) {
          if (terminals.contains(av(ref))) children.push_back(ref);
        }
      }
      std::sort(children.begin(), children.end());
      children.erase(std::unique(children.begin(), children.end()), children.end());
      // Pushed greatest first, so the smallest child is explored first.
      for (auto c = children.rbegin(); c != children.rend(); ++c) {
        auto cm = marks.find(*c);
        if (cm != marks.end()) {
          if (cm->second == Mark::OnPath) return cycle(*c);
          continue;
        }
        stack.emplace_back(*c, false);
      }
    }
  }
  return {};
}

Result<NamedGrammar> normalize_lark_named(NamedGrammar grammar) {
  {
    LarkRuleMap rules;
    for (const NamedRule& r : grammar.rules) rules[r.name] = &r.expr;
    const absl::flat_hash_set<std::string> terminals = grammar.terminal_names_set();
    KESTRUM_TRY_VOID(check_references(grammar, rules, terminals));
    KESTRUM_TRY_VOID(validate_lark_terminal_acyclic(rules, terminals));

    // A terminal start rule gets a wrapper: "start" is never a terminal
    // name, and the parser picks a rule named "start" whenever one exists,
    // so the name is free.
    if (terminals.contains(grammar.start)) {
      NamedRule wrapper;
      wrapper.name = "start";
      wrapper.expr = GrammarExpr::ref(grammar.start);
      wrapper.is_terminal = true;
      grammar.rules.insert(grammar.rules.begin(), std::move(wrapper));
      grammar.start = "start";
    }
  }
  grammar.catch_all_lexer_partition.reset();
  grammar.literal_lexer_partitions.clear();
  return compress_lark_terminal_graphs(std::move(grammar));
}

}  // namespace kestrum::grammar_front::lark
