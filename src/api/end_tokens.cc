// End-token choice and external placeholder token ids.
#include "api/end_tokens.h"

#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"

namespace kestrum::api {
namespace {

using grammar::GrammarExpr;
using grammar::NamedRule;

constexpr uint32_t kMaxId = 0xFFFFFFFFu;

Error placeholders_exhausted() {
  return Error::compilation(
      "every u32 token ID is occupied; no external-subgrammar placeholder is available");
}

bool name_taken(const grammar::NamedGrammar& g, const std::string& name) {
  for (const NamedRule& r : g.rules)
    if (r.name == name) return true;
  return false;
}

}  // namespace

void append_end_token_choice(grammar::NamedGrammar& grammar, std::span<const uint32_t> end_tokens) {
  const std::set<uint32_t> ids(end_tokens.begin(), end_tokens.end());
  if (ids.empty()) return;
  const std::string old_start = grammar.start;

  std::string name(kEndTokenStartRule);
  for (uint64_t k = 2; name_taken(grammar, name); ++k) name = absl::StrCat(std::string(kEndTokenStartRule), "_", k);

  std::vector<GrammarExpr> tokens;
  for (uint32_t id : ids) tokens.push_back(GrammarExpr::special_token(id));
  GrammarExpr end = tokens.size() == 1 ? std::move(tokens.front())
                                       : GrammarExpr::choice(std::move(tokens));
  std::vector<GrammarExpr> body;
  body.push_back(GrammarExpr::ref(old_start));
  body.push_back(std::move(end));
  grammar.rules.push_back(NamedRule{name, GrammarExpr::sequence(std::move(body)), false, false});
  grammar.start = std::move(name);
}

Result<uint32_t> first_external_placeholder_token_id(const Vocab& vocab) {
  if (vocab.size() == 0) return uint32_t{0};
  const uint32_t m = vocab.max_token_id();
  if (m < kMaxId) return m + 1;
  uint64_t c = 0;
  for (uint32_t id : vocab.entries().ids()) {
    if (id != c) break;
    ++c;
  }
  if (c > kMaxId) return placeholders_exhausted();
  return static_cast<uint32_t>(c);
}

Result<uint32_t> external_placeholder_token_id_avoiding(const Vocab& vocab,
                                                        std::span<const uint32_t> avoid) {
  const std::set<uint32_t> avoided(avoid.begin(), avoid.end());
  KESTRUM_TRY(uint32_t c, first_external_placeholder_token_id(vocab));
  while (avoided.contains(c) || vocab.contains_exact_token_id(c)) {
    if (c == kMaxId) return placeholders_exhausted();
    ++c;
  }
  return c;
}

}  // namespace kestrum::api
