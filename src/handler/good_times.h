// The remaining purchase counts of the client's shop: for every published goods, how many times
// the user may still buy it, worked out from the goods' limit and the user's purchase counters.
// Bound to POST /goods/times/:app_id/:channel_id/:version/:region; it reads only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "configs/goods.h"
#include "dao/user.h"
#include "platform/http/server.h"

namespace handler {

// Answers {"status":0,"msg":"ok","data":{tag: count}} (-1: no limit; a goods bought up is left
// out), status 200 "缺少参数" with data null when the user id is missing or not a number, or
// when the encrypted body cannot be read.
void GoodTimes(platform::http::Context& c);

// The remaining count of one goods of limit lim for the user data: none when it is left out.
// window is the open limited-time window text ("" when the activity is closed); today the
// local date.
std::optional<int64_t> RemainingTimes(const std::string& tag, int64_t lim,
                                      const dao::UserData& data, const std::string& window,
                                      const std::string& today);

}  // namespace handler
