// SharedBytes: an immutable, reference-counted byte buffer and its slices.
//
// A SharedBytes is (shared storage, offset, length). Copies and slices share
// the storage (no byte copy); the storage lives until the last view of it is
// gone. Loaded artifacts keep one SharedBytes of the file and hand slices of
// it to the structures that borrow from it. The bytes never change after
// construction, so any number of threads may read views concurrently; the
// reference count is atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrum {

class SharedBytes {
 public:
  // Empty.
  SharedBytes() = default;
  // Takes over `bytes` without copying.
  explicit SharedBytes(std::vector<std::uint8_t>&& bytes);
  // Copies `bytes`.
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes);
  static SharedBytes copy_of(std::string_view text);
  // A view of the whole of an existing shared buffer (no copy); empty when
  // `storage` is null. Lets readers that keep the buffer itself (a loaded
  // artifact) and readers that keep views share one allocation.
  static SharedBytes from_shared(std::shared_ptr<const std::vector<std::uint8_t>> storage);

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const std::uint8_t* data() const {
    return storage_ ? storage_->data() + off_ : nullptr;
  }
  std::span<const std::uint8_t> span() const { return {data(), len_}; }
  operator std::span<const std::uint8_t>() const { return span(); }
  std::uint8_t operator[](std::size_t i) const;  // checked

  // The bytes [off, off + len) of this view, sharing storage. Out-of-range
  // requests give nullopt (checked as `len > size() - off`).
  std::optional<SharedBytes> try_slice(std::size_t off, std::size_t len) const;
  // Same, but an out-of-range request is an internal invariant failure.
  SharedBytes slice(std::size_t off, std::size_t len) const;
  // Everything from `off` to the end (checked).
  SharedBytes slice_from(std::size_t off) const;

  // True when both views share one storage block (not a byte comparison).
  bool shares_storage_with(const SharedBytes& other) const {
    return storage_ != nullptr && storage_ == other.storage_;
  }
  // The storage block this view lies in (null when empty-constructed) and
  // the view's offset inside it.
  const std::shared_ptr<const std::vector<std::uint8_t>>& storage() const { return storage_; }
  std::size_t storage_offset() const { return off_; }
  // Byte-wise equality.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b);

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> storage_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

}  // namespace kestrum
