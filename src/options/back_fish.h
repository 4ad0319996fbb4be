// The recharge broadcast of a paid fishing-game order: one JSON event on a channel of the
// `by_redis` server, which the fishing game servers subscribe to. Published once; a failure is
// logged and the event dropped.
//
//   options::BackFish(order, configs::IsFishApp(order.AppID));  // after the order reached 2
#pragma once

#include <cstdint>
#include <string>

#include "base/record.h"
#include "dao/log_pay.h"

namespace options {

// The event's members, in ascending order of their keys (the order the writer keeps).
struct RechargeEvent {
  int64_t AppID = 0;
  int64_t ChannalID = 0;
  int64_t DataID = 0;
  int64_t DataValue = 0;
  std::string Date;
  bool FirstCharge = false;
  std::string GoodsName;
  std::string GoodsTag;
  int64_t ID = 0;
  std::string IP;
  int64_t IsDebug = 0;
  int64_t Money = 0;
  std::string OrderID;
  int64_t Platform = 0;
  int64_t ProductID = 0;
  std::string Source;
  std::string TransactionID;
  std::string Type;
  int64_t UserID = 0;
  std::string Version;

  static const base::FieldTable<RechargeEvent>& Fields();
};

// The event of an order: its fields, firstCharge when the user's first-recharge record names this
// order, and the deploy section's broadcast address rewrite of ip.
RechargeEvent BuildRechargeEvent(const dao::LogPayModel& logPay);

// The channel: brand 1 has one for every order; otherwise a fishing app's order goes to the
// single-game channel (its own for channel 15) and any other to the hall's.
std::string RechargeChannel(int64_t brandID, bool isFish, int64_t channelID);

// Builds, writes and publishes the event of the order. The publish waits as long as the
// `by_redis` server stays away (the accessor rebuilds its client once a second until it answers),
// and the confirmation's reply waits with it: the event is kept nowhere else, so waiting is what
// keeps it from being lost while the server restarts.
void BackFish(const dao::LogPayModel& logPay, bool isFish);

}  // namespace options
