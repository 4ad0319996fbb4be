// Decoding a document node into a member of any supported type, with the path of the first
// mismatch. Include base/record.h, which brings in every part in the order they need.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record_doc.h"
#include "base/value.h"

namespace base {

namespace detail {

template <class T>
struct IsOptionalT : std::false_type {};
template <class T>
struct IsOptionalT<std::optional<T>> : std::true_type {};
template <class T>
struct IsVectorT : std::false_type {};
template <class T, class A>
struct IsVectorT<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMapT : std::false_type {};
template <class K, class V, class C, class A>
struct IsMapT<std::map<K, V, C, A>> : std::true_type {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

using TypeNameFn = std::string (*)();
template <class M>
std::string TypeName();

std::string IntTypeName(int bits, bool is_signed);

// A whole base-10 number as the decoders and the SQL filler read it: an optional '+', then what
// ParseInt64 takes; none when it is not one or does not fit.
std::optional<int64_t> ParseDecimal(std::string_view s);
// Digits only.
std::optional<uint64_t> ParseUnsigned(std::string_view s);

// State of one decode: the source's rules, the path for error texts and the first error.
// Decoding goes on after a mismatch, so everything that fits is filled.
class DecodeCtx {
 public:
  DecodeCtx(Doc::Source source, KeyTag tag) : source_(source), tag_(tag) {}

  KeyTag tag() const { return tag_; }
  // Whether a null resets the member to its zero value: YAML always, JSON for optional,
  // list, map and untyped members, nested values never.
  bool NullResets(bool nullable) const {
    return source_ == Doc::Source::kYaml || (nullable && source_ == Doc::Source::kJson);
  }

  bool Bool(const Doc& d, bool& out);
  bool Int(const Doc& d, int64_t lo, int64_t hi, int64_t& out, TypeNameFn type);
  bool Uint(const Doc& d, uint64_t hi, uint64_t& out, TypeNameFn type);
  bool Float(const Doc& d, double& out, TypeNameFn type);
  bool String(const Doc& d, std::string& out);
  bool Bytes(const Doc& d, std::string& out);
  // A map key read into an integer: JSON keys are texts holding the decimal number.
  bool IntKey(const Doc& d, int64_t lo, int64_t hi, int64_t& out, TypeNameFn type);
  bool UintKey(const Doc& d, uint64_t hi, uint64_t& out, TypeNameFn type);
  // True when d is a list (a map); otherwise records the mismatch.
  bool IsList(const Doc& d, TypeNameFn type);
  bool IsMap(const Doc& d, TypeNameFn type);

  void EnterKey(std::string_view key) { path_.push_back({key, -1}); }
  void EnterIndex(size_t i) { path_.push_back({{}, static_cast<int64_t>(i)}); }
  void Leave() { path_.pop_back(); }

  Status Result() &&;

 private:
  struct Step {
    std::string_view key;
    int64_t index;
  };
  // What Int and Uint, IntKey and UintKey share: a whole number for a member of type T (int64_t
  // or uint64_t) that takes [lo, hi].
  template <class T>
  bool Whole(const Doc& d, T lo, T hi, T& out, TypeNameFn type);
  template <class T>
  bool WholeKey(const Doc& d, T lo, T hi, T& out, TypeNameFn type);
  void Mismatch(const Doc& d, TypeNameFn type);
  void Overflow(const Doc& d, TypeNameFn type);
  std::string Path() const;

  Doc::Source source_;
  KeyTag tag_;
  std::vector<Step> path_;
  std::optional<Error> first_;
};

template <class M>
void Decode(M& out, const Doc& d, DecodeCtx& c);

template <class M>
std::string TypeName() {
  if constexpr (std::is_same_v<M, bool>) {
    return "bool";
  } else if constexpr (Integer<M>) {
    return IntTypeName(sizeof(M) * 8, std::is_signed_v<M>);
  } else if constexpr (std::is_floating_point_v<M>) {
    return sizeof(M) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<M, base::Bytes>) {
    return "[]byte";
  } else if constexpr (std::is_same_v<M, Value>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<M, Doc>) {
    return "node";
  } else if constexpr (IsOptionalT<M>::value) {
    return "*" + TypeName<typename M::value_type>();
  } else if constexpr (IsVectorT<M>::value) {
    return "[]" + TypeName<typename M::value_type>();
  } else if constexpr (IsMapT<M>::value) {
    return "map[" + TypeName<typename M::key_type>() + "]" + TypeName<typename M::mapped_type>();
  } else {
    return M::Fields().name();
  }
}

template <class K>
bool DecodeKey(K& out, const Doc& d, DecodeCtx& c) {
  if constexpr (Integer<K> && std::is_signed_v<K>) {
    int64_t v = 0;
    if (!c.IntKey(d, std::numeric_limits<K>::min(), std::numeric_limits<K>::max(), v,
                  &TypeName<K>)) {
      return false;
    }
    out = static_cast<K>(v);
    return true;
  } else if constexpr (Integer<K>) {
    uint64_t v = 0;
    if (!c.UintKey(d, std::numeric_limits<K>::max(), v, &TypeName<K>)) return false;
    out = static_cast<K>(v);
    return true;
  } else if constexpr (std::is_same_v<K, std::string>) {
    return c.String(d, out);
  } else {
    Decode(out, d, c);
    return true;
  }
}

template <class M>
void Decode(M& out, const Doc& d, DecodeCtx& c) {
  if constexpr (std::is_same_v<M, Doc>) {
    out = d;
    return;
  } else {
    constexpr bool kNullable = std::is_same_v<M, Value> || IsOptionalT<M>::value ||
                               IsVectorT<M>::value || IsMapT<M>::value;
    if (d.IsNull()) {
      if (c.NullResets(kNullable)) out = M{};
      return;
    }
    if constexpr (std::is_same_v<M, bool>) {
      c.Bool(d, out);
    } else if constexpr (Integer<M> && std::is_signed_v<M>) {
      int64_t v = 0;
      if (c.Int(d, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), v, &TypeName<M>)) {
        out = static_cast<M>(v);
      }
    } else if constexpr (Integer<M>) {
      uint64_t v = 0;
      if (c.Uint(d, std::numeric_limits<M>::max(), v, &TypeName<M>)) out = static_cast<M>(v);
    } else if constexpr (std::is_floating_point_v<M>) {
      double v = 0;
      if (c.Float(d, v, &TypeName<M>)) out = static_cast<M>(v);
    } else if constexpr (std::is_same_v<M, std::string>) {
      c.String(d, out);
    } else if constexpr (std::is_same_v<M, base::Bytes>) {
      c.Bytes(d, out.data);
    } else if constexpr (std::is_same_v<M, Value>) {
      out = ToValue(d);
    } else if constexpr (IsOptionalT<M>::value) {
      if (!out) out.emplace();
      Decode(*out, d, c);
    } else if constexpr (IsVectorT<M>::value) {
      if (!c.IsList(d, &TypeName<M>)) return;
      M fresh;
      fresh.reserve(d.items.size());
      for (size_t i = 0; i < d.items.size(); ++i) {
        typename M::value_type item{};
        c.EnterIndex(i);
        Decode(item, d.items[i], c);
        c.Leave();
        fresh.push_back(std::move(item));
      }
      out = std::move(fresh);
    } else if constexpr (IsMapT<M>::value) {
      // Entries are added to what the map holds, a repeated key taking the later value.
      if (!c.IsMap(d, &TypeName<M>)) return;
      for (const Doc::Entry& e : d.entries) {
        typename M::key_type key{};
        if (!DecodeKey(key, e.key, c)) continue;
        typename M::mapped_type value{};
        c.EnterKey(e.key.text);
        Decode(value, e.value, c);
        c.Leave();
        out.insert_or_assign(std::move(key), std::move(value));
      }
    } else {
      M::Fields().Decode(out, d, c);
    }
  }
}

}  // namespace detail

}  // namespace base
