// Record encoding: the schema-driven binary layout of every saved record.
//
// Nothing in the bytes names a field or a type; writer and reader agree on
// the field order. Layout:
//   integers, floats     fixed width, little-endian (sizes and counts u64)
//   bool                 one byte, 0 or 1
//   std::optional<T>     one byte 0 (absent) or 1 then the value
//   sequences, sets      u64 count, then the elements
//   maps                 u64 count, then key, value per entry
//   std::string          u64 byte count, then the bytes
//   std::array, pair, tuple, records
//                        the elements/fields in order, nothing between
//   std::variant, counted enums (see record_enum_count)
//                        u32 variant index (declaration order), then the
//                        variant's value
//   shared_ptr/unique_ptr
//                        the pointee itself (a null pointer cannot be
//                        encoded: internal invariant failure)
// e.g. a (u32, u16) pair is 6 bytes; an array of three of them 8 + 3*6.
//
// A record opts in by listing its fields in order:
//   struct Span { std::uint32_t start; std::uint16_t len;
//                 KESTRUM_RECORD_FIELDS(start, len) };
// (decoding default-constructs the record, then fills the fields). A type
// that needs its own layout specialises `RecordCodec<T>` with
//   template <class Sink> static void encode(Sink&, const T&);
//   static bool decode(RecordDecoder&, T&);
//   static constexpr std::size_t min_size = ...;   // optional, default 1
// where Sink is ByteWriter or RecordSizeCounter (same write_* methods).
//
// Decoding consumes one value from the front of the input and leaves the
// rest unread. Errors are the texts below; the first one ends decoding and
// the partly built value is released by the caller. Before reading the
// elements of a container the decoder reserves at most 1 MiB worth of them
// (and never more than the remaining input could encode), then grows as
// elements arrive, so a corrupt count fails at the end of the input instead
// of exhausting memory. Every container element encodes in at least one
// byte (checked at compile time), so decoding time is bounded by the input.
// Encoders and decoders are per-call values; nothing is shared.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/invariant.h"

namespace kestrum {

// Error texts of the decoder.
inline constexpr std::string_view kRecordEofError = "io error: unexpected end of file";
std::string record_bool_error(std::uint8_t found);
std::string record_option_tag_error(std::uint8_t found);
// "invalid value: integer `{index}`, expected {expected}".
std::string record_variant_error(std::uint32_t index, std::string_view expected);
// "variant index 0 <= i < {count}".
std::string record_variant_range(std::uint32_t count);

// Upper bound on the bytes a decoder reserves for one container before its
// elements arrive.
inline constexpr std::size_t kRecordReserveCapBytes = std::size_t{1} << 20;
// Nesting bound for composite values (records, containers, optionals,
// variants, pointers): a recursive record type (a tree through a vector or a
// pointer) decodes recursively, so corrupt input must not be able to nest
// deeper than the stack allows. Far above any nesting a real record has.
inline constexpr std::size_t kRecordMaxDepth = 1024;

// Counts bytes with the writer's interface; encoded_size() runs the same
// walk as encoding through it.
class RecordSizeCounter {
 public:
  std::size_t size() const { return n_; }
  void write_u8(std::uint8_t) { n_ += 1; }
  void write_u16(std::uint16_t) { n_ += 2; }
  void write_u32(std::uint32_t) { n_ += 4; }
  void write_u64(std::uint64_t) { n_ += 8; }
  void write_i8(std::int8_t) { n_ += 1; }
  void write_i16(std::int16_t) { n_ += 2; }
  void write_i32(std::int32_t) { n_ += 4; }
  void write_i64(std::int64_t) { n_ += 8; }
  void write_f32(float) { n_ += 4; }
  void write_f64(double) { n_ += 8; }
  void write_bytes(std::span<const std::uint8_t> b) { n_ += b.size(); }
  void write_chars(std::string_view s) { n_ += s.size(); }

 private:
  std::size_t n_ = 0;
};

// Declares the fields of a record, in encoding order.
#define KESTRUM_RECORD_FIELDS(...)                                  \
  auto record_fields() { return std::tie(__VA_ARGS__); }            \
  auto record_fields() const { return std::tie(__VA_ARGS__); }

// A fieldless tagged union as a C++ enum: values 0..count-1, encoded as a
// u32 variant index, checked against the count on decoding. Declare the
// count next to the enum (found by argument-dependent lookup):
//   enum class Shade : std::uint8_t { Red, Green, Blue };
//   constexpr std::uint32_t record_enum_count(Shade) { return 3; }
// or specialise RecordEnumTraits<Shade> { static constexpr std::uint32_t
// count = 3; } in namespace kestrum. Enums without either do not encode.
template <class E>
struct RecordEnumTraits;

template <class T, class Enable = void>
struct RecordCodec;  // generic codec defined below; specialise to customise

class RecordDecoder {
 public:
  explicit RecordDecoder(std::span<const std::uint8_t> bytes) : r_(bytes) {}

  // Reads one value into `out`; false after the first error.
  template <class T>
  bool read(T& out);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::size_t position() const { return r_.position(); }
  std::size_t remaining() const { return r_.remaining(); }
  ByteReader& reader() { return r_; }

  // Records the first error; always returns false.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    if (error_.empty()) error_ = "record decode failed";
    return false;
  }
  bool fail_eof() { return fail(std::string(kRecordEofError)); }

  // Reads a u64 count (end of input is an error).
  bool read_count(std::uint64_t& n) {
    if (!ok()) return false;
    auto v = r_.read_u64();
    if (!v) return fail_eof();
    n = *v;
    return true;
  }
  // Reads a u32 variant index and checks it against `count` variants.
  bool read_variant_index(std::uint32_t count, std::uint32_t& index) {
    return read_variant_index(count, record_variant_range(count), index);
  }
  bool read_variant_index(std::uint32_t count, std::string_view range_text,
                          std::uint32_t& index) {
    if (!ok()) return false;
    auto v = r_.read_u32();
    if (!v) return fail_eof();
    if (*v >= count) return fail(record_variant_error(*v, range_text));
    index = *v;
    return true;
  }

  // How many elements of `elem_size` bytes in memory (at least
  // `min_encoded` bytes each on the wire) to reserve for a declared count.
  std::size_t reserve_hint(std::uint64_t count, std::size_t elem_size,
                           std::size_t min_encoded) const {
    const std::uint64_t by_cap =
        kRecordReserveCapBytes / (elem_size == 0 ? 1 : elem_size);
    const std::uint64_t by_input =
        r_.remaining() / (min_encoded == 0 ? 1 : min_encoded);
    std::uint64_t n = count;
    if (n > by_cap) n = by_cap;
    if (n > by_input) n = by_input;
    return static_cast<std::size_t>(n);
  }

  // Nesting guard (see kRecordMaxDepth); read() applies it to every
  // composite value.
  bool enter_nested() {
    if (depth_ >= kRecordMaxDepth)
      return fail("record nesting exceeds " + std::to_string(kRecordMaxDepth) +
                  " levels");
    ++depth_;
    return true;
  }
  void leave_nested() { --depth_; }

 private:
  ByteReader r_;
  std::string error_;
  std::size_t depth_ = 0;
};

// Appends the encoding of `v` to `sink` (ByteWriter or RecordSizeCounter).
template <class T, class Sink>
void record_encode(Sink& sink, const T& v) {
  RecordCodec<T>::encode(sink, v);
}

// Appends the encoding of `v` to `out`.
template <class T>
void encode_record(const T& v, std::vector<std::uint8_t>& out) {
  ByteWriter w(out);
  record_encode(w, v);
}
template <class T>
std::vector<std::uint8_t> encode_record(const T& v) {
  std::vector<std::uint8_t> out;
  encode_record(v, out);
  return out;
}

// The number of bytes encode_record would append.
template <class T>
std::size_t encoded_size(const T& v) {
  RecordSizeCounter c;
  record_encode(c, v);
  return c.size();
}

// A decoded value and the position just after it.
template <class T>
struct Decoded {
  T value;
  std::size_t end;
};

// Decodes one T from the front of `bytes`. On failure the Error has kind
// Serialization and the decoder's text as its message (enclosing loaders
// usually re-wrap message()).
template <class T>
Result<Decoded<T>> decode_record(std::span<const std::uint8_t> bytes) {
  RecordDecoder d(bytes);
  Decoded<T> out{T{}, 0};
  if (!d.read(out.value)) return Error::serialization(d.error());
  out.end = d.position();
  return out;
}

// ---------------------------------------------------------------------------
// Generic codec.

namespace record_internal {

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class U>
struct IsSharedPtr<std::shared_ptr<U>> : std::true_type {};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class U>
struct IsUniquePtr<std::unique_ptr<U>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... U>
struct IsVariant<std::variant<U...>> : std::true_type {};
template <class T>
struct IsPairOrTuple : std::false_type {};
template <class A, class B>
struct IsPairOrTuple<std::pair<A, B>> : std::true_type {};
template <class... U>
struct IsPairOrTuple<std::tuple<U...>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class U, std::size_t N>
struct IsStdArray<std::array<U, N>> : std::true_type {};
template <class T>
struct IsString : std::false_type {};
template <class C, class Tr, class A>
struct IsString<std::basic_string<C, Tr, A>> : std::true_type {};

template <class T>
concept HasFields = requires(T& t) { t.record_fields(); };
template <class T>
concept HasEnumTraits = requires { RecordEnumTraits<T>::count; };
template <class T>
concept HasEnumCount = requires(T e) {
  { record_enum_count(e) } -> std::convertible_to<std::uint32_t>;
};
template <class T>
concept IsRecordEnum = std::is_enum_v<T> && (HasEnumTraits<T> || HasEnumCount<T>);

template <class T>
constexpr std::uint32_t enum_count() {
  if constexpr (HasEnumTraits<T>)
    return RecordEnumTraits<T>::count;
  else
    return record_enum_count(T{});
}
template <class T>
concept MapLike = requires(T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.size();
  m.begin();
  m.end();
  m.try_emplace(std::declval<typename T::key_type>());
};
template <class T>
concept SetLike = !MapLike<T> && requires(T& s) {
  typename T::key_type;
  s.size();
  s.insert(std::declval<typename T::key_type>());
};
template <class T>
concept SequenceLike = !MapLike<T> && !SetLike<T> && !IsString<T>::value &&
                       requires(T& c) {
                         typename T::value_type;
                         c.size();
                         c.emplace_back();
                         c.back();
                       };

template <class T>
constexpr std::size_t min_size();

template <class Tup, std::size_t... I>
constexpr std::size_t tuple_min_size(std::index_sequence<I...>) {
  return (std::size_t{0} + ... +
          min_size<std::remove_cvref_t<std::tuple_element_t<I, Tup>>>());
}

template <class T>
concept HasCustomMinSize = requires { RecordCodec<T>::min_size; };

// Smallest encoding of a T, used to bound reservations by the input and to
// refuse containers of zero-byte elements.
template <class T>
constexpr std::size_t min_size() {
  if constexpr (HasCustomMinSize<T>) {
    return RecordCodec<T>::min_size;
  } else if constexpr (std::is_same_v<T, bool>) {
    return 1;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return sizeof(T);
  } else if constexpr (IsRecordEnum<T>) {
    return 4;
  } else if constexpr (IsOptional<T>::value) {
    return 1;
  } else if constexpr (IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    return 1;  // lower bound; a recursive pointee would not terminate here
  } else if constexpr (IsVariant<T>::value) {
    return 4;
  } else if constexpr (IsPairOrTuple<T>::value) {
    return tuple_min_size<T>(std::make_index_sequence<std::tuple_size_v<T>>());
  } else if constexpr (IsStdArray<T>::value) {
    return std::tuple_size_v<T> * min_size<typename T::value_type>();
  } else if constexpr (HasFields<T>) {
    using Tie = decltype(std::declval<T&>().record_fields());
    return tuple_min_size<Tie>(std::make_index_sequence<std::tuple_size_v<Tie>>());
  } else if constexpr (MapLike<T> || SetLike<T> || SequenceLike<T> ||
                       IsString<T>::value) {
    return 8;
  } else {
    return 1;  // custom codec without a declared minimum
  }
}

template <class T, class Sink>
void encode_int(Sink& s, T v) {
  using U = std::make_unsigned_t<T>;
  const U u = static_cast<U>(v);
  if constexpr (sizeof(T) == 1) s.write_u8(static_cast<std::uint8_t>(u));
  else if constexpr (sizeof(T) == 2) s.write_u16(static_cast<std::uint16_t>(u));
  else if constexpr (sizeof(T) == 4) s.write_u32(static_cast<std::uint32_t>(u));
  else s.write_u64(static_cast<std::uint64_t>(u));
}

template <class T>
bool decode_int(RecordDecoder& d, T& out) {
  ByteReader& r = d.reader();
  if constexpr (sizeof(T) == 1) {
    auto v = r.read_u8();
    if (!v) return d.fail_eof();
    out = static_cast<T>(*v);
  } else if constexpr (sizeof(T) == 2) {
    auto v = r.read_u16();
    if (!v) return d.fail_eof();
    out = static_cast<T>(*v);
  } else if constexpr (sizeof(T) == 4) {
    auto v = r.read_u32();
    if (!v) return d.fail_eof();
    out = static_cast<T>(*v);
  } else {
    static_assert(sizeof(T) == 8, "integers of 1, 2, 4 or 8 bytes");
    auto v = r.read_u64();
    if (!v) return d.fail_eof();
    out = static_cast<T>(*v);
  }
  return true;
}

template <class Sink, class Tup, std::size_t... I>
void encode_tuple(Sink& s, const Tup& t, std::index_sequence<I...>) {
  (record_encode<std::remove_cvref_t<std::tuple_element_t<I, Tup>>>(
       s, std::get<I>(t)),
   ...);
}

template <class Tup, std::size_t... I>
bool decode_tuple(RecordDecoder& d, Tup& t, std::index_sequence<I...>) {
  return (d.read(std::get<I>(t)) && ...);
}

template <class V, std::size_t I = 0>
bool decode_variant_alt(RecordDecoder& d, std::uint32_t index, V& out) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) {
      using Alt = std::variant_alternative_t<I, V>;
      Alt alt{};
      if (!d.read(alt)) return false;
      out.template emplace<I>(std::move(alt));
      return true;
    }
    return decode_variant_alt<V, I + 1>(d, index, out);
  } else {
    return d.fail("variant index out of range");  // checked by the caller
  }
}

}  // namespace record_internal

template <class T, class Enable>
struct RecordCodec {
  template <class Sink>
  static void encode(Sink& s, const T& v) {
    using namespace record_internal;
    if constexpr (std::is_same_v<T, bool>) {
      s.write_u8(v ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      encode_int(s, v);
    } else if constexpr (std::is_same_v<T, float>) {
      s.write_f32(v);
    } else if constexpr (std::is_same_v<T, double>) {
      s.write_f64(v);
    } else if constexpr (IsRecordEnum<T>) {
      s.write_u32(static_cast<std::uint32_t>(v));
    } else if constexpr (IsString<T>::value) {
      static_assert(sizeof(typename T::value_type) == 1, "byte strings only");
      s.write_u64(v.size());
      s.write_chars(std::string_view(reinterpret_cast<const char*>(v.data()),
                                     v.size()));
    } else if constexpr (IsOptional<T>::value) {
      s.write_u8(v.has_value() ? 1 : 0);
      if (v) record_encode<typename T::value_type>(s, *v);
    } else if constexpr (IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
      if (!v) fail_internal_invariant("record encode: null pointer field");
      record_encode<typename T::element_type>(s, *v);
    } else if constexpr (IsVariant<T>::value) {
      s.write_u32(static_cast<std::uint32_t>(v.index()));
      std::visit(
          [&s](const auto& alt) {
            record_encode<std::remove_cvref_t<decltype(alt)>>(s, alt);
          },
          v);
    } else if constexpr (IsPairOrTuple<T>::value) {
      encode_tuple(s, v, std::make_index_sequence<std::tuple_size_v<T>>());
    } else if constexpr (IsStdArray<T>::value) {
      for (const auto& e : v) record_encode<typename T::value_type>(s, e);
    } else if constexpr (HasFields<T>) {
      const auto fields = v.record_fields();
      encode_tuple(s, fields,
                   std::make_index_sequence<std::tuple_size_v<decltype(fields)>>());
    } else if constexpr (MapLike<T>) {
      s.write_u64(v.size());
      for (const auto& [k, m] : v) {
        record_encode<typename T::key_type>(s, k);
        record_encode<typename T::mapped_type>(s, m);
      }
    } else if constexpr (SetLike<T>) {
      s.write_u64(v.size());
      for (const auto& k : v) record_encode<typename T::key_type>(s, k);
    } else if constexpr (SequenceLike<T>) {
      s.write_u64(v.size());
      // The explicit element type lets std::vector<bool> proxies convert.
      for (const auto& e : v) record_encode<typename T::value_type>(s, e);
    } else {
      static_assert(sizeof(T) == 0,
                    "no record encoding for this type: add "
                    "KESTRUM_RECORD_FIELDS or specialise RecordCodec");
    }
  }

  static bool decode(RecordDecoder& d, T& out) {
    using namespace record_internal;
    ByteReader& r = d.reader();
    if constexpr (std::is_same_v<T, bool>) {
      auto b = r.read_u8();
      if (!b) return d.fail_eof();
      if (*b > 1) return d.fail(record_bool_error(*b));
      out = *b == 1;
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      return decode_int(d, out);
    } else if constexpr (std::is_same_v<T, float>) {
      auto v = r.read_f32();
      if (!v) return d.fail_eof();
      out = *v;
      return true;
    } else if constexpr (std::is_same_v<T, double>) {
      auto v = r.read_f64();
      if (!v) return d.fail_eof();
      out = *v;
      return true;
    } else if constexpr (IsRecordEnum<T>) {
      std::uint32_t index = 0;
      if (!d.read_variant_index(enum_count<T>(), index)) return false;
      out = static_cast<T>(index);
      return true;
    } else if constexpr (IsString<T>::value) {
      std::uint64_t n = 0;
      if (!d.read_count(n)) return false;
      // A string's bytes are contiguous: all of them must be present.
      auto chars = r.read_chars(n);
      if (!chars) return d.fail_eof();
      out.assign(reinterpret_cast<const typename T::value_type*>(chars->data()),
                 chars->size());
      return true;
    } else if constexpr (IsOptional<T>::value) {
      auto tag = r.read_u8();
      if (!tag) return d.fail_eof();
      if (*tag > 1) return d.fail(record_option_tag_error(*tag));
      if (*tag == 0) {
        out.reset();
        return true;
      }
      out.emplace();
      return d.read(*out);
    } else if constexpr (IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
      using P = typename T::element_type;
      auto p = std::make_unique<P>();
      if (!d.read(*p)) return false;
      out = std::move(p);
      return true;
    } else if constexpr (IsVariant<T>::value) {
      std::uint32_t index = 0;
      if (!d.read_variant_index(static_cast<std::uint32_t>(std::variant_size_v<T>),
                                index))
        return false;
      return decode_variant_alt(d, index, out);
    } else if constexpr (IsPairOrTuple<T>::value) {
      return decode_tuple(d, out, std::make_index_sequence<std::tuple_size_v<T>>());
    } else if constexpr (IsStdArray<T>::value) {
      for (auto& e : out)
        if (!d.read(e)) return false;
      return true;
    } else if constexpr (HasFields<T>) {
      auto fields = out.record_fields();
      return decode_tuple(
          d, fields, std::make_index_sequence<std::tuple_size_v<decltype(fields)>>());
    } else if constexpr (MapLike<T>) {
      using K = typename T::key_type;
      using M = typename T::mapped_type;
      static_assert(min_size<K>() + min_size<M>() > 0);
      std::uint64_t n = 0;
      if (!d.read_count(n)) return false;
      out.clear();
      if constexpr (requires { out.reserve(std::size_t{}); })
        out.reserve(d.reserve_hint(n, sizeof(K) + sizeof(M),
                                   min_size<K>() + min_size<M>()));
      for (std::uint64_t i = 0; i < n; ++i) {
        K k{};
        M m{};
        if (!d.read(k) || !d.read(m)) return false;
        // A repeated key keeps the last value, as a map built by inserting
        // the entries in order would.
        out.insert_or_assign(std::move(k), std::move(m));
      }
      return true;
    } else if constexpr (SetLike<T>) {
      using K = typename T::key_type;
      static_assert(min_size<K>() > 0);
      std::uint64_t n = 0;
      if (!d.read_count(n)) return false;
      out.clear();
      if constexpr (requires { out.reserve(std::size_t{}); })
        out.reserve(d.reserve_hint(n, sizeof(K), min_size<K>()));
      for (std::uint64_t i = 0; i < n; ++i) {
        K k{};
        if (!d.read(k)) return false;
        out.insert(std::move(k));
      }
      return true;
    } else if constexpr (SequenceLike<T>) {
      using E = typename T::value_type;
      static_assert(min_size<E>() > 0,
                    "container elements must encode in at least one byte");
      std::uint64_t n = 0;
      if (!d.read_count(n)) return false;
      out.clear();
      if constexpr (requires { out.reserve(std::size_t{}); })
        out.reserve(d.reserve_hint(n, sizeof(E), min_size<E>()));
      for (std::uint64_t i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<E, bool>) {
          bool b = false;
          if (!d.read(b)) return false;
          out.push_back(b);
        } else {
          out.emplace_back();
          if (!d.read(out.back())) return false;
        }
      }
      return true;
    } else {
      static_assert(sizeof(T) == 0,
                    "no record decoding for this type: add "
                    "KESTRUM_RECORD_FIELDS or specialise RecordCodec");
      return false;
    }
  }
};

template <class T>
bool RecordDecoder::read(T& out) {
  if (!ok()) return false;
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return RecordCodec<T>::decode(*this, out);
  } else {
    if (!enter_nested()) return false;
    const bool good = RecordCodec<T>::decode(*this, out);
    leave_nested();
    return good;
  }
}

}  // namespace kestrum
