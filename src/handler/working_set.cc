#include "handler/working_set.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "base/utf8.h"
#include "base/value.h"
#include "common/logs/logs.h"
#include "configs/conf.h"

namespace handler {

void AddFields(ParmMap& parm, const platform::http::Values& fields) {
  for (const auto& [name, values] : fields) {
    if (name.size() > kMaxFieldName) {
      parm[kAuthcodeBodyKey] = name;
    } else {
      parm[name] = values.empty() ? std::string() : values.front();
    }
  }
}

bool SecretKey(std::string_view name) {
  static constexpr std::string_view kParts[] = {"key",  "token", "secret", "pass",   "pwd",
                                                "sign", "auth",  "cookie", "session"};
  const std::string lower = base::AsciiLower(name);
  return std::any_of(std::begin(kParts), std::end(kParts), [&](std::string_view part) {
    return lower.find(part) != std::string::npos;
  });
}

std::string LoggedValue(std::string_view name, std::string_view value) {
  if (!value.empty() && SecretKey(name)) return configs::kMasked;
  return MaskedTarget(value);
}

ParmMap Masked(const ParmMap& parm) {
  ParmMap out;
  for (const auto& [name, value] : parm) {
    out[base::CutText(name, common::logs::kMaxValue)] = LoggedValue(name, value);
  }
  return out;
}

std::string MaskedText(const ParmMap& parm) { return base::Text(base::Value(Masked(parm))); }

base::Map Masked(const base::Map& values) {
  base::Map out;
  for (const auto& [name, value] : values) {
    const std::string* key = name.AsString();
    const std::string* text = value.AsString();
    if (key && text) {
      out[name] = LoggedValue(*key, *text);
    } else if (const base::Map* inner = value.AsMap()) {
      out[name] = Masked(*inner);
    } else {
      out[name] = value;
    }
  }
  return out;
}

std::string MaskedQuery(std::string_view query) {
  return platform::http::MaskQuery(query, SecretKey);
}

std::string MaskedTarget(std::string_view target) {
  return base::CutText(platform::http::MaskTarget(target, SecretKey), common::logs::kMaxValue);
}

}  // namespace handler
