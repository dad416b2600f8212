#include "vocab/bitset.h"

#include <algorithm>
#include <ostream>

#include "base/json.h"


namespace kestrum {

namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// ceil(len / 64) without overflow for len near 2^64.
std::uint64_t words_for(std::uint64_t len) { return len / 64 + ((len % 64) != 0 ? 1 : 0); }

// Runs f(j, mask) over the first k words of a set with n words, where mask
// is all ones except for the set's last word, which gets `last`. The body
// loop carries no per-word branch so that it vectorizes.
template <class F>
inline void for_prefix(std::size_t k, std::size_t n, std::uint64_t last, F&& f) {
  const std::size_t body = k < n ? k : (n == 0 ? 0 : n - 1);
  for (std::size_t j = 0; j < body; ++j) f(j, kAllOnes);
  if (k == n && n > 0) f(n - 1, last);
}

}  // namespace

BitSet::BitSet(std::uint64_t len) : words_(static_cast<std::size_t>(words_for(len)), 0), len_(len) {}

BitSet BitSet::all(std::uint64_t len) {
  BitSet s;
  s.len_ = len;
  s.words_.assign(static_cast<std::size_t>(words_for(len)), kAllOnes);
  s.mask_tail();
  return s;
}

BitSet BitSet::from_sparse_u32(std::uint64_t len, std::span<const std::uint32_t> ids) {
  BitSet s(len);
  if (len <= 64) {
    if (len == 0) return s;
    std::uint64_t w = 0;
    for (std::uint32_t id : ids)
      if (id < len) w |= std::uint64_t{1} << id;
    s.words_[0] = w;
    return s;
  }
  for (std::uint32_t id : ids) s.set(id);
  return s;
}

std::optional<BitSet> BitSet::from_dense_words(std::uint64_t len,
                                               std::span<const std::uint64_t> words) {
  if (words.size() != words_for(len)) return std::nullopt;
  BitSet s;
  s.len_ = len;
  s.words_.assign(words.begin(), words.end());
  if (!s.words_.empty() && (s.words_.back() & ~s.last_mask()) != 0) return std::nullopt;
  return s;
}

bool BitSet::is_zero() const {
  std::uint64_t acc = 0;
  for (std::uint64_t w : words_) acc |= w;
  return acc == 0;
}

std::uint64_t BitSet::count_ones() const {
  std::uint64_t n = 0;
  for (std::uint64_t w : words_) n += static_cast<std::uint64_t>(std::popcount(w));
  return n;
}

bool BitSet::is_subset(const BitSet& other) const {
  const std::size_t k = std::min(words_.size(), other.words_.size());
  for (std::size_t j = 0; j < k; ++j)
    if ((words_[j] & ~other.words_[j]) != 0) return false;
  // Elements in words the other set does not have are not in it.
  for (std::size_t j = k; j < words_.size(); ++j)
    if (words_[j] != 0) return false;
  return true;
}

bool BitSet::is_disjoint(const BitSet& other) const {
  const std::size_t k = std::min(words_.size(), other.words_.size());
  for (std::size_t j = 0; j < k; ++j)
    if ((words_[j] & other.words_[j]) != 0) return false;
  return true;
}

void BitSet::clear_all() { std::fill(words_.begin(), words_.end(), 0); }

void BitSet::union_with(const BitSet& other) {
  const std::size_t n = words_.size();
  const std::size_t k = std::min(n, other.words_.size());
  std::uint64_t* w = words_.data();
  const std::uint64_t* o = other.words_.data();
  for_prefix(k, n, last_mask(), [&](std::size_t j, std::uint64_t m) { w[j] |= o[j] & m; });
}

void BitSet::intersect_with(const BitSet& other) {
  const std::size_t n = words_.size();
  const std::size_t k = std::min(n, other.words_.size());
  std::uint64_t* w = words_.data();
  const std::uint64_t* o = other.words_.data();
  for (std::size_t j = 0; j < k; ++j) w[j] &= o[j];
  // The other set has no element in words it does not have.
  for (std::size_t j = k; j < n; ++j) w[j] = 0;
}

bool BitSet::union_with_changed(const BitSet& other) {
  const std::size_t n = words_.size();
  const std::size_t k = std::min(n, other.words_.size());
  std::uint64_t* w = words_.data();
  const std::uint64_t* o = other.words_.data();
  // Added bits are accumulated without a branch; the loop stays vectorizable.
  std::uint64_t added = 0;
  for_prefix(k, n, last_mask(), [&](std::size_t j, std::uint64_t m) {
    const std::uint64_t add = o[j] & m & ~w[j];
    added |= add;
    w[j] |= add;
  });
  return added != 0;
}

BitSet BitSet::union_with_delta(const BitSet& other) {
  BitSet delta(len_);
  const std::size_t n = words_.size();
  const std::size_t k = std::min(n, other.words_.size());
  std::uint64_t* w = words_.data();
  std::uint64_t* d = delta.words_.data();
  const std::uint64_t* o = other.words_.data();
  for_prefix(k, n, last_mask(), [&](std::size_t j, std::uint64_t m) {
    const std::uint64_t add = o[j] & m & ~w[j];
    d[j] = add;
    w[j] |= add;
  });
  return delta;
}

bool BitSet::union_intersection_with(const BitSet& a, const BitSet& b) {
  const std::size_t n = words_.size();
  const std::size_t k = std::min({n, a.words_.size(), b.words_.size()});
  std::uint64_t* w = words_.data();
  const std::uint64_t* pa = a.words_.data();
  const std::uint64_t* pb = b.words_.data();
  // `meet` sees the whole common word, so a and b meeting past self's domain
  // still counts; only self's own domain is written.
  std::uint64_t meet = 0;
  for_prefix(k, n, last_mask(), [&](std::size_t j, std::uint64_t m) {
    const std::uint64_t t = pa[j] & pb[j];
    meet |= t;
    w[j] |= t & m;
  });
  return meet != 0;
}

void BitSet::truncate(std::uint64_t n) {
  if (n > len_) fail_internal_invariant("BitSet::truncate cannot grow the domain");
  words_.resize(static_cast<std::size_t>(words_for(n)));
  len_ = n;
  mask_tail();
}

BitSet BitSet::union_(const BitSet& other) const {
  BitSet r = *this;
  r.union_with(other);
  return r;
}

BitSet BitSet::intersection(const BitSet& other) const {
  BitSet r = *this;
  r.intersect_with(other);
  return r;
}

BitSet BitSet::difference(const BitSet& other) const {
  BitSet r = *this;
  const std::size_t k = std::min(r.words_.size(), other.words_.size());
  for (std::size_t j = 0; j < k; ++j) r.words_[j] &= ~other.words_[j];
  return r;
}

BitSet BitSet::complement() const {
  BitSet r = *this;
  for (std::uint64_t& w : r.words_) w = ~w;
  r.mask_tail();
  return r;
}

std::string BitSet::debug_string() const {
  std::string out = "BitSet { words: [";
  for (std::size_t j = 0; j < words_.size(); ++j) {
    if (j != 0) out += ", ";
    out += std::to_string(words_[j]);
  }
  out += json_internal::cat("], len: ", len_, " }");
  return out;
}

std::ostream& operator<<(std::ostream& os, const BitSet& s) { return os << s.debug_string(); }

void BitSet::write_binary(ByteWriter& out) const {
  out.write_u64(words_.size());
  for (std::uint64_t w : words_) out.write_u64(w);
  out.write_u64(len_);
}

namespace {

Error bitset_truncated() {
  return Error::serialization("unexpected end of input while reading BitSet");
}

// The domain invariants of a set read from outside.
Result<BitSet> checked_bitset(std::uint64_t len, std::span<const std::uint64_t> words) {
  if (words.size() != words_for(len))
    return Error::serialization(json_internal::cat("invalid BitSet: ", words.size(),
                                             " words for len ", len, " (expected ",
                                             words_for(len), ")"));
  std::optional<BitSet> s = BitSet::from_dense_words(len, words);
  if (!s) return Error::serialization(json_internal::cat("invalid BitSet: bits set at or past len ", len));
  return std::move(*s);
}

}  // namespace

Result<BitSet> BitSet::read_binary(ByteReader& in) {
  const std::optional<std::uint64_t> n = in.read_u64();
  if (!n) return bitset_truncated();
  // Words plus the trailing len: a count the input cannot back fails here,
  // before anything is reserved.
  if (in.remaining() < 8 || *n > (in.remaining() - 8) / 8) return bitset_truncated();
  Words words;
  words.reserve(static_cast<std::size_t>(*n));
  for (std::uint64_t j = 0; j < *n; ++j) words.push_back(*in.read_u64());
  const std::optional<std::uint64_t> len = in.read_u64();
  if (!len) return bitset_truncated();
  return checked_bitset(*len, {words.data(), words.size()});
}

// ---- JSON ----


namespace {

namespace od = simdjson::ondemand;
using json_internal::json_error;
using json_internal::simdjson_error;

constexpr std::string_view kBitSetExpected = "struct BitSet";

Result<std::uint64_t> read_u64(od::value value) {
  KESTRUM_TRY(unsigned __int128 v,
              json_internal::read_unsigned(value, ~std::uint64_t{0}, "u64"));
  return static_cast<std::uint64_t>(v);
}

Result<BitSet::Words> read_words(od::value value) {
  od::json_type type;
  if (auto err = value.type().get(type)) return simdjson_error(err);
  if (type != od::json_type::array) return json_internal::invalid_type(value, "a sequence");
  od::array arr;
  if (auto err = value.get_array().get(arr)) return simdjson_error(err);
  BitSet::Words words;
  for (auto item : arr) {
    od::value v;
    if (auto err = item.get(v)) return simdjson_error(err);
    KESTRUM_TRY(std::uint64_t w, read_u64(v));
    words.push_back(w);
  }
  return words;
}

}  // namespace

template <class JsonValue>
Result<BitSet> BitSet::from_json(JsonValue value) {
  static_assert(std::is_same_v<JsonValue, od::value>);
  std::optional<Words> words;
  std::optional<std::uint64_t> len;
  KESTRUM_TRY_VOID(json_internal::read_struct(
      value, "BitSet", {"words", "len"}, [&](std::size_t field, od::value v) -> Result<void> {
        if (field == 0) {
          KESTRUM_TRY(words, read_words(v));
        } else {
          KESTRUM_TRY(len, read_u64(v));
        }
        return {};
      }));
  return checked_bitset(*len, {words->data(), words->size()});
}

template Result<BitSet> BitSet::from_json<od::value>(od::value);

Result<BitSet> BitSet::from_json_text(std::string_view text) {
  return json_internal::parse_document<BitSet>(
      text, kBitSetExpected, [](od::value v) { return BitSet::from_json(v); });
}

}  // namespace kestrum
