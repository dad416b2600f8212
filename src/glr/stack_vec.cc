#include "glr/stack_vec.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "base/invariant.h"

namespace kestrum::glr {

namespace {

std::optional<std::string_view> raw_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

constexpr std::string_view kVariantMismatch = "DynStackVec: variant mismatch in try_append";

}  // namespace

Variant variant_from_env_value(std::optional<std::string_view> raw) {
  if (raw && (*raw == "arc_array" || *raw == "arc")) return Variant::Shared;
  return Variant::Plain;
}

PushMode push_mode_from_env_value(std::optional<std::string_view> raw) {
  if (raw && (*raw == "harder" || *raw == "eager")) return PushMode::Harder;
  return PushMode::Split;
}

Variant selected_variant() {
  static const Variant v = variant_from_env_value(raw_env("STACKVEC"));
  return v;
}

PushMode push_mode() {
  static const PushMode m = push_mode_from_env_value(raw_env("PUSH_MODE"));
  return m;
}

// --- VecStackVec -----------------------------------------------------------

std::optional<std::uint32_t> VecStackVec::last() const {
  if (v_.empty()) return std::nullopt;
  return v_.back();
}

std::optional<std::uint32_t> VecStackVec::pop() {
  if (v_.empty()) return std::nullopt;
  std::uint32_t s = v_.back();
  v_.pop_back();
  return s;
}

VecStackVec VecStackVec::append(const VecStackVec& other) const {
  std::vector<std::uint32_t> out;
  out.reserve(v_.size() + other.v_.size());
  out.insert(out.end(), v_.begin(), v_.end());
  out.insert(out.end(), other.v_.begin(), other.v_.end());
  return VecStackVec(std::move(out));
}

VecStackVec VecStackVec::take(std::size_t k) const {
  std::size_t n = std::min(k, v_.size());
  return VecStackVec(std::vector<std::uint32_t>(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(n)));
}

// --- ArcArrayVec -----------------------------------------------------------

ArcArrayVec::ArcArrayVec(std::vector<std::uint32_t> states)
    : shared_(std::make_shared<Backing>(std::move(states))), len_(shared_->size()) {}

std::span<const std::uint32_t> ArcArrayVec::as_span() const {
  if (len_ == 0) return {};
  if (!shared_ || len_ > shared_->size()) {
    fail_internal_invariant("ArcArrayVec: len " + std::to_string(len_) +
                            " out of range of its shared array");
  }
  return std::span<const std::uint32_t>(shared_->data(), len_);
}

std::optional<std::uint32_t> ArcArrayVec::last() const {
  auto s = as_span();
  if (s.empty()) return std::nullopt;
  return s.back();
}

std::optional<std::uint32_t> ArcArrayVec::pop() {
  auto top = last();
  if (top) --len_;
  return top;
}

bool ArcArrayVec::sole_holder() const {
  if (shared_.use_count() != 1) return false;
  // use_count() is a relaxed load: pair it with the release of the last
  // other holder's decrement before writing to the array.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

bool ArcArrayVec::try_push(std::uint32_t state) {
  if (!shared_) {
    // No array yet: nobody else can hold one.
    shared_ = std::make_shared<Backing>();
    shared_->reserve(1);
  } else if (!sole_holder()) {
    return false;
  }
  if (shared_->size() < len_) {
    fail_internal_invariant("ArcArrayVec: len out of range of its shared array");
  }
  // Elements past len belonged to views that no longer exist.
  shared_->resize(len_);
  shared_->push_back(state);
  len_ = shared_->size();
  return true;
}

bool ArcArrayVec::try_harder_push(std::uint32_t state) {
  if (!shared_ || sole_holder()) return try_push(state);
  auto view = as_span();
  auto fresh = std::make_shared<Backing>();
  fresh->reserve(view.size() + 1);
  fresh->assign(view.begin(), view.end());
  fresh->push_back(state);
  shared_ = std::move(fresh);
  len_ = shared_->size();
  return true;
}

ArcArrayVec ArcArrayVec::append(const ArcArrayVec& other) const {
  if (other.empty()) return *this;
  if (empty()) return other;
  auto a = as_span();
  auto b = other.as_span();
  Backing out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return ArcArrayVec(std::move(out));
}

ArcArrayVec ArcArrayVec::take(std::size_t k) const {
  return ArcArrayVec(shared_, std::min(k, len_));
}

bool operator==(const ArcArrayVec& a, const ArcArrayVec& b) {
  if (a.len_ != b.len_) return false;
  if (a.shared_ == b.shared_) return true;
  auto x = a.as_span();
  auto y = b.as_span();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

// --- DynStackVec -----------------------------------------------------------

DynStackVec::DynStackVec() {
  if (selected_variant() == Variant::Plain) v_ = VecStackVec();
}

DynStackVec DynStackVec::unit(std::uint32_t state) { return unit_of(selected_variant(), state); }

DynStackVec DynStackVec::from_vec(std::vector<std::uint32_t> states) {
  return from_vec_of(selected_variant(), std::move(states));
}

DynStackVec DynStackVec::unit_of(Variant variant, std::uint32_t state) {
  std::vector<std::uint32_t> one;
  one.reserve(1);
  one.push_back(state);
  return from_vec_of(variant, std::move(one));
}

DynStackVec DynStackVec::from_vec_of(Variant variant, std::vector<std::uint32_t> states) {
  if (variant == Variant::Shared) return DynStackVec(ArcArrayVec(std::move(states)));
  return DynStackVec(VecStackVec(std::move(states)));
}

std::size_t DynStackVec::len() const {
  return std::visit([](const auto& v) { return v.len(); }, v_);
}

std::span<const std::uint32_t> DynStackVec::iter() const {
  return std::visit([](const auto& v) { return v.as_span(); }, v_);
}

std::vector<std::uint32_t> DynStackVec::to_vec() const {
  auto s = iter();
  return std::vector<std::uint32_t>(s.begin(), s.end());
}

std::optional<std::uint32_t> DynStackVec::last() const {
  return std::visit([](const auto& v) { return v.last(); }, v_);
}

std::optional<std::uint32_t> DynStackVec::pop() {
  return std::visit([](auto& v) { return v.pop(); }, v_);
}

bool DynStackVec::try_push(std::uint32_t state) {
  return std::visit([state](auto& v) { return v.try_push(state); }, v_);
}

bool DynStackVec::try_harder_push(std::uint32_t state) {
  return std::visit([state](auto& v) { return v.try_harder_push(state); }, v_);
}

DynStackVec DynStackVec::try_append(const DynStackVec& other) const {
  if (v_.index() != other.v_.index()) fail_internal_invariant(kVariantMismatch);
  if (const auto* a = std::get_if<ArcArrayVec>(&v_)) {
    return DynStackVec(a->append(std::get<ArcArrayVec>(other.v_)));
  }
  return DynStackVec(std::get<VecStackVec>(v_).append(std::get<VecStackVec>(other.v_)));
}

DynStackVec DynStackVec::take(std::size_t k) const {
  return std::visit([k](const auto& v) { return DynStackVec(v.take(k)); }, v_);
}

}  // namespace kestrum::glr
