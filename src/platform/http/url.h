// URL pieces shared by the HTTP client and server: query escaping, form and query parsing, and
// the canonical form of header names.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::http {

// The values of a query or a form by name, in the order they came; names sorted.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// The first value of name, or nullopt when the name is absent.
std::optional<std::string> FirstValue(const Values& values, std::string_view name);

// Escapes text as a URL query component: ASCII letters, digits and "-_.~" stay, a blank becomes
// "+", every other byte "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view text);

// Reverses QueryEscape: "+" is a blank, "%XX" a byte. A "%" not followed by two hex digits fails
// with "invalid URL escape \"%..\"".
base::Result<std::string> QueryUnescape(std::string_view text);

// Percent-decodes one path segment; "+" stays "+". Fails like QueryUnescape.
base::Result<std::string> PathUnescape(std::string_view text);

// Parses "a=1&b=2;c" (pairs separated by "&" or ";"). Names and values are unescaped as query
// components; a pair that fails to unescape is skipped, a pair without "=" is a name with an
// empty value, empty pairs are skipped.
Values ParseQuery(std::string_view text);

// A query text ("a=1&b=2;c") with the non-empty value of every pair whose name (unescaped, or as
// it stands when it cannot be) secret holds replaced by "******"; the separators and every other
// byte stay as they are. For log lines that must not carry secrets.
std::string MaskQuery(std::string_view query, const std::function<bool(std::string_view)>& secret);
// A request target or address ("/p?a=1#f", "http://h/p?a=1") with its query, between the first
// "?" and the "#" after it, masked as MaskQuery does; everything else stays as it is.
std::string MaskTarget(std::string_view target,
                       const std::function<bool(std::string_view)>& secret);

// "a=1&b=2": every name in sorted order with each of its values, both escaped.
std::string EncodeForm(const Values& values);
// The same for a map of one value per name, without making Values of it. A template, so that a
// braced list still means Values.
template <class M>
  requires std::same_as<M, std::map<std::string, std::string>>
std::string EncodeForm(const M& values);

// "content-type" -> "Content-Type": the first letter and every letter after "-" upper-case, the
// rest lower-case. A name holding a byte that is not allowed in a header name stays unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when the two header names are equal without regard to ASCII case.
bool HeaderNameEquals(std::string_view a, std::string_view b);

}  // namespace platform::http
