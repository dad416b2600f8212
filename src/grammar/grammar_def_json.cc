// Grammar-definition JSON reader; see grammar/grammar_def_json.h.
#include "grammar/grammar_def_json.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/json.h"
#include "lexer/expr_wire.h"

namespace kestrum::grammar {
namespace {

namespace od = simdjson::ondemand;
using json_internal::cat;
using json_internal::invalid_type;
using json_internal::json_error;
using json_internal::simdjson_error;

// One unit of nesting budget for the scope of an array or object.
class Nesting {
 public:
  explicit Nesting(int& budget) : budget_(budget) { ok_ = --budget_ > 0; }
  ~Nesting() { ++budget_; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  Result<void> check() const {
    if (!ok_) return json_error("recursion limit exceeded");
    return {};
  }

 private:
  int& budget_;
  bool ok_;
};

Result<od::json_type> type_of(od::value& v) {
  od::json_type t;
  if (auto err = v.type().get(t)) return simdjson_error(err);
  return t;
}

Result<uint32_t> read_u32(od::value v) {
  KESTRUM_TRY(unsigned __int128 x, json_internal::read_unsigned(v, UINT32_MAX, "u32"));
  return static_cast<uint32_t>(x);
}

Result<bool> read_bool(od::value v) {
  bool b = false;
  if (v.get_bool().get(b)) return invalid_type(v, "a boolean");
  return b;
}

Result<std::string> read_string(od::value v) {
  std::string_view s;
  if (v.get_string().get(s)) return invalid_type(v, "a string");
  return std::string(s);
}

Result<bool> is_null(od::value& v) {
  KESTRUM_TRY(od::json_type t, type_of(v));
  return t == od::json_type::null;
}

// Calls read(item) for every element of an array.
template <class F>
Result<void> read_array(od::value v, int& budget, F&& read) {
  KESTRUM_TRY(od::json_type t, type_of(v));
  if (t != od::json_type::array) return invalid_type(v, "a sequence");
  Nesting scope(budget);
  KESTRUM_TRY_VOID(scope.check());
  od::array arr;
  if (auto err = v.get_array().get(arr)) return simdjson_error(err);
  for (auto item : arr) {
    od::value e;
    if (auto err = item.get(e)) return simdjson_error(err);
    KESTRUM_TRY_VOID(read(e));
  }
  return {};
}

Result<std::vector<uint32_t>> read_u32_list(od::value v, int& budget) {
  std::vector<uint32_t> out;
  KESTRUM_TRY_VOID(read_array(v, budget, [&](od::value e) -> Result<void> {
    KESTRUM_TRY(uint32_t x, read_u32(e));
    out.push_back(x);
    return {};
  }));
  return out;
}

// A map key holding a decimal u32 and nothing else.
Result<uint32_t> parse_id_key(std::string_view key) {
  if (key.empty() || !((key[0] >= '0' && key[0] <= '9') || key[0] == '-')) {
    return json_error("expected key to be a number in quotes");
  }
  if (key[0] == '-') {
    return json_error(cat("invalid value: integer `", key, "`, expected u32"));
  }
  uint64_t v = 0;
  size_t i = 0;
  for (; i < key.size() && key[i] >= '0' && key[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(key[i] - '0');
    if (v > UINT32_MAX) return json_error(cat("invalid value: integer `", key, "`, expected u32"));
  }
  if (i != key.size()) return json_error("expected `\"`");
  return static_cast<uint32_t>(v);
}

// An object of id keys; a repeated key replaces the earlier value.
template <class F>
Result<void> read_id_map(od::value v, int& budget, F&& read) {
  KESTRUM_TRY(od::json_type t, type_of(v));
  if (t != od::json_type::object) return invalid_type(v, "a map");
  Nesting scope(budget);
  KESTRUM_TRY_VOID(scope.check());
  od::object obj;
  if (auto err = v.get_object().get(obj)) return simdjson_error(err);
  for (auto field : obj) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return simdjson_error(err);
    KESTRUM_TRY(uint32_t id, parse_id_key(key));
    od::value fv;
    if (auto err = field.value().get(fv)) return simdjson_error(err);
    KESTRUM_TRY_VOID(read(id, fv));
  }
  return {};
}

// A record as an object or an array, spending one nesting unit.
template <class F>
Result<void> read_record(od::value v, int& budget, std::string_view name,
                         std::initializer_list<std::string_view> fields, F&& read_field) {
  Nesting scope(budget);
  KESTRUM_TRY_VOID(scope.check());
  return json_internal::read_struct(v, name, fields, std::forward<F>(read_field));
}

// An enumeration value: an object with exactly one key, the variant name.
// Calls read(variant index, payload).
template <class F>
Result<void> read_variant(od::value v, int& budget, std::string_view enum_name,
                          std::string_view variant_kind,
                          std::initializer_list<std::string_view> names, std::string_view expected,
                          F&& read) {
  KESTRUM_TRY(od::json_type t, type_of(v));
  if (t == od::json_type::string) {
    return json_error(cat("invalid type: unit variant, expected ", variant_kind));
  }
  if (t != od::json_type::object) return invalid_type(v, cat("enum ", enum_name));
  Nesting scope(budget);
  KESTRUM_TRY_VOID(scope.check());
  od::object obj;
  if (auto err = v.get_object().get(obj)) return simdjson_error(err);
  bool first = true;
  for (auto field : obj) {
    if (!first) return json_error("expected value");
    first = false;
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return simdjson_error(err);
    size_t index = 0;
    for (std::string_view n : names) {
      if (n == key) break;
      ++index;
    }
    if (index == names.size()) return json_error(cat("unknown variant `", key, "`, expected ", expected));
    od::value payload;
    if (auto err = field.value().get(payload)) return simdjson_error(err);
    KESTRUM_TRY_VOID(read(index, payload));
  }
  if (first) return json_error("expected value");
  return {};
}

Result<Symbol> read_symbol(od::value v, int& budget) {
  Symbol s;
  KESTRUM_TRY_VOID(read_variant(v, budget, "Symbol", "newtype variant", {"Terminal", "Nonterminal"},
                                "`Terminal` or `Nonterminal`",
                                [&](size_t i, od::value payload) -> Result<void> {
                                  KESTRUM_TRY(uint32_t id, read_u32(payload));
                                  s = i == 0 ? Symbol::terminal(id) : Symbol::nonterminal(id);
                                  return {};
                                }));
  return s;
}

Result<Rule> read_rule(od::value v, int& budget) {
  Rule r;
  KESTRUM_TRY_VOID(read_record(v, budget, "Rule", {"lhs", "rhs"},
                               [&](size_t i, od::value f) -> Result<void> {
                                 if (i == 0) {
                                   KESTRUM_TRY(r.lhs, read_u32(f));
                                   return {};
                                 }
                                 return read_array(f, budget, [&](od::value e) -> Result<void> {
                                   KESTRUM_TRY(Symbol s, read_symbol(e, budget));
                                   r.rhs.push_back(s);
                                   return {};
                                 });
                               }));
  return r;
}

Result<Terminal> read_terminal(od::value v, int& budget) {
  std::optional<Terminal> out;
  KESTRUM_TRY_VOID(read_variant(
      v, budget, "Terminal", "struct variant", {"Literal", "Pattern", "Expr", "SpecialToken"},
      "one of `Literal`, `Pattern`, `Expr`, `SpecialToken`",
      [&](size_t variant, od::value payload) -> Result<void> {
        uint32_t id = 0;
        switch (variant) {
          case 0: {
            std::string bytes;
            KESTRUM_TRY_VOID(read_record(
                payload, budget, "variant Terminal::Literal", {"id", "bytes"},
                [&](size_t i, od::value f) -> Result<void> {
                  if (i == 0) {
                    KESTRUM_TRY(id, read_u32(f));
                    return {};
                  }
                  return read_array(f, budget, [&](od::value e) -> Result<void> {
                    KESTRUM_TRY(unsigned __int128 b, json_internal::read_unsigned(e, 255, "u8"));
                    bytes.push_back(static_cast<char>(static_cast<uint8_t>(b)));
                    return {};
                  });
                }));
            out = Terminal::literal(id, std::move(bytes));
            return {};
          }
          case 1: {
            std::string pattern;
            bool utf8 = false;
            KESTRUM_TRY_VOID(read_record(payload, budget, "variant Terminal::Pattern",
                                         {"id", "pattern", "utf8"},
                                         [&](size_t i, od::value f) -> Result<void> {
                                           if (i == 0) {
                                             KESTRUM_TRY(id, read_u32(f));
                                           } else if (i == 1) {
                                             KESTRUM_TRY(pattern, read_string(f));
                                           } else {
                                             KESTRUM_TRY(utf8, read_bool(f));
                                           }
                                           return {};
                                         }));
            out = Terminal::pattern(id, std::move(pattern), utf8);
            return {};
          }
          case 2: {
            lexer::Expr expr;
            KESTRUM_TRY_VOID(read_record(payload, budget, "variant Terminal::Expr", {"id", "expr"},
                                         [&](size_t i, od::value f) -> Result<void> {
                                           if (i == 0) {
                                             KESTRUM_TRY(id, read_u32(f));
                                           } else {
                                             KESTRUM_TRY(expr, lexer::expr_from_json(f, budget));
                                           }
                                           return {};
                                         }));
            out = Terminal::expr(id, std::move(expr));
            return {};
          }
          default: {
            uint32_t token = 0;
            KESTRUM_TRY_VOID(read_record(payload, budget, "variant Terminal::SpecialToken",
                                         {"id", "token_id"},
                                         [&](size_t i, od::value f) -> Result<void> {
                                           if (i == 0) {
                                             KESTRUM_TRY(id, read_u32(f));
                                           } else {
                                             KESTRUM_TRY(token, read_u32(f));
                                           }
                                           return {};
                                         }));
            out = Terminal::special_token(id, token);
            return {};
          }
        }
      }));
  return std::move(*out);
}

Result<DirectRegularAutomaton> read_automaton(od::value v, int& budget) {
  DirectRegularAutomaton a;
  KESTRUM_TRY_VOID(read_record(
      v, budget, "DirectRegularAutomaton", {"states", "start_states"},
      [&](size_t i, od::value f) -> Result<void> {
        if (i == 1) {
          KESTRUM_TRY(a.start_states, read_u32_list(f, budget));
          return {};
        }
        return read_array(f, budget, [&](od::value sv) -> Result<void> {
          DirectRegularState s;
          KESTRUM_TRY_VOID(read_record(
              sv, budget, "DirectRegularState", {"is_accepting", "transitions", "epsilons"},
              [&](size_t k, od::value g) -> Result<void> {
                if (k == 0) {
                  KESTRUM_TRY(s.is_accepting, read_bool(g));
                } else if (k == 1) {
                  return read_id_map(g, budget, [&](uint32_t t, od::value tv) -> Result<void> {
                    KESTRUM_TRY(s.transitions[t], read_u32_list(tv, budget));
                    return {};
                  });
                } else {
                  KESTRUM_TRY(s.epsilons, read_u32_list(g, budget));
                }
                return {};
              }));
          a.states.push_back(std::move(s));
          return {};
        });
      }));
  return a;
}

constexpr std::array<std::string_view, 10> kFields = {
    "rules",          "start",
    "terminals",      "nonterminal_names",
    "terminal_names", "ignore_terminal",
    "lexer_partitions", "residual_isolation_classes",
    "requires_global_terminal_observation", "direct_regular_automaton"};

Result<void> read_top_field(GrammarDef& g, size_t i, od::value v, int& budget) {
  switch (i) {
    case 0:
      return read_array(v, budget, [&](od::value e) -> Result<void> {
        KESTRUM_TRY(Rule r, read_rule(e, budget));
        g.rules.push_back(std::move(r));
        return {};
      });
    case 1: {
      KESTRUM_TRY(g.start, read_u32(v));
      return {};
    }
    case 2:
      return read_array(v, budget, [&](od::value e) -> Result<void> {
        KESTRUM_TRY(Terminal t, read_terminal(e, budget));
        g.terminals.push_back(std::move(t));
        return {};
      });
    case 3:
    case 4:
    case 6: {
      auto& map = i == 3 ? g.nonterminal_names : i == 4 ? g.terminal_names : g.lexer_partitions;
      return read_id_map(v, budget, [&](uint32_t id, od::value s) -> Result<void> {
        KESTRUM_TRY(map[id], read_string(s));
        return {};
      });
    }
    case 5: {
      KESTRUM_TRY(bool null, is_null(v));
      if (null) {
        g.ignore_terminal.reset();
        return {};
      }
      KESTRUM_TRY(g.ignore_terminal, read_u32(v));
      return {};
    }
    case 7:
      return read_id_map(v, budget, [&](uint32_t id, od::value s) -> Result<void> {
        KESTRUM_TRY(g.residual_isolation_classes[id], read_u32(s));
        return {};
      });
    case 8: {
      KESTRUM_TRY(g.requires_global_terminal_observation, read_bool(v));
      return {};
    }
    default: {
      KESTRUM_TRY(bool null, is_null(v));
      if (null) {
        g.direct_regular_automaton.reset();
        return {};
      }
      KESTRUM_TRY(g.direct_regular_automaton, read_automaton(v, budget));
      return {};
    }
  }
}

Result<GrammarDef> read_top(od::value v, int& budget) {
  GrammarDef g;
  KESTRUM_TRY(od::json_type t, type_of(v));
  Nesting scope(budget);
  KESTRUM_TRY_VOID(scope.check());
  if (t == od::json_type::object) {
    od::object obj;
    if (auto err = v.get_object().get(obj)) return simdjson_error(err);
    uint32_t seen = 0;
    for (auto field : obj) {
      std::string_view key;
      if (auto err = field.unescaped_key().get(key)) return simdjson_error(err);
      od::value fv;
      if (auto err = field.value().get(fv)) return simdjson_error(err);
      const auto it = std::find(kFields.begin(), kFields.end(), key);
      if (it == kFields.end()) continue;  // skipped with its value
      const size_t i = static_cast<size_t>(it - kFields.begin());
      if (seen >> i & 1) return json_error(cat("duplicate field `", key, "`"));
      seen |= 1u << i;
      KESTRUM_TRY_VOID(read_top_field(g, i, fv, budget));
    }
    for (size_t i = 0; i < 3; ++i) {
      if (!(seen >> i & 1)) return json_error(cat("missing field `", kFields[i], "`"));
    }
    return g;
  }
  od::array arr;
  if (auto err = v.get_array().get(arr)) return simdjson_error(err);
  size_t count = 0;
  for (auto item : arr) {
    if (count == kFields.size()) return json_error("trailing characters");
    od::value e;
    if (auto err = item.get(e)) return simdjson_error(err);
    KESTRUM_TRY_VOID(read_top_field(g, count, e, budget));
    ++count;
  }
  if (count < 3) {
    return json_error(cat("invalid length ", count, ", expected struct GrammarDef with 10 elements"));
  }
  return g;
}

// ---- Id checks.

Error bad_id(std::string message) { return Error::grammar_parse(absl::StrCat("invalid GrammarDef JSON: ", message)); }

Result<void> validate_ids(const GrammarDef& g) {
  const size_t terminals = g.terminals.size();
  for (size_t i = 0; i < terminals; ++i) {
    if (g.terminals[i].id() != i) {
      return bad_id(absl::StrCat("terminal at position ", i, " has id ", g.terminals[i].id(),
                                 "; terminal ids must be their positions"));
    }
  }
  auto terminal_ok = [&](uint32_t t) { return t < terminals; };
  // One more than the largest nonterminal id (64-bit: id 2^32-1 counts).
  uint64_t bound = 0;
  for (const Rule& r : g.rules) {
    bound = std::max<uint64_t>(bound, uint64_t{r.lhs} + 1);
    for (const Symbol& s : r.rhs) {
      if (s.is_nonterminal()) bound = std::max<uint64_t>(bound, uint64_t{s.id} + 1);
    }
  }
  // Dense ids need a rule each: more ids than rules leaves a gap (checked
  // first, so a huge id reserves nothing).
  if (bound > g.rules.size()) {
    return bad_id(absl::StrCat("nonterminal ids run up to ", bound - 1, " but there are only ",
                               g.rules.size(), " rules; nonterminal ids must run from 0 without gaps"));
  }
  const auto nonterminals = static_cast<uint32_t>(bound);
  std::vector<uint8_t> has_rule(nonterminals, 0);
  for (const Rule& r : g.rules) has_rule[r.lhs] = 1;
  for (size_t k = 0; k < g.rules.size(); ++k) {
    for (const Symbol& s : g.rules[k].rhs) {
      if (s.is_terminal() && !terminal_ok(s.id)) {
        return bad_id(absl::StrCat("rule ", k, " references terminal ", s.id, " but only ",
                                   terminals, " terminals are defined"));
      }
    }
  }
  for (uint32_t n = 0; n < nonterminals; ++n) {
    if (!has_rule[n]) {
      return bad_id(absl::StrCat("nonterminal ", n, " has no rule; nonterminal ids must run from 0 "
                                 "without gaps"));
    }
  }
  if (!g.rules.empty() && g.start >= nonterminals) {
    return bad_id(absl::StrCat("start nonterminal ", g.start, " has no rule"));
  }
  for (const auto& [id, name] : g.nonterminal_names) {
    if (id >= nonterminals) return bad_id(absl::StrCat("nonterminal_names names unknown nonterminal ", id));
  }
  auto check_keys = [&](const auto& map, std::string_view field) -> Result<void> {
    for (const auto& entry : map) {
      if (!terminal_ok(entry.first)) {
        return bad_id(absl::StrCat(std::string(field), " names unknown terminal ", entry.first));
      }
    }
    return {};
  };
  KESTRUM_TRY_VOID(check_keys(g.terminal_names, "terminal_names"));
  KESTRUM_TRY_VOID(check_keys(g.lexer_partitions, "lexer_partitions"));
  KESTRUM_TRY_VOID(check_keys(g.residual_isolation_classes, "residual_isolation_classes"));
  if (g.ignore_terminal && !terminal_ok(*g.ignore_terminal)) {
    return bad_id(absl::StrCat("ignore_terminal names unknown terminal ", *g.ignore_terminal));
  }
  if (g.direct_regular_automaton) {
    const DirectRegularAutomaton& a = *g.direct_regular_automaton;
    const size_t states = a.states.size();
    for (uint32_t s : a.start_states) {
      if (s >= states) return bad_id(absl::StrCat("direct_regular_automaton start state ", s, " does not exist"));
    }
    for (size_t i = 0; i < states; ++i) {
      for (uint32_t t : a.states[i].epsilons) {
        if (t >= states) {
          return bad_id(absl::StrCat("direct_regular_automaton state ", i, " has an epsilon edge to missing state ", t));
        }
      }
      for (const auto& [term, targets] : a.states[i].transitions) {
        if (!terminal_ok(term)) {
          return bad_id(absl::StrCat("direct_regular_automaton state ", i, " reads unknown terminal ", term));
        }
        for (uint32_t t : targets) {
          if (t >= states) {
            return bad_id(absl::StrCat("direct_regular_automaton state ", i, " has an edge to missing state ", t));
          }
        }
      }
    }
  }
  return {};
}

// 1-based line and column of byte `offset` of `text`.
std::string position(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return absl::StrCat(" at line ", line, " column ", offset - line_start + 1);
}

}  // namespace

Result<GrammarDef> grammar_def_from_json(std::string_view text) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(text);
  simdjson::ondemand::document doc;
  // Where reading stopped: the document's current location, else the end.
  auto fail = [&](const Error& e) -> Error {
    size_t offset = text.size();
    const char* at = nullptr;
    if (!doc.current_location().get(at) && at != nullptr) {
      offset = static_cast<size_t>(at - padded.data());
    }
    return Error::grammar_parse(absl::StrCat("invalid GrammarDef JSON: ", e.message(), position(text, offset)));
  };
  if (auto err = parser.iterate(padded).get(doc)) {
    return Error::grammar_parse(absl::StrCat("invalid GrammarDef JSON: ", simdjson_error(err).message(),
                                             position(text, 0)));
  }
  if (auto bad = json_internal::check_composite_root(doc, "struct GrammarDef")) return fail(*bad);
  od::value root;
  if (auto err = doc.get_value().get(root)) return fail(simdjson_error(err));
  int budget = lexer::kJsonNestingBudget;
  Result<GrammarDef> g = read_top(root, budget);
  if (!g.ok()) return fail(g.error());
  const char* at = nullptr;
  if (doc.current_location().get(at) != simdjson::OUT_OF_BOUNDS) {
    return fail(json_error("trailing characters"));
  }
  KESTRUM_TRY_VOID(validate_ids(*g));
  return g;
}

}  // namespace kestrum::grammar
