// Views and edits.
#include "grammar_normalize/rule_edit.h"

#include <algorithm>

#include "base/invariant.h"

namespace kestrum::grammar_normalize {

const Rule& View::at(std::size_t i) const { return checked_at(rules, index(i), "rule view: handle"); }

std::uint32_t View::max_nt() const {
  std::uint32_t m = 0;
  for_each([&](const Rule& r) {
    m = std::max(m, r.lhs);
    for (const Symbol& s : r.rhs)
      if (s.is_nonterminal()) m = std::max(m, s.id);
  });
  return m;
}

Edit::Edit(std::vector<Rule> rules) : rules_(std::move(rules)), base_len_(rules_.size()) {
  handles_.resize(rules_.size());
  for (std::size_t i = 0; i < handles_.size(); ++i) handles_[i] = i;
}

std::size_t Edit::push(Rule rule) {
  rules_.push_back(std::move(rule));
  return rules_.size() - 1;
}

const Rule& Edit::rule(std::size_t index) const { return checked_at(rules_, index, "rule edit: handle"); }

void Edit::retain_non_reflexive_units() {
  std::erase_if(handles_, [&](std::size_t h) {
    const Rule& r = rule(h);
    return r.rhs.size() == 1 && r.rhs[0] == Symbol::nonterminal(r.lhs);
  });
}

std::vector<Rule> Edit::publish() && {
  bool identity = true;
  for (std::size_t i = 0; i < handles_.size() && identity; ++i) identity = handles_[i] == i;
  if (identity) {
    rules_.resize(handles_.size());
    return std::move(rules_);
  }
  std::vector<Rule> out;
  out.reserve(handles_.size());
  for (std::size_t h : handles_) out.push_back(std::move(checked_at(rules_, h, "rule edit: handle")));
  return out;
}

}  // namespace kestrum::grammar_normalize
