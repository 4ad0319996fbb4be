// Filling members from SQL column texts (NULL as nullopt) under the list or the single-row rules.
// Include base/record.h, which brings in every part in the order they need.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/record_decode.h"
#include "base/value.h"

namespace base {

// How SQL column texts (nullopt = NULL) fill members.
enum class SqlFill : uint8_t {
  // The list reader's rules: NULL gives 0, "" or false; a signed integer or float that does
  // not parse gives 0; a flag is true unless the text is exactly "false"; text and bytes are
  // copied; unsigned integers, nullable members, records, lists and maps are left as they are.
  kLenient,
  // The single-row reader's rules: NULL fills only nullable members (NullString, optional,
  // base::Value, bytes); a text that does not parse for its member is an error.
  kStrict,
};

template <class R>
class FieldTable;

// A text column that may be NULL. In JSON it is the object {"String":"...","Valid":true}.
struct NullString {
  std::string String;
  bool Valid = false;

  bool operator==(const NullString&) const = default;
  static const FieldTable<NullString>& Fields();
};

namespace detail {

template <class M>
Status SetSql(M& out, std::optional<std::string_view> text, SqlFill fill);

// SQL leaves: parse a column text (nullopt = NULL) under the fill rules.
Status SqlInt(std::optional<std::string_view> t, int64_t lo, int64_t hi, int64_t& out, SqlFill fill,
              TypeNameFn type);
Status SqlUint(std::optional<std::string_view> t, uint64_t hi, uint64_t& out, TypeNameFn type);
Status SqlFloat(std::optional<std::string_view> t, double& out, SqlFill fill, TypeNameFn type);
Status SqlBool(std::optional<std::string_view> t, bool& out, SqlFill fill);
Status SqlString(std::optional<std::string_view> t, std::string& out, SqlFill fill);
Status SqlUnsupported(TypeNameFn type);

template <class M>
Status SetSql(M& out, std::optional<std::string_view> text, SqlFill fill) {
  const bool strict = fill == SqlFill::kStrict;
  if constexpr (std::is_same_v<M, bool>) {
    return SqlBool(text, out, fill);
  } else if constexpr (Integer<M> && std::is_signed_v<M>) {
    int64_t v = 0;
    Status s = SqlInt(text, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), v, fill,
                      &TypeName<M>);
    if (s) out = static_cast<M>(v);
    return s;
  } else if constexpr (Integer<M>) {
    if (!strict) return {};
    uint64_t v = 0;
    Status s = SqlUint(text, std::numeric_limits<M>::max(), v, &TypeName<M>);
    if (s) out = static_cast<M>(v);
    return s;
  } else if constexpr (std::is_floating_point_v<M>) {
    double v = 0;
    Status s = SqlFloat(text, v, fill, &TypeName<M>);
    if (s) out = static_cast<M>(v);
    return s;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return SqlString(text, out, fill);
  } else if constexpr (std::is_same_v<M, base::Bytes>) {
    out.data = text ? std::string(*text) : std::string();
    return {};
  } else if constexpr (std::is_same_v<M, NullString>) {
    if (!strict) return {};
    out = text ? NullString{std::string(*text), true} : NullString{};
    return {};
  } else if constexpr (std::is_same_v<M, Value>) {
    if (!strict) return {};
    out = text ? Value(std::string(*text)) : Value();
    return {};
  } else if constexpr (IsOptionalT<M>::value) {
    if (!strict) return {};
    if (!text) {
      out.reset();
      return {};
    }
    typename M::value_type v{};
    Status s = SetSql(v, text, fill);
    if (s) out = std::move(v);
    return s;
  } else {
    if (!strict) return {};
    return SqlUnsupported(&TypeName<M>);
  }
}

// The text a member's column holds: integers in decimal, texts and bytes as they are, a
// NullString's text ("" for NULL); any other member in its default text form.
template <class M>
std::string SqlText(const M& v) {
  if constexpr (Integer<M>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<M, base::Bytes>) {
    return v.data;
  } else if constexpr (std::is_same_v<M, NullString>) {
    return v.String;
  } else {
    return Text(Value(v));
  }
}

}  // namespace detail

}  // namespace base
