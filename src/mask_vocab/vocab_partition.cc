// Vocabulary partition rules and automata. Entry: vocab_partition.h.
#include "mask_vocab/vocab_partition.h"

#include <simdjson.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "base/env.h"
#include "base/invariant.h"
#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"
#include "lexer/regex_parse.h"
#include "lexer_compiler/expr_dfa.h"
#include "mask_vocab/vocab_char_type.h"

namespace kestrum::mask_vocab {

struct CompiledPartitionRegex::Component {
  lexer::DFA dfa;
};

namespace {

constexpr const char* kVar = "KESTRUM_VOCAB_PARTITION_REGEXES";
constexpr std::uint32_t kDead = lexer::kDeadState;

std::string fmt_label(std::string_view what, std::string_view label, std::string_view detail) {
  return std::string(what) + " " + std::string(label) + ": " + std::string(detail);
}

// Our parser knows no inline flags; in byte mode `.` already matches every
// byte, so the dot-all group is a plain group.
std::string without_dotall_groups(std::string_view regex) {
  std::string out;
  for (std::size_t i = 0; i < regex.size(); ++i) {
    if (regex.substr(i, 4) == "(?s:" && (i == 0 || regex[i - 1] != '\\')) {
      out += "(?:";
      i += 3;
      continue;
    }
    out += regex[i];
  }
  return out;
}

// In UTF-8 mode \xHH above 0x7F names the character U+00HH, which the
// parser spells \u00HH (its \x is a raw byte).
std::string utf8_hex_escapes(std::string_view regex) {
  auto hex = [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; };
  std::string out;
  for (std::size_t i = 0; i < regex.size(); ++i) {
    if (regex[i] != '\\' || i + 1 >= regex.size()) {
      out += regex[i];
      continue;
    }
    if (regex[i + 1] == 'x' && i + 3 < regex.size() && hex(regex[i + 2]) && hex(regex[i + 3]) &&
        std::stoi(std::string(regex.substr(i + 2, 2)), nullptr, 16) >= 0x80) {
      out += "\\u00";
      out += regex.substr(i + 2, 2);
      i += 3;
      continue;
    }
    out += regex.substr(i, 2);
    ++i;
  }
  return out;
}

// The whole text must parse (the parser otherwise falls back to a literal
// reading) and groups must balance.
std::optional<std::string> parse_problem(std::string_view regex, bool utf8) {
  const auto [expr, end] = lexer::parse_alternation(regex, 0, utf8);
  if (end != regex.size()) return "unexpected character at offset " + std::to_string(std::min(end, regex.size()));
  int depth = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < regex.size(); ++i) {
    const char ch = regex[i];
    if (ch == '\\') {
      ++i;
      continue;
    }
    if (in_class) {
      if (ch == ']') in_class = false;
      continue;
    }
    if (ch == '[') {
      in_class = true;
      if (i + 1 < regex.size() && regex[i + 1] == ']') ++i;  // "[]...]": a literal ']'
    } else if (ch == '(') {
      ++depth;
    } else if (ch == ')') {
      if (--depth < 0) return std::string("unopened group");
    }
  }
  if (depth != 0) return std::string("unclosed group");
  if (in_class) return std::string("unclosed character class");
  return std::nullopt;
}

Result<std::shared_ptr<const CompiledPartitionRegex::Component>> compile_component(std::string_view label,
                                                                                   std::string_view regex,
                                                                                   bool utf8) {
  const std::string text = utf8 ? utf8_hex_escapes(regex) : without_dotall_groups(regex);
  if (auto problem = parse_problem(text, utf8))
    return Error::compilation(utf8 ? fmt_label("invalid UTF-8 slice regex", label, *problem)
                                   : fmt_label("invalid partition regex", label, *problem));
  auto dfa = catch_internal_invariant([&] {
    return lexer_compiler::compile_expr_to_dfa(lexer::Expr::optimize(lexer::parse_regex(text, utf8)));
  });
  if (!dfa)
    return Error::compilation(utf8 ? fmt_label("invalid UTF-8 slice regex", label, dfa.error().message())
                                   : fmt_label("failed to compile partition regex", label, dfa.error().message()));
  auto c = std::make_shared<CompiledPartitionRegex::Component>();
  c->dfa = std::move(dfa).value();
  return std::shared_ptr<const CompiledPartitionRegex::Component>(std::move(c));
}

struct TupleHash {
  std::size_t operator()(const std::vector<std::uint32_t>& v) const {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ v.size();
    for (std::uint32_t x : v) h = (h ^ x) * 0x100000001B3ull + (h >> 31);
    return static_cast<std::size_t>(h);
  }
};

}  // namespace

Result<CompiledPartitionRegex> compile_partition_regex(std::string_view label, std::string_view regex) {
  auto c = compile_component(label, regex, false);
  if (!c) return std::move(c).error();
  CompiledPartitionRegex out;
  out.all_of.push_back(std::move(c).value());
  return out;
}

Result<VocabPartitionDfa> VocabPartitionDfa::compile_byte_regex(std::string_view label, std::string_view regex) {
  auto c = compile_partition_regex(label, regex);
  if (!c) return std::move(c).error();
  return compile_regex(label, c.value());
}

Result<VocabPartitionDfa> VocabPartitionDfa::compile_utf8_regex(std::string_view label, std::string_view regex) {
  auto c = compile_component(label, regex, true);
  if (!c) return std::move(c).error();
  CompiledPartitionRegex compiled;
  compiled.all_of.push_back(std::move(c).value());
  return compile_regex(label, compiled);
}

Result<VocabPartitionDfa> VocabPartitionDfa::compile_regex(std::string_view label,
                                                           const CompiledPartitionRegex& compiled) {
  std::vector<const lexer::DFA*> parts;
  for (const auto& c : compiled.all_of) parts.push_back(&c->dfa);
  const std::size_t positives = parts.size();
  for (const auto& c : compiled.none_of) parts.push_back(&c->dfa);

  // Byte classes: bytes that every state of every component treats alike.
  VocabPartitionDfa out;
  std::array<std::uint32_t, 256> cls{};
  std::uint32_t k = 1;
  for (const lexer::DFA* d : parts)
    for (std::uint32_t s = 0; s < d->num_states(); ++s) {
      absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> split;
      std::array<std::uint32_t, 256> next{};
      for (std::uint32_t b = 0; b < 256; ++b) {
        const std::uint32_t t = d->step(s, static_cast<std::uint8_t>(b)).value_or(kDead);
        next[b] = split.try_emplace({cls[b], t}, static_cast<std::uint32_t>(split.size())).first->second;
      }
      cls = next;
      k = static_cast<std::uint32_t>(split.size());
    }
  // Number classes by their smallest byte.
  std::array<std::int32_t, 256> renumber;
  renumber.fill(-1);
  std::vector<std::uint8_t> representative;
  for (std::uint32_t b = 0; b < 256; ++b) {
    if (renumber[cls[b]] < 0) {
      renumber[cls[b]] = static_cast<std::int32_t>(representative.size());
      representative.push_back(static_cast<std::uint8_t>(b));
    }
    out.byte_to_class[b] = static_cast<std::uint8_t>(renumber[cls[b]]);
  }
  k = static_cast<std::uint32_t>(representative.size());
  if (k == 0 || k > 256)
    return Error::compilation("partition regex " + std::string(label) + " has invalid alphabet size " +
                              std::to_string(k));
  out.class_count = k;

  // Breadth-first over tuples of component states (kDead: that component
  // has died).
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t, TupleHash> ids;
  std::vector<std::vector<std::uint32_t>> tuples;
  std::vector<std::uint32_t> start(parts.size(), 0);
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (parts[i]->num_states() == 0) start[i] = kDead;
  ids.emplace(start, 0);
  tuples.push_back(start);
  for (std::size_t s = 0; s < tuples.size(); ++s) {
    const std::vector<std::uint32_t> cur = tuples[s];
    bool accept = true;
    for (std::size_t i = 0; i < parts.size() && accept; ++i) {
      const bool a = cur[i] != kDead && !parts[i]->states()[cur[i]].finalizers.is_empty();
      if (i < positives ? !a : a) accept = false;
    }
    out.accepting.push_back(accept ? 1 : 0);
    for (std::uint32_t c = 0; c < k; ++c) {
      std::vector<std::uint32_t> next(parts.size());
      for (std::size_t i = 0; i < parts.size(); ++i)
        next[i] = cur[i] == kDead ? kDead : parts[i]->step(cur[i], representative[c]).value_or(kDead);
      auto [it, fresh] = ids.try_emplace(next, static_cast<std::uint32_t>(tuples.size()));
      if (fresh) tuples.push_back(std::move(next));
      out.transitions.push_back(it->second);
    }
    if (tuples.size() > kMaxVocabPartitionDfaStates)
      return Error::compilation("partition regex " + std::string(label) + " expanded beyond 65536 DFA states");
  }

  const std::size_t n = out.accepting.size();
  std::vector<std::vector<std::uint32_t>> preds(n);
  for (std::size_t s = 0; s < n; ++s)
    for (std::uint32_t c = 0; c < k; ++c) preds[out.transitions[s * k + c]].push_back(static_cast<std::uint32_t>(s));
  out.can_reach_accepting = out.accepting;
  std::deque<std::uint32_t> queue;
  for (std::size_t s = 0; s < n; ++s)
    if (out.accepting[s]) queue.push_back(static_cast<std::uint32_t>(s));
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    for (std::uint32_t p : preds[s])
      if (!out.can_reach_accepting[p]) {
        out.can_reach_accepting[p] = 1;
        queue.push_back(p);
      }
  }
  return out;
}

bool VocabPartitionDfa::matches(std::span<const std::uint8_t> bytes) const {
  if (accepting.empty()) return false;
  std::uint32_t s = 0;
  for (std::uint8_t b : bytes) s = step(s, b);
  return accepting[s] != 0;
}

bool VocabPartitionDfa::has_finite_language() const {
  const std::size_t n = accepting.size();
  if (n == 0 || can_reach_accepting.empty() || !can_reach_accepting[0]) return true;
  std::vector<std::uint8_t> useful(n, 0);
  std::vector<std::uint32_t> stack{0};
  useful[0] = 1;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    for (std::uint64_t c = 0; c < class_count; ++c) {
      const std::uint32_t t = transitions[s * class_count + c];
      if (t < n && can_reach_accepting[t] && !useful[t]) {
        useful[t] = 1;
        stack.push_back(t);
      }
    }
  }
  std::vector<std::uint32_t> indegree(n, 0);
  for (std::size_t s = 0; s < n; ++s)
    if (useful[s])
      for (std::uint64_t c = 0; c < class_count; ++c) {
        const std::uint32_t t = transitions[s * class_count + c];
        if (t < n && useful[t]) ++indegree[t];
      }
  std::deque<std::uint32_t> queue;
  std::size_t useful_count = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (!useful[s]) continue;
    ++useful_count;
    if (indegree[s] == 0) queue.push_back(static_cast<std::uint32_t>(s));
  }
  std::size_t removed = 0;
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    ++removed;
    for (std::uint64_t c = 0; c < class_count; ++c) {
      const std::uint32_t t = transitions[s * class_count + c];
      if (t < n && useful[t] && --indegree[t] == 0) queue.push_back(t);
    }
  }
  return removed == useful_count;
}

Result<CompiledPartitionRegex> VocabPartitionLanguage::compile_effective_regex() const {
  auto own = compile_component(label, regex, false);
  if (!own) return std::move(own).error();
  CompiledPartitionRegex out;
  out.all_of.push_back(std::move(own).value());
  for (const std::string& r : preceding_regexes) {
    auto p = compile_component(label, r, false);
    if (!p) return std::move(p).error();
    out.none_of.push_back(std::move(p).value());
  }
  return out;
}

// ---------------------------------------------------------------------------
// The process-wide rule set.

namespace vocab_partition_internal {

std::vector<Rule> builtin_rules() {
  const std::string lit = "(?:t|tr|tru|true[A-Za-z0-9]*|f|fa|fal|fals|false[A-Za-z0-9]*|n|nu|nul|null[A-Za-z0-9]*)";
  return {
      {"p8", "\"[A-Za-z_][\\x00-\\xFF]*", 8},
      {"p7", "(?: " + lit + "|\\[" + lit + "| -)", 7},
      {"p2", " ?[A-Za-z0-9_\\x80-\\xFF]*[A-Za-z_][A-Za-z0-9_\\x80-\\xFF]*", 2},
      {"p3", " ?[0-9]+", 3},
      {"p4", " ?[0-9\\x80-\\xFF]+", 4},
      {"p6", "(?:[^\"\\:\\[\\]\\{\\},A-Za-z0-9_\\x80-\\xFF]{9,}|\n{9,}|:{9,}|\\{{9,}| {9,}|,{9,}|\\+{9,}|-{9,})", 6},
      {"p5",
       "(?:|[^\"\\:\\[\\]\\{\\},A-Za-z0-9_\\x80-\\xFF]{1,8}|\n{1,8}|:{1,8}|\\{{1,8}| {1,8}|,{1,8}|\\+{2,8}|-{2,8}|"
       "[^A-Za-z0-9_+\\-\\x80-\\xFF])",
       5},
      {"p0", "[^A-Za-z0-9_+\\-\\x80-\\xFF]+", 0},
      {"p1", "[\\x00-\\xFF]*", 1},
  };
}

namespace {

bool is_space(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string var_at(std::size_t i) { return std::string(kVar) + "[" + std::to_string(i) + "]"; }

Result<std::vector<Rule>> json_rules(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.parse(simdjson::padded_string(text)).get(doc))
    return Error::compilation("invalid " + std::string(kVar) + " JSON: " + simdjson::error_message(err));
  simdjson::dom::array arr;
  if (doc.get_array().get(arr)) return Error::compilation(std::string(kVar) + " must be a JSON array");
  std::vector<Rule> rules;
  std::size_t i = 0;
  for (simdjson::dom::element e : arr) {
    const std::string index_label = "r" + std::to_string(i);
    std::string_view s;
    simdjson::dom::object obj;
    if (!e.get_string().get(s)) {
      rules.push_back({index_label, std::string(s), 0});
    } else if (!e.get_object().get(obj)) {
      std::string_view regex, name;
      if (obj["regex"].get_string().get(regex))
        return Error::compilation(var_at(i) + " object requires string field `regex`");
      const bool named = !obj["name"].get_string().get(name);
      rules.push_back({named ? std::string(name) : index_label, std::string(regex), 0});
    } else {
      return Error::compilation(var_at(i) + " must be a string or object");
    }
    ++i;
    if (rules.size() > 31) break;  // refused below; no need to read on
  }
  return rules;
}

}  // namespace

Result<std::vector<Rule>> rules_from_value(const char* raw) {
  if (raw == nullptr) return builtin_rules();
  const std::string_view text = trim(raw);
  bool json = false;
  if (!text.empty() && text.front() == '[') {
    std::string_view rest = text.substr(1);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    json = !rest.empty() && (rest.front() == '"' || rest.front() == ']' || rest.front() == '{');
  }
  std::vector<Rule> rules;
  if (json) {
    auto r = json_rules(text);
    if (!r) return std::move(r).error();
    rules = std::move(r).value();
  } else {
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = trim(line);
      if (line.empty()) continue;
      rules.push_back({"r" + std::to_string(rules.size()), std::string(line), 0});
    }
  }
  if (rules.size() > 31)
    return Error::compilation(std::string(kVar) +
                              " supports at most 31 explicit rules; one slot is reserved for the implicit rest partition");
  for (std::size_t i = 0; i < rules.size(); ++i) rules[i].id = static_cast<std::uint8_t>(i);
  rules.push_back({"rest", "(?s:.)*", static_cast<std::uint8_t>(rules.size())});
  return rules;
}

}  // namespace vocab_partition_internal

namespace {

struct EffectiveCell {
  std::once_flag once;
  std::shared_ptr<const VocabPartitionDfa> dfa;
};

struct VocabPartitionSet {
  std::vector<VocabPartitionLanguage> languages;
  std::vector<std::pair<std::uint8_t, VocabPartitionDfa>> rule_dfas;
  std::vector<std::unique_ptr<EffectiveCell>> effective;
  bool regex_configured = false;
};

Result<std::unique_ptr<VocabPartitionSet>> build_set() {
  const std::optional<std::string> raw = env_raw(kVar);
  const bool configured = raw && normalize_env_value(*raw).has_value();
  auto rules = vocab_partition_internal::rules_from_value(configured ? raw->c_str() : nullptr);
  if (!rules) return std::move(rules).error();
  auto set = std::make_unique<VocabPartitionSet>();
  set->regex_configured = configured;
  set->languages.resize(rules.value().size());
  std::vector<std::string> preceding;
  for (const vocab_partition_internal::Rule& r : rules.value()) {
    auto dfa = VocabPartitionDfa::compile_byte_regex(r.label, r.regex);
    if (!dfa) return std::move(dfa).error();
    set->languages[r.id] = VocabPartitionLanguage{r.label, r.regex, preceding};
    preceding.push_back(r.regex);
    set->rule_dfas.emplace_back(r.id, std::move(dfa).value());
  }
  for (std::size_t i = 0; i < set->languages.size(); ++i) set->effective.push_back(std::make_unique<EffectiveCell>());
  return set;
}

std::mutex g_set_mutex;
std::atomic<const VocabPartitionSet*> g_set{nullptr};

const VocabPartitionSet& partition_set() {
  if (const VocabPartitionSet* s = g_set.load(std::memory_order_acquire)) return *s;
  std::lock_guard<std::mutex> lock(g_set_mutex);
  if (const VocabPartitionSet* s = g_set.load(std::memory_order_acquire)) return *s;
  auto built = build_set();
  if (!built) fail_internal_invariant("failed to initialize regex vocabulary partitions: " + built.error().message());
  const VocabPartitionSet* s = std::move(built).value().release();  // kept for the life of the process
  g_set.store(s, std::memory_order_release);
  return *s;
}

std::string bytes_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? ", " : "") + std::to_string(bytes[i]);
  return out + "]";
}

}  // namespace

std::size_t vocab_partition_count() { return partition_set().languages.size(); }

bool vocab_partitions_regex_configured() { return partition_set().regex_configured; }

std::uint8_t classify_vocab_char_type(std::span<const std::uint8_t> token) {
  const VocabPartitionSet& set = partition_set();
  if (!set.regex_configured) return fast_eval_char_type_regular_partition(token);
  for (const auto& [id, dfa] : set.rule_dfas)
    if (dfa.matches(token)) return id;
  fail_internal_invariant("regex vocabulary partitions are not exhaustive for token bytes " + bytes_list(token));
}

std::string vocab_partition_label(std::uint64_t index) {
  const VocabPartitionSet& set = partition_set();
  if (set.regex_configured)
    return "rx" + std::to_string(index) + ":" +
           (index < set.languages.size() ? set.languages[index].label : std::string("unknown"));
  return "p" + std::to_string(index);
}

std::shared_ptr<const VocabPartitionDfa> vocab_partition_effective_dfa(std::uint64_t index) {
  const VocabPartitionSet& set = partition_set();
  if (index >= set.languages.size() || index >= set.effective.size()) return nullptr;
  EffectiveCell& cell = *set.effective[index];
  const VocabPartitionLanguage& lang = set.languages[index];
  // A failed compile leaves the cell empty: call_once retries after a throw.
  std::call_once(cell.once, [&] {
    auto compiled = lang.compile_effective_regex();
    Result<VocabPartitionDfa> dfa = compiled ? VocabPartitionDfa::compile_regex(lang.label, compiled.value())
                                             : Result<VocabPartitionDfa>(std::move(compiled).error());
    if (!dfa)
      fail_internal_invariant("failed to compile effective vocabulary partition " + lang.label + ": " +
                              dfa.error().message());
    cell.dfa = std::make_shared<const VocabPartitionDfa>(std::move(dfa).value());
  });
  return cell.dfa;
}

}  // namespace kestrum::mask_vocab
