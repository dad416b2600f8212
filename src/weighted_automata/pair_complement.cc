#include "weighted_automata/pair_complement.h"

#include "weight/weight_builder.h"
#include "weight/weight_intern.h"

namespace kestrum::weighted_automata {

Weight pair_complement(const Weight& w) {
  if (w.is_full()) return Weight::empty();
  if (w.is_empty()) return Weight::all();
  const SharedTokenSet all_tokens = shared_rangeset(TokenSet(0, UINT32_MAX));
  const TokenSet& everything = *all_tokens;
  CompactRangeBuilder b;
  uint64_t next = 0;  // first TSID not yet covered
  constexpr uint64_t kLastOrdinary = uint64_t{UINT32_MAX} - 1;
  for (const WeightMapEntry& e : w.range_entries()) {
    if (e.start > next) b.push(uint32_t(next), e.start - 1, all_tokens);
    TokenSet rest = TokenSet::set_difference(everything, *e.value);
    if (!rest.empty()) b.push(e.start, e.end, shared_rangeset(std::move(rest)));
    next = uint64_t{e.end} + 1;
  }
  if (next <= kLastOrdinary) b.push(uint32_t(next), uint32_t(kLastOrdinary), all_tokens);
  return b.finish();
}

}  // namespace kestrum::weighted_automata
