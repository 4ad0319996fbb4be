// Field tables: one declaration per record lists its members with their key in each format
// (YAML, JSON, SQL column). The table drives the YAML, JSON and value-map decoders, the JSON
// writer, the conversion to base::Value and the SQL row filler, so no code parses by hand.
//
//   struct EntityRedis {
//     std::string Addr;
//     int64_t DB = 0;
//     static const base::FieldTable<EntityRedis>& Fields();
//   };
//   const base::FieldTable<EntityRedis>& EntityRedis::Fields() {
//     static const base::FieldTable<EntityRedis> t{
//         "EntityRedis",
//         {
//             {&EntityRedis::Addr, "Addr", {.yaml = "addr", .json = "addr"}},
//             {&EntityRedis::DB, "DB", {.yaml = "db", .json = "db", .sql = "db"}},
//         },
//     };
//     return t;
//   }
//
// Member types: bool, integers of every width, float, double, std::string, base::Bytes,
// base::Value (untyped), base::Doc (the raw document node), base::NullString, std::optional<T>,
// std::vector<T>, std::map<K, V> with integer or text keys, and records with a table.
#pragma once

// The parts, each in a header of its own: documents, decoding, the JSON writer, SQL filling and
// the field tables that drive them.
#include "base/record_decode.h"
#include "base/record_doc.h"
#include "base/record_fields.h"
#include "base/record_json.h"
#include "base/record_sql.h"
