#include "vocab/char_transitions.h"

#include "base/json.h"
#include "vocab/bitset.h"

namespace kestrum {

namespace {

namespace od = simdjson::ondemand;
using json_internal::json_error;
using json_internal::simdjson_error;

constexpr std::size_t kBinaryEntryBytes = 5;  // u8 byte + u32 target
constexpr std::string_view kExpected = "struct CharTransitions";

Error truncated() {
  return Error::serialization("unexpected end of input while reading CharTransitions");
}

Error not_ascending() {
  return Error::serialization("invalid CharTransitions: bytes are not strictly ascending");
}

// One [byte, target] pair.
Result<CharTransitions::Entry> read_entry(od::value value) {
  od::json_type type;
  if (auto err = value.type().get(type)) return simdjson_error(err);
  if (type != od::json_type::array) return json_internal::invalid_type(value, "a tuple of size 2");
  od::array arr;
  if (auto err = value.get_array().get(arr)) return simdjson_error(err);
  CharTransitions::Entry e{0, 0};
  std::size_t count = 0;
  for (auto item : arr) {
    od::value v;
    if (auto err = item.get(v)) return simdjson_error(err);
    if (count == 0) {
      KESTRUM_TRY(unsigned __int128 b, json_internal::read_unsigned(v, 255, "u8"));
      e.byte = static_cast<std::uint8_t>(b);
    } else if (count == 1) {
      KESTRUM_TRY(unsigned __int128 t, json_internal::read_unsigned(v, UINT32_MAX, "u32"));
      e.value = static_cast<std::uint32_t>(t);
    }
    ++count;
  }
  if (count != 2)
    return json_error(json_internal::cat("invalid length ", count, ", expected a tuple of size 2"));
  return e;
}

Result<std::vector<CharTransitions::Entry>> read_entries(od::value value) {
  od::json_type type;
  if (auto err = value.type().get(type)) return simdjson_error(err);
  if (type != od::json_type::array) return json_internal::invalid_type(value, "a sequence");
  od::array arr;
  if (auto err = value.get_array().get(arr)) return simdjson_error(err);
  std::vector<CharTransitions::Entry> entries;
  for (auto item : arr) {
    od::value v;
    if (auto err = item.get(v)) return simdjson_error(err);
    KESTRUM_TRY(CharTransitions::Entry e, read_entry(v));
    entries.push_back(e);
  }
  return entries;
}

}  // namespace

template <>
void CharTransitions::write_binary(ByteWriter& out) const {
  out.write_u64(entries_.size());
  for (const Entry& e : entries_) {
    out.write_u8(e.byte);
    out.write_u32(e.value);
  }
}

template <>
Result<CharTransitions> CharTransitions::read_binary(ByteReader& in) {
  const std::optional<std::uint64_t> n = in.read_u64();
  if (!n) return truncated();
  if (!in.fits(*n, kBinaryEntryBytes)) return truncated();
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(*n));
  for (std::uint64_t i = 0; i < *n; ++i) {
    const std::uint8_t b = *in.read_u8();
    const std::uint32_t v = *in.read_u32();
    entries.push_back(Entry{b, v});
  }
  if (!strictly_ascending(entries)) return not_ascending();
  CharTransitions t;
  t.entries_ = std::move(entries);
  return t;
}

// Written for u32 targets, the only instantiation.
template <class V>
template <class JsonValue>
Result<BasicCharTransitions<V>> BasicCharTransitions<V>::from_json(JsonValue value) {
  static_assert(std::is_same_v<V, std::uint32_t> && std::is_same_v<JsonValue, od::value>);
  std::optional<std::vector<Entry>> entries;
  KESTRUM_TRY_VOID(json_internal::read_struct(
      value, "CharTransitions", {"entries"}, [&](std::size_t, od::value v) -> Result<void> {
        KESTRUM_TRY(entries, read_entries(v));
        return {};
      }));
  if (!strictly_ascending(*entries)) return not_ascending();
  CharTransitions t;
  t.entries_ = std::move(*entries);
  return t;
}

template Result<CharTransitions> CharTransitions::from_json<od::value>(od::value);

template <>
Result<CharTransitions> CharTransitions::from_json_text(std::string_view text) {
  return json_internal::parse_document<CharTransitions>(
      text, kExpected, [](od::value v) { return CharTransitions::from_json(v); });
}

}  // namespace kestrum
