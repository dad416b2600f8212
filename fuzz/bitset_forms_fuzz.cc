// Bit sets, byte sets and byte-transition lists in their binary and JSON
// forms (first input byte picks one of six readers). A value that loads
// must write back to bytes that load to an equal value, and its queries
// (iteration, membership, counts) must agree with each other.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "fuzz_support.h"
#include "vocab/bitset.h"
#include "vocab/char_transitions.h"
#include "vocab/u8set.h"

using namespace kestrum;

namespace {

template <class T>
void binary_round_trip(const T& v) {
  ByteWriter w;
  v.write_binary(w);
  const std::vector<std::uint8_t> bytes = w.take();
  ByteReader r(bytes);
  Result<T> back = T::read_binary(r);
  fuzz::check(back.ok() && r.remaining() == 0, "written value does not reload");
  fuzz::check(back.value() == v, "binary round trip changed the value");
}

void check_bitset(const BitSet& b) {
  binary_round_trip(b);
  std::uint64_t ones = 0;
  std::uint64_t last = 0;
  for (std::uint64_t i : b.iter_ones()) {
    fuzz::check(i < b.len() && b.contains(i), "bit set iterates a bit it does not hold");
    fuzz::check(ones == 0 || i > last, "bit set iterates out of order");
    last = i;
    ++ones;
  }
  fuzz::check(!b.contains(b.len()), "bit set holds a bit past its length");
}

void check_u8set(const U8Set& s) {
  binary_round_trip(s);
  unsigned n = 0;
  for (int b = 0; b < 256; ++b) n += s.contains(static_cast<std::uint8_t>(b)) ? 1 : 0;
  fuzz::check(n == s.count(), "byte set count differs from its members");
}

void check_transitions(const CharTransitions& t) {
  binary_round_trip(t);
  fuzz::check(CharTransitions::strictly_ascending(t.entries()), "loaded transitions not ascending");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Selected in = fuzz::select(data, size);
  const std::string_view text(reinterpret_cast<const char*>(in.bytes.data()), in.bytes.size());
  ByteReader r(in.bytes);
  switch (in.selector % 6) {
    case 0:
      if (Result<BitSet> b = BitSet::read_binary(r); b.ok()) check_bitset(b.value());
      break;
    case 1:
      if (Result<BitSet> b = BitSet::from_json_text(text); b.ok()) check_bitset(b.value());
      break;
    case 2:
      if (Result<U8Set> s = U8Set::read_binary(r); s.ok()) check_u8set(s.value());
      break;
    case 3:
      if (Result<U8Set> s = U8Set::from_json_text(text); s.ok()) check_u8set(s.value());
      break;
    case 4:
      if (Result<CharTransitions> t = CharTransitions::read_binary(r); t.ok()) check_transitions(t.value());
      break;
    case 5:
      if (Result<CharTransitions> t = CharTransitions::from_json_text(text); t.ok())
        check_transitions(t.value());
      break;
  }
  return 0;
}
