// Weight pools ("WPL3", "WPL2", "WPL1") and the packed run-time view of
// "WPL3". A pool that decodes must re-encode to bytes that decode to the same
// weights; a "WPL3" pool that the packed view loads must answer every lookup
// as the decoded weights do, and the two loaders must agree on acceptance.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "weight/packed_weight_pool.h"
#include "weight/weight.h"
#include "weight/weight_pool.h"

using namespace kestrum;

namespace {

bool is_v3(std::span<const std::uint8_t> b) {
  return b.size() >= 4 && b[0] == 'W' && b[1] == 'P' && b[2] == 'L' && b[3] == '3';
}

// The token set of `tsid` in the packed view, as a range set.
TokenSet packed_tokens(const PackedRuntimePoolWeightRef& w, std::uint32_t tsid) {
  std::optional<PackedRuntimePoolTokenSetRef> set = w.token_set_for_tsid(tsid);
  return set ? set->to_range_set() : TokenSet();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  Result<std::vector<Weight>> weights = unpack_pooled_weights(bytes);
  Result<PackedRuntimeWeightPool> packed = PackedRuntimeWeightPool::from_packed_bytes(bytes);
  if (is_v3(bytes)) fuzz::check(weights.ok() == packed.ok(), "pool decoder and packed view disagree");
  if (!weights.ok()) return 0;

  const std::vector<std::uint8_t> again = pack_pooled_weights(weights.value());
  Result<std::vector<Weight>> reread = unpack_pooled_weights(again);
  fuzz::check_ok(reread, "re-encoded pool does not decode");
  fuzz::check(reread.value() == weights.value(), "pool round trip changed the weights");
  Result<PackedRuntimeWeightPool> packed_again = PackedRuntimeWeightPool::from_packed_bytes(again);
  fuzz::check_ok(packed_again, "re-encoded pool does not load as a packed view");

  if (!packed.ok()) return 0;
  const PackedRuntimeWeightPool& pool = packed.value();
  fuzz::check(pool.weight_count() == weights->size(), "packed view weight count");
  for (std::uint32_t i = 0; i < pool.weight_count(); ++i) {
    const Weight& w = weights.value()[i];
    const PackedRuntimePoolWeightRef ref = pool.weight(i);
    fuzz::check(ref.is_full() == w.is_full(), "packed view full flag");
    if (ref.is_full()) continue;
    for (const auto& [range, set] : ref.entries()) {
      // Probe both ends of every entry: the decoded weight must hold the
      // same tokens there.
      for (std::uint32_t tsid : {range.start, range.end}) {
        fuzz::check(packed_tokens(ref, tsid) == w.tokens_for_tsid(tsid),
                    "packed view and decoded weight disagree on a token set");
      }
      (void)set;
    }
  }
  return 0;
}
