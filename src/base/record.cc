#include "base/record.h"

#include <charconv>
#include <cmath>
#include <type_traits>
#include <utility>

#include "base/base64.h"
#include "base/sprintf.h"
#include "base/strings.h"

namespace base {

namespace {

// A whole base-10 number: optional sign, digits only.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  return ParseInt64(s);
}

std::optional<uint64_t> ParseUnsigned(std::string_view s) {
  // A sign is refused outright, plus included, unlike in ParseDecimal; an empty text is no number
  // either.
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string NumberText(const Doc& d) {
  switch (d.kind) {
    case Doc::Kind::kInt:
      return std::to_string(d.i);
    case Doc::Kind::kUint:
      return std::to_string(d.u);
    case Doc::Kind::kFloat:
      return FloatText(d.f);
    default:
      return d.text;
  }
}

// A float read into an integer member: only from nested values, only a whole number.
enum class WholeFit { kFits, kFraction, kOverflow };
WholeFit FloatFits(double f, double lo, double hi) {
  // Wholeness is tested first, so infinities and NaN count as not whole rather than too large. hi
  // is exclusive because the top limit, 2^63 for int64_t, is exact as a double while 2^63 - 1 is
  // not.
  if (!std::isfinite(f) || f != std::trunc(f)) return WholeFit::kFraction;
  if (f < lo || f >= hi) return WholeFit::kOverflow;
  return WholeFit::kFits;
}

}  // namespace

std::string Doc::ScalarText() const {
  bool yaml = source == Source::kYaml;
  switch (kind) {
    case Kind::kNull:
    case Kind::kList:
    case Kind::kMap:
      return "";
    case Kind::kBool:
      return yaml ? text : (b ? "true" : "false");
    case Kind::kInt:
      return std::to_string(i);
    case Kind::kUint:
      return std::to_string(u);
    case Kind::kFloat:
      return yaml ? text : FloatText(f);
    case Kind::kString:
      return text;
  }
  return "";
}

Value ToValue(const Doc& d) {
  bool json = d.source == Doc::Source::kJson;
  switch (d.kind) {
    case Doc::Kind::kNull:
      return Value();
    case Doc::Kind::kBool:
      return Value(d.b);
    case Doc::Kind::kInt:
      // JSON integers become doubles here, so those beyond 2^53 may lose low digits:
      // 9007199254740993 becomes 9007199254740992. Other sources keep the integer.
      return json ? Value(static_cast<double>(d.i)) : Value(d.i);
    case Doc::Kind::kUint:
      return json ? Value(static_cast<double>(d.u)) : Value(d.u);
    case Doc::Kind::kFloat:
      return Value(d.f);
    case Doc::Kind::kString:
      return Value(d.text);
    case Doc::Kind::kList: {
      List l;
      l.reserve(d.items.size());
      for (const Doc& item : d.items) l.push_back(ToValue(item));
      return Value(std::move(l));
    }
    case Doc::Kind::kMap: {
      Map m;
      // A repeated key keeps its last value.
      for (const Doc::Entry& e : d.entries) m.insert_or_assign(ToValue(e.key), ToValue(e.value));
      return Value(std::move(m));
    }
  }
  return Value();
}

// Lets values be decoded through the same nodes as parsed text. The step is not exact: bytes and
// errors both become strings, and structs become maps keyed by field name.
Doc ValueDoc(const Value& v) {
  Doc d;
  switch (v.kind()) {
    case Value::Kind::kNil:
      break;
    case Value::Kind::kBool:
      d.kind = Doc::Kind::kBool;
      d.b = *v.AsBool();
      break;
    case Value::Kind::kInt:
      d.kind = Doc::Kind::kInt;
      d.i = *v.AsInt();
      break;
    case Value::Kind::kUint:
      d.kind = Doc::Kind::kUint;
      d.u = *v.AsUint();
      break;
    case Value::Kind::kFloat:
      d.kind = Doc::Kind::kFloat;
      d.f = *v.AsFloat();
      break;
    case Value::Kind::kString:
      d.kind = Doc::Kind::kString;
      d.text = *v.AsString();
      break;
    case Value::Kind::kBytes:
      d.kind = Doc::Kind::kString;
      d.text = v.AsBytes()->data;
      break;
    case Value::Kind::kError:
      d.kind = Doc::Kind::kString;
      d.text = v.AsError()->Text();
      break;
    case Value::Kind::kList:
      d.kind = Doc::Kind::kList;
      d.items.reserve(v.AsList()->size());
      for (const Value& item : *v.AsList()) d.items.push_back(ValueDoc(item));
      break;
    case Value::Kind::kMap:
      d.kind = Doc::Kind::kMap;
      d.entries.reserve(v.AsMap()->size());
      for (const auto& [k, item] : *v.AsMap()) d.entries.push_back({ValueDoc(k), ValueDoc(item)});
      break;
    case Value::Kind::kStruct:
      d.kind = Doc::Kind::kMap;
      d.entries.reserve(v.AsStruct()->size());
      for (const auto& [name, item] : *v.AsStruct()) {
        d.entries.push_back({ValueDoc(Value(name)), ValueDoc(item)});
      }
      break;
  }
  // Other scalars carry their default text form too, for the paths of error texts.
  if (d.IsScalar() && d.kind != Doc::Kind::kString && !d.IsNull()) d.text = Text(v);
  return d;
}

KeyTag KeyTagNamed(std::string_view tag_name) {
  if (tag_name == "yaml") return KeyTag::kYaml;
  if (tag_name == "json") return KeyTag::kJson;
  if (tag_name == "sql") return KeyTag::kSql;
  return KeyTag::kName;
}

// An empty yaml or json key is returned as it is and means the member is left out of that format;
// an empty sql key falls back to the name.
const std::string& FieldInfo::KeyFor(KeyTag tag) const {
  switch (tag) {
    case KeyTag::kYaml:
      return yaml;
    case KeyTag::kJson:
      return json;
    case KeyTag::kSql:
      return sql.empty() ? name : sql;
    case KeyTag::kName:
      break;
  }
  return name;
}

const FieldTable<NullString>& NullString::Fields() {
  static const FieldTable<NullString> table{
      "NullString",
      {
          {&NullString::String, "String"},
          {&NullString::Valid, "Valid"},
      },
  };
  return table;
}

namespace detail {

FieldInfo MakeFieldInfo(std::string_view name, const FieldKeys& keys) {
  FieldInfo f;
  f.name = name;
  if (keys.yaml != "-") f.yaml = keys.yaml.empty() ? AsciiLower(name) : std::string(keys.yaml);
  if (keys.json != "-") f.json = keys.json.empty() ? std::string(name) : std::string(keys.json);
  f.sql = keys.sql;
  f.omitempty = keys.omitempty;
  f.null_if_empty = keys.null_if_empty;
  return f;
}

TableCore::TableCore(std::string_view name, std::vector<FieldInfo> fields)
    : name_(name), fields_(std::move(fields)) {
  for (int t = 0; t < 4; ++t) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      const std::string& key = fields_[i].KeyFor(static_cast<KeyTag>(t));
      if (key.empty()) continue;
      lookups_[t].exact.emplace(key, i);
      lookups_[t].folded.emplace(AsciiLower(key), i);
    }
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!fields_[i].sql.empty()) column_index_[fields_[i].sql] = i;
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    const std::string& col = fields_[i].sql;
    if (!col.empty() && column_index_[col] == i) columns_.emplace_back(col, i);
  }
}

void TableCore::Match(const Doc& map, KeyTag tag, std::vector<const Doc*>& found) const {
  const Lookup& lookup = lookups_[static_cast<int>(tag)];
  found.assign(fields_.size(), nullptr);
  std::vector<bool> exact(fields_.size(), false);
  for (const Doc::Entry& e : map.entries) {
    const Doc& k = e.key;
    // Texts name fields; so do other YAML scalars, by the text they were written as.
    bool named = k.kind == Doc::Kind::kString ||
                 (k.source == Doc::Source::kYaml && k.IsScalar() && !k.IsNull());
    if (!named) continue;
    if (auto it = lookup.exact.find(k.text); it != lookup.exact.end()) {
      found[it->second] = &e.value;
      exact[it->second] = true;
      continue;
    }
    if (auto it = lookup.folded.find(AsciiLower(k.text)); it != lookup.folded.end()) {
      if (!exact[it->second] && found[it->second] == nullptr) found[it->second] = &e.value;
    }
  }
}

std::optional<size_t> TableCore::FieldOfColumn(std::string_view column) const {
  auto it = column_index_.find(std::string(column));
  if (it == column_index_.end()) return std::nullopt;
  return it->second;
}

std::string IntTypeName(int bits, bool is_signed) {
  return (is_signed ? "int" : "uint") + std::to_string(bits);
}

bool DecodeCtx::Bool(const Doc& d, bool& out) {
  if (d.kind != Doc::Kind::kBool) {
    Mismatch(d, [] { return std::string("bool"); });
    return false;
  }
  out = d.b;
  return true;
}

// Range checks use cmp_less and cmp_greater because the node and the member may differ in
// signedness: -1 read into an unsigned member compares as less than 0, not as a huge number. A
// break leaves the switch for the overflow report; a node of the wrong kind returns early with a
// mismatch.
template <class T>
bool DecodeCtx::Whole(const Doc& d, T lo, T hi, T& out, TypeNameFn type) {
  switch (d.kind) {
    case Doc::Kind::kInt:
      if (std::cmp_less(d.i, lo) || std::cmp_greater(d.i, hi)) break;
      out = static_cast<T>(d.i);
      return true;
    case Doc::Kind::kUint:
      if (std::cmp_less(d.u, lo) || std::cmp_greater(d.u, hi)) break;
      out = static_cast<T>(d.u);
      return true;
    case Doc::Kind::kFloat: {
      if (source_ != Doc::Source::kValue) {
        Mismatch(d, type);
        return false;
      }
      // The floats the member's 64-bit type holds: [lo, -lo) when signed, [0, 2^64) when not.
      const double below = std::is_signed_v<T> ? static_cast<double>(lo) : 0.0;
      const double above = std::is_signed_v<T> ? -static_cast<double>(lo) : 18446744073709551616.0;
      switch (FloatFits(d.f, below, above)) {
        case WholeFit::kFits:
          // FloatFits allowed the full 64-bit range of an unsigned member, so a narrower limit is
          // checked here: 300.0 for a limit of 255 passes the first test and goes to the overflow
          // report from this one.
          if (static_cast<T>(d.f) > hi) break;
          out = static_cast<T>(d.f);
          return true;
        case WholeFit::kFraction:
          Mismatch(d, type);
          return false;
        case WholeFit::kOverflow:
          break;
      }
      break;
    }
    default:
      Mismatch(d, type);
      return false;
  }
  Overflow(d, type);
  return false;
}

bool DecodeCtx::Int(const Doc& d, int64_t lo, int64_t hi, int64_t& out, TypeNameFn type) {
  return Whole<int64_t>(d, lo, hi, out, type);
}

bool DecodeCtx::Uint(const Doc& d, uint64_t hi, uint64_t& out, TypeNameFn type) {
  return Whole<uint64_t>(d, 0, hi, out, type);
}

bool DecodeCtx::Float(const Doc& d, double& out, TypeNameFn type) {
  switch (d.kind) {
    case Doc::Kind::kInt:
      // Integers are accepted for a float member; those beyond 2^53 may be rounded to a nearby
      // double.
      out = static_cast<double>(d.i);
      return true;
    case Doc::Kind::kUint:
      out = static_cast<double>(d.u);
      return true;
    case Doc::Kind::kFloat:
      out = d.f;
      return true;
    default:
      Mismatch(d, type);
      return false;
  }
}

bool DecodeCtx::String(const Doc& d, std::string& out) {
  if (d.kind == Doc::Kind::kString) {
    out = d.text;
    return true;
  }
  // A plain YAML scalar read into a text is the text it was written as.
  if (source_ == Doc::Source::kYaml && d.IsScalar() && !d.IsNull()) {
    out = d.text;
    return true;
  }
  Mismatch(d, [] { return std::string("string"); });
  return false;
}

bool DecodeCtx::Bytes(const Doc& d, std::string& out) {
  if (d.kind == Doc::Kind::kString && source_ == Doc::Source::kJson) {
    if (auto b = Base64DecodeStrict(d.text)) {
      out = std::move(*b);
      return true;
    }
  } else if (d.kind == Doc::Kind::kString) {
    out = d.text;
    return true;
  }
  Mismatch(d, &TypeName<base::Bytes>);
  return false;
}

template <class T>
bool DecodeCtx::WholeKey(const Doc& d, T lo, T hi, T& out, TypeNameFn type) {
  // JSON object keys are strings even for maps with integer keys, so the digits are parsed here. A
  // number out of range is reported as a mismatch, not an overflow.
  if (source_ == Doc::Source::kJson && d.kind == Doc::Kind::kString) {
    std::optional<T> v;
    if constexpr (std::is_signed_v<T>) {
      v = ParseDecimal(d.text);
    } else {
      v = ParseUnsigned(d.text);
    }
    if (v && *v >= lo && *v <= hi) {
      out = *v;
      return true;
    }
    Mismatch(d, type);
    return false;
  }
  return Whole<T>(d, lo, hi, out, type);
}

bool DecodeCtx::IntKey(const Doc& d, int64_t lo, int64_t hi, int64_t& out, TypeNameFn type) {
  return WholeKey<int64_t>(d, lo, hi, out, type);
}

bool DecodeCtx::UintKey(const Doc& d, uint64_t hi, uint64_t& out, TypeNameFn type) {
  return WholeKey<uint64_t>(d, 0, hi, out, type);
}

bool DecodeCtx::IsList(const Doc& d, TypeNameFn type) {
  if (d.kind == Doc::Kind::kList) return true;
  Mismatch(d, type);
  return false;
}

bool DecodeCtx::IsMap(const Doc& d, TypeNameFn type) {
  if (d.kind == Doc::Kind::kMap) return true;
  Mismatch(d, type);
  return false;
}

std::string DecodeCtx::Path() const {
  std::string out;
  for (const Step& s : path_) {
    // An index of zero or more marks a list step, otherwise the step is a key: key a, index 2, key
    // b gives a[2].b.
    if (s.index >= 0) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

namespace {

// Containers and null give their tag alone; other scalars add the node's text in backquotes.
std::string YamlNodeText(const Doc& d) {
  std::string tag;
  switch (d.kind) {
    case Doc::Kind::kNull:
      return "!!null";
    case Doc::Kind::kList:
      return "!!seq";
    case Doc::Kind::kMap:
      return "!!map";
    case Doc::Kind::kBool:
      tag = "!!bool";
      break;
    case Doc::Kind::kInt:
    case Doc::Kind::kUint:
      tag = "!!int";
      break;
    case Doc::Kind::kFloat:
      tag = "!!float";
      break;
    case Doc::Kind::kString:
      tag = "!!str";
      break;
  }
  return tag + " `" + d.text + "`";
}

const char* JsonKindText(const Doc& d) {
  switch (d.kind) {
    case Doc::Kind::kNull:
      return "null";
    case Doc::Kind::kBool:
      return "bool";
    case Doc::Kind::kInt:
    case Doc::Kind::kUint:
    case Doc::Kind::kFloat:
      return "number";
    case Doc::Kind::kString:
      return "string";
    case Doc::Kind::kList:
      return "array";
    case Doc::Kind::kMap:
      return "object";
  }
  return "";
}

const char* ValueKindText(const Doc& d) {
  switch (d.kind) {
    case Doc::Kind::kNull:
      return "<nil>";
    case Doc::Kind::kBool:
      return "bool";
    case Doc::Kind::kInt:
      return "int";
    case Doc::Kind::kUint:
      return "uint";
    case Doc::Kind::kFloat:
      return "float64";
    case Doc::Kind::kString:
      return "string";
    case Doc::Kind::kList:
      return "[]interface {}";
    case Doc::Kind::kMap:
      return "map[string]interface {}";
  }
  return "";
}

}  // namespace

void DecodeCtx::Mismatch(const Doc& d, TypeNameFn type) {
  // Only the first misfit is kept, so a later one cannot hide it. type is called only when a
  // message is built, which spares successful decodes the cost of making type names.
  if (first_) return;
  std::string path = Path();
  switch (source_) {
    case Doc::Source::kYaml:
      first_ = Error(
          Sprintf("yaml: line %d: cannot unmarshal %s into %s", d.line, YamlNodeText(d), type()));
      return;
    case Doc::Source::kJson:
      first_ = Error(Sprintf("json: cannot unmarshal %s into %s of type %s", JsonKindText(d),
                             path.empty() ? std::string("value") : "field " + path, type()));
      return;
    case Doc::Source::kValue:
      first_ = Error(Sprintf("'%s' expected type '%s', got unconvertible type '%s'", path, type(),
                             ValueKindText(d)));
      return;
  }
}

void DecodeCtx::Overflow(const Doc& d, TypeNameFn type) {
  if (first_) return;
  std::string path = Path();
  switch (source_) {
    case Doc::Source::kYaml:
      // YAML words both failures alike, so the overflow is handed on; first_ is still empty here.
      Mismatch(d, type);
      return;
    case Doc::Source::kJson:
      first_ = Error(Sprintf("json: cannot unmarshal number %s into %s of type %s", NumberText(d),
                             path.empty() ? std::string("value") : "field " + path, type()));
      return;
    case Doc::Source::kValue:
      first_ = Error(Sprintf("cannot parse '%s', %s overflows %s", path, NumberText(d), type()));
      return;
  }
}

Status DecodeCtx::Result() && {
  if (first_) return Fail(std::move(*first_));
  return {};
}

// SQL column texts.

namespace {

Status SqlNull(TypeNameFn type) {
  return Fail(Sprintf("sql: converting NULL to %s is unsupported", type()));
}

Status SqlSyntax(std::string_view t, TypeNameFn type) {
  return Fail(Sprintf("sql: converting %s to %s: invalid syntax", Quote(t), type()));
}

}  // namespace

// Strict filling returns an error for NULL, bad text or a number outside [lo, hi] and leaves out
// untouched; the other way stores 0 and succeeds. With hi 127, the text 300 is an error when
// strict and 0 otherwise.
Status SqlInt(std::optional<std::string_view> t, int64_t lo, int64_t hi, int64_t& out, SqlFill fill,
              TypeNameFn type) {
  bool strict = fill == SqlFill::kStrict;
  if (!t) {
    if (strict) return SqlNull(type);
    out = 0;
    return {};
  }
  auto v = ParseDecimal(*t);
  if (!v || *v < lo || *v > hi) {
    if (strict) return SqlSyntax(*t, type);
    out = 0;
    return {};
  }
  out = *v;
  return {};
}

// Has no lenient form: NULL and text that does not fit are errors, and out is then left untouched.
Status SqlUint(std::optional<std::string_view> t, uint64_t hi, uint64_t& out, TypeNameFn type) {
  if (!t) return SqlNull(type);
  auto v = ParseUnsigned(*t);
  if (!v || *v > hi) return SqlSyntax(*t, type);
  out = *v;
  return {};
}

Status SqlFloat(std::optional<std::string_view> t, double& out, SqlFill fill, TypeNameFn type) {
  bool strict = fill == SqlFill::kStrict;
  if (!t) {
    if (strict) return SqlNull(type);
    out = 0;
    return {};
  }
  std::string_view s = *t;
  // from_chars takes no leading plus, so it is removed here; the error text still quotes the whole
  // column text.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    if (strict) return SqlSyntax(*t, type);
    out = 0;
    return {};
  }
  out = v;
  return {};
}

Status SqlBool(std::optional<std::string_view> t, bool& out, SqlFill fill) {
  auto type = [] { return std::string("bool"); };
  if (fill == SqlFill::kLenient) {
    // Lenient filling does not fail: NULL and the exact text false give false, and other text
    // gives true.
    out = t && *t != "false";
    return {};
  }
  if (!t) return SqlNull(type);
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto s : kTrue) {
    if (*t == s) return (out = true), Status();
  }
  for (auto s : kFalse) {
    if (*t == s) return (out = false), Status();
  }
  return SqlSyntax(*t, type);
}

Status SqlString(std::optional<std::string_view> t, std::string& out, SqlFill fill) {
  if (!t) {
    if (fill == SqlFill::kStrict) return SqlNull([] { return std::string("string"); });
    // A lenient NULL empties the string, so whatever out held before the call does not stay in it.
    out.clear();
    return {};
  }
  out.assign(t->data(), t->size());
  return {};
}

Status SqlUnsupported(TypeNameFn type) {
  return Fail(Sprintf("sql: unsupported member type %s", type()));
}

}  // namespace detail
}  // namespace base
