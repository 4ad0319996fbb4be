// Conversions between the Hprose values on the wire and the C++ types of the operation table:
// arguments become Hprose values, answers are read leniently into the expected type (integers
// of any integer form, texts from strings or bytes, records from objects or maps by field name).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"
#include "platform/hprose/value.h"

namespace vantuclient {

// The service's untyped value as the rest of the service sees it: objects become records of
// (field, value), a back-reference to an enclosing container becomes nil.
base::Value ToBaseValue(const platform::hprose::Value& v);

namespace detail {

template <class T>
struct IsStdVector : std::false_type {};
template <class T, class A>
struct IsStdVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
concept HasFieldTable = requires {
  T::Fields();
};

template <class T>
platform::hprose::Value ToHprose(const T& v) {
  namespace hp = platform::hprose;
  if constexpr (std::is_same_v<T, base::Value>) {
    return hp::Value::FromBase(v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return hp::Value(static_cast<int64_t>(v.count()));
  } else if constexpr (IsStdVector<T>::value) {
    hp::List out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(ToHprose(e));
    return hp::Value(std::move(out));
  } else if constexpr (IsStdMap<T>::value) {
    hp::Map out;
    out.reserve(v.size());
    for (const auto& [k, e] : v) out.emplace_back(ToHprose(k), ToHprose(e));
    return hp::Value(std::move(out));
  } else if constexpr (requires { v.value(); }) {
    return v.value();  // a Player
  } else {
    return hp::Value(v);
  }
}

base::Error Mismatch(const platform::hprose::Value& v, std::string_view want);

template <class T>
base::Status FromHprose(const platform::hprose::Value& v, T& out) {
  namespace hp = platform::hprose;
  auto take = [&out](auto r) -> base::Status {
    if (!r) return base::Fail(r.error());
    out = static_cast<T>(*r);
    return {};
  };
  if constexpr (std::is_same_v<T, bool>) {
    return take(v.ToBool());
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return take(v.ToInt64());
  } else if constexpr (std::is_integral_v<T>) {
    return take(v.ToUint64());
  } else if constexpr (std::is_floating_point_v<T>) {
    return take(v.ToDouble());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return take(v.ToText());
  } else if constexpr (std::is_same_v<T, hp::Bytes>) {
    auto r = v.ToBytes();
    if (!r) return base::Fail(r.error());
    out = hp::Bytes{std::move(*r)};
    return {};
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    auto r = v.ToInt64();
    if (!r) return base::Fail(r.error());
    out = std::chrono::nanoseconds(*r);
    return {};
  } else if constexpr (std::is_same_v<T, base::Value>) {
    out = ToBaseValue(v);
    return {};
  } else if constexpr (IsStdVector<T>::value) {
    out.clear();
    if (v.IsNull()) return {};
    const hp::List* l = v.AsList();
    if (l == nullptr) return base::Fail(Mismatch(v, "list"));
    out.reserve(l->size());
    for (const hp::Value& e : *l) {
      typename T::value_type item{};
      if (auto st = FromHprose(e, item); !st) return st;
      out.push_back(std::move(item));
    }
    return {};
  } else if constexpr (IsStdMap<T>::value) {
    out.clear();
    if (v.IsNull()) return {};
    const hp::Map* m = v.AsMap();
    if (m == nullptr) return base::Fail(Mismatch(v, "map"));
    for (const auto& [k, e] : *m) {
      typename T::key_type key{};
      typename T::mapped_type item{};
      if (auto st = FromHprose(k, key); !st) return st;
      if (auto st = FromHprose(e, item); !st) return st;
      out.insert_or_assign(std::move(key), std::move(item));
    }
    return {};
  } else if constexpr (HasFieldTable<T>) {
    // Records travel as objects (or maps) keyed by field name in any letter case.
    if (v.AsObject() == nullptr && v.AsMap() == nullptr) return base::Fail(Mismatch(v, "object"));
    return base::DecodeValue(ToBaseValue(v), out, "json");
  } else {
    static_assert(sizeof(T) == 0, "no conversion from an Hprose value");
  }
}

}  // namespace detail
}  // namespace vantuclient
