// The diamond exchange of a confirmed order: its sub-order of pay_diamond_YYMM moves 0 -> 1
// (claimed) -> 2 (diamonds taken) -> 3 (target goods given) while the diamonds are taken and the
// target goods' items given, then the purchase of the target goods is recorded and the
// "pay_diamond" log record sent. Each move names the status it expects, so a second run on the
// same row takes nothing twice; a row that stops early stays where it stopped.
//
//   if (base::Status st = options::DiamondProp(*row, order); !st) logs::Error(st.error());
#pragma once

#include "base/error.h"
#include "dao/log_pay.h"
#include "dao/recharge.h"
#include "options/user_writes.h"

namespace options {

// The fixed messages of the prop_fail rows the exchange leaves when it stops after asking for
// the diamonds: the player may have lost them without getting the target goods.
inline constexpr const char* kDiamondTakeFailMsg = "钻石兑换失败: 扣除钻石失败";
inline constexpr const char* kDiamondStatus2FailMsg = "钻石兑换失败: 钻石已扣除, 状态更新失败";
inline constexpr const char* kDiamondPropsUnreadableMsg =
    "钻石兑换失败: 钻石已扣除, 兑换道具无法读取";
inline constexpr const char* kDiamondGiveFailMsg = "钻石兑换失败: 钻石已扣除, 兑换道具发放失败";
inline constexpr const char* kDiamondStatus3FailMsg = "钻石兑换失败: 道具已发放, 状态更新失败";
// The exchange's sub-order could not be read at confirmation: whether the order carries one, and
// so whether an exchange was skipped, is unknown.
inline constexpr const char* kDiamondReadFailMsg = "钻石兑换失败: 兑换子订单读取失败";

// Runs the exchange of the sub-order read for the order. No error when it finished; else, at the
// first step that failed: "order update err" (claim failed or moved no row; row as it was),
// "opdata err:<order>" (diamonds not taken; row at 1), "order update err2" (row at 1),
// "diamond props err:<order>" (the target items do not read; row at 2), "Vantu opdata2
// err:<order>" (items not given; row at 2) or "order update err3" (row at 2). Every
// failure after the claim leaves a prop_fail row for the order naming its cause. Target goods
// whose items are the empty map ("a:0:{}") give nothing by design: no item operation is sent
// and the exchange finishes. A finished
// exchange records the purchase of the target goods (AddNum, then GoodsSum, on a copy of the
// order naming the target goods and its items) and sends the "pay_diamond" log record. With
// known, GoodsSum counts from the confirmation's shared user data.
base::Status DiamondProp(const dao::PayDiamond& diamond, const dao::LogPayModel& logPay,
                         SharedUserData* known = nullptr);

}  // namespace options
