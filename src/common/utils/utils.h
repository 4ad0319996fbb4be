// Small helpers the whole service shares: MD5 as text, Base64, JSON decoding, configuration file
// paths relative to the executable, lenient number parsing, decimal texts, integer ranges and
// character-based substrings. Free functions without state; none of them fails loudly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/json.h"
#include "base/value.h"

namespace common::utils {

// The MD5 digest of the bytes as 32 lower-case hexadecimal characters.
std::string Md5Sum(std::string_view text);

// Standard Base64 with "=" padding; the lenient decoder (see base/base64.h).
using base::Base64Decode;
using base::Base64Encode;

// Decodes a JSON text into a generic value: objects become maps with text keys, arrays lists,
// numbers floats, strings texts, true/false flags, null nil. Malformed JSON gives the reader's
// error.
base::Result<base::Value> JsonDecodeWithError(std::string_view text);
// As JsonDecodeWithError; on an error writes "Json Decode[%s] Error:%s" (the input, the error)
// through the plain logger and gives no value.
std::optional<base::Value> JsonDecode(std::string_view text);
// The plain-logger line of a failed JsonDecode.
void LogJsonDecodeError(std::string_view text, const base::Error& err);

// Decodes the JSON text into target in place: a record with a field table, a container, a
// scalar or a base::Value. Malformed JSON leaves target untouched and gives the reader's error;
// when a value does not fit its member the others are still filled and the first such error is
// given.
template <class T>
base::Status JsonDecodeWithError(std::string_view text, T& target) {
  return base::DecodeJson(text, target);
}
// As above; on an error writes "Json Decode[%s] Error:%s" through the plain logger and gives
// false.
template <class T>
bool JsonDecode(std::string_view text, T& target) {
  base::Status s = base::DecodeJson(text, target);
  if (!s) LogJsonDecodeError(text, s.error());
  return s.has_value();
}

// Prints "path: " and the path on standard output, then gives the whole file, or "" when it
// cannot be opened or read.
std::string ReadTextFile(const std::string& path);
// The whole file, or "" when it cannot be opened or read; prints nothing.
std::string ReadFileBytes(const std::string& path);
// ReadTextFile(GetConfPath(name)).
std::string ReadConfFile(const std::string& name);
// An absolute name unchanged; any other name given to GetFilePathBaseExe with "./" in front.
std::string GetConfPath(const std::string& name);
// An absolute name unchanged; any other name joined to the directory of the executable and
// cleaned. A name is absolute when it has at least 3 bytes and begins with "/" or has ":" as
// its second byte.
std::string GetFilePathBaseExe(const std::string& name);

// The process's argument zero, as GetFilePathBaseExe reads it (from /proc/self/cmdline unless a
// test set one).
std::string Argv0();
void SetArgv0ForTest(std::optional<std::string> argv0);

// Lexical cleaning of a slash-separated path: repeated "/" become one, "." segments go, each ".."
// removes the segment before it; "" becomes ".".
std::string CleanPath(std::string_view path);

// The base-10 value of text (optional sign, digits only, within 64 bits); otherwise the first
// default, or 0 without one.
int64_t Atoi(std::string_view text, std::initializer_list<int64_t> defaults = {});
int64_t Atoi64(std::string_view text, std::initializer_list<int64_t> defaults = {});
// Atoi64 without default, its bits taken as unsigned.
uint64_t AtoUi(std::string_view text);

std::string Itoa(int64_t v);
std::string I64toA(int64_t v);
std::string UitoA(uint64_t v);
std::string Ui32toA(uint32_t v);
std::string Ui64toA(uint64_t v);

// m, m+1, ..., n-1; empty when m is not below n.
std::vector<int64_t> Range(int64_t m, int64_t n);

// A piece of s counted in characters. A negative start counts from the end; a length counts
// only when exactly one is given (negative: the characters before the end point).
std::string SubstrImpl(std::string_view s, int64_t start, std::optional<int64_t> length);
template <class... L>
std::string Substr(std::string_view s, int64_t start, L... lengths) {
  if constexpr (sizeof...(L) == 1) {
    return SubstrImpl(s, start, static_cast<int64_t>((lengths, ...)));
  } else {
    return SubstrImpl(s, start, std::nullopt);
  }
}

}  // namespace common::utils
