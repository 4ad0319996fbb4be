/*
 * Turns a checked purchase request into a log_pay row and a record for the caller and the log
 * store. OrderInfo first derives the data id and value, by FishingData or OrdinaryData, then
 * merges the goods' items into propMap, serializes that map and inserts the row. The order matters
 * because these steps share propMap: what is in it first keeps its amount in the merge. After the
 * insert the same model is rewritten with JSON texts for the returned record, which is also what
 * the log store is sent.
 */
#include "options/order_info.h"

#include <exception>
#include <future>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/saturating.h"
#include "base/task_pool.h"
#include "base/value.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "configs/fish.h"
#include "options/item_payload.h"
#include "options/recharge_cap.h"
#include "options/user_counters.h"
#include "platform/phpserialize/phpserialize.h"
#include "vantuclient/instance.h"

namespace options {

namespace logs = common::logs;
using common::utils::Atoi;
using common::utils::Atoi64;

namespace {

// The order counts when the items are looked up in propMap: the first id listed here that the map
// holds becomes the data item. Among the goods' own items, the goods' order decides instead.
constexpr int64_t kDataItems[] = {15, 17, 258, 410};
constexpr char kEmptyMap[] = "a:0:{}";

bool IsDataItem(int64_t id) {
  for (int64_t d : kDataItems) {
    if (d == id) return true;
  }
  return false;
}

struct DataFields {
  // Stays -1 when the order has no data item.
  int64_t id = -1;
  int64_t value = 0;
  std::string vipProp;
};

// The data id, value and bonus text of an ordinary order.
DataFields OrdinaryData(const configs::GoodsConfig& goods, int64_t vipLevel,
                        const PropMap& propMap) {
  auto [bonusText, bonus] = GetVipGiveData(goods, vipLevel);
  // Give props replace the VIP bonus, text and amount both; the two are never added together.
  if (!goods.GiveProps.empty()) std::tie(bonusText, bonus) = GetGiveProp(goods);
  DataFields d{.vipProp = bonusText};
  for (const configs::GoodsProp& p : goods.Props) {
    if (IsDataItem(p.PropID)) {
      d.id = p.PropID;
      // With 1000 of item 15 and a VIP gift of 10 percent on it, the bonus is 100 and the value
      // 1100.
      d.value = p.Amount + bonus;
      return d;
    }
  }
  // Reached when the goods hold no data item. At this point propMap has only what was there before
  // the goods' items are merged, such as the returned beans of the limit check, and no bonus is
  // added to it.
  for (int64_t item : kDataItems) {
    if (auto it = propMap.find(item); it != propMap.end()) {
      d.id = item;
      d.value = it->second;
      break;
    }
  }
  return d;
}

// The data id, value and bonus text of a fishing order; writes items 289 and 287.
DataFields FishingData(const configs::GoodsConfig& goods, int64_t vipLevel, int64_t appID,
                       int64_t channelID, PropMap& propMap) {
  propMap[289] = goods.Price;
  std::map<std::string, int64_t> giving =
      GetGiving(vipLevel, goods.Tag, configs::GetFish(appID, channelID));
  auto given = [&giving](const std::string& key) -> std::optional<int64_t> {
    auto it = giving.find(key);
    return it == giving.end() ? std::nullopt : std::optional<int64_t>(it->second);
  };
  DataFields d;
  if (auto fish287 = goods.FishProp.find("287"); fish287 != goods.FishProp.end()) {
    // The VIP giving replaces the goods' own amount, it does not add to it. With "prop" 120 and
    // "287" 12 the map gets 120 and the data value is 132.
    const int64_t base = given("prop").value_or(Atoi(fish287->second));
    propMap[287] = base;
    d.id = 287;
    d.value = base::SaturatingAdd(base, given("287").value_or(0));
  } else {
    // Without item 287 the last key visited sets the data id and value. Item 289 is passed over
    // because it carries the price set above.
    for (const auto& [key, amount] : goods.FishProp) {
      if (key == "289") continue;
      d.id = Atoi(key);
      d.value = base::SaturatingAdd(Atoi(amount), given(key).value_or(0));
    }
  }
  PropMap ext;
  if (auto e = goods.FishExt.find("287"); e != goods.FishExt.end()) {
    ext[287] = given("287").value_or(Atoi(e->second));
  }
  if (auto e = goods.FishExt.find("288"); e != goods.FishExt.end()) ext[288] = Atoi(e->second);
  d.vipProp = PropText(ext);
  return d;
}

std::string FromType(const configs::GoodsConfig& goods, const ParmMap& parmMap, bool fishing,
                     int64_t channelID) {
  if (fishing) return goods.FromType;
  std::string from = "mall";
  if (channelID == 31) {
    from = "dial";
  } else if (configs::IsReturnTag(goods.Tag)) {
    from = "giftbag";
  }
  // A from_type in the request wins over both choices above, even when its text is empty. Fishing
  // orders have returned before this and ignore it.
  if (auto it = parmMap.find("from_type"); it != parmMap.end()) from = it->second;
  return from;
}

// The order's texts as OrderTexts gives them, without the columns named in skip, which are not
// made at all.
std::map<std::string, std::string> OrderTextsExcept(const dao::LogPayModel& m, uint64_t regAppID,
                                                    uint64_t regChannelID,
                                                    std::initializer_list<std::string_view> skip) {
  std::map<std::string, std::string> texts =
      dao::LogPayModel::Fields().ColumnTextsExcept(m, skip);
  // The from_type column is among those skipped by both callers, and its text travels under "tag"
  // instead.
  texts["tag"] = m.FromType.String;
  texts["reg_appid"] = std::to_string(regAppID);
  texts["reg_channelid"] = std::to_string(regChannelID);
  return texts;
}

// The log store's record of a stored order: what placement knows of it, started now (the columns
// only confirmation fills are left out).
std::map<std::string, std::string> PayOrderFields(const dao::LogPayModel& m, uint64_t regAppID,
                                                  uint64_t regChannelID) {
  std::map<std::string, std::string> texts =
      OrderTextsExcept(m, regAppID, regChannelID,
                       {"from_type", "id", "endtime", "updatetime", "before", "after",
                        "callback_api_version", "response", "task_hlv"});
  // Replaces the row's start time with the moment the record is built, which can be later than the
  // order when the sending is deferred.
  texts["starttime"] = base::DateTimeText(base::Now());
  return texts;
}

}  // namespace

std::map<std::string, std::string> OrderTexts(const dao::LogPayModel& m,
                                              const vantuclient::User& user) {
  return OrderTextsExcept(m, user.AppID, user.ChannelID, {"from_type"});
}

std::shared_future<bool> StartDailyFirstRecharge(const ParmMap& parmMap) {
  // The closure holds copies of the two texts it needs, so the task may outlive parmMap.
  return base::StartReused([userID = static_cast<uint64_t>(Atoi64(ValueOf(parmMap, "userid"))),
                            regdate = ValueOf(parmMap, "regdate")] {
    return CheckIsDailyFirstRecharge(userID, regdate);
  });
}

int64_t getOrderAttr(const ParmMap& parmMap, base::SysTime now,
                     const std::shared_future<bool>& dailyFirstRecharge) {
  auto text = [&parmMap](const char* key) { return ValueOf(parmMap, key); };
  int64_t attr = 0;
  if (!text("ingame").empty()) attr |= kAttrInGame;
  if (text("virtual") == "1") {
    attr |= kAttrVirtual;
    // Looked at only inside the virtual branch: autobuy on an order that is not virtual sets no
    // flag.
    if (text("autobuy") == "1") attr |= kAttrAutoBuy;
  }
  const std::string regdate = text("regdate");
  // The text must go on after the ten characters of the date; a bare date does not set the flag.
  if (regdate.size() > 10 && regdate.substr(0, 10) == base::DateText(now)) {
    attr |= kAttrRegisteredToday;
  }
  // A default-constructed future has no state and must not be asked for a value, so without a
  // started task the check runs here. With one, get waits for its result.
  if (dailyFirstRecharge.valid()
          ? dailyFirstRecharge.get()
          : CheckIsDailyFirstRecharge(static_cast<uint64_t>(Atoi64(text("userid"))), regdate)) {
    attr |= kAttrDailyFirstRecharge;
  }
  const std::string buytag = text("buytag");
  if (buytag == "lackmoney") attr |= kAttrLackMoney;
  if (buytag == "piggy_bank") attr |= kAttrPiggyBank;
  static const std::map<std::string, int64_t> kRoomLevels = {
      {"0", kAttrRoomLevel0}, {"1", kAttrRoomLevel1}, {"2", kAttrRoomLevel2},
      {"3", kAttrRoomLevel3}, {"4", kAttrRoomLevel4}, {"-1", kAttrRoomLevelNone}};
  // A level outside the table, or none, sets no room bit.
  if (auto it = kRoomLevels.find(text("roomlevel")); it != kRoomLevels.end()) attr |= it->second;
  if (!text("is_broke").empty()) attr |= kAttrBroke;
  static const std::map<std::string, int64_t> kPreferential = {
      {"0", kAttrPreferential0}, {"1", kAttrPreferential1}, {"2", kAttrPreferential2}};
  if (auto it = kPreferential.find(text("preferential")); it != kPreferential.end()) {
    attr |= it->second;
  }
  // GoodsCounters reads this flag after the delivery to leave the lifetime counters alone.
  if (!text("beforeOrd").empty() && !text("probability").empty()) attr |= kAttrTurnplate;
  return attr;
}

OrderRecord OrderInfo(const std::string& OrderNo, const configs::GoodsConfig& goods,
                      const ParmMap& parmMap, PropMap& propMap, const vantuclient::User& user,
                      base::SysTime now, const OrderInfoRun& run) {
  auto text = [&parmMap](const char* key) { return ValueOf(parmMap, key); };
  auto number = [&parmMap](const char* key) { return Atoi(ValueOf(parmMap, key)); };
  const int64_t vipLevel = number("viplevel");
  const int64_t appID = number("app_id");
  const int64_t channelID = number("channel_id");
  // Only the exact text "false" makes the order an ordinary one.
  const bool fishing = text("isfish") != "false";
  // Has to run before GetGoodsPropData below. OrdinaryData's fallback must not see the goods'
  // items yet, and the amounts FishingData sets for 287 and 289 must be there first so that the
  // merge keeps them.
  const DataFields data = fishing ? FishingData(goods, vipLevel, appID, channelID, propMap)
                                  : OrdinaryData(goods, vipLevel, propMap);

  dao::LogPayModel m;
  m.VipLevel = vipLevel;
  m.UserID = Atoi64(text("userid"));
  m.StartTime = base::DateTimeText(now);
  m.Date = m.StartTime.substr(0, 10);  // "YYYY-MM-DD" of the same reading
  m.Money = goods.Price;
  m.DataID = data.id;
  m.DataValue = data.value;
  m.VipProp = data.vipProp;
  m.Type = text("type");
  m.OrderID = OrderNo;
  m.Platform = number("platformid");
  m.ProductID = number("productid");
  m.AppID = appID;
  m.ChannelID = channelID;
  m.Version = text("version");
  m.RoomID = number("roomid");
  m.GameID = number("ingame");
  m.IsDebug = number("debug");
  m.Attr = getOrderAttr(parmMap, now, run.dailyFirstRecharge);
  m.DeviceCode = text("udid");
  m.GoodsTag = goods.Tag;
  // The suffix follows the same condition as kAttrTurnplate, so name and flag agree.
  m.GoodsName = !text("beforeOrd").empty() && !text("probability").empty()
                    ? goods.Name + " (转盘加倍)"
                    : goods.Name;
  m.OrderAPIersion = "2.0.0";
  m.Region = text("region");
  m.PayStage = number("pay_stage");
  m.RoomType = number("room_type");
  m.IP = text("ip");
  m.From = {.String = text("min_from"), .Valid = true};
  m.VersionGrade = number("version_grade");

  if (goods.Tag == "friend_group_1" || goods.Tag == "friend_group_2") {
    // These goods store their tag with the request's data_value in place of an item map, and their
    // configured items are not merged into propMap.
    std::map<std::string, std::string> friendProp{{goods.Tag, text("data_value")}};
    m.Prop = platform::phpserialize::Serialize(base::Value(friendProp)).value_or(kEmptyMap);
    if (channelID == 31) m.Money = 30000;
  } else {
    m.Prop = GetGoodsPropData(goods, propMap);
  }
  // Made after the merge, so for other goods Data holds the goods' items as well as those from the
  // limit checks. A failure here is logged and the row is still inserted.
  base::Map dataMap;
  dataMap.emplace(base::Value("prop"), base::Value(propMap));
  if (base::Result<std::string> d = platform::phpserialize::Serialize(base::Value(dataMap)); d) {
    m.Data = *d;
  } else {
    logs::Error(OrderNo, d.error());
  }
  m.FromType = {.String = FromType(goods, parmMap, fishing, channelID), .Valid = true};

  logs::Debug{m};
  OrderRecord out;
  base::Result<int64_t> id = m.CreateLogPay();
  if (id) out.id = *id;
  if (!id) out.err = base::Fail(id.error());
  if (!id) {
    logs::Error(OrderNo, "pay insert error,", out.id, id.error());
  } else if (*id == 0) {
    // An id of 0 without an error is logged but not put in out.err, so a caller has to look at
    // out.id as well.
    logs::Error(OrderNo, "pay insert error,", out.id);
  }

  // From here on m is the caller's record and no longer the row. Moving these lines above
  // CreateLogPay would store JSON in columns that hold PHP serialize texts.
  m.Status = 0;
  m.TransactionID.clear();
  configs::VipGive gift;
  if (auto it = goods.VipGives.find(vipLevel); it != goods.VipGives.end()) gift = it->second;
  m.VipProp = base::EncodeJson(gift).value_or("");
  // Goods without items give "null" and not an empty list.
  m.Prop = goods.Props.empty() ? "null" : base::EncodeJson(goods.Props).value_or("null");
  out.record = std::move(m);

  if (out.id != 0) {
    // The record is built when it is sent, from copies of what it shows.
    auto send = [OrderNo, m = out.record, app = user.AppID, channel = user.ChannelID] {
      // The order is already stored, so a failure of the log store is logged and kept from the
      // caller or from whatever runs the deferred task.
      try {
        std::string reply =
            vantuclient::Client().InsertSLS("pay_order", PayOrderFields(m, app, channel));
        logs::Debug{logs::Outside(reply)};
      } catch (const std::exception& e) {
        logs::Error("pay_order InsertSLS error:", OrderNo, " ", logs::Outside(e.what()));
      }
    };
    if (run.later) {
      run.later(std::move(send));
    } else {
      // Without run.later the sending happens inline and the order waits for the log store's
      // reply.
      send();
    }
  }
  return out;
}

}  // namespace options
