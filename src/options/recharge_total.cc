#include "options/recharge_total.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/record.h"
#include "base/saturating.h"
#include "base/sprintf.h"
#include "base/value.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "configs/brand.h"
#include "configs/config.h"
#include "dao/active.h"
#include "dao/user.h"
#include "options/active_check.h"
#include "options/active_lookup.h"
#include "options/goods_sum.h"
#include "options/prop_delivery.h"
#include "options/user_counters.h"

namespace options {

namespace {

// The VIP experience item.
constexpr int64_t kExperienceItem = 19;

// The "tiredness" event: the activity's data text, the user and the order's money in fen.
struct TirednessEvent {
  std::string Data;
  int64_t ID = 0;
  int64_t Money = 0;

  static const base::FieldTable<TirednessEvent>& Fields() {
    static const base::FieldTable<TirednessEvent> t{
        "TirednessEvent",
        {
            {&TirednessEvent::Data, "Data", {.json = "data"}},
            {&TirednessEvent::ID, "ID", {.json = "id"}},
            {&TirednessEvent::Money, "Money", {.json = "money"}},
        },
    };
    return t;
  }
};

// The member of a parsed JSON object, or nullptr.
const base::Doc* MemberOf(const base::Doc& object, std::string_view key) {
  // Anything but an object reads as having no members, so lookups can be chained on data of the
  // wrong shape; of duplicate keys the first one wins.
  if (object.kind != base::Doc::Kind::kMap) return nullptr;
  for (const base::Doc::Entry& e : object.entries) {
    if (e.key.kind == base::Doc::Kind::kString && e.key.text == key) return &e.value;
  }
  return nullptr;
}

// Accepts nullptr so that a MemberOf result can be passed straight in. JSON numbers are refused: a
// level_value of 100 instead of "100" makes AdvanceAwards skip the level.
bool IsText(const base::Doc* d) { return d != nullptr && d->kind == base::Doc::Kind::kString; }

// The text of a JSON value written by the project's writer ("" when it cannot be written).
std::string JsonText(const base::Value& v) { return base::EncodeJson(v).value_or(std::string()); }

// The items a reached level awards: props_id to num of every item whose two members are
// non-empty texts.
base::Map LevelItems(const base::Doc& level) {
  base::Map items;
  const base::Doc* props = MemberOf(level, "props");
  common::logs::Debug("YES", props ? base::ToValue(*props) : base::Value());
  // A level without a props list still counts as reached; AdvanceAwards then stores it with empty
  // awards.
  if (props == nullptr || props->kind != base::Doc::Kind::kList) return items;
  for (const base::Doc& item : props->items) {
    const base::Doc* id = MemberOf(item, "props_id");
    const base::Doc* num = MemberOf(item, "num");
    if (!IsText(id) || !IsText(num) || id->text.empty() || num->text.empty()) continue;
    common::logs::Debug("PROPID:", id->text);
    common::logs::Debug("PROPNUM:", num->text);
    // Items are keyed by id, so a props_id listed twice keeps the later num and the two are not
    // added up.
    items[base::Value(id->text)] = base::Value(num->text);
  }
  return items;
}

// The awards of the day after this order: every level of data's grand_total that the day's yuan
// reach and the awards do not hold yet gets {"status": 2, "awards": its items}.
std::string AdvanceAwards(const dao::LogPayModel& logPay, const std::string& activeData,
                          const std::string& stored, int64_t dayYuan) {
  const std::string& ord = logPay.OrderID;
  // When the activity text does not parse, data stays empty, the grand_total lookup below finds
  // nothing, and the stored awards come back without new levels.
  base::Doc data;
  if (auto parsed = base::ParseJson(activeData); parsed) {
    data = *std::move(parsed);
  } else {
    common::logs::Error(ord, ",active switch data error");
  }

  common::logs::Debug{stored};
  base::Map awards;
  // An empty text, as on the first order of a day, or one that is not an object starts from no
  // awards, without an error line.
  if (auto parsed = base::ParseJson(stored); parsed && parsed->kind == base::Doc::Kind::kMap) {
    base::Value read = base::ToValue(*parsed);
    if (const base::Map* m = read.AsMap()) awards = *m;
  }
  common::logs::Debug(ord, ",awardsMap 前：", awards);

  const base::Doc* levels = MemberOf(data, "grand_total");
  if (levels == nullptr || levels->kind != base::Doc::Kind::kList) {
    common::logs::Error(ord, ",grand_total 数据转换错误");
    levels = nullptr;
  }
  // The two arms make this range a temporary copy of the levels, which the loop keeps alive until
  // it ends; a missing list gives no rounds.
  for (const base::Doc& level : levels ? levels->items : std::vector<base::Doc>{}) {
    const base::Doc* value = MemberOf(level, "level_value");
    if (!IsText(value)) continue;
    const base::Value key(value->text);
    auto have = awards.find(key);
    // A level already held is left as it is, whatever its status, so a later order of the day
    // neither resets the status nor replaces the items. A null entry counts as not held.
    if (have != awards.end() && !have->second.IsNil()) continue;
    // dayYuan already includes this order. With levels "30", "100" and "300", a day at 120 yuan
    // reaches the first two; if "30" is held from an earlier order, only "100" is added.
    if (dayYuan < common::utils::Atoi64(value->text)) continue;
    awards[key] = base::Map{{base::Value("awards"), base::Value(LevelItems(level))},
                            {base::Value("status"), base::Value(2)}};
  }
  common::logs::Debug("awardsMap 后：", awards);
  return JsonText(base::Value(awards));
}

// The days paid while an activity was open, today included once.
std::string AdvanceDates(const dao::LogPayModel& logPay, const std::string& stored,
                         const std::string& today) {
  base::List dates;
  // Empty text is the normal first payment and is not logged. A damaged text is logged, and the
  // list begins again with today alone.
  if (!stored.empty()) {
    auto parsed = base::ParseJson(stored);
    if (!parsed) {
      common::logs::Error(logPay.OrderID, ",lcshl_date 转换错误:", stored);
    } else if (parsed->kind != base::Doc::Kind::kList) {
      common::logs::Error(logPay.OrderID, ",lcshlDates 转为数组错误:", stored);
    } else {
      // The list is copied out within this statement because the converted value it belongs to is
      // gone after it.
      dates = *base::ToValue(*parsed).AsList();
    }
  }
  // Looks through the whole list, so a second order on the same day leaves it unchanged; entries
  // that are not texts never match.
  bool listed = std::any_of(dates.begin(), dates.end(), [&](const base::Value& d) {
    return d.AsString() != nullptr && *d.AsString() == today;
  });
  if (!listed) dates.emplace_back(today);
  return JsonText(base::Value(dates));
}

void SendTiredness(const dao::LogPayModel& logPay, const std::string& activeData,
                   platform::kafka::Producer* producer) {
  if (producer == nullptr) return;
  const std::string event =
      base::EncodeJson(
          TirednessEvent{.Data = activeData, .ID = logPay.UserID, .Money = logPay.Money})
          .value_or(std::string());
  if (auto sent = producer->Send(kTirednessTopic, event); !sent) {
    common::logs::Errorf("tiredness kafka data:%v err:%v", event, sent.error().Text());
  }
}

// The order's money joins the user's jackpot total of the day for the open jackpot activity, in
// one statement that makes the row or adds to it.
void AddJackpotRank(const dao::LogPayModel& logPay, const std::string& today,
                    ActiveSwitchReads& reads) {
  auto [result, open] = CheckGoodsActive(kActiveJackpot, logPay, &reads);
  if (!open) return;
  dao::ActiveRankModel add{.UserID = logPay.UserID,
                           .Money = logPay.Money,
                           .Date = today,
                           .ActiveID = result["id"],
                           .Time = base::UnixSeconds(base::Now())};
  if (base::Result<int64_t> done = add.AddMoney(); !done) {
    common::logs::Error(logPay.OrderID, ",", done.error().Text());
  }
}

// The recharge totals and accumulated-recharge keys of the user data after this order, from
// data as stored.
dao::UserData RechargeTotals(const dao::LogPayModel& logPay, const dao::UserData& data,
                             const dao::as::ActiveSwitch& active, bool found,
                             const std::string& today) {
  dao::UserData update;
  const std::string money_key = LcshlMoneyKey(today);
  int64_t day_yuan = 0;
  if (found) {
    day_yuan = base::SaturatingAdd(CountOf(ValueOf(data, money_key)), logPay.Money / 100);
    update[money_key] = std::to_string(day_yuan);
  }
  if (!active.Data.empty()) {
    const std::string awards_key = LcshlAwardsKey(today);
    update[awards_key] = AdvanceAwards(logPay, active.Data, ValueOf(data, awards_key), day_yuan);
    update[kLcshlDate] = AdvanceDates(logPay, ValueOf(data, kLcshlDate), today);
  }
  update[kPayMoney] =
      std::to_string(base::SaturatingAdd(CountOf(ValueOf(data, kPayMoney)), logPay.Money));
  update[kLastPayMoney] = std::to_string(logPay.Money);
  update[kLastPayTime] = logPay.StartTime;
  return update;
}

}  // namespace

void UpdateRechargeMoney(
    const dao::LogPayModel& logPay, const std::optional<dao::PayDiamond>& diamond, bool isfish,
    SharedUserData* known, const ConfirmDeps& deps,
    const std::shared_future<base::Result<std::map<std::string, std::string>>>& switchHash) {
  // A failed update leaves the paid amount off the user's row: the order is recorded for a fix.
  if (base::Result<int64_t> added = dao::UserModel{}.UpdateMoney(logPay.UserID, logPay.Money);
      !added) {
    RecordPropFail(logPay, "UpdateRechargeMoney用户金额写入失败: " + added.error().Text());
  }

  if (!isfish) {
    const int64_t amount = std::max<int64_t>(logPay.Money / 100, 1);
    if (!OpDataXX(static_cast<uint32_t>(logPay.UserID), kRechargeOp, {{kExperienceItem, amount}},
                  DeliveryExt(logPay, {"experience"}), 0)) {
      RecordPropFail(logPay, kExperienceFailMsg);
      common::logs::Error("道具操作失败,用户ID", logPay.UserID, ",订单ID:", logPay.OrderID,
                          base::Sprintf(",经验值增加错误,UserID:%d,订单：%v, MSG:%v", logPay.UserID,
                                        logPay.OrderID, kExperienceFailMsg));
    }
  }

  // A diamond exchange counts for the goods it was exchanged for; the caller keeps the paid tag.
  if (!diamond) return Activetive(logPay, known, deps, switchHash);
  dao::LogPayModel counted = logPay;
  counted.GoodsTag = diamond->TargetGoodstag;
  Activetive(counted, known, deps, switchHash);
}

void Activetive(
    const dao::LogPayModel& logPay, SharedUserData* known, const ConfirmDeps& deps,
    const std::shared_future<base::Result<std::map<std::string, std::string>>>& switchHash) {
  const std::string today = base::DateText(base::Now());

  // Both activity lookups read the switch hash (and the table) once.
  ActiveSwitchReads reads(switchHash);
  auto [active, found] = CheckAmount(logPay.UserID, logPay.GoodsTag, logPay.AppID,
                                     logPay.ChannelID, logPay.Region, &reads);
  const dao::as::ActiveSwitch activity = std::move(active);
  const bool counts = found.has_value();
  if (!activity.Data.empty() && configs::SendsTiredness(configs::GetBrand().ID)) {
    SendTiredness(logPay, activity.Data, deps.kafka());
  }

  // Every total in one compare-and-set: a confirmation of the same buyer on another instance
  // makes this one compute again from the totals it wrote.
  // False only for a failed read, which WriteFromUserData logs and records itself.
  SharedUserData own(logPay.UserID, deps.users);
  (void)WriteFromUserData(
      logPay, "Activetive",
      [&](const dao::UserData& stored) {
        return RechargeTotals(logPay, stored, activity, counts, today);
      },
      /*needsData=*/false, known != nullptr ? known : &own);

  AddJackpotRank(logPay, today, reads);
}

}  // namespace options
