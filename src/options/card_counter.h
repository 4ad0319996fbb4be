// The card-counter grant: item 401 of a delivery counts days of the card counter, whose end the
// service keeps as an expiry time (Unix seconds) in the user's data under "memory_card"; it never
// goes to the prop server.
//
//   auto [rest, data] = options::OptJpq(order, items, user_data);  // rest lacks item 401
#pragma once

#include <utility>

#include "dao/log_pay.h"
#include "dao/user.h"
#include "options/prop_delivery.h"
#include "options/user_writes.h"

namespace options {

// The member of the user data that holds the card's expiry.
inline constexpr const char* kMemoryCardKey = "memory_card";
// The item whose amount is card-counter days.
inline constexpr int64_t kCardCounterItem = 401;

// Grants the days of prop's item 401 (the caller calls it only when they are above 0): the
// expiry goes on from the stored one while the card still runs (stored >= now), else from now;
// it is written to the user's MongoDB data, recorded in memory_card, told to the player's
// client ("memory_card_time" with the seconds left) and sent twice to the log service as
// "memory_card" (count = days, then -days). Gives prop without item 401 and the user data with
// the new expiry, so a second grant of the same confirmation (the VIP gift's) goes on from the
// first. The expiry is written by compare-and-set from userData through known's user store (the
// process one without it); a write that fails leaves a prop_fail row; nothing here fails the
// caller.
std::pair<PropMap, dao::UserData> OptJpq(const dao::LogPayModel& logPay, PropMap prop,
                                         dao::UserData userData, SharedUserData* known = nullptr);

}  // namespace options
