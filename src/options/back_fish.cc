#include "options/back_fish.h"

#include "base/json.h"
#include "common/logs/logs.h"
#include "configs/brand.h"
#include "configs/config.h"
#include "dao/recharge.h"
#include "options/fish_pub.h"

namespace options {

// Ties each member to its JSON key. The keys, "channalId" included, are what subscribers read, so
// changing one changes the message format.
const base::FieldTable<RechargeEvent>& RechargeEvent::Fields() {
  using E = RechargeEvent;
  static const base::FieldTable<E> t{
      "RechargeEvent",
      {
          {&E::AppID, "AppID", {.json = "appId"}},
          {&E::ChannalID, "ChannalID", {.json = "channalId"}},
          {&E::DataID, "DataID", {.json = "dataId"}},
          {&E::DataValue, "DataValue", {.json = "dataValue"}},
          {&E::Date, "Date", {.json = "date"}},
          {&E::FirstCharge, "FirstCharge", {.json = "firstCharge"}},
          {&E::GoodsName, "GoodsName", {.json = "goodsName"}},
          {&E::GoodsTag, "GoodsTag", {.json = "goodsTag"}},
          {&E::ID, "ID", {.json = "id"}},
          {&E::IP, "IP", {.json = "ip"}},
          {&E::IsDebug, "IsDebug", {.json = "isDebug"}},
          {&E::Money, "Money", {.json = "money"}},
          {&E::OrderID, "OrderID", {.json = "orderId"}},
          {&E::Platform, "Platform", {.json = "platform"}},
          {&E::ProductID, "ProductID", {.json = "productId"}},
          {&E::Source, "Source", {.json = "source"}},
          {&E::TransactionID, "TransactionID", {.json = "transactionId"}},
          {&E::Type, "Type", {.json = "type"}},
          {&E::UserID, "UserID", {.json = "userId"}},
          {&E::Version, "Version", {.json = "version"}},
      },
  };
  return t;
}

RechargeEvent BuildRechargeEvent(const dao::LogPayModel& logPay) {
  // Any failed read (no row among them) reports no first charge.
  base::Result<dao::FirstRechargeFish> first =
      dao::QueryFirstRechargeFishByUseridAndOrderid(std::to_string(logPay.UserID), logPay.OrderID);
  const configs::EntityDeploy deploy = configs::GetDeploy();
  std::string ip = logPay.IP;
  // An empty setting names no address, so an order without one keeps it empty.
  if (!deploy.BroadcastIPFrom.empty() && ip == deploy.BroadcastIPFrom) ip = deploy.BroadcastIPTo;
  return {
      .AppID = logPay.AppID,
      .ChannalID = logPay.ChannelID,
      .DataID = logPay.DataID,
      .DataValue = logPay.DataValue,
      .Date = logPay.Date,
      .FirstCharge = first.has_value() && first->Userid != 0,
      .GoodsName = logPay.GoodsName,
      .GoodsTag = logPay.GoodsTag,
      .ID = logPay.ID,
      .IP = ip,
      .IsDebug = logPay.IsDebug,
      .Money = logPay.Money,
      .OrderID = logPay.OrderID,
      .Platform = logPay.Platform,
      .ProductID = logPay.ProductID,
      .Source = logPay.Source,
      .TransactionID = logPay.TransactionID,
      .Type = logPay.Type,
      .UserID = logPay.UserID,
      .Version = logPay.Version,
  };
}

std::string RechargeChannel(int64_t brandID, bool isFish, int64_t channelID) {
  if (configs::PublishesRechargesOnOneChannel(brandID)) return "devezAruvSoltema.topic.charge";
  if (!isFish) return "devezAruvHall.topic.charge";
  return channelID == 15 ? "devezAruv.topic15.charge" : "devezAruv.topic.charge";
}

void BackFish(const dao::LogPayModel& logPay, bool isFish) {
  common::logs::Debug("backFish begin");
  base::Result<std::string> text = base::EncodeJson(BuildRechargeEvent(logPay));
  if (!text) {
    common::logs::Error(logPay.OrderID, ",", text.error());
    // Nothing is published when encoding fails, so subscribers get no partial event.
    return;
  }
  const std::string channel = RechargeChannel(configs::GetBrand().ID, isFish, logPay.ChannelID);
  // This choice affects only the log wording; the channel is already settled.
  if (isFish) {
    common::logs::Info("单包推送订单ID:", logPay.OrderID);
  } else {
    common::logs::Info("大厅推送订单ID:", logPay.OrderID);
  }
  // Redis pub/sub stores nothing, so a server not subscribed at this moment misses the event even
  // when publishing succeeds.
  if (base::Status st = FishRedisPub(channel, *text); !st) {
    common::logs::Error(logPay.OrderID, ",捕鱼redis发布失败,err:", st.error());
  }
}

}  // namespace options
