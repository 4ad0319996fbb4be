// The JSON writer of records and their members. Include base/record.h, which brings in every part
// in the order they need.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record_decode.h"
#include "base/value.h"

namespace base {

namespace detail {

// The JSON writer's output: no white space, texts escaped for HTML (<, >, &, U+2028, U+2029
// as \u escapes), invalid UTF-8 as \ufffd, map keys in ascending byte order.
class JsonOut {
 public:
  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v, bool single);
  void String(std::string_view s);
  void Bytes(std::string_view b);  // Base64 text
  void Any(const Value& v);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void Element();
  void EndArray();
  void Fail(std::string text);
  bool failed() const { return err_.has_value(); }
  Result<std::string> Finish() &&;

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;
  std::optional<Error> err_;
};

template <class M>
void WriteJson(const M& v, JsonOut& w, bool null_if_empty = false);
template <class M>
bool IsEmpty(const M& v);

template <class K>
bool JsonKeyText(const K& k, std::string& out, JsonOut& w) {
  if constexpr (std::is_same_v<K, std::string>) {
    out = k;
  } else if constexpr (Integer<K>) {
    out = std::to_string(k);
  } else if constexpr (std::is_same_v<K, Value>) {
    if (const std::string* s = k.AsString()) {
      out = *s;
    } else if (const int64_t* i = k.AsInt()) {
      out = std::to_string(*i);
    } else if (const uint64_t* u = k.AsUint()) {
      out = std::to_string(*u);
    } else {
      w.Fail("json: unsupported map key of type " + k.TypeName());
      return false;
    }
  } else {
    w.Fail("json: unsupported map key type " + TypeName<K>());
    return false;
  }
  return true;
}

template <class M>
void WriteJson(const M& v, JsonOut& w, bool null_if_empty) {
  if constexpr (std::is_same_v<M, bool>) {
    w.Bool(v);
  } else if constexpr (Integer<M> && std::is_signed_v<M>) {
    w.Int(v);
  } else if constexpr (Integer<M>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    w.Float(v, sizeof(M) == 4);
  } else if constexpr (std::is_same_v<M, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<M, base::Bytes>) {
    w.Bytes(v.data);
  } else if constexpr (std::is_same_v<M, Value>) {
    w.Any(v);
  } else if constexpr (std::is_same_v<M, Doc>) {
    w.Any(ToValue(v));
  } else if constexpr (IsOptionalT<M>::value) {
    if (v) {
      WriteJson(*v, w);
    } else {
      w.Null();
    }
  } else if constexpr (IsVectorT<M>::value) {
    if (null_if_empty && v.empty()) return w.Null();
    w.BeginArray();
    for (const auto& item : v) {
      w.Element();
      WriteJson(static_cast<const typename M::value_type&>(item), w);
    }
    w.EndArray();
  } else if constexpr (IsMapT<M>::value) {
    if (null_if_empty && v.empty()) return w.Null();
    std::vector<std::pair<std::string, const typename M::mapped_type*>> entries;
    entries.reserve(v.size());
    for (const auto& [k, item] : v) {
      std::string key;
      if (!JsonKeyText(k, key, w)) return;
      entries.emplace_back(std::move(key), &item);
    }
    if constexpr (!std::is_same_v<M, std::map<std::string, typename M::mapped_type>>) {
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    w.BeginObject();
    for (const auto& [key, item] : entries) {
      w.Key(key);
      WriteJson(*item, w);
    }
    w.EndObject();
  } else {
    M::Fields().WriteJson(v, w);
  }
}

template <class M>
bool IsEmpty(const M& v) {
  if constexpr (std::is_arithmetic_v<M>) {
    return v == M{};
  } else if constexpr (std::is_same_v<M, std::string> || IsVectorT<M>::value || IsMapT<M>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<M, base::Bytes>) {
    return v.data.empty();
  } else if constexpr (std::is_same_v<M, Value>) {
    return v.IsNil();
  } else if constexpr (std::is_same_v<M, Doc>) {
    return v.IsNull();
  } else if constexpr (IsOptionalT<M>::value) {
    return !v.has_value();
  } else {
    return false;  // records are never empty
  }
}

}  // namespace detail

}  // namespace base
