/*
 * Gathers request fields into one ordered name-to-text map and renders such maps, or raw query
 * strings, for log lines. Masking works on a copy, so the handlers keep the real values, and both
 * log forms share one test of the field name.
 */
#include "handler/working_set.h"

#include <algorithm>
#include <cctype>

#include "base/value.h"
#include "configs/conf.h"

namespace handler {

void AddFields(ParmMap& parm, const platform::http::Values& fields) {
  for (const auto& [name, values] : fields) {
    if (name.size() > kMaxFieldName) {
      parm[kAuthcodeBodyKey] = name;
    } else {
      // A field sent without a value still overwrites an earlier entry, with empty text.
      parm[name] = values.empty() ? std::string() : values.front();
    }
  }
}

bool SecretKey(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // The substring test is wide: "AppKey" and "user_token_id" match, and so does "monkey".
  return lower == "authorization" || lower == "cookie" || lower.find("key") != std::string::npos ||
         lower.find("token") != std::string::npos;
}

ParmMap Masked(const ParmMap& parm) {
  ParmMap out = parm;
  for (auto& [name, value] : out) {
    // An empty secret stays empty, so the log still tells a blank one from a masked one.
    if (!value.empty() && SecretKey(name)) value = configs::kMasked;
  }
  return out;
}

std::string MaskedText(const ParmMap& parm) { return base::Text(base::Value(Masked(parm))); }

std::string MaskedQuery(std::string_view query) {
  return platform::http::MaskQuery(query, SecretKey);
}

}  // namespace handler
