#include "options/card_counter.h"

#include <string>

#include "base/clock.h"
#include "base/saturating.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "dao/recharge.h"
#include "options/vantu_calls.h"

namespace options {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

int64_t SaturatingDaysToSeconds(int64_t days) { return base::SaturatingMul(days, kSecondsPerDay); }

// The time is read at the call, so the two records of one grant can differ in it.
vantuclient::TextMap MemoryCardRecord(const dao::LogPayModel& logPay, int64_t count) {
  return {
      {"app_id", std::to_string(logPay.AppID)},  {"channel_id", std::to_string(logPay.ChannelID)},
      {"count", std::to_string(count)},          {"devicecode", logPay.DeviceCode},
      {"gameid", std::to_string(logPay.GameID)}, {"region", logPay.Region},
      {"roomid", std::to_string(logPay.RoomID)}, {"time", base::DateTimeText(base::Now())},
      {"type", logPay.FromType.String},          {"userid", std::to_string(logPay.UserID)},
  };
}

}  // namespace

std::pair<PropMap, dao::UserData> OptJpq(const dao::LogPayModel& logPay, PropMap prop,
                                         dao::UserData userData, SharedUserData* known) {
  common::logs::Debug(logPay.OrderID, "进入记牌器操作");
  const int64_t days = prop[kCardCounterItem];
  const int64_t seconds = SaturatingDaysToSeconds(days);
  // The new expiry from a stored one: it goes on while the card still runs, else from now.
  auto expiry_after = [&](const dao::UserData& data) {
    int64_t stored = 0;
    if (auto it = data.find(kMemoryCardKey); it != data.end() && !it->second.empty()) {
      stored = common::utils::Atoi64(it->second);
    }
    const int64_t now = base::UnixSeconds(base::Now());
    return stored >= now ? base::SaturatingAdd(stored, seconds) : base::SaturatingAdd(now, seconds);
  };
  int64_t expiry = expiry_after(userData);

  // Compare-and-set from the data read before the delivery: a grant of the same buyer on another
  // instance meanwhile makes this one go on from that grant's expiry.
  const UserStore& users = known != nullptr ? known->Users() : ProcessDeps().users;
  base::Result<dao::UserCas> written =
      users.Cas(logPay.UserID, userData, [&](const dao::UserData& stored) {
        expiry = expiry_after(stored);
        return dao::UserData{{kMemoryCardKey, std::to_string(expiry)}};
      });
  common::logs::Info("订单ID:", logPay.OrderID, ",memory_card:", expiry, ",jpqTime:", seconds);
  if (written) {
    userData = std::move(written->stored);
  } else {
    common::logs::Error("JPQ操作Redis失败:", ",用户ID:", logPay.UserID, ",订单ID:", logPay.OrderID);
    RecordPropFail(logPay, "记牌器时间写入用户数据失败");
  }
  // A record of the grant only (the card's time is in the user data above); failures dropped.
  (void)dao::MemoryCardModel{.UserID = logPay.UserID,
                             .AppID = logPay.AppID,
                             .ChannelID = logPay.ChannelID,
                             .Sum = days,
                             .Type = "recharge",
                             .ExpiryTime = expiry}
      .IgnoreCreate();

  const int64_t left = base::SaturatingSub(expiry, base::UnixSeconds(base::Now()));
  if (!SendCmdMsg(static_cast<uint64_t>(logPay.UserID),
                  {{"type", "memory_card_time"}, {"time", std::to_string(left)}})) {
    common::logs::Error("VANTU操作失败,", logPay.UserID, " 记牌器剩余时间VANTU返回:", false);
  }
  // Only the second record's reply is logged.
  (void)SendSLS("memory_card", MemoryCardRecord(logPay, days));
  std::string reply = SendSLS("memory_card", MemoryCardRecord(logPay, base::SaturatingSub(0, days)));
  common::logs::Debug{reply};

  prop.erase(kCardCounterItem);
  userData[kMemoryCardKey] = std::to_string(expiry);
  return {std::move(prop), std::move(userData)};
}

}  // namespace options
