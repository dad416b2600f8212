// Keys with single productions expanded, flattened on an explicit stack.
#include "grammar_normalize/staged_dedup.h"

#include <deque>
#include <optional>

#include <absl/container/flat_hash_set.h>

#include "base/invariant.h"

namespace kestrum::grammar_normalize {
namespace {

struct Facts {
  std::vector<std::optional<std::size_t>> first;  // handle of the first live rule
  std::vector<std::uint64_t> count;
  std::vector<bool> differing;
  std::vector<bool> expandable;
  bool single(std::uint32_t n) const { return n < first.size() && first[n] && !differing[n]; }
  bool can_expand(std::uint32_t n) const { return n < expandable.size() && expandable[n]; }
};

enum class Cache : std::uint8_t { Unknown, TooLong, Done };

}  // namespace

void dedup_edit(Edit& edit) {
  const View view = edit.view();
  std::uint64_t mentions = 0;
  view.for_each([&](const Rule& r) {
    ++mentions;
    for (const Symbol& s : r.rhs) mentions += s.is_nonterminal();
  });
  const std::uint64_t m = static_cast<std::uint64_t>(view.max_nt()) + 1;
  check_nonterminal_id_space(m, mentions, "rule deduplication");
  Facts f;
  f.first.assign(m, std::nullopt);
  f.count.assign(m, 0);
  f.differing.assign(m, false);
  for (std::size_t i = 0; i < view.size(); ++i) {
    const Rule& r = view.at(i);
    ++f.count[r.lhs];
    if (!f.first[r.lhs])
      f.first[r.lhs] = view.index(i);
    else if (edit.rule(*f.first[r.lhs]).rhs != r.rhs)
      f.differing[r.lhs] = true;
  }
  // Expandable: single productions whose single-production dependencies
  // all resolve (in-degree elimination; cycles stay positive).
  f.expandable.assign(m, false);
  std::vector<std::uint64_t> deps(m, 0);
  std::vector<std::vector<std::uint32_t>> users(m);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t n = 0; n < m; ++n) {
    if (!f.single(n)) continue;
    for (const Symbol& s : edit.rule(*f.first[n]).rhs)
      if (s.is_nonterminal() && f.single(s.id)) {
        ++deps[n];
        users[s.id].push_back(n);
      }
    if (deps[n] == 0) queue.push_back(n);
  }
  while (!queue.empty()) {
    const std::uint32_t n = queue.front();
    queue.pop_front();
    f.expandable[n] = true;
    for (std::uint32_t u : users[n])
      if (--deps[u] == 0) queue.push_back(u);
  }
  std::vector<Cache> state(m, Cache::Unknown);
  std::vector<std::vector<Symbol>> forms(m);
  auto flatten = [&](const std::vector<Symbol>& rhs) {
    struct Frame {
      std::vector<Symbol> out;
      const std::vector<Symbol>* source;
      std::size_t pos = 0;
      std::optional<std::uint32_t> of;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{{}, &rhs, 0, std::nullopt});
    for (;;) {
      check_invariant(!stack.empty(), "flattening has a root frame");
      Frame& top = stack.back();
      if (top.out.size() > kMaxFlattenedSymbols || top.pos == top.source->size()) {
        if (!top.of) return std::move(top.out);
        Frame done = std::move(top);
        stack.pop_back();
        check_invariant(!stack.empty(), "owned frame has a parent");
        Frame& parent = stack.back();
        if (done.out.size() <= kMaxFlattenedSymbols) {
          state[*done.of] = Cache::Done;
          forms[*done.of] = done.out;
          parent.out.insert(parent.out.end(), done.out.begin(), done.out.end());
        } else {
          state[*done.of] = Cache::TooLong;
          parent.out.push_back(Symbol::nonterminal(*done.of));
        }
        continue;
      }
      const Symbol s = (*top.source)[top.pos++];
      if (s.is_terminal() || !f.can_expand(s.id)) {
        top.out.push_back(s);
      } else if (state[s.id] == Cache::Unknown) {
        stack.push_back(Frame{{}, &edit.rule(*f.first[s.id]).rhs, 0, s.id});
      } else if (state[s.id] == Cache::TooLong || top.out.size() + forms[s.id].size() > kMaxFlattenedSymbols) {
        top.out.push_back(s);
      } else {
        top.out.insert(top.out.end(), forms[s.id].begin(), forms[s.id].end());
      }
    }
  };
  absl::flat_hash_set<std::pair<std::uint32_t, std::vector<Symbol>>> seen;
  std::vector<char> keep(view.size(), 1);
  for (std::size_t i = 0; i < view.size(); ++i) {
    const Rule& r = view.at(i);
    if (f.count[r.lhs] == 1) continue;
    bool expands = false;
    for (const Symbol& s : r.rhs) expands = expands || (s.is_nonterminal() && f.can_expand(s.id));
    std::vector<Symbol> key = r.rhs;
    if (expands) {
      std::vector<Symbol> flat = flatten(r.rhs);
      if (flat.size() <= kMaxFlattenedSymbols) key = std::move(flat);
    }
    keep[i] = seen.emplace(r.lhs, std::move(key)).second;
  }
  std::vector<std::size_t>& handles = edit.handles();
  check_invariant(keep.size() == handles.size(), "one dedup decision per rule");
  std::size_t w = 0;
  for (std::size_t i = 0; i < handles.size(); ++i)
    if (keep[i]) handles[w++] = handles[i];
  handles.resize(w);
}

}  // namespace kestrum::grammar_normalize
