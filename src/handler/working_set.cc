/*
 * Stores request fields in a parameter map and turns such maps, queries and addresses into text
 * for log lines. SecretKey decides what is hidden: LoggedValue and AppendLogged apply it to an
 * entry's name, and MaskQuery and MaskTarget receive it as their test for query pairs. The Masked
 * functions build copies, while the MaskedText functions write the same result straight into a
 * string. LoggedValue and AppendLogged therefore hold one rule in two forms and must change
 * together.
 */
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
      // The field's values are dropped here. A name of exactly 32 bytes still counts as a name; 33
      // bytes is taken as the body.
      parm[kAuthcodeBodyKey] = name;
    } else {
      // A field without values still gets an entry, with an empty text.
      parm[name] = values.empty() ? std::string() : values.front();
    }
  }
}

bool SecretKey(std::string_view name) {
  static constexpr std::string_view kParts[] = {"key",  "token", "secret", "pass",   "pwd",
                                                "sign", "auth",  "cookie", "session"};
  // Compared byte by byte with ASCII capitals lowered, without a lowered copy of the name: every
  // entry of every masked line passes here.
  auto same = [](char c, char part) {
    // std::search passes the name's character first and the part's second, so just the name is
    // lowered. A new entry in kParts must be written in lower case or it cannot match capitals.
    return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == part;
  };
  return std::any_of(std::begin(kParts), std::end(kParts), [&](std::string_view part) {
    // The part may stand anywhere in the name: "AppKey" matches through "key", and so does
    // "monkey".
    return std::search(name.begin(), name.end(), part.begin(), part.end(), same) != name.end();
  });
}

std::string LoggedValue(std::string_view name, std::string_view value) {
  // An empty secret stays empty, so the line still shows that the field came without a value.
  if (!value.empty() && SecretKey(name)) return configs::kMasked;
  return MaskedTarget(value);
}

ParmMap Masked(const ParmMap& parm) {
  ParmMap out;
  for (const auto& [name, value] : parm) {
    // The secret test gets the full name, so a "token" beyond the cut still hides the value. Of
    // two names that are cut alike, the later one in map order stays.
    out[base::CutText(name, common::logs::kMaxValue)] = LoggedValue(name, value);
  }
  return out;
}

namespace {

// Appends LoggedValue(name, value): a value with no query and within the cut is itself.
void AppendLogged(std::string& out, std::string_view name, std::string_view value) {
  if (!value.empty() && SecretKey(name)) {
    out += configs::kMasked;
  } else if (value.size() <= common::logs::kMaxValue && value.find('?') == std::string::npos) {
    out += value;
  } else {
    out += MaskedTarget(value);
  }
}

void AppendMasked(std::string& out, const base::Map& values) {
  out += "map[";
  bool first = true;
  for (const auto& [name, value] : values) {
    if (!first) out += ' ';
    first = false;
    const std::string* key = name.AsString();
    out += key ? *key : base::Text(name);
    out += ':';
    const std::string* text = value.AsString();
    if (key && text) {
      AppendLogged(out, *key, *text);
    } else if (const base::Map* inner = value.AsMap()) {
      AppendMasked(out, *inner);
    } else {
      out += base::Text(value);
    }
  }
  out += ']';
}

}  // namespace

std::string MaskedText(const ParmMap& parm) {
  // A name that is cut may sort elsewhere or meet another one cut alike: the masked copy decides.
  for (const auto& entry : parm) {
    if (entry.first.size() > common::logs::kMaxValue) return base::Text(base::Value(Masked(parm)));
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : parm) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    AppendLogged(out, name, value);
  }
  out += ']';
  return out;
}

std::string MaskedText(const base::Map& values) {
  std::string out;
  AppendMasked(out, values);
  return out;
}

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
  // Masking comes before the cut because it can lengthen the text: the one-byte value in "token=a"
  // becomes six asterisks. Cut first, the result could exceed kMaxValue.
  return base::CutText(platform::http::MaskTarget(target, SecretKey), common::logs::kMaxValue);
}

}  // namespace handler
