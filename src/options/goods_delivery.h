// Delivery of an ordinary order (neither of a fishing app nor a friends-circle goods): the items
// and the VIP gift that the order row carries as PHP serialize texts, card-counter days (item
// 401) turned into the card counter's expiry, the rest given through the prop server; and the
// whack-a-mole auto-hit time of game 504. Every delivery that gives nothing (a refused
// operation, an unreadable or list-shaped text, an amount that is not an integer) leaves a
// prop_fail row naming the cause beside its error line; none of them fails the confirmation.
//
//   options::DeliverGoodsProps(order, user_data);
//   options::DeliverVipProps(order, user_data);
//   ... AddNum, GoodsSum, AddTurnplateCheckLog ...
//   options::DeliverAutoHitTime(order);
#pragma once

#include "dao/log_pay.h"
#include "dao/user.h"

namespace options {

class SharedUserData;

// The auto-hit time item of the whack-a-mole game and what one order of game 504 gives of it.
inline constexpr int64_t kWhackAMoleGame = 504;
inline constexpr int64_t kAutoHitItem = 332;
inline constexpr int64_t kAutoHitSeconds = 1800;

// The order's items (`prop`), always attempted: an empty text or "a:0:{}" is logged as a text of
// the wrong type. Ext: from type, goods tag, "recharge_return" for a goods mapped to true in
// goods_recharge_return (else ""), and the game id when attribute bit 0x1 is set. userData is
// the user data the confirmation read; a card-counter grant leaves the new expiry in it and
// writes through known's user store (the process one without it).
void DeliverGoodsProps(const dao::LogPayModel& logPay, dao::UserData& userData,
                       SharedUserData* known = nullptr);

// The order's VIP gift (`vip_prop`), skipped without a line when the text is empty or
// "a:0:{}". Ext: from type, goods tag, "recharge_vip" (and the game id as above). userData and
// known as for DeliverGoodsProps.
void DeliverVipProps(const dao::LogPayModel& logPay, dao::UserData& userData,
                     SharedUserData* known = nullptr);

// For an order of game 504 (others: nothing), {332: 1800} with ext from type, goods tag,
// "recharge" (and the game id as above).
void DeliverAutoHitTime(const dao::LogPayModel& logPay);

}  // namespace options
