// The operators' activity switch records: rows of `active_switch` in the ext database (pool
// configs::mySQLExt()) and the JSON copies in the main Redis hash "ActiveSwitch". This service
// only reads them.
//
// The Redis hash "ActiveSwitch" (main Redis, configuration key `redis`): any number of fields;
// field names carry no meaning and readers take every field. Each value is a JSON array of
// records, one object per record with the keys of the fields below (the column names) and every
// value a JSON string, for example
//
//   HSET ActiveSwitch 7 '[{"id":"7","title":"...","status":"1","active_id":"tjlb",
//                         "open_condition":"{\"region\":\"0\"}","open_times":"{...}",...}]'
//
// ActiveSwitchesOfHashValue reads one such value. The readers try the hash first and fall back
// on Get or GetActives when it gives no usable record.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace dao::as {

// The Redis hash of the switch records.
inline constexpr const char* kActiveSwitchKey = "ActiveSwitch";

// One activity switch: nineteen texts, the same names as SQL columns and JSON keys.
struct ActiveSwitch {
  std::string ID{};             // id
  std::string Title{};          // title
  std::string Status{};         // status: "1" on
  std::string ActiveID{};       // active_id: the activity's code, "chdjc", "tjlb", ...
  std::string OpenCondition{};  // open_condition: JSON text
  std::string OpenTimes{};      // open_times: JSON text
  std::string BeginShowTime{};  // begin_show_time
  std::string EndShowTime{};    // end_show_time
  std::string BeginShowDate{};  // begin_show_date
  std::string EndShowDate{};    // end_show_date
  std::string IsDebug{};        // is_debug
  std::string Sort{};           // sort
  std::string IsTimeOffOn{};    // istimeoffon
  std::string Push{};           // push
  std::string RuleTitle{};      // rule_title
  std::string Rule{};           // rule
  std::string Grade{};          // grade
  std::string GradeRatio{};     // grade_ratio
  std::string Data{};           // data: JSON text

  // The first row whose active_id is typeName, read over a copy of this record. No row is not an
  // error: the copy unchanged. Any other failure, a NULL column among them, is logged
  // ("活动数据获取失败,活动ID：...") and is the error; partial, when given, then receives the copy
  // as far as it was read (the columns before the failing one filled), for the readers that use
  // the record as the table gave it.
  base::Result<ActiveSwitch> Get(const std::string& typeName,
                                 ActiveSwitch* partial = nullptr) const;

  // Every row whose active_id is one of the names, in the database's order. typeNames is a
  // comma-separated list of names, each normally in single quotes ("'lcshf','lcshl'"); the
  // quotes around a name are dropped and each name travels as a placeholder, so a quote inside
  // a name is part of the name. No names or no rows: an empty list. A failed query or row: the
  // error and no records.
  base::Result<std::vector<ActiveSwitch>> GetActives(std::string_view typeNames) const;

  static const base::FieldTable<ActiveSwitch>& Fields();
};

// The records of one value of the "ActiveSwitch" hash. A member whose value is not a JSON string
// leaves its field empty and elements that are not objects are skipped; text that is not a JSON
// array is the error.
base::Result<std::vector<ActiveSwitch>> ActiveSwitchesOfHashValue(std::string_view json);

// The whole "ActiveSwitch" hash from the main Redis, fields in ascending name order, or the
// read's error.
base::Result<std::map<std::string, std::string>> ReadSwitchHash();

// The names of a GetActives list, in order.
std::vector<std::string> ActiveNames(std::string_view typeNames);

}  // namespace dao::as
