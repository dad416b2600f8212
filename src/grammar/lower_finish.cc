// Finishing steps of the lowering: start, names, ignore terminal, lexer
// partitions, duplicate productions, global-observation flag.
#include "grammar/lower_finish.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/utf8.h"

namespace kestrum::grammar {
namespace {

struct RulePtrHash {
  size_t operator()(const Rule* r) const { return absl::Hash<Rule>{}(*r); }
};
struct RulePtrEq {
  bool operator()(const Rule* a, const Rule* b) const { return *a == *b; }
};

// Terminal names of the JSON Schema front end's complex-pattern strings,
// which need the terminals observed over the whole tokenizer.
constexpr std::string_view kGlobalObservationPrefix =
    "json_string_complex_pattern_";

}  // namespace

void dedup_rules_preserving_first_occurrence(std::vector<Rule>& rules) {
  absl::flat_hash_set<const Rule*, RulePtrHash, RulePtrEq> seen;
  seen.reserve(rules.size());
  std::vector<bool> keep(rules.size());
  size_t kept = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    keep[i] = seen.insert(&rules[i]).second;
    kept += keep[i];
  }
  if (kept == rules.size()) return;
  seen.clear();  // holds pointers into `rules`
  std::vector<Rule> out;
  out.reserve(kept);
  for (size_t i = 0; i < rules.size(); ++i) {
    if (keep[i]) out.push_back(std::move(rules[i]));
  }
  rules = std::move(out);
}

Result<void> finish_lowering(const NamedGrammar& grammar, Lowerer& lowerer,
                             GrammarDef& out, int64_t* dedup_ns) {
  // Start.
  auto start = lowerer.nonterminal_ids.find(grammar.start);
  if (start == lowerer.nonterminal_ids.end()) {
    return lowering_error(absl::StrCat("undefined start rule: ", grammar.start));
  }
  out.start = start->second;

  // Display names of the named nonterminals.
  out.nonterminal_names.clear();
  for (const auto& [name, id] : lowerer.nonterminal_ids) {
    if (!name.starts_with("__")) out.nonterminal_names.emplace(id, name);
  }

  // Ignore terminal: a name bound to no terminal is no error.
  out.ignore_terminal.reset();
  if (grammar.ignore) {
    auto it = lowerer.terminal_name_ids.find(*grammar.ignore);
    if (it != lowerer.terminal_name_ids.end()) {
      const uint32_t t = it->second;
      if (t < lowerer.terminals.size() &&
          lowerer.terminals[t].kind() == Terminal::Kind::SpecialToken) {
        return lowering_error(
            "a special LLM token terminal cannot be the ignore terminal");
      }
      out.ignore_terminal = t;
    }
  }

  // Lexer partitions.
  out.lexer_partitions.clear();
  for (const auto& [name, group] : grammar.terminal_lexer_partitions) {
    auto it = lowerer.terminal_name_ids.find(name);
    if (it == lowerer.terminal_name_ids.end()) {
      return lowering_error(absl::StrCat(
          "lexer group references unknown or non-emitting terminal '", name,
          "'"));
    }
    auto [slot, inserted] = out.lexer_partitions.try_emplace(it->second, group);
    if (!inserted && slot->second != group) {
      return lowering_error(absl::StrCat("terminal '", name,
                                         "' is assigned to both lexer groups '",
                                         slot->second, "' and '", group, "'"));
    }
  }
  if (!grammar.literal_lexer_partitions.empty()) {
    absl::flat_hash_map<std::string_view, std::vector<uint32_t>> by_bytes;
    for (const Terminal& t : lowerer.terminals) {
      if (const auto* lit = t.get_if<Terminal::Literal>()) {
        by_bytes[lit->bytes].push_back(lit->id);
      }
    }
    for (const auto& [bytes, group] : grammar.literal_lexer_partitions) {
      auto ids = by_bytes.find(bytes);
      if (ids == by_bytes.end()) continue;
      for (uint32_t id : ids->second) {
        auto [slot, inserted] = out.lexer_partitions.try_emplace(id, group);
        if (!inserted && slot->second != group) {
          return lowering_error(absl::StrCat(
              "anonymous literal ", debug_quote(utf8_lossy(bytes)),
              " is assigned to both lexer groups '", slot->second, "' and '",
              group, "'"));
        }
      }
    }
  }
  if (grammar.catch_all_lexer_partition) {
    for (uint32_t t = 0; t < lowerer.terminals.size(); ++t) {
      out.lexer_partitions.try_emplace(t, *grammar.catch_all_lexer_partition);
    }
  }

  // Duplicate productions.
  const auto dedup_start = std::chrono::steady_clock::now();
  dedup_rules_preserving_first_occurrence(lowerer.rules);
  if (dedup_ns != nullptr) {
    *dedup_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now() - dedup_start)
                    .count();
  }

  out.residual_isolation_classes.clear();
  out.requires_global_terminal_observation = false;
  for (const NamedRule& r : grammar.rules) {
    if (r.is_terminal && r.name.starts_with(kGlobalObservationPrefix)) {
      out.requires_global_terminal_observation = true;
      break;
    }
  }
  return {};
}

}  // namespace kestrum::grammar
