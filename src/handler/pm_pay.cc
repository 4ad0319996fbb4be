#include "handler/pm_pay.h"

#include <array>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/record.h"
#include "base/sprintf.h"
#include "base/task_pool.h"
#include "base/utf8.h"
#include "common/logs/logs.h"
#include "configs/brand.h"
#include "configs/config.h"
#include "configs/fish.h"
#include "configs/msg.h"
#include "dao/log_pay.h"
#include "dao/recharge.h"
#include "dao/user.h"
#include "handler/in_flight.h"
#include "handler/order_move.h"
#include "options/active_lookup.h"
#include "options/back_fish.h"
#include "options/diamond.h"
#include "options/fish_delivery.h"
#include "options/friend_delivery.h"
#include "options/goods_delivery.h"
#include "options/goods_sum.h"
#include "options/pay_records.h"
#include "options/prop_delivery.h"
#include "options/recharge_total.h"
#include "options/stale_paid.h"
#include "pelmar/metadata.h"
#include "vantuclient/vantu.h"
#include "ziruvar/protocol/uuid.h"

namespace handler {
namespace {

namespace logs = common::logs;

constexpr int64_t kAdvertisingChannel = 818;
constexpr const char* kAdvertisingPayType = "minigame";
constexpr const char* kAdvertisingTopic = "advertising";
constexpr int64_t kFishGame = 226;

// The advertising event of a mini-game recharge, written through the JSON writer.
struct AdvertisingEvent {
  std::string OpenID;
  std::string Type;
  int64_t Time = 0;
  std::string AppID;

  static const base::FieldTable<AdvertisingEvent>& Fields() {
    static const base::FieldTable<AdvertisingEvent> t{
        "AdvertisingEvent",
        {
            {&AdvertisingEvent::OpenID, "OpenID", {.json = "openid"}},
            {&AdvertisingEvent::Type, "Type", {.json = "type"}},
            {&AdvertisingEvent::Time, "Time", {.json = "__time__"}},
            {&AdvertisingEvent::AppID, "AppID", {.json = "appid"}},
        },
    };
    return t;
  }
};

// Runs one step whose failure must not stop the confirmation: anything it raises is logged
// with the order number and the step's name, and the next step runs. A delivery step that
// raises may have given the player nothing, so a prop_fail row names it too. The step is
// called as it is given, not wrapped in a std::function (about 20 steps a confirmation).
template <class F>
void Guarded(const dao::LogPayModel& order, std::string_view step, F&& fn, bool delivery = false) {
  std::string what;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  logs::Error(order.OrderID, ",", std::string(step), " failed: ", logs::Outside(what));
  if (delivery) options::RecordPropFail(order, std::string(step) + "发货异常: " + what);
}

template <class F>
void GuardedDelivery(const dao::LogPayModel& order, std::string_view step, F&& fn) {
  Guarded(order, step, std::forward<F>(fn), true);
}

// Step 5: the advertising event of a mini-game recharge on channel 818.
void SendAdvertising(const paysdk::protocol::VerifyOrder& args, const dao::LogPayModel& order,
                     const options::ConfirmDeps& deps) {
  if (!configs::GetEanbleSyncRecharge() || order.ChannelID != kAdvertisingChannel ||
      order.Type != kAdvertisingPayType) {
    return;
  }
  logs::Info("kafka:", logs::Outside(args.openid()));
  platform::kafka::Producer* producer = deps.kafka();
  if (producer == nullptr) return;
  base::Result<std::string> event = base::EncodeJson(AdvertisingEvent{
      .OpenID = args.openid(),
      .Type = "pay",
      .Time = base::UnixSeconds(base::Now()),
      .AppID = std::to_string(order.AppID),
  });
  if (!event) {
    logs::Errorf("failed to add sync queue [%s]: %v", logs::Outside(args.openid()),
                 event.error().Text());
    return;
  }
  if (auto sent = producer->Send(kAdvertisingTopic, *event); !sent) {
    logs::Errorf("failed to add sync queue [%s]: %v", logs::Outside(args.openid()),
                 sent.error().Text());
  }
}

// Step 8: the delivery of the order's product family. True when the fishing delivery's first
// stage went through, which moves the goods' total counter.
bool Deliver(const dao::LogPayModel& order, bool isFish, dao::UserData& userData,
             options::SharedUserData& known) {
  bool counted = false;
  if (isFish) {
    GuardedDelivery(order, "PayUser", [&] {
      counted = options::PayUser(order, &known);
      if (!counted) {
        logs::Error(order.OrderID, ",捕鱼发货异常！orderid:", order.OrderID,
                    "  userid:", order.UserID);
      }
    });
    return counted;
  }
  if (options::IsFriendGroupGoods(order.GoodsTag)) {
    // FriendDelivery logs each failure and records it in prop_fail itself.
    GuardedDelivery(order, "FriendDelivery", [&] { (void)options::FriendDelivery(order); });
    return false;
  }
  GuardedDelivery(order, "DeliverGoodsProps",
                  [&] { options::DeliverGoodsProps(order, userData, &known); });
  GuardedDelivery(order, "DeliverVipProps",
                  [&] { options::DeliverVipProps(order, userData, &known); });
  Guarded(order, "AddNum", [&] { options::AddNum(order); });
  Guarded(order, "GoodsSum", [&] { options::GoodsSum(order, &known); });
  Guarded(order, "AddTurnplateCheckLog", [&] { options::AddTurnplateCheckLog(order); });
  GuardedDelivery(order, "DeliverAutoHitTime", [&] { options::DeliverAutoHitTime(order); });
  return false;
}

// Step 10: the buyer as the Vantu service knows them; empty fields when the lookup fails.
vantuclient::User Player(const std::string& orderID, int64_t userID,
                         const options::ConfirmDeps& deps) {
  try {
    return deps.vantu().UserInfoNoLoginData(vantuclient::Player(static_cast<uint64_t>(userID)));
  } catch (const std::exception& e) {
    logs::Error(orderID, ",UserInfoNoLoginData err:", logs::Outside(e.what()));
    return {};
  }
}

// The reads of steps 10 and 11 (the player, the diamond sub-order) and the activity switch hash
// of step 12, started once the order is paid so that they run while the user data is read and
// the items are delivered: nothing of steps 5 to 9 changes what they read (the player's
// registration and ID card, the exchange row, the switches). However the call ends, it waits for
// them first, as they use what the call was given.
struct ReadsAhead {
  base::Joined<vantuclient::User> player;
  base::Joined<base::Result<std::optional<dao::PayDiamond>>> diamond;
  base::Joined<base::Result<std::map<std::string, std::string>>> switches;

  ReadsAhead(const dao::LogPayModel& order, const options::ConfirmDeps& deps)
      : player(base::StartReused(
            [id = order.OrderID, user = order.UserID, d = &deps] { return Player(id, user, *d); })),
        diamond(base::StartReused([id = order.OrderID] { return dao::GetPayDiamond(id); })),
        switches(options::StartSwitchHashRead()) {}
};

// Whether a reg_time text of the user data ("2006-01-02T15:04:05" or with a blank) is today.
bool RegisteredToday(std::string regTime) {
  for (char& ch : regTime) {
    if (ch == 'T') ch = ' ';
  }
  std::optional<base::SysTime> at = base::ParseLocal(regTime, "%Y-%m-%d %H:%M:%S");
  if (!at) {
    logs::Error(base::Sprintf("parsing time %q as \"2006-01-02 15:04:05\": cannot parse", regTime));
    return false;
  }
  return base::DateText(*at) == base::DateText(base::Now());
}

// Step 16: the promotion totals of the Vantu service, outside brand 3.
void UpdatePromotion(const dao::LogPayModel& order, const dao::UserData& userData,
                     const options::ConfirmDeps& deps) {
  if (!configs::SendsPromotionTotals(configs::GetBrand().ID)) return;
  vantuclient::ValueMap data = {{"@+total_money", base::Value(order.Money)},
                                {"@+total_paycount", base::Value(int64_t{1})}};
  auto regTime = userData.find("reg_time");
  if (regTime != userData.end() && RegisteredToday(regTime->second)) {
    data["@+reg_paycount"] = base::Value(int64_t{1});
    data["@+reg_money"] = base::Value(order.Money);
  }
  vantuclient::VANTU vantu = deps.vantu();
  if (vantu.UpdatePromotionData(static_cast<uint64_t>(order.UserID), data)) return;
  if (regTime != userData.end()) {
    logs::Error("更新用户充值金额失败:", logs::Outside(vantu.Msg));
  } else {
    logs::Error("更新用户充值金额失败");
  }
}

bool IsFishCounterOrder(const dao::LogPayModel& order, bool isFish) {
  return order.GameID == kFishGame || isFish ||
         (order.GameID == 0 && order.GoodsTag.find("buyu") != std::string::npos);
}

// The fishing goods' total counter moves with the fishing delivery's first stage.
void InstallFishGoodsCounter() {
  static std::once_flag once;
  std::call_once(once, [] { options::SetFishGoodsCounter(options::GoodSum); });
}

// The prop_fail message of an order whose delivered update failed: the steps that did not run.
constexpr const char* kSkippedStepsMsg =
    "发货订单更新失败, 未执行: VIP经验与充值累计, 日志记录, 支付结果通知, 身份证充值记录, "
    "推广累计, 捕鱼计数与充值广播, 钻石兑换";

// A confirmation that cannot tell whether its paid update applied: the order is left for the
// operators, as the stale-order sweep would leave it.
void RecordUnknownPaid(dao::LogPayModel order) {
  order.Status = 1;
  logs::Error(order.OrderID, ",", options::kStalePaidMsg);
  options::RecordPropFail(order, options::kStalePaidMsg);
}

// Whether the call may confirm. A call that came over a connection (the server put the peer's
// address into its context) must come from the allowed networks and carry the identity of a
// listed platform service: "app" naming a caller of deploy.callback_callers and "appkey" its key.
// In-process callers (the partner route, which checks its own signature) carry no address.
// A refusal writes one warning line with the address and the app name, never the key.
bool AllowedSender(const base::Context& ctx) {
  std::optional<std::string> peer = pelmar::PeerAddr(ctx);
  if (!peer) return true;
  std::string app, key;
  if (pelmar::MetaDataPtr meta = pelmar::GetMetaData(ctx)) {
    if (auto it = meta->find("app"); it != meta->end()) app = it->second;
    if (auto it = meta->find("appkey"); it != meta->end()) key = it->second;
  }
  if (configs::IsAllowedCaller(*peer) && configs::IsCallbackCaller(app, key)) return true;
  // The name is the caller's own text: quoted, and cut so a forger cannot flood the log.
  logs::Waringf("[Callback] caller not allowed: %s app %q", *peer, base::RunePrefix(app, 128));
  return false;
}

}  // namespace

std::mutex& UserLock(int64_t userID) {
  static std::array<std::mutex, 256> locks;
  return locks[std::hash<int64_t>{}(userID) % locks.size()];
}

base::Status PmPay::Callback(const base::Context& ctx, const paysdk::protocol::VerifyOrder* args,
                             paysdk::protocol::ReplyCommon* reply) const {
  InFlight work("confirmation");
  work.Name(args->orderno());
  if (!AllowedSender(ctx)) return base::Fail(kCallerNotAllowed);
  InstallFishGoodsCounter();

  // 1. Status.
  if (args->status() != 0) {
    logs::Error("状态错误");
    return base::Fail("status err");
  }

  // 2. The stored order.
  const options::OrderStore& orders = deps->orders;
  base::Result<dao::LogPayModel> found = orders.get(args->orderno());
  if (!found) {
    const std::string text = found.error().Text();
    reply->set_status(kConfirmFailStatus);
    reply->set_msg(base::Sprintf("get order failed:%v", text));
    logs::Error("get order failed:", logs::Outside(text));
    return base::Fail(found.error());
  }
  dao::LogPayModel order = std::move(*found);

  // 3. Price.
  const int64_t price = static_cast<int64_t>(args->price());
  if (price != order.Money) {
    reply->set_status(kConfirmFailStatus);
    reply->set_msg(kPriceMismatch);
    logs::Error(order.OrderID, ",通知金额与订单金额不符", ",通知金额:", price,
                ",订单金额:", order.Money);
    return base::Fail(kPriceMismatch);
  }

  // 4. Paid: only the confirmation that moves the row from 0 goes on.
  auto [uuid, drawn] = ziruvar::protocol::GenerateUUID();
  const std::string token = drawn ? uuid.Str() : std::string();
  Moved paid = MoveOrder(orders, order.OrderID, token, 0, 1, [&] {
    return orders.mark_paid(order.OrderID, kCallbackAPIVersion, args->transactionid(), token);
  });
  if (!paid.moved) {
    reply->set_status(kConfirmFailStatus);
    reply->set_msg(kStatusUpdateFailed);
    logs::Error(order.OrderID, ",订单状态更新失败,结果为 ", paid.rows, ",", paid.error);
    if (paid.unknown) RecordUnknownPaid(order);
    return base::Fail(kStatusUpdateFailed);
  }
  order.Status = 1;
  order.TransactionID = args->transactionid();
  order.CallbackAPIVersion = kCallbackAPIVersion;
  ReadsAhead ahead(order, *deps);

  // 5. Advertising event.
  Guarded(order, "advertising", [&] { SendAdvertising(*args, order, *deps); });

  const bool isFish = configs::IsFishApp(order.AppID);
  std::lock_guard userLock(UserLock(order.UserID));

  // 6. Recharge count.
  Guarded(order, "rechargetimes", [&] {
    if (base::Status st = deps->users.inc(order.UserID, "rechargetimes"); !st) {
      logs::Errorf("mongo累计次数出错:UserID:%d  err:%v", order.UserID, st.error().Text());
    }
  });

  // 7. User data. The steps that change a value of it write by compare-and-set, so after a
  // failed read they start from an empty map and read again when the store holds more; the
  // fishing counters skip their write. The read is shared: the counters and the recharge totals
  // start from it (and from each other's writes) instead of reading the document again.
  options::SharedUserData known(order.UserID, deps->users);
  base::Result<dao::UserData> userRead = base::Fail(base::Error("user data not read"));
  Guarded(order, "user data", [&] { userRead = options::LoadUserData(order, &known); });
  // The fishing counters of step 17 compute from the read itself; other orders take it over.
  const bool fishCounters = IsFishCounterOrder(order, isFish);
  dao::UserData userData;
  if (userRead) userData = fishCounters ? *userRead : *std::move(userRead);

  // 8. Delivery.
  const bool fishTotalCounted = Deliver(order, isFish, userData, known);

  // 9. Delivered.
  Moved delivered = MoveOrder(orders, order.OrderID, token, 1, 2,
                              [&] { return orders.mark_delivered(order.OrderID); });
  if (!delivered.moved) {
    logs::Error(order.OrderID, ",发货订单更新失败");
    options::RecordPropFail(order, kSkippedStepsMsg);
    return base::Fail(delivered.error.empty() ? std::string(kStatusUpdateFailed) : delivered.error);
  }
  order.Status = 2;

  // 10. The player.
  const vantuclient::User user = ahead.player.future().get();
  // 11. Diamond sub-order.
  std::optional<dao::PayDiamond> diamond;
  Guarded(order, "GetPayDiamond", [&] {
    base::Result<std::optional<dao::PayDiamond>> read = ahead.diamond.future().get();
    if (read) {
      diamond = std::move(*read);
      return;
    }
    // The order may carry an exchange that now never runs.
    logs::Error(order.OrderID, ",钻石子订单读取失败:", read.error().Text());
    options::RecordPropFail(order, options::kDiamondReadFailMsg);
  });
  // 12. Recharge totals.
  Guarded(order, "UpdateRechargeMoney", [&] {
    options::UpdateRechargeMoney(order, diamond, isFish, &known, *deps, ahead.switches.future());
  });
  // 13. Log record; it rewrites fields of its copy for the record's form.
  Guarded(order, "AddAlilog", [&] {
    dao::LogPayModel record = order;
    options::AddAlilog(record, user);
  });
  // 14. Pay-result notice.
  Guarded(order, "PayResultNotice", [&] { options::PayResultNotice(order); });
  // 15. ID card.
  Guarded(order, "IDCardForRecharge", [&] { options::IDCardForRecharge(order, user); });
  // 16. Promotion totals.
  Guarded(order, "UpdatePromotionData", [&] { UpdatePromotion(order, userData, *deps); });
  // 17. Fishing counters and broadcast.
  if (fishCounters) {
    Guarded(order, "FishSum",
            [&] { options::FishSum(order, userRead, fishTotalCounted, deps->users); });
    Guarded(order, "BackFish", [&] { options::BackFish(order, isFish); });
  }
  // 18. Diamond exchange.
  if (diamond) {
    GuardedDelivery(order, "DiamondProp", [&] {
      if (base::Status st = options::DiamondProp(*diamond, order, &known); !st) {
        logs::Error(st.error().Text());
      }
    });
  }

  // 19. Reply.
  reply->set_status(0);
  reply->set_msg(configs::Msg(0));
  return {};
}

}  // namespace handler
