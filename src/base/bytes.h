// ByteReader / ByteWriter: the cursor every reader of untrusted bytes uses,
// and its writing twin.
//
// ByteReader is a bounds-checked little-endian cursor over a borrowed
// `std::span<const uint8_t>` (the bytes must outlive the reader). Failure
// style, used by every method:
//   - value reads return `std::optional<T>`; `skip` returns `bool`;
//   - on failure nothing is read past the end and the cursor does not move,
//     so a caller may report the position of the failed read.
// Declared counts must be checked with `fits(count, min_bytes_each)` before
// anything is reserved for them, so a corrupt count cannot ask for memory the
// input cannot back.
//
// ByteWriter appends the same encodings to a byte vector: either its own
// (see `take()`) or one the caller lends it (appends after its contents).
// Neither type is shared between threads; one per reading/writing thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestrum {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  std::size_t size() const { return bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  // The unread bytes (a view into the input).
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_); }

  // True when `count` elements of at least `min_bytes_each` bytes each could
  // still be backed by the unread input. Use before reserving for a declared
  // count. An element that can encode in 0 bytes cannot be bounded by the
  // input, so `min_bytes_each` of 0 counts as 1 (then cap the reservation
  // separately, as the record decoder does).
  bool fits(std::uint64_t count, std::size_t min_bytes_each) const {
    const std::size_t each = min_bytes_each == 0 ? 1 : min_bytes_each;
    return count <= remaining() / each;
  }

  std::optional<std::uint8_t> read_u8() {
    if (remaining() < 1) return std::nullopt;
    return bytes_[pos_++];
  }
  std::optional<std::uint16_t> read_u16() { return read_le<std::uint16_t>(); }
  std::optional<std::uint32_t> read_u32() { return read_le<std::uint32_t>(); }
  std::optional<std::uint64_t> read_u64() { return read_le<std::uint64_t>(); }
  std::optional<std::int8_t> read_i8() { return read_le<std::int8_t>(); }
  std::optional<std::int16_t> read_i16() { return read_le<std::int16_t>(); }
  std::optional<std::int32_t> read_i32() { return read_le<std::int32_t>(); }
  std::optional<std::int64_t> read_i64() { return read_le<std::int64_t>(); }
  std::optional<float> read_f32() {
    auto u = read_le<std::uint32_t>();
    if (!u) return std::nullopt;
    return std::bit_cast<float>(*u);
  }
  std::optional<double> read_f64() {
    auto u = read_le<std::uint64_t>();
    if (!u) return std::nullopt;
    return std::bit_cast<double>(*u);
  }

  // Unsigned LEB128. Rejects truncated input, values that overflow the
  // width, and overlong encodings (a final byte of 0 after a continuation,
  // e.g. 80 00 for 0): every value has exactly one accepted encoding.
  std::optional<std::uint32_t> read_uleb128_u32() {
    auto v = read_uleb128(32);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  }
  std::optional<std::uint64_t> read_uleb128_u64() { return read_uleb128(64); }

  // Signed LEB128 (two's complement, sign-extended from the last byte).
  // Rejects truncation, overflow and encodings longer than needed.
  std::optional<std::int64_t> read_sleb128_i64();

  // The next `n` bytes as a view into the input.
  std::optional<std::span<const std::uint8_t>> read_bytes(std::uint64_t n) {
    if (n > remaining()) return std::nullopt;
    auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  // The next `n` bytes as text (not checked for UTF-8).
  std::optional<std::string_view> read_chars(std::uint64_t n) {
    auto b = read_bytes(n);
    if (!b) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(b->data()),
                            b->size());
  }

  bool skip(std::uint64_t n) {
    if (n > remaining()) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

 private:
  template <class T>
  std::optional<T> read_le() {
    using U = std::make_unsigned_t<T>;
    if (remaining() < sizeof(T)) return std::nullopt;
    U v = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
    } else {
      for (std::size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<U>(static_cast<U>(bytes_[pos_ + i]) << (8 * i));
    }
    pos_ += sizeof(T);
    return static_cast<T>(v);
  }

  std::optional<std::uint64_t> read_uleb128(unsigned bits);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

class ByteWriter {
 public:
  // Writes into a vector owned by the writer; `take()` hands it over.
  ByteWriter() : out_(&own_) {}
  // Appends to `out`, which must outlive the writer.
  explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(&out) {}

  ByteWriter(ByteWriter&& o) noexcept
      : own_(std::move(o.own_)), out_(o.out_ == &o.own_ ? &own_ : o.out_) {
    o.out_ = &o.own_;
  }
  ByteWriter& operator=(ByteWriter&& o) noexcept {
    if (this != &o) {
      own_ = std::move(o.own_);
      out_ = o.out_ == &o.own_ ? &own_ : o.out_;
      o.out_ = &o.own_;
    }
    return *this;
  }
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  std::size_t size() const { return out_->size(); }
  const std::vector<std::uint8_t>& bytes() const { return *out_; }
  // The written bytes; the writer is left empty.
  std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> v = std::move(*out_);
    out_->clear();
    return v;
  }
  void reserve(std::size_t n) { out_->reserve(out_->size() + n); }

  void write_u8(std::uint8_t v) { out_->push_back(v); }
  void write_u16(std::uint16_t v) { write_le(v); }
  void write_u32(std::uint32_t v) { write_le(v); }
  void write_u64(std::uint64_t v) { write_le(v); }
  void write_i8(std::int8_t v) { write_le(v); }
  void write_i16(std::int16_t v) { write_le(v); }
  void write_i32(std::int32_t v) { write_le(v); }
  void write_i64(std::int64_t v) { write_le(v); }
  void write_f32(float v) { write_le(std::bit_cast<std::uint32_t>(v)); }
  void write_f64(double v) { write_le(std::bit_cast<std::uint64_t>(v)); }

  void write_uleb128(std::uint64_t v) {
    do {
      std::uint8_t b = v & 0x7f;
      v >>= 7;
      if (v != 0) b |= 0x80;
      out_->push_back(b);
    } while (v != 0);
  }
  void write_sleb128(std::int64_t v);

  void write_bytes(std::span<const std::uint8_t> b) {
    out_->insert(out_->end(), b.begin(), b.end());
  }
  void write_chars(std::string_view s) {
    out_->insert(out_->end(), s.begin(), s.end());
  }

  // Overwrites a previously written fixed-width field at byte offset `at`
  // (e.g. a length known only after the body). Returns false, writing
  // nothing, when the field does not lie inside what was written.
  bool patch_u32(std::size_t at, std::uint32_t v) { return patch_le(at, v); }
  bool patch_u64(std::size_t at, std::uint64_t v) { return patch_le(at, v); }

 private:
  template <class T>
  void write_le(T value) {
    using U = std::make_unsigned_t<T>;
    U v = static_cast<U>(value);
    std::uint8_t buf[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i)
      buf[i] = static_cast<std::uint8_t>(v >> (8 * i));
    out_->insert(out_->end(), buf, buf + sizeof(T));
  }
  template <class T>
  bool patch_le(std::size_t at, T v) {
    if (at > out_->size() || sizeof(T) > out_->size() - at) return false;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      (*out_)[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return true;
  }

  std::vector<std::uint8_t> own_;
  std::vector<std::uint8_t>* out_;
};

}  // namespace kestrum
