#include "base/shared_bytes.h"

#include <algorithm>
#include <string>

#include "base/invariant.h"

namespace kestrum {

SharedBytes::SharedBytes(std::vector<std::uint8_t>&& bytes)
    : storage_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))),
      off_(0),
      len_(storage_->size()) {}

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

SharedBytes SharedBytes::copy_of(std::string_view text) {
  return SharedBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

SharedBytes SharedBytes::from_shared(std::shared_ptr<const std::vector<std::uint8_t>> storage) {
  SharedBytes out;
  if (!storage) return out;
  out.len_ = storage->size();
  out.storage_ = std::move(storage);
  return out;
}

std::uint8_t SharedBytes::operator[](std::size_t i) const {
  if (i >= len_) {
    fail_internal_invariant("SharedBytes: index " + std::to_string(i) +
                            " out of range (size " + std::to_string(len_) + ")");
  }
  return (*storage_)[off_ + i];
}

std::optional<SharedBytes> SharedBytes::try_slice(std::size_t off,
                                                  std::size_t len) const {
  if (off > len_ || len > len_ - off) return std::nullopt;
  SharedBytes out;
  out.storage_ = storage_;
  out.off_ = off_ + off;
  out.len_ = len;
  return out;
}

SharedBytes SharedBytes::slice(std::size_t off, std::size_t len) const {
  auto s = try_slice(off, len);
  if (!s) {
    fail_internal_invariant("SharedBytes: slice [" + std::to_string(off) + ", +" +
                            std::to_string(len) + ") out of range (size " +
                            std::to_string(len_) + ")");
  }
  return *std::move(s);
}

SharedBytes SharedBytes::slice_from(std::size_t off) const {
  if (off > len_) return slice(off, 0);  // fails with the range message
  return slice(off, len_ - off);
}

bool operator==(const SharedBytes& a, const SharedBytes& b) {
  auto x = a.span();
  auto y = b.span();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

}  // namespace kestrum
