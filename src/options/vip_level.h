// The buyer's VIP level, which the goods' VIP ranges and the bonus rules compare against:
// fishing players by their fishing experience (item 289 on the prop server) through the
// fishing level table, other players by their VIP value (or item 19, VIP experience, when they
// are logged in) through the parameter catalogue's level table.
//
//   parmMap["viplevel"] = std::to_string(options::getVipLevel(user, isFish));
#pragma once

#include <cstdint>

#include "base/error.h"
#include "vantuclient/records.h"

namespace options {

// Never fails: a fishing level that cannot be found is logged and gives 0. A prop server that
// does not answer reads as amount 0.
int64_t getVipLevel(const vantuclient::User& user, bool isFish);

// The level of the largest threshold of the fishing level_map not above the user's fishing
// experience; 0 without experience. Errors: "找不到经验对应等级配置！" below every threshold, or
// the parse error of a level that is not a decimal integer.
base::Result<int64_t> GetFishVipLevel(const vantuclient::User& user);

}  // namespace options
