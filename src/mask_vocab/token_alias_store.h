// DynamicMaskAliasStore: for every trie token (a distinct token byte string
// of the dynamic mask trie, numbered by trie token id) the original model
// token ids that spell it, its aliases.
//
// Three forms, all indexed by trie token id, all holding shared immutable
// arrays (copying a store copies handles, never the arrays):
//   Ordered  one id list per trie token
//   Flat     offsets (one per trie token plus one) into one id array
//   Packed   per trie token nothing, a single id, or an id list
// The run-time vocabulary preparation builds `Packed`; constructors that
// start from ordered token tables build `Flat` or `Ordered`. The store is
// converted once per build into the flat canonical tables
// (`flatten_canonical_original_tokens`) that the walkers read, and saved in
// the record encoding as a tagged union (variant index 0, 1, 2).
//
// Immutable once built; any number of threads read it without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/record.h"

namespace kestrum::mask_vocab {

template <class T>
using Shared = std::shared_ptr<const T>;
using SharedU32s = Shared<std::vector<std::uint32_t>>;

inline SharedU32s share_u32s(std::vector<std::uint32_t> v) {
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(v));
}

struct PackedAliasSingle {
  std::uint32_t id = 0;
  friend bool operator==(const PackedAliasSingle&, const PackedAliasSingle&) = default;
  KESTRUM_RECORD_FIELDS(id)
};
struct PackedAliasMany {
  std::vector<std::uint32_t> ids;
  friend bool operator==(const PackedAliasMany&, const PackedAliasMany&) = default;
  KESTRUM_RECORD_FIELDS(ids)
};
using PackedDynamicMaskTokenAliases = std::variant<PackedAliasSingle, PackedAliasMany>;

struct OrderedAliases {
  Shared<std::vector<std::vector<std::uint32_t>>> tokens;
};
struct FlatAliases {
  SharedU32s offsets;
  SharedU32s originals;
};
struct PackedAliases {
  Shared<std::vector<std::optional<PackedDynamicMaskTokenAliases>>> tokens;
};

class DynamicMaskAliasStore {
 public:
  using Form = std::variant<OrderedAliases, FlatAliases, PackedAliases>;

  // The empty store: `Packed` with no elements.
  DynamicMaskAliasStore();
  explicit DynamicMaskAliasStore(Form f) : form_(std::move(f)) {}
  static DynamicMaskAliasStore ordered(Shared<std::vector<std::vector<std::uint32_t>>> tokens);
  static DynamicMaskAliasStore flat(SharedU32s offsets, SharedU32s originals);
  static DynamicMaskAliasStore packed(
      Shared<std::vector<std::optional<PackedDynamicMaskTokenAliases>>> tokens);

  const Form& form() const { return form_; }
  Form& mutable_form() { return form_; }
  // The number of trie tokens described (Flat: offsets less one, 0 when
  // there are no offsets).
  std::size_t token_count() const;
  // Element-wise equality of the content (same form, equal arrays).
  friend bool operator==(const DynamicMaskAliasStore& a, const DynamicMaskAliasStore& b);
  // "Ordered([..])", "Flat { offsets: [..], originals: [..] }", "Packed([..])".
  std::string debug_string() const;

  KESTRUM_RECORD_FIELDS(form_)

 private:
  Form form_;
};

// The canonical tables of a store: offsets (trie tokens + 1, first 0) and
// every trie token's aliases in trie token id order. `Flat` hands back its
// own arrays (shared, not copied or checked).
std::pair<SharedU32s, SharedU32s> flatten_canonical_original_tokens(const DynamicMaskAliasStore& s);

}  // namespace kestrum::mask_vocab

namespace kestrum {

// The forms hold shared immutable arrays: each is written as its arrays
// and read into fresh shared arrays.
template <class T>
struct SharedVectorCodec {
  template <class Sink>
  static void encode(Sink& s, const std::shared_ptr<const std::vector<T>>& v) {
    static const std::vector<T> kEmpty;
    record_encode(s, v ? *v : kEmpty);
  }
  static bool decode(RecordDecoder& d, std::shared_ptr<const std::vector<T>>& v) {
    std::vector<T> out;
    if (!d.read(out)) return false;
    v = std::make_shared<const std::vector<T>>(std::move(out));
    return true;
  }
};

template <>
struct RecordCodec<mask_vocab::OrderedAliases> {
  using C = SharedVectorCodec<std::vector<std::uint32_t>>;
  template <class Sink>
  static void encode(Sink& s, const mask_vocab::OrderedAliases& v) { C::encode(s, v.tokens); }
  static bool decode(RecordDecoder& d, mask_vocab::OrderedAliases& v) { return C::decode(d, v.tokens); }
  static constexpr std::size_t min_size = 8;
};
template <>
struct RecordCodec<mask_vocab::FlatAliases> {
  using C = SharedVectorCodec<std::uint32_t>;
  template <class Sink>
  static void encode(Sink& s, const mask_vocab::FlatAliases& v) {
    C::encode(s, v.offsets);
    C::encode(s, v.originals);
  }
  static bool decode(RecordDecoder& d, mask_vocab::FlatAliases& v) {
    return C::decode(d, v.offsets) && C::decode(d, v.originals);
  }
  static constexpr std::size_t min_size = 16;
};
template <>
struct RecordCodec<mask_vocab::PackedAliases> {
  using C = SharedVectorCodec<std::optional<mask_vocab::PackedDynamicMaskTokenAliases>>;
  template <class Sink>
  static void encode(Sink& s, const mask_vocab::PackedAliases& v) { C::encode(s, v.tokens); }
  static bool decode(RecordDecoder& d, mask_vocab::PackedAliases& v) { return C::decode(d, v.tokens); }
  static constexpr std::size_t min_size = 8;
};

}  // namespace kestrum
