// The project's JSON reader and writer, driven by field tables (base/record.h).
//
// Writer: no white space; records in field order; map keys in ascending byte order; texts with
// <, >, &, U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029 and invalid UTF-8 as
// \ufffd; floats in the shortest form (exponent below 1e-6 and from 1e21); NaN and infinities
// are an error.
// Reader: malformed text is an error and fills nothing; a well-formed text fills what fits its
// target and the first value that does not fit is the error. Keys match a field's JSON key
// exactly first, then without regard to case; unknown keys are ignored; absent keys and nulls
// keep scalars and records, a null clears a list, map, optional or untyped member. Numbers only
// fill number members (an integer member takes no fraction or exponent), texts only texts,
// flags only flags. Into base::Value, numbers become floats.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/record.h"

namespace base {

// Parses JSON text into a node; malformed text (or nesting deeper than 512) is the error.
Result<Doc> ParseJson(std::string_view text);
// The node of a parsed nlohmann value.
Doc JsonDoc(const nlohmann::json& j);

template <class T>
Status DecodeJson(std::string_view text, T& target) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  return DecodeDoc(*doc, target, KeyTag::kJson);
}

template <class T>
Status DecodeJsonValue(const nlohmann::json& j, T& target) {
  return DecodeDoc(JsonDoc(j), target, KeyTag::kJson);
}

// The JSON text of v: a record, container, scalar or base::Value.
template <class T>
Result<std::string> EncodeJson(const T& v) {
  detail::JsonOut w;
  detail::WriteJson(v, w);
  return std::move(w).Finish();
}

}  // namespace base
