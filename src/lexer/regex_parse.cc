// Regular-expression parser. Entry: parse_regex(); parse_alternation() and
// parse_sequence() share one explicit-stack machine (parse_core) so group
// nesting never recurses.
#include "lexer/regex_parse.h"

#include <limits>
#include <string>
#include <vector>

#include "base/invariant.h"
#include "base/utf8.h"

namespace kestrum::lexer {

namespace {

uint8_t at(std::string_view p, size_t i) { return static_cast<uint8_t>(p[i]); }

std::optional<uint32_t> hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}
// Lenient digit of `\xHH`: a non-hex byte counts as 0.
uint32_t hex_or_zero(uint8_t c) { return hex_value(c).value_or(0); }

std::optional<U8Set> class_escape_set(uint8_t c) {
  switch (c) {
    case 'd':
      return digit_byte_set();
    case 's':
      return space_byte_set();
    case 'w':
      return word_byte_set();
    default:
      return std::nullopt;
  }
}

std::vector<uint8_t> encode(uint32_t cp) {
  uint8_t buf[4];
  size_t n = encode_utf8(cp, buf);
  return std::vector<uint8_t>(buf, buf + n);
}

Expr any_char_excluding(const U8Set& ascii_excluded) {
  return utf8_aware_negated_ascii_class(ascii_excluded.word(0), ascii_excluded.word(1));
}

Expr finish_seq(std::vector<Expr>& items) {
  if (items.empty()) return Expr::epsilon();
  if (items.size() == 1) return std::move(items[0]);
  return Expr::seq(std::move(items));
}

// Reads decimal digits from `pos` into a saturating u64 (the validator
// rejects bounds that do not fit; unvalidated text gets the largest value).
std::pair<uint64_t, size_t> read_decimal(std::string_view p, size_t pos) {
  uint64_t v = 0;
  while (pos < p.size() && at(p, pos) >= '0' && at(p, pos) <= '9') {
    const uint64_t d = at(p, pos) - '0';
    v = v > (std::numeric_limits<uint64_t>::max() - d) / 10 ? std::numeric_limits<uint64_t>::max()
                                                           : v * 10 + d;
    ++pos;
  }
  return {v, pos};
}

// Quantifier after an atom ending at `pos`.
std::pair<Expr, size_t> apply_quantifier(std::string_view p, size_t pos, Expr atom) {
  const size_t len = p.size();
  if (pos >= len) return {std::move(atom), pos};
  uint64_t min = 0;
  std::optional<uint64_t> max;
  switch (at(p, pos)) {
    case '*':
      ++pos;
      break;
    case '+':
      min = 1;
      ++pos;
      break;
    case '?':
      max = 1;
      ++pos;
      break;
    case '{': {
      // `{m}`, `{m,}`, `{,n}`, `{m,n}` (digits optional). Any other byte
      // inside closed braces (`a{5x}`, `a{2,x}`) makes the brace no
      // quantifier: the atom stands alone and `{` reads as a literal, like
      // text that does not parse. Braces the pattern never closes take the
      // literal route of the whole pattern.
      auto [lo, i] = read_decimal(p, pos + 1);
      min = lo;
      if (i >= len) {
        pos = len + 1;
      } else if (at(p, i) == '}') {
        max = min;
        pos = i + 1;
      } else if (at(p, i) == ',') {
        const size_t j = i + 1;
        if (j >= len) {
          pos = len + 1;
        } else if (at(p, j) == '}') {
          pos = j + 1;
        } else {
          auto [hi, k] = read_decimal(p, j);
          if (k >= len) {
            pos = len + 1;
          } else if (k == j || at(p, k) != '}') {
            if (p.find('}', k) == std::string_view::npos) {
              pos = len + 1;
            } else {
              return {std::move(atom), pos};
            }
          } else {
            max = hi;
            pos = k + 1;
          }
        }
      } else if (p.find('}', i) == std::string_view::npos) {
        pos = len + 1;
      } else {
        return {std::move(atom), pos};
      }
      break;
    }
    default:
      return {std::move(atom), pos};
  }
  if (pos < len && at(p, pos) == '?') ++pos;
  return {Expr::repeat(std::move(atom), min, max), pos};
}

// First-stop search of named groups: the first `>` or `)` at or after a
// position. Positions only grow during a parse, so the last answer serves
// every later query that starts at or before it: the searches stay linear
// over the pattern even for many unterminated `(?<`.
struct NameStopCache {
  size_t from = std::string_view::npos;
  size_t stop = 0;

  size_t find(std::string_view p, size_t s) {
    if (from != std::string_view::npos && s >= from && s <= stop) return stop;
    size_t t = p.find_first_of(">)", s);
    if (t == std::string_view::npos) t = p.size();
    from = s;
    stop = t;
    return t;
  }
};

// Where the inner text of a group opened at `p` starts.
size_t group_inner_start(std::string_view p, size_t pos, NameStopCache& cache) {
  const size_t len = p.size();
  if (pos + 2 < len && at(p, pos + 1) == '?') {
    const uint8_t c = at(p, pos + 2);
    size_t search = std::string_view::npos;
    if (c == ':') return pos + 3;
    if (c == 'P') {
      if (pos + 4 < len && at(p, pos + 3) == '<') search = pos + 4;
    } else if (c == '<') {
      if (pos + 3 < len) search = pos + 3;
    }
    if (search != std::string_view::npos) {
      const size_t t = cache.find(p, search);
      if (t < len && at(p, t) == '>') return t + 1;
    }
  }
  return pos + 1;
}

std::pair<Expr, size_t> parse_escape_atom(std::string_view p, size_t pos, bool utf8) {
  const size_t len = p.size();
  if (pos + 1 >= len) return {Expr::u8seq(std::vector<uint8_t>{0x5C}), pos + 1};
  if (utf8) {
    if (auto u = decode_unicode_escape(p, pos)) return {Expr::u8seq(encode(u->first)), u->second};
    if (at(p, pos + 1) >= 0x80) {
      const size_t end = utf8_char_end(p, pos + 1);
      return {Expr::u8seq(p.substr(pos + 1, end - pos - 1)), end};
    }
  }
  const uint8_t c = at(p, pos + 1);
  if (auto set = class_escape_set(c)) return {Expr::u8class(*set), pos + 2};
  if (c == 'D' || c == 'S' || c == 'W') {
    const U8Set set = *class_escape_set(static_cast<uint8_t>(c + ('a' - 'A')));
    return {utf8 ? any_char_excluding(set) : Expr::u8class(set.complement()), pos + 2};
  }
  const size_t next = (c == 'x' && pos + 3 < len) ? pos + 4 : pos + 2;
  return {Expr::u8seq(std::vector<uint8_t>{parse_escape_byte(p, pos)}), next};
}

// Class at `[` in `pos`.
std::pair<Expr, size_t> parse_class(std::string_view p, size_t pos, bool utf8) {
  const size_t len = p.size();
  size_t i = pos + 1;
  const bool negated = i < len && at(p, i) == '^';
  if (negated) ++i;

  bool utf8_path = false;
  if (utf8) {
    for (size_t k = i; k < len && at(p, k) != ']';) {
      if (at(p, k) == '\\') {
        if (decode_unicode_escape(p, k) || (k + 1 < len && at(p, k + 1) >= 0x80)) {
          utf8_path = true;
          break;
        }
        k += 2;
      } else if (at(p, k) >= 0x80) {
        utf8_path = true;
        break;
      } else {
        ++k;
      }
    }
  }

  U8Set set;
  if (!utf8_path) {
    while (i < len) {
      if (at(p, i) == '\\' && i + 1 < len) {
        if (auto s = class_escape_set(at(p, i + 1))) {
          set |= *s;
          i += 2;
          continue;
        }
      }
      if (at(p, i) == ']') break;
      auto [lo, n] = *parse_char_class_byte(p, i);
      if (n + 1 < len && at(p, n) == '-' && at(p, n + 1) != ']') {
        auto [hi, m] = *parse_char_class_byte(p, n + 1);
        if (lo <= hi) set |= U8Set::from_range(lo, hi);
        i = m;
      } else {
        set.insert(lo);
        i = n;
      }
    }
    if (i < len && at(p, i) == ']') ++i;
    if (!negated) return {Expr::u8class(set), i};
    if (utf8 && set.hi == 0) return {any_char_excluding(set), i};
    return {Expr::u8class(set.complement()), i};
  }

  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  while (i < len) {
    if (at(p, i) == '\\' && i + 1 < len) {
      if (auto s = class_escape_set(at(p, i + 1))) {
        set |= *s;
        i += 2;
        continue;
      }
    }
    if (at(p, i) == ']') {
      ++i;
      break;
    }
    auto a = parse_utf8_class_atom(p, i);
    if (!a) break;
    const size_t n = a->next;
    if (n + 1 < len && at(p, n) == '-' && at(p, n + 1) != ']') {
      auto b = parse_utf8_class_atom(p, n + 1);
      if (!b) break;  // unreachable: n + 1 is inside and not `]`
      const uint32_t av = a->value, bv = b->value;
      const auto byte = [](uint32_t v) { return static_cast<uint8_t>(v); };
      if (!a->is_char && !b->is_char) {
        if (av <= bv) set |= U8Set::from_range(byte(av), byte(bv));
      } else if (!a->is_char) {  // byte - character
        if (av < 0x80 && av <= bv) {
          ranges.emplace_back(av, bv);
        } else {
          set.insert(byte(av));
          set.insert('-');
          ranges.emplace_back(bv, bv);
        }
      } else if (b->is_char) {  // character - character
        if (av <= bv) {
          ranges.emplace_back(av, bv);
        } else {
          ranges.emplace_back(av, av);
          set.insert('-');
          ranges.emplace_back(bv, bv);
        }
      } else {  // character - byte
        if (bv < 0x80 && av <= bv) {
          ranges.emplace_back(av, bv);
        } else {
          ranges.emplace_back(av, av);
          set.insert('-');
          set.insert(byte(bv));
        }
      }
      i = b->next;
    } else {
      if (a->is_char) {
        ranges.emplace_back(a->value, a->value);
      } else {
        set.insert(static_cast<uint8_t>(a->value));
      }
      i = n;
    }
  }
  Expr positive = positive_utf8_class_expr(set, ranges);
  if (!negated) return {std::move(positive), i};
  return {Expr::exclude(any_char_excluding(U8Set{}), std::move(positive)), i};
}

// Any atom other than a group, at `pos` inside the pattern.
std::pair<Expr, size_t> parse_plain_atom(std::string_view p, size_t pos, bool utf8) {
  const uint8_t c = at(p, pos);
  switch (c) {
    case '.':
      return {utf8 ? any_char_excluding(U8Set{}) : Expr::u8class(U8Set::full()), pos + 1};
    case '[':
      return parse_class(p, pos, utf8);
    case '\\':
      return parse_escape_atom(p, pos, utf8);
    default:
      if (!utf8 || c < 0x80) return {Expr::u8seq(std::vector<uint8_t>{c}), pos + 1};
      const size_t end = utf8_char_end(p, pos);
      return {Expr::u8seq(p.substr(pos, end - pos)), end};
  }
}

// The parse machine. One frame per open group (the bottom frame is the
// caller's alternation or sequence): completed alternatives and the items of
// the alternative being read.
std::pair<Expr, size_t> parse_core(std::string_view p, size_t pos, bool utf8,
                                   bool bottom_is_sequence) {
  struct Frame {
    std::vector<Expr> alts;
    std::vector<Expr> items;
  };
  const size_t len = p.size();
  std::vector<Frame> frames(1);
  NameStopCache names;
  for (;;) {
    const bool at_end = pos >= len;
    const uint8_t c = at_end ? 0 : at(p, pos);
    if (at_end || c == ')' || c == '|') {
      const bool bottom = frames.size() == 1;
      Frame& f = frames.back();
      if (c == '|' && !at_end && !(bottom && bottom_is_sequence)) {
        f.alts.push_back(finish_seq(f.items));
        f.items.clear();
        ++pos;
        continue;
      }
      Expr done = finish_seq(f.items);
      if (!(bottom && bottom_is_sequence) && !f.alts.empty()) {
        f.alts.push_back(std::move(done));
        done = Expr::choice(std::move(f.alts));
      }
      if (bottom) return {std::move(done), pos};
      frames.pop_back();
      if (pos < len && at(p, pos) == ')') ++pos;
      auto [atom, next] = apply_quantifier(p, pos, std::move(done));
      frames.back().items.push_back(std::move(atom));
      pos = next;
      continue;
    }
    if (c == '(') {
      pos = group_inner_start(p, pos, names);
      frames.emplace_back();
      continue;
    }
    auto [atom, next] = parse_plain_atom(p, pos, utf8);
    auto [quantified, after] = apply_quantifier(p, next, std::move(atom));
    frames.back().items.push_back(std::move(quantified));
    pos = after;
  }
}

}  // namespace

U8Set digit_byte_set() { return U8Set::from_range('0', '9'); }
U8Set space_byte_set() {
  U8Set s = U8Set::from_range(0x09, 0x0D);
  s.insert(0x20);
  return s;
}
U8Set word_byte_set() {
  return U8Set::from_range('0', '9') | U8Set::from_range('A', 'Z') | U8Set::from_byte('_') |
         U8Set::from_range('a', 'z');
}

Expr parse_regex(std::string_view pattern, bool utf8) {
  auto [e, end] = parse_alternation(pattern, 0, utf8);
  if (end == pattern.size()) return std::move(e);
  // Literal reading of the whole text.
  std::vector<uint8_t> bytes;
  bytes.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    const uint8_t c = at(pattern, i);
    if (c == '\\' && i + 1 < pattern.size()) {
      const uint8_t n = at(pattern, ++i);
      bytes.push_back(n == 't' ? 0x09 : n == 'r' ? 0x0D : n == 'n' ? 0x0A : n);
    } else {
      bytes.push_back(c);
    }
  }
  return Expr::u8seq(std::move(bytes));
}

std::pair<Expr, size_t> parse_alternation(std::string_view pattern, size_t pos, bool utf8) {
  return parse_core(pattern, pos, utf8, /*bottom_is_sequence=*/false);
}

std::pair<Expr, size_t> parse_sequence(std::string_view pattern, size_t pos, bool utf8) {
  return parse_core(pattern, pos, utf8, /*bottom_is_sequence=*/true);
}

uint8_t parse_escape_byte(std::string_view p, size_t pos) {
  if (pos + 1 >= p.size()) return 0x5C;
  const uint8_t c = at(p, pos + 1);
  switch (c) {
    case 'n':
      return 0x0A;
    case 'r':
      return 0x0D;
    case 't':
      return 0x09;
    case 'x':
      if (pos + 3 < p.size())
        return static_cast<uint8_t>(16 * hex_or_zero(at(p, pos + 2)) + hex_or_zero(at(p, pos + 3)));
      return c;
    default:
      return c;
  }
}

std::optional<std::pair<uint8_t, size_t>> parse_char_class_byte(std::string_view p, size_t pos) {
  if (pos >= p.size()) return std::nullopt;
  if (at(p, pos) != '\\') return std::pair{at(p, pos), pos + 1};
  if (pos + 1 >= p.size()) return std::pair{uint8_t{0x5C}, pos + 2};
  const size_t next = (at(p, pos + 1) == 'x' && pos + 3 < p.size()) ? pos + 4 : pos + 2;
  return std::pair{parse_escape_byte(p, pos), next};
}

std::optional<Utf8ClassAtom> parse_utf8_class_atom(std::string_view p, size_t pos) {
  const size_t len = p.size();
  if (pos >= len || at(p, pos) == ']') return std::nullopt;
  const uint8_t c = at(p, pos);
  if (c == '\\') {
    if (auto u = decode_unicode_escape(p, pos)) return Utf8ClassAtom{true, u->first, u->second};
    if (pos + 1 >= len) return Utf8ClassAtom{false, 0x5C, pos + 1};
    if (at(p, pos + 1) >= 0x80) {
      auto [cp, end] = utf8_char_at(p, pos + 1);
      return Utf8ClassAtom{true, cp, end};
    }
    const size_t next = (at(p, pos + 1) == 'x' && pos + 3 < len) ? pos + 4 : pos + 2;
    return Utf8ClassAtom{false, parse_escape_byte(p, pos), next};
  }
  if (c >= 0x80) {
    auto [cp, end] = utf8_char_at(p, pos);
    return Utf8ClassAtom{true, cp, end};
  }
  return Utf8ClassAtom{false, c, pos + 1};
}

std::optional<std::pair<uint32_t, size_t>> parse_unicode_hex(std::string_view p, size_t pos) {
  if (pos > p.size() || 4 > p.size() - pos) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    auto d = hex_value(at(p, pos + k));
    if (!d) return std::nullopt;
    v = v * 16 + *d;
  }
  return std::pair{v, pos + 4};
}

std::optional<std::pair<uint32_t, size_t>> decode_unicode_escape(std::string_view p, size_t pos) {
  const size_t len = p.size();
  if (pos >= len || pos + 1 >= len || at(p, pos) != '\\') return std::nullopt;
  const uint8_t c = at(p, pos + 1);
  if (c == 'U') {
    if (10 > len - pos) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 2; k < 10; ++k) {
      auto d = hex_value(at(p, pos + k));
      if (!d) return std::nullopt;
      v = v * 16 + *d;
    }
    if (!is_scalar_value(v)) return std::nullopt;
    return std::pair{v, pos + 10};
  }
  if (c != 'u' || 6 > len - pos) return std::nullopt;
  auto first = parse_unicode_hex(p, pos + 2);
  if (!first) return std::nullopt;
  const uint32_t v = first->first;
  if (v >= 0xD800 && v <= 0xDBFF) {
    if (8 > len - pos || at(p, pos + 6) != '\\' || at(p, pos + 7) != 'u') return std::nullopt;
    auto second = parse_unicode_hex(p, pos + 8);
    if (!second || second->first < 0xDC00 || second->first > 0xDFFF) return std::nullopt;
    return std::pair{0x10000 + (v - 0xD800) * 0x400 + (second->first - 0xDC00), pos + 12};
  }
  if (v >= 0xDC00 && v <= 0xDFFF) return std::nullopt;
  return std::pair{v, pos + 6};
}

std::pair<uint32_t, size_t> utf8_char_at(std::string_view p, size_t pos) {
  if (pos >= p.size()) fail_internal_invariant("position must contain a UTF-8 character");
  const std::optional<Utf8Char> c = decode_utf8(p, pos);
  if (!c) fail_internal_invariant("regex pattern originated from valid UTF-8");
  return {c->cp, pos + c->len};
}

size_t utf8_char_end(std::string_view p, size_t pos) { return utf8_char_at(p, pos).second; }

Expr utf8_sequence_expr(const Utf8Sequence& seq) {
  if (seq.len == 1) return Expr::u8class(U8Set::from_range(seq.ranges[0].lo, seq.ranges[0].hi));
  std::vector<Expr> items;
  items.reserve(seq.len);
  for (const auto& r : seq.view()) items.push_back(Expr::u8class(U8Set::from_range(r.lo, r.hi)));
  return Expr::seq(std::move(items));
}

Expr utf8_range_expr(uint32_t lo, uint32_t hi) {
  auto seqs = utf8_sequences(lo, hi);
  if (seqs.size() == 1) return utf8_sequence_expr(seqs[0]);
  std::vector<Expr> alts;
  alts.reserve(seqs.size());
  for (const auto& s : seqs) alts.push_back(utf8_sequence_expr(s));
  return Expr::choice(std::move(alts));
}

Expr positive_utf8_class_expr(const U8Set& bytes,
                              std::span<const std::pair<uint32_t, uint32_t>> ranges) {
  std::vector<Expr> alts;
  alts.reserve(ranges.size() + 1);
  if (!bytes.is_empty()) alts.push_back(Expr::u8class(bytes));
  for (const auto& [lo, hi] : ranges) alts.push_back(utf8_range_expr(lo, hi));
  if (alts.size() == 1) return std::move(alts[0]);
  return Expr::choice(std::move(alts));
}

Expr utf8_aware_negated_ascii_class(uint64_t excluded_lo, uint64_t excluded_hi) {
  // The well-formed multi-byte shapes (Unicode Standard, Table 3-7).
  static constexpr Utf8Sequence kShapes[] = {
      {{{{0xC2, 0xDF}, {0x80, 0xBF}}}, 2},
      {{{{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}}}, 3},
      {{{{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}}}, 3},
      {{{{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}}, 3},
      {{{{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}}}, 3},
      {{{{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}}, 4},
      {{{{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}}, 4},
      {{{{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}}, 4},
  };
  std::vector<Expr> alts;
  alts.reserve(9);
  U8Set ascii;
  ascii.lo = ~((static_cast<U8Set::Half>(excluded_hi) << 64) | excluded_lo);
  if (!ascii.is_empty()) alts.push_back(Expr::u8class(ascii));
  for (const auto& s : kShapes) alts.push_back(utf8_sequence_expr(s));
  return Expr::choice(std::move(alts));
}

}  // namespace kestrum::lexer
