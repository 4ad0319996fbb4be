/*
 * Sends the item changes of paid orders to the prop server: DeliveryExt prepares the accompanying
 * texts, OpDataXX converts the ids through GetNewProps and makes the call, and RecordPropFail
 * stores a failure when the caller asks for it.
 */
#include "options/prop_delivery.h"

#include <utility>

#include "base/context.h"
#include "common/logs/logs.h"
#include "dao/recharge.h"
#include "ziruvar/prop/client.h"

namespace options {

ziruvar::prop::ItemMap GetNewProps(const PropMap& data) {
  ziruvar::prop::ItemMap out;
  for (const auto& [id, amount] : data) {
    // Ids that share their low 32 bits fall on one key, where the later amount replaces the
    // earlier: 4294967311 becomes 15.
    out[static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(id)))] = amount;
  }
  return out;
}

bool OpDataXX(uint32_t userid, std::string_view opType, const PropMap& data,
              const std::vector<std::string>& ext, int64_t extArg) {
  ziruvar::prop::Result r =
      ziruvar::prop::Action(base::Context::Background(), opType, userid, GetNewProps(data),
                            static_cast<uint8_t>(extArg), ext);
  if (r.IsOK()) return true;
  common::logs::Errorf("propClient OpDataXX fali: optype:%s userid:%d awards:%v ext:%v err:%v",
                       opType, userid, data, ext, r.Err);
  return false;
}

void RecordPropFail(const dao::LogPayModel& logPay, std::string_view msg) {
  if (base::Result<int64_t> id = dao::CreatePropFail(logPay, msg); !id) {
    common::logs::Error("插入失败PropFail表失败，订单ID:", logPay.OrderID);
  }
}

std::vector<std::string> DeliveryExt(const dao::LogPayModel& logPay,
                                     std::vector<std::string> kinds) {
  std::vector<std::string> ext{logPay.FromType.String, logPay.GoodsTag};
  for (std::string& k : kinds) ext.push_back(std::move(k));
  // getOrderAttr sets this bit when "ingame" is non-empty, and OrderInfo reads GameID from that
  // same field.
  if (logPay.Attr & 0x1) ext.push_back(std::to_string(logPay.GameID));
  return ext;
}

}  // namespace options
