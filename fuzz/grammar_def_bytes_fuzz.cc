// The byte form of flat grammar records: rule lists, single rules and
// symbols, and the optional direct-regular automaton (first input byte picks
// one). A record that loads must write back to bytes that load to an equal
// record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "fuzz_support.h"
#include "grammar/grammar_def.h"
#include "grammar/grammar_def_bytes.h"

using namespace kestrum;
using namespace kestrum::grammar;

namespace {

template <class T, class Read, class Write>
void round_trip(std::span<const std::uint8_t> bytes, Read read, Write write) {
  ByteReader r(bytes);
  Result<T> v = read(r);
  if (!v.ok()) return;
  ByteWriter w;
  write(w, v.value());
  const std::vector<std::uint8_t> again = w.take();
  ByteReader r2(again);
  Result<T> back = read(r2);
  fuzz::check(back.ok() && r2.remaining() == 0, "written record does not reload");
  fuzz::check(back.value() == v.value(), "record round trip changed it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Selected in = fuzz::select(data, size);
  switch (in.selector % 4) {
    case 0:
      round_trip<std::vector<Rule>>(
          in.bytes, [](ByteReader& r) { return read_rules(r); },
          [](ByteWriter& w, const std::vector<Rule>& v) { write_rules(w, v); });
      break;
    case 1:
      round_trip<Rule>(
          in.bytes, [](ByteReader& r) { return read_rule(r); },
          [](ByteWriter& w, const Rule& v) { write_rule(w, v); });
      break;
    case 2:
      round_trip<Symbol>(
          in.bytes, [](ByteReader& r) { return read_symbol(r); },
          [](ByteWriter& w, const Symbol& v) { write_symbol(w, v); });
      break;
    case 3:
      round_trip<std::optional<DirectRegularAutomaton>>(
          in.bytes, [](ByteReader& r) { return read_optional_direct_regular_automaton(r); },
          [](ByteWriter& w, const std::optional<DirectRegularAutomaton>& v) {
            write_optional_direct_regular_automaton(w, v);
          });
      break;
  }
  return 0;
}
