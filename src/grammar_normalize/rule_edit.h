// Rule views and staged edits: how the grammar normalization stages read
// and change a rule list without rewriting rules in place. An Edit keeps
// its input rules at their indices, appends every new rule at the end, and
// says which rules are live (and in which output order) by a list of
// handles; publish() hands back the live rules in handle order. A View is
// a read-only window: a rule list, with or without handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "grammar_normalize/analysis.h"

namespace kestrum::grammar_normalize {

struct View {
  std::span<const Rule> rules;
  std::optional<std::span<const std::size_t>> handles;  // none: every rule, in list order

  std::size_t size() const { return handles ? handles->size() : rules.size(); }
  // The rule at live position i (a handle outside the rules is an
  // internal invariant failure).
  const Rule& at(std::size_t i) const;
  std::size_t index(std::size_t i) const { return handles ? (*handles)[i] : i; }
  // Largest nonterminal id among the live rules (lhs and rhs), 0 without any.
  std::uint32_t max_nt() const;
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < size(); ++i) f(at(i));
  }
};

class Edit {
 public:
  explicit Edit(std::vector<Rule> rules);

  View view() const { return View{rules_, std::span<const std::size_t>(handles_)}; }
  // Appends a rule (not live until its index is placed in the handles).
  std::size_t push(Rule rule);
  const Rule& rule(std::size_t index) const;
  std::vector<std::size_t>& handles() { return handles_; }
  const std::vector<std::size_t>& handles() const { return handles_; }
  std::size_t base_len() const { return base_len_; }
  // Drops every live A -> A.
  void retain_non_reflexive_units();
  // The live rules in handle order.
  std::vector<Rule> publish() &&;

 private:
  std::vector<Rule> rules_;
  std::vector<std::size_t> handles_;
  std::size_t base_len_ = 0;
};

}  // namespace kestrum::grammar_normalize
