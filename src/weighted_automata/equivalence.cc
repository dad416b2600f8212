// Difference search between two acyclic DWAs.
#include "weighted_automata/equivalence.h"

#include <deque>
#include <set>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"

namespace kestrum::weighted_automata {
namespace {

struct ProductState {
  std::optional<uint32_t> a;
  std::optional<uint32_t> b;
  Weight wa;
  Weight wb;
  friend bool operator==(const ProductState& x, const ProductState& y) {
    return x.a == y.a && x.b == y.b && x.wa == y.wa && x.wb == y.wb;
  }
  template <typename H>
  friend H AbslHashValue(H h, const ProductState& p) {
    return H::combine(std::move(h), p.a, p.b, p.wa.structural_hash_cached(), p.wb.structural_hash_cached());
  }
};

const DWAState* state_of(const DWA& d, const std::optional<uint32_t>& s) {
  return s && *s < d.states.size() ? &d.states[*s] : nullptr;
}

Weight final_value(const DWAState* s, const Weight& path) {
  if (!s || !s->final_weight) return Weight::empty();
  return path.intersection(*s->final_weight);
}

// Successor on one side: (state, weight) or (absent, empty).
std::pair<std::optional<uint32_t>, Weight> step(const DWAState* s, const Weight& path, int32_t label) {
  if (s) {
    if (const DwaEdge* e = s->transitions.find(label)) {
      Weight x = path.intersection(e->weight);
      if (!x.is_empty()) return {e->target, std::move(x)};
    }
  }
  return {std::nullopt, Weight::empty()};
}

}  // namespace

WaResult<std::optional<std::vector<int32_t>>> find_difference(const DWA& a, const DWA& b) {
  if (!a.is_acyclic() || !b.is_acyclic())
    return Error::compilation("exact weighted DWA equivalence currently supports only acyclic inputs");
  absl::flat_hash_set<ProductState> visited;
  std::deque<std::pair<ProductState, std::vector<int32_t>>> queue;
  ProductState init{a.start_state, b.start_state, Weight::all(), Weight::all()};
  visited.insert(init);
  queue.emplace_back(std::move(init), std::vector<int32_t>{});
  std::set<int32_t> labels;
  while (!queue.empty()) {
    auto [p, word] = std::move(queue.front());
    queue.pop_front();
    const DWAState* sa = state_of(a, p.a);
    const DWAState* sb = state_of(b, p.b);
    if (!(final_value(sa, p.wa) == final_value(sb, p.wb))) return std::optional<std::vector<int32_t>>(word);
    labels.clear();
    if (sa) sa->transitions.for_each_entry([&](int32_t l, uint32_t, const Weight&) { labels.insert(l); });
    if (sb) sb->transitions.for_each_entry([&](int32_t l, uint32_t, const Weight&) { labels.insert(l); });
    for (int32_t l : labels) {
      auto [na, wa] = step(sa, p.wa, l);
      auto [nb, wb] = step(sb, p.wb, l);
      if (wa.is_empty() && wb.is_empty()) continue;
      ProductState next{na, nb, std::move(wa), std::move(wb)};
      if (!visited.insert(next).second) continue;
      std::vector<int32_t> w = word;
      w.push_back(l);
      queue.emplace_back(std::move(next), std::move(w));
    }
  }
  return std::optional<std::vector<int32_t>>();
}

std::string word_list_text(const std::vector<int32_t>& word) {
  std::string out = "[";
  for (size_t i = 0; i < word.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(word[i]);
  }
  return out + "]";
}

}  // namespace kestrum::weighted_automata
