#include <charconv>
#include <utility>

#include "base/record.h"
#include "base/sprintf.h"

namespace base {
namespace detail {

namespace {

Status SqlNull(TypeNameFn type) {
  return Fail(Sprintf("sql: converting NULL to %s is unsupported", type()));
}

Status SqlSyntax(std::string_view t, TypeNameFn type) {
  return Fail(Sprintf("sql: converting %s to %s: invalid syntax", Quote(t), type()));
}

}  // namespace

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
