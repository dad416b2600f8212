#include "vocab/u8set.h"

#include <ostream>

#include "base/json.h"
#include "vocab/bitset.h"

namespace kestrum {

U8Set U8Set::from_bytes(std::span<const std::uint8_t> bytes) {
  U8Set s;
  for (std::uint8_t b : bytes) s.insert(b);
  return s;
}

U8Set U8Set::from_bytes(std::string_view bytes) {
  U8Set s;
  for (char c : bytes) s.insert(static_cast<std::uint8_t>(c));
  return s;
}

U8Set U8Set::from_range(std::uint8_t lo, std::uint8_t hi) {
  U8Set s;
  if (hi < lo) return s;
  // Counted with a wider type so that hi = 255 ends the loop.
  for (unsigned b = lo; b <= hi; ++b) s.insert(static_cast<std::uint8_t>(b));
  return s;
}

std::optional<std::uint8_t> U8Set::highest() const {
  for (int i = 3; i >= 0; --i) {
    const std::uint64_t w = word(static_cast<unsigned>(i));
    if (w != 0) return static_cast<std::uint8_t>(64 * i + 63 - std::countl_zero(w));
  }
  return std::nullopt;
}

std::string U8Set::debug_string() const {
  const unsigned n = count();
  if (n > 16) return json_internal::cat("U8Set(", n, " bytes)");
  std::string out = "U8Set([";
  bool first = true;
  for (std::uint8_t b : *this) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(b);
  }
  out += "])";
  return out;
}

std::ostream& operator<<(std::ostream& os, const U8Set& s) { return os << s.debug_string(); }

void U8Set::write_binary(ByteWriter& out) const {
  for (unsigned i = 0; i < 4; ++i) out.write_u64(word(i));
}

Result<U8Set> U8Set::read_binary(ByteReader& in) {
  if (in.remaining() < 32)
    return Error::serialization("unexpected end of input while reading U8Set");
  std::uint64_t w[4];
  for (std::uint64_t& x : w) x = *in.read_u64();
  U8Set s;
  s.lo = (static_cast<Half>(w[1]) << 64) | w[0];
  s.hi = (static_cast<Half>(w[3]) << 64) | w[2];
  return s;
}

namespace {

namespace od = simdjson::ondemand;
using json_internal::json_error;
using json_internal::simdjson_error;

constexpr std::string_view kU8SetExpected = "struct U8Set";

Result<U8Set::Half> read_half(od::value v) {
  return json_internal::read_unsigned(v, ~U8Set::Half{0}, "u128");
}

}  // namespace

template <class JsonValue>
Result<U8Set> U8Set::from_json(JsonValue value) {
  static_assert(std::is_same_v<JsonValue, od::value>);
  std::optional<Half> lo, hi;
  KESTRUM_TRY_VOID(json_internal::read_struct(
      value, "U8Set", {"lo", "hi"}, [&](std::size_t field, od::value v) -> Result<void> {
        KESTRUM_TRY(Half half, read_half(v));
        (field == 0 ? lo : hi) = half;
        return {};
      }));
  return U8Set{*lo, *hi};
}

template Result<U8Set> U8Set::from_json<od::value>(od::value);

Result<U8Set> U8Set::from_json_text(std::string_view text) {
  return json_internal::parse_document<U8Set>(text, kU8SetExpected,
                                              [](od::value v) { return U8Set::from_json(v); });
}

}  // namespace kestrum
