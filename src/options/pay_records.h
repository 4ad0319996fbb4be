// The traces a confirmed order leaves for the rest of the platform once its items are out: the
// log-service record "pay", the client notices "pop_pay" and "pay_result", one goods_num row per
// paid goods, the lucky-wheel entitlement rows and one idcard_for_recharge_YYMM row per order.
// None of them can fail the confirmation: every failure is at most a log line, except an
// entitlement row that could not be written, which leaves a prop_fail row.
//
//   options::AddNum(order);                 // ordinary orders, after delivery
//   options::AddTurnplateCheckLog(order);
//   options::AddAlilog(order, user);        // after the order reached status 2
//   options::PayResultNotice(order);
//   options::IDCardForRecharge(order, user);
#pragma once

#include "dao/log_pay.h"
#include "vantuclient/apis.h"
#include "vantuclient/records.h"

namespace options {

// The "pay" record of the order and its buyer (46 keys, every value text). Rewrites three fields
// of the order on the way: an empty EndTime becomes the local time now, and VipProp and Prop
// become the JSON text of their PHP serialize text (empty for "", "a:0:{}" or a text that does
// not read, which is logged).
vantuclient::TextMap PayRecord(dao::LogPayModel& logPay, const vantuclient::User& user);
// Sends PayRecord to the log service under the table "pay"; the reply is ignored.
void AddAlilog(dao::LogPayModel& logPay, const vantuclient::User& user);

// Whether the buyer is told of the payment by a "pay_result" notice: pay types "wechath5",
// "alipayh5", "wxpub" and "minigame_friend", and the partner's transaction id "yanxuan".
bool WantsPayResult(const dao::LogPayModel& logPay);
// The "pay_result" notice: type, msg ("充值成功！", then "您已成功购买了 " and the goods name when
// there is one), goods, ord and turnplate ("true" for a wheel-doubled order).
vantuclient::TextMap PayResultMsg(const dao::LogPayModel& logPay);
// Sends PayResultMsg to the buyer when WantsPayResult; a refused notice is logged.
void PayResultNotice(const dao::LogPayModel& logPay);

// The "pop_pay" notice to the buyer and the goods_num row (user, goods tag, now, order date) of
// an ordinary order, or of the target goods of a diamond exchange (a copy of the order carrying
// the target tag).
void AddNum(const dao::LogPayModel& logPay);

// For goods of turnplate_goods outside brand 3: a wheel-doubled order (attr bit 0x10000) marks
// the entitlement of the order it was placed from used; any other order earns one of its own (a
// failed insert leaves the prop_fail row "AddTurnplateCheckLog转盘校验记录写入失败: <error>").
void AddTurnplateCheckLog(const dao::LogPayModel& logPay);

// The idcard_for_recharge row of the order (the month of its number) with the buyer's ID card,
// written also when the card is empty.
void IDCardForRecharge(const dao::LogPayModel& logPay, const vantuclient::User& user);

}  // namespace options
