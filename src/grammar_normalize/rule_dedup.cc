// Rule deduplication. Entry: dedup_rules(); the index, keys and flattening
// are private to it.
#include "grammar_normalize/rule_dedup.h"

#include <algorithm>
#include <deque>
#include <span>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "base/fast_hash.h"

namespace kestrum::grammar_normalize {
namespace {

enum class Visit : std::uint8_t { Unvisited, Visiting, Expandable, NotExpandable };

// Key of one rule: its lhs and either a view of its own right-hand side or
// a flattened sequence owned by the caller's storage (which outlives the
// seen-set). Equality is symbol by symbol whichever form each side has.
struct RuleDedupKey {
  std::uint32_t lhs;
  std::span<const Symbol> rhs;

  friend bool operator==(const RuleDedupKey& a, const RuleDedupKey& b) {
    return a.lhs == b.lhs && std::equal(a.rhs.begin(), a.rhs.end(), b.rhs.begin(), b.rhs.end());
  }
};

struct RuleDedupKeyHash {
  std::size_t operator()(const RuleDedupKey& k) const {
    FastHasher h;
    h.write_word(k.lhs);
    h.write_word(k.rhs.size());
    for (const Symbol& s : k.rhs) {
      h.write_word(static_cast<std::uint8_t>(s.kind));
      h.write_word(s.id);
    }
    return static_cast<std::size_t>(h.finish());
  }
};

// Flattening policy over the index: expansion source is the first rule's
// right-hand side; the memo is per call.
struct DedupFlattenPolicy {
  const DedupSingleProductionIndex& index;
  const std::vector<Rule>& rules;
  // 0 not computed, 1 too long, 2 computed.
  std::vector<std::uint8_t> memo_state;
  std::vector<std::vector<Symbol>> memo;

  bool expandable(std::uint32_t n) const { return index.is_expandable(n); }
  const std::vector<Symbol>* body(std::uint32_t n) const {
    return &rules[*index.first_rule[n]].rhs;
  }
  int memo_get(std::uint32_t n, const std::vector<Symbol>** out) const {
    if (memo_state[n] == 2) *out = &memo[n];
    return memo_state[n];
  }
  void memo_set_too_long(std::uint32_t n) { memo_state[n] = 1; }
  void memo_set(std::uint32_t n, const std::vector<Symbol>& e) {
    memo_state[n] = 2;
    memo[n] = e;
  }
};

}  // namespace

DedupSingleProductionIndex DedupSingleProductionIndex::build(const std::vector<Rule>& rules) {
  std::uint64_t mentions = 0;
  const std::uint64_t bound = nonterminal_id_bound(rules, &mentions);
  const std::uint64_t size = bound == 0 ? 1 : bound;  // M + 1
  check_nonterminal_id_space(size, mentions + 1, "rule deduplication");

  DedupSingleProductionIndex ix;
  ix.first_rule.assign(size, std::nullopt);
  ix.has_other_rhs.assign(size, false);
  ix.rule_count.assign(size, 0);
  ix.expandable.assign(size, false);
  for (std::size_t p = 0; p < rules.size(); ++p) {
    const std::uint32_t l = rules[p].lhs;
    ++ix.rule_count[l];
    if (!ix.first_rule[l]) {
      ix.first_rule[l] = static_cast<std::uint32_t>(p);
    } else if (rules[p].rhs != rules[*ix.first_rule[l]].rhs) {
      ix.has_other_rhs[l] = true;
    }
  }

  // Depth-first expandability on an explicit stack. A false result (a
  // cycle, or a path into a non-expandable nonterminal) marks every
  // nonterminal on the current search path not expandable.
  std::vector<Visit> state(size, Visit::Unvisited);
  struct Frame {
    std::uint32_t n;
    std::size_t pos;
  };
  std::vector<Frame> stack;
  for (std::uint32_t root = 0; root < size; ++root) {
    if (!ix.single_production(root)) continue;
    if (state[root] == Visit::Unvisited) {
      state[root] = Visit::Visiting;
      stack.push_back({root, 0});
      while (!stack.empty()) {
        Frame& f = stack.back();
        const std::vector<Symbol>& body = rules[*ix.first_rule[f.n]].rhs;
        if (f.pos == body.size()) {
          state[f.n] = Visit::Expandable;
          stack.pop_back();
          continue;
        }
        const Symbol c = body[f.pos++];
        if (c.is_terminal() || !ix.single_production(c.id)) continue;
        if (state[c.id] == Visit::Expandable) continue;
        if (state[c.id] == Visit::Unvisited) {
          state[c.id] = Visit::Visiting;
          stack.push_back({c.id, 0});
          continue;
        }
        // Visiting (a cycle) or not expandable: the whole path fails.
        for (const Frame& g : stack) state[g.n] = Visit::NotExpandable;
        stack.clear();
      }
    }
    ix.expandable[root] = state[root] == Visit::Expandable;
  }
  // Nonterminals finished inside another root's search.
  for (std::uint32_t n = 0; n < size; ++n)
    if (state[n] == Visit::Expandable) ix.expandable[n] = true;
  return ix;
}

void dedup_rules(std::vector<Rule>& rules) {
  if (rules.empty()) return;
  const DedupSingleProductionIndex ix = DedupSingleProductionIndex::build(rules);
  DedupFlattenPolicy policy{ix, rules, std::vector<std::uint8_t>(ix.first_rule.size(), 0),
                            std::vector<std::vector<Symbol>>(ix.first_rule.size())};
  // Owned key sequences; a deque keeps their addresses stable.
  std::deque<std::vector<Symbol>> owned;
  absl::flat_hash_set<RuleDedupKey, RuleDedupKeyHash> seen;
  seen.reserve(rules.size());
  std::vector<bool> keep(rules.size(), true);

  for (std::size_t p = 0; p < rules.size(); ++p) {
    const Rule& r = rules[p];
    if (ix.rule_count[r.lhs] == 1) continue;
    std::span<const Symbol> key = r.rhs;
    const bool needs_expansion = std::any_of(r.rhs.begin(), r.rhs.end(), [&](const Symbol& s) {
      return s.is_nonterminal() && ix.is_expandable(s.id);
    });
    if (needs_expansion) {
      std::vector<Symbol> out;
      bool too_long = false;
      for (const Symbol& s : r.rhs) {
        analysis_internal::flatten_symbol_into(s, out, policy);
        if (out.size() > kMaxFlattenedSymbols) {
          too_long = true;
          break;
        }
      }
      if (!too_long) {
        owned.push_back(std::move(out));
        key = owned.back();
      }
    }
    keep[p] = seen.insert(RuleDedupKey{r.lhs, key}).second;
  }

  std::size_t w = 0;
  for (std::size_t p = 0; p < rules.size(); ++p) {
    if (!keep[p]) continue;
    if (w != p) rules[w] = std::move(rules[p]);
    ++w;
  }
  rules.resize(w);
}

}  // namespace kestrum::grammar_normalize
