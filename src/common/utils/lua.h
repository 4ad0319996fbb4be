// The Lua table-literal writer for game clients that read their data as Lua: a map of values of
// any kind becomes the text of a Lua table constructor.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/value.h"

namespace common::utils {

// Signed integers other than the plain int, and unsigned integers other than bool.
template <class T>
concept LuaSizedSigned = std::signed_integral<T> && !std::same_as<T, int>;
template <class T>
concept LuaUnsigned = std::unsigned_integral<T> && !std::same_as<T, bool>;

// A value handed to BuildLuaResponse. It keeps apart the kinds the writer treats differently: a
// plain int (the only integer kind accepted as a key) and the other integer widths, and three
// kinds of map: from any kind to any kind, from text to any kind, from text to text.
class LuaValue {
 public:
  using AnyMap = std::vector<std::pair<LuaValue, LuaValue>>;  // map from any kind to any kind
  using List = std::vector<LuaValue>;                         // list of values of any kind
  using TextMap = std::map<std::string, base::Value>;         // map from text to any kind
  using TextTextMap = std::map<std::string, std::string>;     // map from text to text
  // A value of a kind the writer leaves out: a record, or a map or list of other fixed kinds.
  struct Other {};

  LuaValue() = default;  // an absent value
  LuaValue(bool b) : v_(b) {}
  LuaValue(int i) : v_(i) {}
  template <LuaSizedSigned T>
  LuaValue(T i) : v_(static_cast<int64_t>(i)) {}
  template <LuaUnsigned T>
  LuaValue(T u) : v_(static_cast<uint64_t>(u)) {}
  LuaValue(double f) : v_(f) {}
  LuaValue(const char* s) : v_(std::string(s)) {}
  LuaValue(std::string s) : v_(std::move(s)) {}
  LuaValue(std::string_view s) : v_(std::string(s)) {}
  LuaValue(AnyMap m) : v_(std::move(m)) {}
  LuaValue(List l) : v_(std::move(l)) {}
  LuaValue(TextMap m) : v_(std::move(m)) {}
  LuaValue(TextTextMap m) : v_(std::move(m)) {}
  LuaValue(Other o) : v_(o) {}

  template <class T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }

 private:
  std::variant<std::monostate, bool, int, int64_t, uint64_t, double, std::string, AnyMap, List,
               TextMap, TextTextMap, Other>
      v_;
};

// The Lua table constructor of m when it is a map from any kind to any kind, else "{}". Entries
// "k=v" for text keys (written bare), "[n]=v" for plain int keys, others left out; values by
// kind: texts quoted with every " written \", integers in decimal, true (false, floats, absent
// values and other kinds leave the entry out), nested tables for maps and lists (list keys are
// the positions 0, 1, ...), {k="text form"} for maps from text to any kind and {k=text} for
// maps from text to text. No blanks; entries in the map's order.
std::string BuildLuaResponse(const LuaValue& m);

}  // namespace common::utils
