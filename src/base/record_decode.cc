#include <charconv>
#include <cmath>
#include <utility>

#include "base/base64.h"
#include "base/record.h"
#include "base/sprintf.h"
#include "base/strings.h"

namespace base {
namespace detail {

// A whole base-10 number: optional sign, digits only.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  return ParseInt64(s);
}

std::optional<uint64_t> ParseUnsigned(std::string_view s) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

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
  if (!std::isfinite(f) || f != std::trunc(f)) return WholeFit::kFraction;
  if (f < lo || f >= hi) return WholeFit::kOverflow;
  return WholeFit::kFits;
}

}  // namespace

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

}  // namespace detail
}  // namespace base
