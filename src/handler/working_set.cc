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
      parm[name] = values.empty() ? std::string() : values.front();
    }
  }
}

bool SecretKey(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return lower == "authorization" || lower == "cookie" || lower.find("key") != std::string::npos ||
         lower.find("token") != std::string::npos;
}

ParmMap Masked(const ParmMap& parm) {
  ParmMap out = parm;
  for (auto& [name, value] : out) {
    if (!value.empty() && SecretKey(name)) value = configs::kMasked;
  }
  return out;
}

std::string MaskedText(const ParmMap& parm) { return base::Text(base::Value(Masked(parm))); }

std::string MaskedQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    auto unescaped = platform::http::QueryUnescape(name);
    if (eq != std::string_view::npos && SecretKey(unescaped ? *unescaped : std::string(name)) &&
        eq + 1 < pair.size()) {
      out.append(pair.substr(0, eq + 1)).append(configs::kMasked);
    } else {
      out.append(pair);
    }
    if (end < query.size()) out.push_back(query[end]);
    start = end + 1;
  }
  return out;
}

}  // namespace handler
