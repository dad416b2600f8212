// Derivatives of patterns over code points, with intersection.
#include "json_schema_string/overlap.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "json_schema_doc/text.h"

namespace kestrum::json_schema {
namespace {

constexpr uint32_t kInf = UINT32_MAX;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// Hash-consed expressions: equal ids are equal expressions, so the set of
// derivatives explored is a set of ids. Alternatives and conjunctions are
// flattened, sorted and without repeats, which keeps the derivatives of a
// pattern finitely many.
class Exprs {
 public:
  enum class Kind : uint8_t { Empty, Eps, Set, Cat, Alt, And, Rep };
  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kEps = 1;

  Exprs() {
    add(Node{Kind::Empty, {}, {}, 0, 0, false});
    add(Node{Kind::Eps, {}, {}, 0, 0, true});
  }

  uint32_t set(PatternRanges r) {
    if (r.empty()) return kEmpty;
    return add(Node{Kind::Set, std::move(r), {}, 0, 0, false});
  }

  uint32_t cat(const std::vector<uint32_t>& in) {
    std::vector<uint32_t> v;
    for (uint32_t x : in) {
      if (x == kEmpty) return kEmpty;
      if (x == kEps) continue;
      if (nodes_[x].kind == Kind::Cat) {
        v.insert(v.end(), nodes_[x].kids.begin(), nodes_[x].kids.end());
      } else {
        v.push_back(x);
      }
    }
    if (v.empty()) return kEps;
    if (v.size() == 1) return v[0];
    bool nullable = true;
    for (uint32_t x : v) nullable = nullable && nodes_[x].nullable;
    return add(Node{Kind::Cat, {}, std::move(v), 0, 0, nullable});
  }

  uint32_t alt(const std::vector<uint32_t>& in) {
    std::vector<uint32_t> v;
    for (uint32_t x : in) {
      if (x == kEmpty) continue;
      if (nodes_[x].kind == Kind::Alt) {
        v.insert(v.end(), nodes_[x].kids.begin(), nodes_[x].kids.end());
      } else {
        v.push_back(x);
      }
    }
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    if (v.empty()) return kEmpty;
    if (v.size() == 1) return v[0];
    bool nullable = false;
    for (uint32_t x : v) nullable = nullable || nodes_[x].nullable;
    return add(Node{Kind::Alt, {}, std::move(v), 0, 0, nullable});
  }

  uint32_t conj(const std::vector<uint32_t>& in) {
    std::vector<uint32_t> v;
    for (uint32_t x : in) {
      if (x == kEmpty) return kEmpty;
      if (nodes_[x].kind == Kind::And) {
        v.insert(v.end(), nodes_[x].kids.begin(), nodes_[x].kids.end());
      } else {
        v.push_back(x);
      }
    }
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    bool nullable = true;
    for (uint32_t x : v) nullable = nullable && nodes_[x].nullable;
    if (std::find(v.begin(), v.end(), kEps) != v.end()) return nullable ? kEps : kEmpty;
    if (v.size() == 1) return v[0];
    return add(Node{Kind::And, {}, std::move(v), 0, 0, nullable});
  }

  uint32_t rep(uint32_t x, uint32_t lo, uint32_t hi) {
    if (hi == 0 || x == kEps) return kEps;
    if (x == kEmpty) return lo == 0 ? kEps : kEmpty;
    // A nullable body may stand for its own missing repeats.
    if (nodes_[x].nullable) lo = 0;
    if (lo == 1 && hi == 1) return x;
    return add(Node{Kind::Rep, {}, {x}, lo, hi, lo == 0});
  }

  // Pattern trees nest no deeper than the parser's group limit allows.
  uint32_t from_pattern(const PatternNode& n) {
    switch (n.kind) {
      case PatternNode::Kind::Set:
        return set(n.set);
      case PatternNode::Kind::Concat:
      case PatternNode::Kind::Group: {
        std::vector<uint32_t> v;
        for (const PatternNode& i : n.items) v.push_back(from_pattern(i));
        return n.kind == PatternNode::Kind::Concat ? cat(v) : alt(v);
      }
      case PatternNode::Kind::Repeat:
        return rep(from_pattern(n.items[0]), n.min, n.max.value_or(kInf));
    }
    return kEmpty;
  }

  // The strings that contain a match of the pattern.
  uint32_t search(const ParsedPattern& p) {
    const uint32_t any = rep(set({{0, 0xD7FF}, {0xE000, kMaxCodePoint}}), 0, kInf);
    auto around = [&](bool start, bool end, uint32_t body) {
      std::vector<uint32_t> v;
      if (!start) v.push_back(any);
      v.push_back(body);
      if (!end) v.push_back(any);
      return cat(v);
    };
    if (p.branch_anchors.empty()) return around(p.anchored_start, p.anchored_end, from_pattern(p.body));
    std::vector<uint32_t> branches;
    for (size_t i = 0; i < p.body.items.size(); ++i)
      branches.push_back(around(p.branch_anchors[i].first, p.branch_anchors[i].second, from_pattern(p.body.items[i])));
    return alt(branches);
  }

  bool nullable(uint32_t x) const { return nodes_[x].nullable; }

  uint32_t derivative(uint32_t x, uint32_t c) {
    const Node n = nodes_[x];  // copy: `add` may grow the table
    switch (n.kind) {
      case Kind::Empty:
      case Kind::Eps:
        return kEmpty;
      case Kind::Set:
        return contains(n.set, c) ? kEps : kEmpty;
      case Kind::Cat: {
        std::vector<uint32_t> alts;
        for (size_t i = 0; i < n.kids.size(); ++i) {
          std::vector<uint32_t> rest{derivative(n.kids[i], c)};
          rest.insert(rest.end(), n.kids.begin() + i + 1, n.kids.end());
          alts.push_back(cat(rest));
          if (!nodes_[n.kids[i]].nullable) break;
        }
        return alt(alts);
      }
      case Kind::Alt:
      case Kind::And: {
        std::vector<uint32_t> v;
        for (uint32_t k : n.kids) v.push_back(derivative(k, c));
        return n.kind == Kind::Alt ? alt(v) : conj(v);
      }
      case Kind::Rep: {
        const uint32_t x0 = n.kids[0];
        const uint32_t d = derivative(x0, c);
        return cat({d, rep(x0, n.lo == 0 ? 0 : n.lo - 1, n.hi == kInf ? kInf : n.hi - 1)});
      }
    }
    return kEmpty;
  }

  // The sets that can read the next character: a derivative depends only
  // on which of them hold the character.
  void first_sets(uint32_t x, std::set<uint32_t>& out) const {
    const Node& n = nodes_[x];
    switch (n.kind) {
      case Kind::Empty:
      case Kind::Eps:
        return;
      case Kind::Set:
        out.insert(x);
        return;
      case Kind::Cat:
        for (uint32_t k : n.kids) {
          first_sets(k, out);
          if (!nodes_[k].nullable) return;
        }
        return;
      case Kind::Alt:
      case Kind::And:
        for (uint32_t k : n.kids) first_sets(k, out);
        return;
      case Kind::Rep:
        first_sets(n.kids[0], out);
        return;
    }
  }

  const PatternRanges& ranges(uint32_t x) const { return nodes_[x].set; }

  static bool contains(const PatternRanges& set, uint32_t c) {
    auto it = std::upper_bound(set.begin(), set.end(), std::make_pair(c, kInf));
    return it != set.begin() && std::prev(it)->second >= c;
  }

 private:
  struct Node {
    Kind kind;
    PatternRanges set;
    std::vector<uint32_t> kids;
    uint32_t lo = 0, hi = 0;
    bool nullable = false;
  };

  uint32_t add(Node n) {
    std::string key = json_schema::cat(int(n.kind), ":", n.lo, ":", n.hi, ":");
    for (uint32_t k : n.kids) key += json_schema::cat(k, ",");
    key += ":";
    for (const auto& [lo, hi] : n.set) key += json_schema::cat(lo, "-", hi, ",");
    auto [it, fresh] = ids_.try_emplace(std::move(key), uint32_t(nodes_.size()));
    if (fresh) nodes_.push_back(std::move(n));
    return it->second;
  }

  std::vector<Node> nodes_;
  std::map<std::string, uint32_t> ids_;
};

std::string slashed(const std::string& p) { return cat("/", p, "/"); }

}  // namespace

PatternOverlap pattern_overlap(const ParsedPattern& a, const ParsedPattern& b, uint64_t fuel) {
  uint64_t budget = UINT64_MAX;
  return pattern_overlap(a, b, fuel, budget);
}

PatternOverlap pattern_overlap(const ParsedPattern& a, const ParsedPattern& b, uint64_t fuel, uint64_t& budget) {
  Exprs e;
  const uint32_t start = e.conj({e.search(a), e.search(b)});
  std::set<uint32_t> seen{start};
  std::deque<uint32_t> queue{start};
  while (!queue.empty()) {
    const uint32_t x = queue.front();
    queue.pop_front();
    if (e.nullable(x)) return PatternOverlap::Overlapping;
    // One character per class of characters the first sets agree on.
    std::set<uint32_t> sets;
    e.first_sets(x, sets);
    std::set<uint32_t> cuts{0, 0xD800, 0xE000, kMaxCodePoint + 1};
    for (uint32_t id : sets)
      for (const auto& [lo, hi] : e.ranges(id)) {
        cuts.insert(lo);
        cuts.insert(hi + 1);
      }
    std::set<std::vector<bool>> classes;
    for (auto it = cuts.begin(); std::next(it) != cuts.end(); ++it) {
      if (*it >= 0xD800 && *it < 0xE000) continue;  // surrogates are no characters
      if (*it > kMaxCodePoint) break;
      std::vector<bool> in;
      bool any = false;
      for (uint32_t id : sets) {
        in.push_back(Exprs::contains(e.ranges(id), *it));
        any = any || in.back();
      }
      if (!any || !classes.insert(std::move(in)).second) continue;
      if (fuel == 0 || budget == 0) return PatternOverlap::Unknown;
      --fuel;
      --budget;
      const uint32_t d = e.derivative(x, *it);
      if (d != Exprs::kEmpty && seen.insert(d).second) queue.push_back(d);
    }
  }
  return PatternOverlap::Disjoint;
}

Result<void> check_pattern_properties_object(const JsonValue& value) {
  if (!value.is_object() || value.members().size() < 2) return {};
  const auto& members = value.members();
  std::vector<ParsedPattern> parsed;
  for (const auto& [pattern, schema] : members) {
    Result<ParsedPattern> p = parse_pattern(pattern);
    if (!p.ok())
      return Error::grammar_parse(
          cat("invalid patternProperties regex ", quoted_debug(pattern), ": ", p.error().message()));
    parsed.push_back(std::move(*p));
  }
  uint64_t budget = kPatternMapOverlapFuel;
  for (size_t i = 0; i < parsed.size(); ++i) {
    for (size_t j = i + 1; j < parsed.size(); ++j) {
      switch (pattern_overlap(parsed[i], parsed[j], kPatternOverlapFuel, budget)) {
        case PatternOverlap::Disjoint:
          break;
        case PatternOverlap::Overlapping:
          return Error::grammar_parse(cat("patternProperty regexes ", slashed(members[i].first), " and ",
                                          slashed(members[j].first), " are not disjoint"));
        case PatternOverlap::Unknown:
          return Error::grammar_parse(cat("can't determine if patternProperty regexes ", slashed(members[i].first),
                                          " and ", slashed(members[j].first), " are disjoint"));
      }
    }
  }
  return {};
}

Result<void> walk_schema_for_pattern_properties(const JsonValue& doc) {
  std::vector<const JsonValue*> stack{&doc};
  while (!stack.empty()) {
    const JsonValue* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      if (const JsonValue* pp = v->find("patternProperties")) KESTRUM_TRY_VOID(check_pattern_properties_object(*pp));
      for (auto it = v->members().rbegin(); it != v->members().rend(); ++it) stack.push_back(&it->second);
    } else {
      for (auto it = v->items().rbegin(); it != v->items().rend(); ++it) stack.push_back(&*it);
    }
  }
  return {};
}

bool contains_kubernetes_schema_props_pattern_overlap(const JsonValue& doc) {
  std::vector<const JsonValue*> stack{&doc};
  while (!stack.empty()) {
    const JsonValue* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      const JsonValue* pp = v->find("patternProperties");
      if (pp && pp->is_object() && pp->find("additionalProperties") && pp->find("type")) return true;
      for (auto it = v->members().rbegin(); it != v->members().rend(); ++it) stack.push_back(&it->second);
    } else {
      for (auto it = v->items().rbegin(); it != v->items().rend(); ++it) stack.push_back(&*it);
    }
  }
  return false;
}

}  // namespace kestrum::json_schema
