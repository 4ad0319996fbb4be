// The record the JSON and YAML decoder targets fill: one member of every kind a record may hold,
// nested records, lists and maps of them, so every conversion path of the decoders is reached.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/value.h"

namespace fuzz {

// Sits in FuzzRecord as a direct member, as a list element and as a map value, so one small record
// exercises every kind of nesting.
struct FuzzItem {
  int64_t ID = 0;
  std::string Name;
  std::vector<int32_t> Amounts;
  static const base::FieldTable<FuzzItem>& Fields();
};

struct FuzzRecord {
  // The scalars start at zero, so a member that the input leaves out still has a definite value
  // when the record is encoded and compared.
  bool Flag = false;
  int8_t Small = 0;
  uint16_t Port = 0;
  int32_t Count = 0;
  uint64_t Big = 0;
  float Ratio = 0;
  double Price = 0;
  std::string Text;
  base::Bytes Raw;
  base::Value Any;
  base::Doc Node;
  base::NullString Maybe;
  std::optional<int64_t> Limit;
  std::vector<std::string> Tags;
  // JSON object keys are strings, so an integer key makes the decoder convert key text to a
  // number, which the string keys of Series do not.
  std::map<int64_t, FuzzItem> ByID;
  std::map<std::string, std::vector<double>> Series;
  FuzzItem Item;
  std::vector<FuzzItem> Items;
  static const base::FieldTable<FuzzRecord>& Fields();
};

// Inline because several fuzz targets include this header. The table is built on the first call
// and lives until the program ends, so the returned reference stays valid.
inline const base::FieldTable<FuzzItem>& FuzzItem::Fields() {
  static const base::FieldTable<FuzzItem> t{
      "FuzzItem",
      {
          {&FuzzItem::ID, "ID", {.yaml = "id", .json = "id"}},
          {&FuzzItem::Name, "Name"},
          {&FuzzItem::Amounts, "Amounts", {.json = "amounts", .omitempty = true}},
      },
  };
  return t;
}

// Has one row for each data member of the struct. A member added to the struct needs a row here
// too, or code that works from the table cannot reach it.
inline const base::FieldTable<FuzzRecord>& FuzzRecord::Fields() {
  static const base::FieldTable<FuzzRecord> t{
      "FuzzRecord",
      {
          {&FuzzRecord::Flag, "Flag"},
          {&FuzzRecord::Small, "Small"},
          {&FuzzRecord::Port, "Port"},
          {&FuzzRecord::Count, "Count", {.yaml = "count", .json = "count"}},
          {&FuzzRecord::Big, "Big"},
          {&FuzzRecord::Ratio, "Ratio"},
          {&FuzzRecord::Price, "Price"},
          {&FuzzRecord::Text, "Text"},
          {&FuzzRecord::Raw, "Raw"},
          {&FuzzRecord::Any, "Any"},
          {&FuzzRecord::Node, "Node"},
          {&FuzzRecord::Maybe, "Maybe"},
          {&FuzzRecord::Limit, "Limit"},
          {&FuzzRecord::Tags, "Tags", {.null_if_empty = true}},
          {&FuzzRecord::ByID, "ByID"},
          {&FuzzRecord::Series, "Series"},
          {&FuzzRecord::Item, "Item"},
          {&FuzzRecord::Items, "Items"},
      },
  };
  return t;
}

}  // namespace fuzz
