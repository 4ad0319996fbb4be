// PHP's serialize format, as order rows store item maps ("a:1:{i:15;i:1000;}", the empty map
// "a:0:{}") and the maps around them ({"prop": item map}, {goods tag: text}).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace platform::phpserialize {

// The serialize text of v: nil "N;", flags "b:1;", integers "i:15;", floats "d:0.5;" (NAN, INF,
// -INF), texts and bytes "s:4:\"prop\";", lists as arrays keyed 0..n-1, maps as arrays with
// their entries in ascending key order (integer keys by value first, then text keys by bytes).
// Map keys must be integers or texts; a text key that PHP holds as an integer (decimal without
// a leading zero, "0" and "-5" included, "-0" and "015" not, within 64 bits) is written as that
// integer, "i:15;", as PHP writes it. Records, errors and integers beyond the signed 64-bit
// range are refused.
base::Result<std::string> Serialize(const base::Value& v);
// Serialize of an item map (integer keys and values), written straight from the map: the keys
// are already in the ascending order the format wants. Never fails.
std::string SerializeIntegerMap(const std::map<int64_t, int64_t>& m);

// Reads one serialized value; the whole text must be used. PHP integers read as integers
// (int64), floats as floats, texts as texts, N as nil. An array whose integer keys run
// 0, 1, ..., n-1 in that order (the empty array included) reads as a list; any other array as a
// map keyed by each key's text, a repeated key keeping the later value. Objects and references
// are refused; declared lengths and counts are checked against the input before use.
base::Result<base::Value> Unserialize(std::string_view text);

}  // namespace platform::phpserialize
