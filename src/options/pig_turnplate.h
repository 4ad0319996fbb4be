// The purchase rules of two game features: the piggy bank (the game servers fill a user's bank
// with beans on the game Redis; its goods of the bank's level may be bought once the beans reach
// the goods' amount, after which the bank moves to the next level) and the turnplate (a paid
// turnplate goods earns one spin whose multiple, the probability, allows one follow-up order).
//
//   if (base::Status st = options::CheckPigLevel(level, userid, amount); !st) refuse(st);
//   // after delivery
//   base::Status st = options::SetPigLevel(options::NextPigLevel(level), userid);
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace options {

// Game Redis: the string naming the current period, and the prefix of the period's hash (field:
// user id, value "<level>,<beans>").
inline constexpr char kPiggyBankStartKey[] = "piggybank_start";
inline constexpr char kPiggyBankHashPrefix[] = "piggybank_";

// Passes when the user's bank is at `level` with at least `amount` beans. Refusals: "没有存豆记录"
// (no record), "pig数据格式错误" (not two comma-separated parts), "无该等级可兑换豆豆" (another
// level), "累积豆豆还没达到可兑换豆豆数" (too few beans). A failed read counts as no record.
base::Status CheckPigLevel(int64_t level, const std::string& userid, int64_t amount);

// Sets the user's bank to "<level>,0"; the Redis write's error, unlogged.
base::Status SetPigLevel(int64_t level, const std::string& userid);

// The level after `level`: level + 1, or 1 once that passes the number of goods_pigpybank
// entries.
int64_t NextPigLevel(int64_t level);

// Passes when the probability is one of turnplate_probability, the goods takes part
// (turnplate_goods), and the user's turnplate_check_log row of beforeOrd and the goods exists
// and is unused. Refusals: "概率来源不合法", "该计费点不参与活动", "需先充值才能参与转盘活动" (no
// row, or the lookup failed), "该笔已参与转盘活动,需商城再购买继续参与" (row used).
base::Status CheckTurnplate(const std::string& userID, const std::string& beforeOrd,
                            const std::string& probability, const std::string& goodsTag);

}  // namespace options
