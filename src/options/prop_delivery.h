// Item operations of the confirmation side: every item or currency given to (or taken from) a
// player after payment goes through OpDataXX to the game's prop server, and a delivery that gave
// nothing is recorded in prop_fail with RecordPropFail.
//
//   if (!options::OpDataXX(uid, "recharge", {{15, 100}}, {from_type, tag, ""}, 0)) {
//     options::RecordPropFail(order, "操作道具失败");
//   }
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dao/log_pay.h"
#include "ziruvar/prop/result.h"

namespace options {

// Item id to amount; a negative amount takes items away.
using PropMap = std::map<int64_t, int64_t>;

// The operation type of every delivery after payment.
inline constexpr const char* kRechargeOp = "recharge";

// The map keyed as the prop client keys items: each id narrowed to its low 32 bits, amounts as
// they are.
ziruvar::prop::ItemMap GetNewProps(const PropMap& data);

// Sends one item operation through the default prop client (only the first three ext texts and
// the lowest bit of extArg travel) and waits for its result within the client's time-out. True
// when the prop server accepted it (code 0 or 7, no error); otherwise one error line with the
// operation, the user, the map and the whole ext list as given and the result's error, and
// false. Nothing is retried.
bool OpDataXX(uint32_t userid, std::string_view opType, const PropMap& data,
              const std::vector<std::string>& ext, int64_t extArg);

// One prop_fail row for the order with the message naming what was not delivered; when the
// insert fails, an error line "插入失败PropFail表失败，订单ID:" with the order number.
void RecordPropFail(const dao::LogPayModel& logPay, std::string_view msg);

// The ext list of a delivery: the order's from type and goods tag, then the texts given, then
// the order's game id in decimal when attribute bit 0x1 asks for it.
std::vector<std::string> DeliveryExt(const dao::LogPayModel& logPay,
                                     std::vector<std::string> kinds);

}  // namespace options
