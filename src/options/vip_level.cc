#include "options/vip_level.h"

#include <charconv>
#include <functional>
#include <map>
#include <string>
#include <system_error>

#include "base/context.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "configs/fish.h"
#include "configs/params.h"
#include "ziruvar/prop/client.h"

namespace options {

namespace logs = common::logs;

namespace {

constexpr int32_t kVipExperience = 19;
constexpr int32_t kFishExperience = 289;

// The user's amount of one item on the prop server; 0 when it has none or the server fails.
int64_t OnlineAmount(const vantuclient::User& user, int32_t item) {
  ziruvar::prop::ItemMap got = ziruvar::prop::GetOnlineProps(
      base::Context::Background(), static_cast<uint32_t>(user.ID), {item});
  auto it = got.find(item);
  return it == got.end() ? 0 : it->second;
}

// A level text as a decimal integer; the error as the standard parser words it.
base::Result<int64_t> ParseLevel(const std::string& text) {
  std::optional<int64_t> v = base::ParseInt64(text);
  if (!v) return base::Fail(base::Sprintf("strconv.Atoi: parsing %q: invalid syntax", text));
  return *v;
}

}  // namespace

int64_t getVipLevel(const vantuclient::User& user, bool isFish) {
  if (isFish) {
    base::Result<int64_t> level = GetFishVipLevel(user);
    if (!level) {
      logs::Error("用户ID:", user.ID, " error:", level.error());
      return 0;
    }
    return *level;
  }
  int64_t value = user.VipValue;
  if (user.LoginData) {
    const int64_t experience = OnlineAmount(user, kVipExperience);
    if (experience > 0) value = experience;
  }
  return configs::GetVipLevelByValue(value);
}

base::Result<int64_t> GetFishVipLevel(const vantuclient::User& user) {
  const int64_t experience = OnlineAmount(user, kFishExperience);
  if (experience <= 0) return 0;
  // Thresholds in descending order, each with the level text of its entry.
  std::map<int64_t, std::string, std::greater<>> levelOf;
  for (const auto& [level, thresholds] : configs::FishConfigs.LevelMap) {
    for (const auto& [threshold, factor] : thresholds) {
      levelOf[common::utils::Atoi(threshold)] = level;
    }
  }
  auto found = levelOf.lower_bound(experience);  // the first threshold not above it
  if (found == levelOf.end()) return base::Fail("找不到经验对应等级配置！");
  base::Result<int64_t> level = ParseLevel(found->second);
  if (!level) {
    logs::Error("用户ID:", user.ID, ",错误信息:", level.error());
    return base::Fail(std::move(level.error()));
  }
  logs::Debug(user.ID, ",捕鱼返回的VIP等级:", *level);
  return *level;
}

}  // namespace options
