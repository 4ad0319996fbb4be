/*
 * Turns JSON text into Doc nodes and writes values back as JSON text. Reading runs a depth scan,
 * then the nlohmann parser, then a recursive copy into Doc. Writing appends to one string, while
 * first_ holds a flag for each open array or object that tells whether a comma is due; so Key or
 * Element must precede each member, and each Begin needs its End. A failure while writing is kept
 * in err_ and surfaces at Finish, which then gives the error instead of the text.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/utf8.h"

namespace base {

namespace {

// ParseJson's error text spells out the same number, so change both together.
constexpr int kMaxDepth = 512;

// Nesting depth of arrays and objects, counted outside strings, so a hostile text cannot run
// the recursive steps below out of stack.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // 512 open levels pass; the 513th is refused.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      // Unbalanced text can take this below zero, which does no harm because the parser refuses
      // such text afterwards.
      --depth;
    }
  }
  return false;
}

// A template because ParseJson passes ordered_json and JsonDoc plain json. It recurses once per
// nesting level, so ParseJson runs TooDeep first.
template <class J>
Doc ToDoc(const J& j) {
  Doc d;
  d.source = Doc::Source::kJson;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      break;
    case nlohmann::json::value_t::boolean:
      d.kind = Doc::Kind::kBool;
      d.b = j.template get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      d.kind = Doc::Kind::kInt;
      d.i = j.template get<int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      d.kind = Doc::Kind::kUint;
      d.u = j.template get<uint64_t>();
      // The parser gives non-negative integers as unsigned. Those that fit become kInt, so 5 and
      // -5 have the same kind; 9223372036854775808 is one too large and stays kUint.
      if (d.u <= static_cast<uint64_t>(INT64_MAX)) {
        d.kind = Doc::Kind::kInt;
        d.i = static_cast<int64_t>(d.u);
      }
      break;
    case nlohmann::json::value_t::number_float:
      d.kind = Doc::Kind::kFloat;
      d.f = j.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      d.kind = Doc::Kind::kString;
      d.text = j.template get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      d.kind = Doc::Kind::kList;
      d.items.reserve(j.size());
      for (const auto& item : j) d.items.push_back(ToDoc(item));
      break;
    case nlohmann::json::value_t::object:
      d.kind = Doc::Kind::kMap;
      d.entries.reserve(j.size());
      for (const auto& [k, item] : j.items()) {
        Doc key;
        key.source = Doc::Source::kJson;
        key.kind = Doc::Kind::kString;
        key.text = k;
        d.entries.push_back({std::move(key), ToDoc(item)});
      }
      break;
  }
  return d;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Result<Doc> ParseJson(std::string_view text) {
  if (TooDeep(text)) return Fail("json: nesting deeper than 512 levels");
  try {
    // Ordered, so entries keep the order of the text.
    return ToDoc(nlohmann::ordered_json::parse(text));
  } catch (const nlohmann::json::exception& e) {
    // The parser throws on malformed text; here that becomes an error value with the parser's
    // message.
    return Fail(e.what());
  }
}

Doc JsonDoc(const nlohmann::json& j) { return ToDoc(j); }

namespace detail {

// Writes the comma before every member but the first: in [1,2] the first call only clears the flag
// and the second adds the comma. Outside any container there is no flag and nothing to separate.
void JsonOut::Separate() {
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void JsonOut::BeginObject() {
  out_ += '{';
  first_.push_back(true);
}

void JsonOut::Key(std::string_view key) {
  Separate();
  String(key);
  out_ += ':';
}

void JsonOut::EndObject() {
  out_ += '}';
  first_.pop_back();
}

void JsonOut::BeginArray() {
  out_ += '[';
  first_.push_back(true);
}

void JsonOut::Element() { Separate(); }

void JsonOut::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void JsonOut::Int(int64_t v) {
  // The longest 64-bit values take 20 characters, sign included, and to_chars adds no terminator.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonOut::Uint(uint64_t v) {
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// With single set, the digits are the shortest that give back the same float: 0.1f comes out as
// 0.1, not 0.10000000149011612.
void JsonOut::Float(double v, bool single) {
  if (!std::isfinite(v)) {
    Fail("json: unsupported value: " + FloatText(v));
    out_ += "null";
    return;
  }
  double a = std::fabs(v);
  // Zero is excepted, or it would count as below 1e-6 and get an exponent. For a float the bounds
  // are rounded to float too, so a value at the bound compares equal to it.
  bool exp = a != 0 && (single ? (a < 1e-6f || a >= 1e21f) : (a < 1e-6 || a >= 1e21));
  auto format = exp ? std::chars_format::scientific : std::chars_format::fixed;
  char buf[400];
  char* end = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), format).ptr
                     : std::to_chars(buf, buf + sizeof buf, v, format).ptr;
  size_t n = static_cast<size_t>(end - buf);
  // 1e-07 is written 1e-7.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // Only a padded exponent gets here; 1e-10 keeps both digits.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out_.append(buf, n);
}

void JsonOut::String(std::string_view s) {
  out_ += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 15];
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, size] = DecodeRune(s.substr(i));
    if (r == kRuneError && size == 1) {
      out_ += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out_ += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out_.append(s.substr(i, size));
    }
    i += size;
  }
  out_ += '"';
}

// Skips String's escaping, since no Base64 character needs it.
void JsonOut::Bytes(std::string_view b) {
  out_ += '"';
  out_ += Base64Encode(b);
  out_ += '"';
}

void JsonOut::Any(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil:
      return Null();
    case Value::Kind::kBool:
      return Bool(*v.AsBool());
    case Value::Kind::kInt:
      return Int(*v.AsInt());
    case Value::Kind::kUint:
      return Uint(*v.AsUint());
    case Value::Kind::kFloat:
      return Float(*v.AsFloat(), false);
    case Value::Kind::kString:
      return String(*v.AsString());
    case Value::Kind::kBytes:
      return Bytes(v.AsBytes()->data);
    case Value::Kind::kError:
      // An error value has no public fields.
      out_ += "{}";
      return;
    case Value::Kind::kList:
      BeginArray();
      for (const Value& item : *v.AsList()) {
        Element();
        Any(item);
      }
      return EndArray();
    case Value::Kind::kStruct:
      BeginObject();
      for (const auto& [name, item] : *v.AsStruct()) {
        Key(name);
        Any(item);
      }
      return EndObject();
    case Value::Kind::kMap: {
      // Key texts are made and sorted before anything is written; the pointers refer to items
      // inside v and spare copying them.
      std::vector<std::pair<std::string, const Value*>> entries;
      entries.reserve(v.AsMap()->size());
      for (const auto& [k, item] : *v.AsMap()) {
        std::string key;
        // Leaving before BeginObject keeps first_ balanced for the containers around this map.
        if (!JsonKeyText(k, key, *this)) return;
        entries.emplace_back(std::move(key), &item);
      }
      // Stable, so keys that turn into the same text keep the order the map gave them.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      BeginObject();
      for (const auto& [key, item] : entries) {
        Key(key);
        Any(*item);
      }
      return EndObject();
    }
  }
}

void JsonOut::Fail(std::string text) {
  // Only the first failure is kept; later ones are dropped.
  if (!err_) err_ = Error(std::move(text));
}

// Callable only on an rvalue, because it moves the text or the error out and leaves the writer
// used up.
Result<std::string> JsonOut::Finish() && {
  // Qualified because the member Fail, which returns nothing, hides the function of that name in
  // base.
  if (err_) return base::Fail(std::move(*err_));
  return std::move(out_);
}

}  // namespace detail
}  // namespace base
