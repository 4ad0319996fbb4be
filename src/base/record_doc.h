// Documents: the node every decoder reads, its untyped value and which key a decoder matches.
// Include base/record.h, which brings in every part in the order they need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace base {

// One node of a decoded document (YAML, JSON or nested base::Values): the form every decoder
// reads. Scalars keep their resolved kind and, from YAML, the text they were written as.
struct Doc {
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap };
  enum class Source : uint8_t { kYaml, kJson, kValue };
  struct Entry;

  Kind kind = Kind::kNull;
  Source source = Source::kValue;
  bool quoted = false;  // YAML: a quoted or block scalar, which is text whatever it spells
  int line = 0;         // YAML: the node's line, from 1, for error texts
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string text;            // kString: the text; other YAML scalars: the text as written
  std::vector<Doc> items;      // kList
  std::vector<Entry> entries;  // kMap, in document order

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind != Kind::kList && kind != Kind::kMap; }
  // The scalar's plain rendering: integers in decimal, texts as they are, other scalars as
  // written (YAML) or in their default text form; "" for null, lists and maps.
  std::string ScalarText() const;
};
struct Doc::Entry {
  Doc key;
  Doc value;
};

// The untyped value of a node: JSON numbers become floats, YAML scalars keep their resolved
// kind, maps keep keys of any kind.
Value ToValue(const Doc& doc);
// The node of a nested base::Value (records given as Struct read as maps by field name).
Doc ValueDoc(const Value& v);

// Which of a field's keys a decoder matches.
enum class KeyTag : uint8_t { kYaml, kJson, kSql, kName };
// "yaml", "json" and "sql" name those keys; any other tag name matches by the field name.
KeyTag KeyTagNamed(std::string_view tag_name);

}  // namespace base
