#include <utility>

#include "base/record.h"
#include "base/strings.h"

namespace base {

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

}  // namespace detail
}  // namespace base
