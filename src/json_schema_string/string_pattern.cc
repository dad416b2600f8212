// Pattern translation: a one-pass parser with an explicit group stack that
// builds the pattern tree, and the printers of its lexer regexes.
#include "json_schema_string/string_pattern.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "json_schema_doc/text.h"
#include "utf8proc.h"

namespace kestrum::json_schema {
namespace {

using Ranges = PatternRanges;

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

Ranges normalize(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& [lo, hi] : r) {
    if (!out.empty() && lo <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, hi);
    } else {
      out.emplace_back(lo, hi);
    }
  }
  return out;
}

// Complement over the scalar values (surrogates excluded).
Ranges complement(const Ranges& in) {
  Ranges r = normalize(in);
  Ranges out;
  uint32_t next = 0;
  for (const auto& [lo, hi] : r) {
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= kMaxCodePoint) out.emplace_back(next, kMaxCodePoint);
  return out;
}

Ranges without_surrogates(const Ranges& in) {
  Ranges out;
  for (auto [lo, hi] : normalize(in)) {
    if (hi < 0xD800 || lo > 0xDFFF) {
      out.emplace_back(lo, hi);
      continue;
    }
    if (lo < 0xD800) out.emplace_back(lo, 0xD7FF);
    if (hi > 0xDFFF) out.emplace_back(0xE000, hi);
  }
  return out;
}

const Ranges kDigit = {{'0', '9'}};
const Ranges kWord = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
// ECMA-262 WhiteSpace and LineTerminator.
const Ranges kSpace = {{0x09, 0x0D}, {0x20, 0x20},     {0xA0, 0xA0},     {0x1680, 0x1680},
                       {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F},
                       {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
const Ranges kLineTerminators = {{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}};

// General categories, by utf8proc's numbering (0 = unassigned).
constexpr int kCategoryCount = 30;

// The code points of each general category, built once from utf8proc's
// tables.
const std::vector<Ranges>& category_ranges() {
  static const std::vector<Ranges> table = [] {
    std::vector<Ranges> t(kCategoryCount);
    int current = -1;
    uint32_t start = 0;
    for (uint32_t cp = 0; cp <= kMaxCodePoint + 1; ++cp) {
      const int cat = cp <= kMaxCodePoint ? int(utf8proc_category(utf8proc_int32_t(cp))) : -2;
      if (cat == current) continue;
      if (current >= 0 && current < kCategoryCount) t[size_t(current)].emplace_back(start, cp - 1);
      current = cat;
      start = cp;
    }
    return t;
  }();
  return table;
}

// The categories a property name of \p{...} stands for: the one- and
// two-letter general category names, their long names, and the same after
// "gc=" or "General_Category=". Scripts and binary properties other than
// Any, ASCII and Assigned are refused.
Result<Ranges> property_set(std::string_view name) {
  struct Group {
    const char* short_name;
    const char* long_name;
    std::vector<int> categories;
  };
  static const Group groups[] = {
      {"L", "Letter", {UTF8PROC_CATEGORY_LU, UTF8PROC_CATEGORY_LL, UTF8PROC_CATEGORY_LT,
                       UTF8PROC_CATEGORY_LM, UTF8PROC_CATEGORY_LO}},
      {"LC", "Cased_Letter", {UTF8PROC_CATEGORY_LU, UTF8PROC_CATEGORY_LL, UTF8PROC_CATEGORY_LT}},
      {"Lu", "Uppercase_Letter", {UTF8PROC_CATEGORY_LU}},
      {"Ll", "Lowercase_Letter", {UTF8PROC_CATEGORY_LL}},
      {"Lt", "Titlecase_Letter", {UTF8PROC_CATEGORY_LT}},
      {"Lm", "Modifier_Letter", {UTF8PROC_CATEGORY_LM}},
      {"Lo", "Other_Letter", {UTF8PROC_CATEGORY_LO}},
      {"M", "Mark", {UTF8PROC_CATEGORY_MN, UTF8PROC_CATEGORY_MC, UTF8PROC_CATEGORY_ME}},
      {"Mn", "Nonspacing_Mark", {UTF8PROC_CATEGORY_MN}},
      {"Mc", "Spacing_Mark", {UTF8PROC_CATEGORY_MC}},
      {"Me", "Enclosing_Mark", {UTF8PROC_CATEGORY_ME}},
      {"N", "Number", {UTF8PROC_CATEGORY_ND, UTF8PROC_CATEGORY_NL, UTF8PROC_CATEGORY_NO}},
      {"Nd", "Decimal_Number", {UTF8PROC_CATEGORY_ND}},
      {"Nl", "Letter_Number", {UTF8PROC_CATEGORY_NL}},
      {"No", "Other_Number", {UTF8PROC_CATEGORY_NO}},
      {"P", "Punctuation", {UTF8PROC_CATEGORY_PC, UTF8PROC_CATEGORY_PD, UTF8PROC_CATEGORY_PS,
                            UTF8PROC_CATEGORY_PE, UTF8PROC_CATEGORY_PI, UTF8PROC_CATEGORY_PF,
                            UTF8PROC_CATEGORY_PO}},
      {"Pc", "Connector_Punctuation", {UTF8PROC_CATEGORY_PC}},
      {"Pd", "Dash_Punctuation", {UTF8PROC_CATEGORY_PD}},
      {"Ps", "Open_Punctuation", {UTF8PROC_CATEGORY_PS}},
      {"Pe", "Close_Punctuation", {UTF8PROC_CATEGORY_PE}},
      {"Pi", "Initial_Punctuation", {UTF8PROC_CATEGORY_PI}},
      {"Pf", "Final_Punctuation", {UTF8PROC_CATEGORY_PF}},
      {"Po", "Other_Punctuation", {UTF8PROC_CATEGORY_PO}},
      {"S", "Symbol", {UTF8PROC_CATEGORY_SM, UTF8PROC_CATEGORY_SC, UTF8PROC_CATEGORY_SK,
                       UTF8PROC_CATEGORY_SO}},
      {"Sm", "Math_Symbol", {UTF8PROC_CATEGORY_SM}},
      {"Sc", "Currency_Symbol", {UTF8PROC_CATEGORY_SC}},
      {"Sk", "Modifier_Symbol", {UTF8PROC_CATEGORY_SK}},
      {"So", "Other_Symbol", {UTF8PROC_CATEGORY_SO}},
      {"Z", "Separator", {UTF8PROC_CATEGORY_ZS, UTF8PROC_CATEGORY_ZL, UTF8PROC_CATEGORY_ZP}},
      {"Zs", "Space_Separator", {UTF8PROC_CATEGORY_ZS}},
      {"Zl", "Line_Separator", {UTF8PROC_CATEGORY_ZL}},
      {"Zp", "Paragraph_Separator", {UTF8PROC_CATEGORY_ZP}},
      {"C", "Other", {UTF8PROC_CATEGORY_CC, UTF8PROC_CATEGORY_CF, UTF8PROC_CATEGORY_CS,
                      UTF8PROC_CATEGORY_CO, UTF8PROC_CATEGORY_CN}},
      {"Cc", "Control", {UTF8PROC_CATEGORY_CC}},
      {"Cf", "Format", {UTF8PROC_CATEGORY_CF}},
      {"Cs", "Surrogate", {UTF8PROC_CATEGORY_CS}},
      {"Co", "Private_Use", {UTF8PROC_CATEGORY_CO}},
      {"Cn", "Unassigned", {UTF8PROC_CATEGORY_CN}},
  };
  // ECMA's aliases of a few long names.
  static const std::pair<const char*, const char*> aliases[] = {
      {"Combining_Mark", "M"}, {"digit", "Nd"}, {"punct", "P"}, {"cntrl", "Cc"}};
  std::string_view n = name;
  bool general = false;
  for (std::string_view prefix : {std::string_view("General_Category="), std::string_view("gc=")}) {
    if (n.starts_with(prefix)) {
      n.remove_prefix(prefix.size());
      general = true;
    }
  }
  if (!general) {
    if (n == "Any") return Ranges{{0, kMaxCodePoint}};
    if (n == "ASCII") return Ranges{{0, 0x7F}};
    if (n == "Assigned") {
      return complement(category_ranges()[UTF8PROC_CATEGORY_CN]);
    }
  }
  for (const auto& [alias, target] : aliases)
    if (n == alias) n = target;
  for (const Group& g : groups) {
    if (n != g.short_name && n != g.long_name) continue;
    Ranges out;
    for (int c : g.categories) {
      const Ranges& r = category_ranges()[size_t(c)];
      out.insert(out.end(), r.begin(), r.end());
    }
    return normalize(std::move(out));
  }
  return Error::grammar_parse(cat("the Unicode property ", name, " is unsupported"));
}

std::string cp_escape(uint32_t cp) {
  static const char* hex = "0123456789ABCDEF";
  if (cp < 0x80) return cat("\\x", hex[cp >> 4], hex[cp & 15]);
  std::string out = "\\U";
  for (int s = 28; s >= 0; s -= 4) out.push_back(hex[(cp >> s) & 15]);
  return out;
}

// How JSON writes one character that must be escaped.
std::string escaped_form(uint32_t cp) {
  switch (cp) {
    case '"': return "\\\\\"";
    case '\\': return "\\\\\\\\";
    case '\b': return "\\\\b";
    case '\f': return "\\\\f";
    case '\n': return "\\\\n";
    case '\r': return "\\\\r";
    case '\t': return "\\\\t";
    default: break;
  }
  static const char* hex = "0123456789abcdef";
  // \u00XX, either case of the hex digits.
  auto digit = [&](uint32_t d) {
    const char lower = hex[d];
    const char upper = char(std::toupper(static_cast<unsigned char>(lower)));
    return lower == upper ? std::string(1, lower) : cat("[", lower, upper, "]");
  };
  return cat("\\\\u00", digit(cp >> 4), digit(cp & 15));
}

bool needs_escape(uint32_t cp) { return cp < 0x20 || cp == '"' || cp == '\\' || cp == 0x7F; }

std::string re2_escape(uint32_t cp) { return absl::StrFormat("\\x{%X}", cp); }

// The regex of one character from the set: over the JSON body (its written
// forms) or, with `decoded`, over decoded text in RE2's syntax.
std::optional<std::string> set_regex(const Ranges& in, bool decoded) {
  const Ranges set = without_surrogates(in);
  if (decoded) {
    if (set.empty()) return std::nullopt;
    std::string cls = "[";
    for (auto [lo, hi] : set) cls += lo == hi ? re2_escape(lo) : cat(re2_escape(lo), "-", re2_escape(hi));
    return cls + "]";
  }
  std::vector<std::string> alts;
  std::string cls;
  for (auto [lo, hi] : set) {
    // Split off the characters that are written escaped.
    for (uint32_t cp = lo; cp <= hi && cp <= 0x7F; ++cp)
      if (needs_escape(cp)) alts.push_back(escaped_form(cp));
    uint32_t a = lo;
    while (a <= hi) {
      if (a <= 0x7F && needs_escape(a)) {
        ++a;
        continue;
      }
      uint32_t b = a;
      while (b < hi && !(b + 1 <= 0x7F && needs_escape(b + 1))) ++b;
      cls += a == b ? cp_escape(a) : cat(cp_escape(a), "-", cp_escape(b));
      a = b + 1;
      if (b == hi) break;
    }
  }
  if (!cls.empty()) alts.insert(alts.begin(), cat("[", cls, "]"));
  if (alts.empty()) return std::nullopt;
  if (alts.size() == 1) return alts[0];
  std::string out = "(?:";
  for (size_t i = 0; i < alts.size(); ++i) out += (i ? "|" : "") + alts[i];
  return out + ")";
}

struct Cursor {
  std::vector<uint32_t> cps;
  size_t pos = 0;
  bool done() const { return pos >= cps.size(); }
  uint32_t peek(size_t k = 0) const { return pos + k < cps.size() ? cps[pos + k] : 0xFFFFFFFF; }
};

std::optional<std::vector<uint32_t>> decode(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
      const unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (d & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::optional<uint32_t> hex_digits(Cursor& c, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t d = c.peek();
    int h = d >= '0' && d <= '9' ? int(d - '0') : d >= 'a' && d <= 'f' ? int(d - 'a' + 10)
            : d >= 'A' && d <= 'F' ? int(d - 'A' + 10) : -1;
    if (h < 0) return std::nullopt;
    v = v * 16 + uint32_t(h);
    ++c.pos;
  }
  return v;
}

// One escape after the backslash: a set of characters, or an error.
Result<Ranges> escape_set(Cursor& c, bool in_class) {
  if (c.done()) return Error::grammar_parse("pattern ends with a backslash");
  const uint32_t e = c.peek();
  ++c.pos;
  switch (e) {
    case 'd': return kDigit;
    case 'D': return complement(kDigit);
    case 'w': return kWord;
    case 'W': return complement(kWord);
    case 's': return kSpace;
    case 'S': return complement(kSpace);
    case 't': return Ranges{{9, 9}};
    case 'n': return Ranges{{10, 10}};
    case 'v': return Ranges{{11, 11}};
    case 'f': return Ranges{{12, 12}};
    case 'r': return Ranges{{13, 13}};
    case '0':
      if (c.peek() >= '0' && c.peek() <= '9') return Error::grammar_parse("octal escapes are unsupported");
      return Ranges{{0, 0}};
    case 'x': {
      std::optional<uint32_t> v = hex_digits(c, 2);
      if (!v) return Error::grammar_parse("invalid \\x escape");
      return Ranges{{*v, *v}};
    }
    case 'u': {
      if (c.peek() == '{') {
        ++c.pos;
        uint32_t v = 0;
        size_t n = 0;
        while (!c.done() && c.peek() != '}' && n < 8) {
          std::optional<uint32_t> d = hex_digits(c, 1);
          if (!d) return Error::grammar_parse("invalid \\u{...} escape");
          v = v * 16 + *d;
          ++n;
        }
        if (c.peek() != '}' || n == 0 || v > kMaxCodePoint)
          return Error::grammar_parse("invalid \\u{...} escape");
        ++c.pos;
        return Ranges{{v, v}};
      }
      std::optional<uint32_t> v = hex_digits(c, 4);
      if (!v) return Error::grammar_parse("invalid \\u escape");
      if (*v >= 0xD800 && *v <= 0xDBFF && c.peek() == '\\' && c.peek(1) == 'u') {
        Cursor save = c;
        c.pos += 2;
        std::optional<uint32_t> lo = hex_digits(c, 4);
        if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
          const uint32_t cp = 0x10000 + ((*v - 0xD800) << 10) + (*lo - 0xDC00);
          return Ranges{{cp, cp}};
        }
        c = save;
      }
      return Ranges{{*v, *v}};
    }
    case 'b':
      if (in_class) return Ranges{{8, 8}};
      return Error::grammar_parse("word boundaries are unsupported");
    case 'B': return Error::grammar_parse("word boundaries are unsupported");
    case 'p':
    case 'P': {
      if (c.peek() != '{') return Error::grammar_parse("invalid Unicode property escape");
      ++c.pos;
      std::string name;
      while (!c.done() && c.peek() != '}') {
        const uint32_t ch = c.peek();
        const bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                          (ch >= '0' && ch <= '9') || ch == '_' || ch == '=';
        if (!word || name.size() > 64) return Error::grammar_parse("invalid Unicode property escape");
        name.push_back(char(ch));
        ++c.pos;
      }
      if (c.done() || name.empty()) return Error::grammar_parse("invalid Unicode property escape");
      ++c.pos;
      KESTRUM_TRY(Ranges set, property_set(name));
      return e == 'P' ? complement(set) : set;
    }
    case 'k': return Error::grammar_parse("back-references are unsupported");
    case 'c': return Error::grammar_parse("control escapes are unsupported");
    default:
      if (e >= '1' && e <= '9') return Error::grammar_parse("back-references are unsupported");
      if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z'))
        return Error::grammar_parse(cat("unknown escape \\", char(e)));
      return Ranges{{e, e}};
  }
}

Result<Ranges> class_set(Cursor& c) {
  // After "[".
  bool negated = false;
  if (c.peek() == '^') {
    negated = true;
    ++c.pos;
  }
  Ranges set;
  // A "]" right after "[" is a literal member; after "[^" it closes the
  // class (any character).
  bool first = !negated;
  while (true) {
    if (c.done()) return Error::grammar_parse("unterminated character class");
    if (c.peek() == ']' && !first) {
      ++c.pos;
      break;
    }
    first = false;
    auto atom = [&]() -> Result<Ranges> {
      if (c.peek() == '\\') {
        ++c.pos;
        return escape_set(c, true);
      }
      const uint32_t cp = c.peek();
      ++c.pos;
      return Ranges{{cp, cp}};
    };
    KESTRUM_TRY(Ranges first, atom());
    if (c.peek() == '-' && c.peek(1) != ']' && c.peek(1) != 0xFFFFFFFF) {
      ++c.pos;
      KESTRUM_TRY(Ranges last, atom());
      if (first.size() != 1 || last.size() != 1 || first[0].first != first[0].second ||
          last[0].first != last[0].second)
        return Error::grammar_parse("class ranges need single characters at both ends");
      if (first[0].first > last[0].first) return Error::grammar_parse("class range out of order");
      set.emplace_back(first[0].first, last[0].first);
    } else {
      set.insert(set.end(), first.begin(), first.end());
    }
  }
  return negated ? complement(set) : normalize(set);
}

struct Frame {
  std::vector<PatternNode> alternatives;  // each a Concat
  std::vector<PatternNode> items;
};

PatternNode concat_of(std::vector<PatternNode> items) {
  PatternNode n;
  n.kind = PatternNode::Kind::Concat;
  n.items = std::move(items);
  return n;
}

// A group: its alternatives, each a concatenation.
PatternNode join_frame(Frame& f) {
  f.alternatives.push_back(concat_of(std::move(f.items)));
  f.items.clear();
  PatternNode g;
  g.kind = PatternNode::Kind::Group;
  g.items = std::move(f.alternatives);
  return g;
}

}  // namespace

Result<ParsedPattern> parse_pattern(std::string_view pattern) {
  std::optional<std::vector<uint32_t>> cps = decode(pattern);
  if (!cps) return Error::grammar_parse("pattern is not valid UTF-8");
  Cursor c{std::move(*cps), 0};
  // Anchors of the top-level branches: "^" at the start of one, "$" at its
  // end.
  std::vector<std::pair<bool, bool>> anchors;
  bool branch_start = false, branch_end = false;
  std::vector<Frame> stack(1);
  auto quantify = [&](Frame& f) -> Result<void> {
    const uint32_t q = c.peek();
    if (q != '*' && q != '+' && q != '?' && q != '{') return {};
    if (f.items.empty()) return Error::grammar_parse("quantifier without an item");
    PatternNode rep;
    rep.kind = PatternNode::Kind::Repeat;
    if (q == '{') {
      Cursor save = c;
      ++c.pos;
      auto number = [&]() -> std::optional<uint32_t> {
        uint64_t v = 0;
        size_t n = 0;
        while (c.peek() >= '0' && c.peek() <= '9') {
          v = v * 10 + (c.peek() - '0');
          if (v > 1'000'000) return std::nullopt;
          ++c.pos;
          ++n;
        }
        if (n == 0) return std::nullopt;
        return uint32_t(v);
      };
      std::optional<uint32_t> lo = number();
      std::optional<uint32_t> hi = lo;
      bool open = false;
      if (lo && c.peek() == ',') {
        ++c.pos;
        if (c.peek() == '}') {
          open = true;
        } else {
          hi = number();
        }
      }
      if (!lo || (!open && !hi) || c.peek() != '}') {
        // Not a quantifier: a literal "{" (ECMA's annex B reading).
        c = save;
        return {};
      }
      ++c.pos;
      if ((hi && *hi < *lo)) return Error::grammar_parse("quantifier range out of order");
      if (*lo > kMaxPatternRepeat || (hi && *hi > kMaxPatternRepeat))
        return Error::grammar_parse(cat("repeat counts above ", kMaxPatternRepeat, " are unsupported"));
      rep.min = *lo;
      rep.max = open ? std::nullopt : hi;
      rep.suffix = open ? cat("{", *lo, ",}") : cat("{", *lo, ",", *hi, "}");
    } else {
      ++c.pos;
      rep.min = q == '+' ? 1 : 0;
      rep.max = q == '?' ? std::optional<uint32_t>(1) : std::nullopt;
      rep.suffix = std::string(1, char(q));
    }
    if (c.peek() == '?') ++c.pos;  // lazy: same whole-string language
    if (c.peek() == '*' || c.peek() == '+' || c.peek() == '?')
      return Error::grammar_parse("nested quantifier");
    rep.items.push_back(std::move(f.items.back()));
    f.items.back() = std::move(rep);
    return {};
  };
  while (!c.done()) {
    const uint32_t ch = c.peek();
    Frame& f = stack.back();
    if (ch == '(') {
      ++c.pos;
      if (c.peek() == '?') {
        if (c.peek(1) == ':') {
          c.pos += 2;
        } else if (c.peek(1) == '=' || c.peek(1) == '!' || c.peek(1) == '<') {
          return Error::grammar_parse(c.peek(1) == '<' && c.peek(2) != '=' && c.peek(2) != '!'
                                          ? "named groups are unsupported"
                                          : "look-around is unsupported");
        } else {
          return Error::grammar_parse("group flags are unsupported");
        }
      }
      if (stack.size() > kMaxPatternGroupDepth) return Error::grammar_parse("pattern nests too deeply");
      stack.emplace_back();
      continue;
    }
    if (ch == ')') {
      if (stack.size() == 1) return Error::grammar_parse("unmatched )");
      ++c.pos;
      PatternNode group = join_frame(stack.back());
      stack.pop_back();
      stack.back().items.push_back(std::move(group));
      KESTRUM_TRY_VOID(quantify(stack.back()));
      continue;
    }
    if (ch == '|') {
      ++c.pos;
      f.alternatives.push_back(concat_of(std::move(f.items)));
      f.items.clear();
      if (stack.size() == 1) {
        anchors.emplace_back(branch_start, branch_end);
        branch_start = branch_end = false;
      }
      continue;
    }
    if (stack.size() == 1 && branch_end) return Error::grammar_parse("anchors inside a pattern are unsupported");
    if (ch == '^' && stack.size() == 1 && f.items.empty() && !branch_start) {
      ++c.pos;
      branch_start = true;
      continue;
    }
    if (ch == '$' && stack.size() == 1 && (c.pos + 1 == c.cps.size() || c.peek(1) == '|')) {
      ++c.pos;
      branch_end = true;
      continue;
    }
    if (ch == '^' || ch == '$') return Error::grammar_parse("anchors inside a pattern are unsupported");
    if (ch == '*' || ch == '+' || ch == '?') return Error::grammar_parse("quantifier without an item");
    Ranges set;
    if (ch == '.') {
      ++c.pos;
      set = complement(kLineTerminators);
    } else if (ch == '[') {
      ++c.pos;
      KESTRUM_TRY(set, class_set(c));
    } else if (ch == '\\') {
      ++c.pos;
      KESTRUM_TRY(set, escape_set(c, false));
    } else {
      ++c.pos;
      set = {{ch, ch}};
    }
    set = without_surrogates(set);
    if (set.empty()) return Error::grammar_parse("a class that matches no character is unsupported");
    PatternNode leaf;
    leaf.kind = PatternNode::Kind::Set;
    leaf.set = std::move(set);
    f.items.push_back(std::move(leaf));
    KESTRUM_TRY_VOID(quantify(f));
  }
  if (stack.size() != 1) return Error::grammar_parse("unmatched (");
  anchors.emplace_back(branch_start, branch_end);
  ParsedPattern out{join_frame(stack[0]), true, true, {}};
  for (const auto& [start, end] : anchors) {
    out.anchored_start = out.anchored_start && start;
    out.anchored_end = out.anchored_end && end;
    if (start != anchors[0].first || end != anchors[0].second) out.branch_anchors = anchors;
  }
  return out;
}

namespace {

// The regex of a pattern tree: over the JSON body, or with `decoded` over
// decoded text in RE2's syntax. Nesting is bounded by the parser's group
// limit (a repeat wraps one item), so the recursion is too.
std::string print_pattern(const PatternNode& n, bool decoded) {
  switch (n.kind) {
    case PatternNode::Kind::Set:
      return *set_regex(n.set, decoded);
    case PatternNode::Kind::Concat: {
      std::string out;
      for (const PatternNode& i : n.items) out += print_pattern(i, decoded);
      return out;
    }
    case PatternNode::Kind::Group: {
      std::string out = "(?:";
      for (size_t i = 0; i < n.items.size(); ++i) out += (i ? "|" : "") + print_pattern(n.items[i], decoded);
      return out + ")";
    }
    case PatternNode::Kind::Repeat:
      return cat("(?:", print_pattern(n.items[0], decoded), ")", n.suffix);
  }
  return {};
}

}  // namespace

std::string pattern_node_body_regex(const PatternNode& n) { return print_pattern(n, false); }

namespace {

Result<std::string> translate(std::string_view pattern, std::string_view any_char, bool decoded) {
  KESTRUM_TRY(ParsedPattern p, parse_pattern(pattern));
  const std::string any = cat("(?:", any_char, ")*");
  if (p.branch_anchors.empty())
    return cat(p.anchored_start ? "" : any, print_pattern(p.body, decoded), p.anchored_end ? "" : any);
  std::string out = "(?:";
  for (size_t i = 0; i < p.body.items.size(); ++i) {
    const auto [start, end] = p.branch_anchors[i];
    out += cat(i ? "|" : "", start ? "" : any, print_pattern(p.body.items[i], decoded), end ? "" : any);
  }
  return out + ")";
}

}  // namespace

Result<std::string> pattern_body_regex(std::string_view pattern, std::string_view any_char) {
  return translate(pattern, any_char, false);
}

Result<std::string> pattern_decoded_regex(std::string_view pattern) {
  return translate(pattern, "(?s:.)", true);
}

}  // namespace kestrum::json_schema
