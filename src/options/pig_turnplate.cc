#include "options/pig_turnplate.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "common/utils/utils.h"
#include "configs/conn.h"
#include "configs/params.h"
#include "dao/active.h"

namespace options {

namespace {

// The current period's hash; a failed read of the period names the hash "piggybank_" alone.
std::string PiggyBankHash(platform::redis::Client& redis) {
  base::Result<std::string> start = redis.Get(kPiggyBankStartKey);
  return kPiggyBankHashPrefix + (start ? *start : std::string());
}

}  // namespace

// A bank of "2,500" passes for level 2 and amount 500, but is refused for amount 501.
base::Status CheckPigLevel(int64_t level, const std::string& userid, int64_t amount) {
  std::shared_ptr<platform::redis::Client> redis = configs::GetGameRedis();
  base::Result<std::string> record = redis->HGet(PiggyBankHash(*redis), userid);
  const std::string text = record ? *record : std::string();
  if (text.empty()) return base::Fail("没有存豆记录");
  std::vector<std::string> parts = base::Split(text, ',');
  if (parts.size() != 2) return base::Fail("pig数据格式错误");
  if (common::utils::Atoi(parts[0]) != level) return base::Fail("无该等级可兑换豆豆");
  if (common::utils::Atoi(parts[1]) < amount) return base::Fail("累积豆豆还没达到可兑换豆豆数");
  return {};
}

base::Status SetPigLevel(int64_t level, const std::string& userid) {
  std::shared_ptr<platform::redis::Client> redis = configs::GetGameRedis();
  base::Result<int64_t> set =
      redis->HSet(PiggyBankHash(*redis), userid, std::to_string(level) + ",0");
  if (!set) return base::Fail(std::move(set.error()));
  return {};
}

int64_t NextPigLevel(int64_t level) {
  const int64_t levels = static_cast<int64_t>(configs::GetGoodsPigpyBankData().size());
  // With five entries, level 4 gives 5 and level 5 gives 1.
  return level + 1 > levels ? 1 : level + 1;
}

base::Status CheckTurnplate(const std::string& userID, const std::string& beforeOrd,
                            const std::string& probability, const std::string& goodsTag) {
  const std::vector<int64_t>& allowed = configs::GetTurnplateProbability();
  if (std::find(allowed.begin(), allowed.end(), common::utils::Atoi(probability)) ==
      allowed.end()) {
    return base::Fail("概率来源不合法");
  }
  if (!configs::GetTurnplateGoods().contains(goodsTag)) return base::Fail("该计费点不参与活动");
  // The goods tag is part of the lookup key, so the follow-up order must be for the same goods as
  // the paid one.
  dao::TurnplateCheckLog earned;
  earned.UserID = common::utils::Atoi64(userID);
  earned.OrderID = beforeOrd;
  earned.GoodsTag = goodsTag;
  if (!earned.GetByOutTradeNoStatus()) return base::Fail("需先充值才能参与转盘活动");
  if (earned.Status == 1) return base::Fail("该笔已参与转盘活动,需商城再购买继续参与");
  return {};
}

}  // namespace options
