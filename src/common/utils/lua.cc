/*
 * Writes a tree of values as one Lua table constructor by mutual recursion: Table walks the
 * entries of a map and asks ValueText for each value, which calls Table again for nested maps and
 * lists. An empty text from ValueText is the signal that the entry is dropped, key included.
 */
#include "common/utils/lua.h"

namespace common::utils {

namespace {

std::string EscapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string Table(const LuaValue::AnyMap& m);

// The value's text; "" leaves the entry out.
std::string ValueText(const LuaValue& v) {
  if (const auto* s = v.As<std::string>()) return "\"" + EscapeQuotes(*s) + "\"";
  if (const auto* i = v.As<int>()) return std::to_string(*i);
  if (const auto* i = v.As<int64_t>()) return std::to_string(*i);
  if (const auto* u = v.As<uint64_t>()) return std::to_string(*u);
  if (const auto* b = v.As<bool>()) return *b ? "true" : "";
  if (const auto* m = v.As<LuaValue::AnyMap>()) return Table(*m);
  if (const auto* l = v.As<LuaValue::List>()) {
    LuaValue::AnyMap positions;
    positions.reserve(l->size());
    // A list goes through Table as a map with int keys, so a dropped item leaves a gap and later
    // items keep their positions: 7, false, 9 gives {[0]=7,[2]=9}.
    for (size_t i = 0; i < l->size(); ++i) positions.emplace_back(static_cast<int>(i), (*l)[i]);
    return Table(positions);
  }
  if (const auto* m = v.As<LuaValue::TextMap>()) {
    std::string out = "{";
    for (const auto& [k, item] : *m) {
      if (out.size() > 1) out += ',';
      out += k + "=\"" + EscapeQuotes(base::Text(item)) + "\"";
    }
    return out + "}";
  }
  if (const auto* m = v.As<LuaValue::TextTextMap>()) {
    std::string out = "{";
    for (const auto& [k, item] : *m) {
      if (out.size() > 1) out += ',';
      out += k + "=" + EscapeQuotes(item);
    }
    return out + "}";
  }
  return "";  // floats, absent values and other kinds
}

std::string Table(const LuaValue::AnyMap& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    std::string key;
    if (const auto* s = k.As<std::string>()) {
      key = *s;
    } else if (const auto* i = k.As<int>()) {
      key = "[" + std::to_string(*i) + "]";
    } else {
      continue;
    }
    std::string text = ValueText(v);
    // An empty string value is still written, since its text is the two quotes and so not empty.
    if (text.empty()) continue;
    // Testing the text written so far, not the position, keeps a skipped first entry from leaving
    // a leading comma.
    if (out.size() > 1) out += ',';
    out += key + "=" + text;
  }
  return out + "}";
}

}  // namespace

std::string BuildLuaResponse(const LuaValue& m) {
  const auto* map = m.As<LuaValue::AnyMap>();
  return map ? Table(*map) : "{}";
}

}  // namespace common::utils
