// Chunk terminals and the split forms of bounded strings.
#include "json_schema_string/string_chunk.h"

#include <algorithm>
#include <vector>

#include "json_schema_string/expr_helpers.h"
#include "json_schema_doc/text.h"

namespace kestrum::json_schema {
namespace {

using GE = grammar::GrammarExpr;
using grammar::Quantifier;

GE seq(std::vector<GE> v) {
  std::erase_if(v, [](const GE& e) { return e.kind() == GE::Kind::Eps; });
  if (v.empty()) return GE::eps();
  return v.size() == 1 ? std::move(v[0]) : GE::sequence(std::move(v));
}

// `e` repeated lo to hi times; epsilon when hi is 0.
GE times(GE e, uint64_t lo, uint64_t hi) {
  if (hi == 0) return GE::eps();
  if (lo == 1 && hi == 1) return e;
  return GE::repeat(std::move(e), Quantifier::range(lo, hi));
}

// Strings of at most this many characters are one terminal whatever the
// configured threshold.
constexpr uint64_t kSmallFloor = 64;
// From this bound on the chunk structure goes into a rule of its own.
constexpr uint64_t kSplitRuleBound = 10000;

}  // namespace

StringChunks::StringChunks(StringRuleSink& sink, const JsonSchemaConfig& config, std::string char_rule,
                           uint64_t counter_base)
    : sink_(sink), config_(config), char_rule_(std::move(char_rule)), counter_(counter_base) {}

uint64_t StringChunks::chunk() const { return std::max<uint64_t>(config_.string_repeat_chunk, 1); }

std::string StringChunks::fresh(const std::string& base) { return cat(base, "_", counter_++); }

GE StringChunks::chars(uint64_t lo, std::optional<uint64_t> hi) const {
  return GE::repeat(GE::ref(char_rule_), Quantifier::range(lo, hi));
}

void StringChunks::add(const std::string& name, GE body) {
  sink_.add_terminal(name, std::move(body), JsonTerminalPartitionClass::Other);
}

GE StringChunks::exact_ref(uint64_t n) {
  if (n == 0) return GE::eps();
  auto it = exact_.find(n);
  if (it != exact_.end()) return GE::ref(it->second);
  const std::string name = fresh(cat("json_string_char_exact_", n));
  add(name, chars(n, n));
  exact_.emplace(n, name);
  return GE::ref(name);
}

GE StringChunks::upto_ref(uint64_t n) {
  if (n == 0) return GE::eps();
  auto it = upto_.find(n);
  if (it != upto_.end()) return GE::ref(it->second);
  const std::string name = fresh(cat("json_string_char_upto_", n));
  add(name, chars(0, n));
  upto_.emplace(n, name);
  return GE::ref(name);
}

GE StringChunks::exact_open_ref(uint64_t n) {
  auto it = exact_open_.find(n);
  if (it != exact_open_.end()) return GE::ref(it->second);
  GE inner = exact_ref(n);
  const std::string name = fresh(cat("json_string_char_exact_open_", n));
  add(name, seq({quote(), std::move(inner)}));
  exact_open_.emplace(n, name);
  return GE::ref(name);
}

GE StringChunks::upto_close_ref(uint64_t n) {
  if (n == 0) return quote();
  auto it = upto_close_.find(n);
  if (it != upto_close_.end()) return GE::ref(it->second);
  GE inner = upto_ref(n);
  const std::string name = fresh(cat("json_string_char_upto_close_", n));
  add(name, seq({std::move(inner), quote()}));
  upto_close_.emplace(n, name);
  return GE::ref(name);
}

GE StringChunks::unbounded_ref(uint64_t min, bool open, bool close) {
  const auto key = std::make_tuple(min, open, close);
  auto it = unbounded_.find(key);
  if (it != unbounded_.end()) return GE::ref(it->second);
  const char* suffix = open && close ? "wrapped" : open ? "open" : close ? "close" : "body";
  const std::string name = fresh(cat("json_string_char_unbounded_", min, "_", suffix));
  std::vector<GE> body;
  if (open) body.push_back(quote());
  body.push_back(chars(min, std::nullopt));
  if (close) body.push_back(quote());
  add(name, seq(std::move(body)));
  unbounded_.emplace(key, name);
  return GE::ref(name);
}

GE StringChunks::split_exact(uint64_t n) {
  const uint64_t c = chunk();
  if (n <= c) return exact_ref(n);
  return seq({times(exact_ref(c), n / c, n / c), exact_ref(n % c)});
}

GE StringChunks::split_exact_open(uint64_t n) {
  const uint64_t c = chunk();
  if (n <= c) return exact_open_ref(n);
  const uint64_t q = n / c;
  GE open = exact_open_ref(c);
  return seq({std::move(open), times(exact_ref(c), q - 1, q - 1), exact_ref(n % c)});
}

GE StringChunks::split_upto_close(uint64_t n) {
  const uint64_t c = chunk();
  if (n <= c) return upto_close_ref(n);
  const uint64_t q = n / c;
  // 0 to q*C - 1 characters, then q*C to n: the two never share a text.
  GE below = seq({times(exact_ref(c), 0, q - 1), upto_close_ref(c - 1)});
  GE above = seq({times(exact_ref(c), q, q), upto_close_ref(n % c)});
  return choice({std::move(below), std::move(above)});
}

bool StringChunks::small(uint64_t max) const {
  return max <= std::max(config_.terminalize_bounded_string_max, kSmallFloor) || max <= chunk();
}

GE StringChunks::bounded(uint64_t min, uint64_t max) {
  if (small(max)) {
    const auto key = std::make_pair(min, max);
    auto it = bounded_wrapped_.find(key);
    if (it != bounded_wrapped_.end()) return GE::ref(it->second);
    const std::string name = fresh(cat("json_string_char_bounded_wrapped_", min, "_", max));
    add(name, seq({quote(), chars(min, max), quote()}));
    bounded_wrapped_.emplace(key, name);
    return GE::ref(name);
  }
  const uint64_t c = chunk();
  const uint64_t q = max / c;
  const uint64_t r = max % c;
  GE body;
  // The chunked choice needs two chunks at least: with one, its middle
  // alternative (an opening chunk and a closing chunk) would reach 2*C
  // characters, beyond the bound; the split form is exact for every bound.
  if (min == 0 && max > c && q >= 2 && (max >= kSplitRuleBound || q >= 3)) {
    auto it = upto_wrapped_.find(c);
    if (it == upto_wrapped_.end()) {
      GE inner = upto_ref(c);
      const std::string name = fresh(cat("json_string_char_upto_wrapped_", c));
      add(name, seq({quote(), std::move(inner), quote()}));
      it = upto_wrapped_.emplace(c, name).first;
    }
    std::vector<GE> alts;
    alts.push_back(GE::ref(it->second));
    // C to q*C characters.
    alts.push_back(seq({exact_open_ref(c), times(exact_ref(c), 0, q - 2), upto_close_ref(c)}));
    // q*C to max characters.
    if (r > 0) alts.push_back(seq({exact_open_ref(c), times(exact_ref(c), q - 1, q - 1), upto_close_ref(r)}));
    body = choice(std::move(alts));
  } else if (min == max) {
    body = seq({split_exact_open(min), quote()});
  } else if (min > 0) {
    GE open = split_exact_open(min);
    body = seq({std::move(open), split_upto_close(max - min)});
  } else {
    body = seq({quote(), split_upto_close(max)});
  }
  if (max >= kSplitRuleBound || q >= 3) {
    const std::string name = fresh("json_string_bounded_split");
    sink_.add_nonterminal(name, std::move(body));
    return GE::ref(name);
  }
  return body;
}

GE StringChunks::at_least(uint64_t min) {
  const uint64_t c = chunk();
  const bool open = config_.value_merge_open;
  const bool close = config_.value_merge_close;
  std::vector<GE> items;
  if (min <= c) {
    if (!open) items.push_back(quote());
    items.push_back(unbounded_ref(min, open, close));
    if (!close) items.push_back(quote());
    return seq(std::move(items));
  }
  if (open) {
    items.push_back(split_exact_open(min));
  } else {
    items.push_back(quote());
    items.push_back(split_exact(min));
  }
  if (close) {
    items.push_back(unbounded_ref(0, false, true));
  } else {
    items.push_back(GE::repeat(unbounded_ref(1, false, false), Quantifier::optional()));
    items.push_back(quote());
  }
  return seq(std::move(items));
}

}  // namespace kestrum::json_schema
