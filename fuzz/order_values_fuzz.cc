// The values an order and its confirmation read from clients, the user data and the activity
// records: the encrypted request body, the stored purchase counters and what remains of a limit,
// the activity windows, and the partner's signed notification. The first byte picks the part,
// the rest is split at line feeds into its fields.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "common/utils/authcode.h"
#include "common/utils/utils.h"
#include "configs/params.h"
#include "dao/apps.h"
#include "fuzz/fuzz_check.h"
#include "handler/get_app.h"
#include "handler/good_times.h"
#include "handler/yanxuan_notify.h"
#include "options/active_check.h"
#include "options/user_counters.h"

namespace {

// The first n - 1 lines of the input and the rest as the last field; missing ones are empty.
std::vector<std::string> Fields(std::string_view in, size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n && !in.empty()) out.emplace_back(fuzz::NextLine(in));
  out.emplace_back(in);
  out.resize(n);
  return out;
}

// A count the counter rules wrote: a decimal number of at least 1.
void CheckWritten(const std::string& count) {
  FUZZ_CHECK(options::CountOf(count) >= 1);
  FUZZ_CHECK(std::to_string(options::CountOf(count)) == count);
}

void EncryptedBody(std::string_view in) {
  const auto f = Fields(in, 2);
  const dao::Apps app{.AppKey = "AppKey0123456789AppKey0123456789"};
  handler::ParmMap parm{{"userid", "7"}};
  (void)handler::AuchCodeParser(f[0], parm, app);
  // A body made by the client's own encryption of the field text always reads back.
  std::string token = common::utils::Authcode(f[1], true, "10" + app.AppKey + "10");
  for (char& ch : token) {
    if (ch == '/') ch = '-';
    if (ch == '+') ch = ',';
  }
  handler::ParmMap merged;
  (void)handler::AuchCodeParser(token, merged, app);
}

void StoredCounters(std::string_view in) {
  const auto f = Fields(in, 4);
  const dao::UserData data{{"goods160", f[0]}, {"goods170", f[0]}, {"goods152", f[0]}};
  const options::CounterDates dates = options::CounterDates::At(base::FromUnixSeconds(1700000000));
  options::CounterObject object = options::ReadCounterObject(data, "goods160");
  CheckWritten(options::AdvanceDayCounter(object, f[1]).at("sum"));
  CheckWritten(options::AdvanceWeekCounter(object, f[1]).at("sum"));
  CheckWritten(options::AdvanceLimitTimeCounter(object, f[1]).at("sum"));
  CheckWritten(options::AdvancePlainCounter(f[0]));
  (void)options::CounterText(object);

  auto [streak, streak_st] = options::ParsePreferentialData(f[0]);
  FUZZ_CHECK(streak.Continuous >= 0);
  FUZZ_CHECK(options::AdvancePreferential(streak, dates).Continuous >= 1);
  auto [count, count_st] = options::ParsePreciousData(f[0]);
  FUZZ_CHECK(count.Count >= 0);
  FUZZ_CHECK(options::AdvancePrecious(count, dates).Count >= 1);

  configs::FishConfig rules;
  rules.FishDayLimit["goods160"] = 1;
  rules.FishWeekLimit["goods160"] = 1;
  rules.FishLimit["goods170"] = 1;
  for (const char* tag : {"goods160", "goods170"}) {
    auto fish = options::AdvanceFishCounters(object, tag, rules, dates);
    FUZZ_CHECK(fish.has_value());
    CheckWritten(fish->at("sum"));
  }

  const int64_t lim = common::utils::Atoi64(f[2]);
  for (const char* tag : {"goods160", "goods170", "goods152"}) {
    (void)handler::RemainingTimes(tag, lim, data, f[3], f[1]);
  }
}

void ActivityWindow(std::string_view in) {
  const auto f = Fields(in, 3);
  const base::SysTime now = base::FromUnixSeconds(common::utils::Atoi64(f[2]));
  (void)options::ParseActiveTime(f[0]);
  // A window of fixed dates passes only while now lies inside it (a daily window of a type
  // without a rule passes whatever the hours).
  if (auto w = options::CheckActiveWindow(f[0], "2", now)) {
    FUZZ_CHECK(w->start <= base::UnixSeconds(now) && base::UnixSeconds(now) <= w->end);
  }
  (void)options::CheckActiveWindow(f[0], "1", now);
  (void)options::CheckActiveWindow(f[1], f[0], now);
}

void PartnerNotification(std::string_view in) {
  const auto f = Fields(in, 4);
  std::map<std::string, std::string> params{{"orderNo", f[0]}, {"money", f[1]}, {"sign", f[2]}};
  (void)handler::VerifyMd5(params, f[3]);
  // A notification signed with the shared key always passes.
  params["sign"] = handler::AddMd5(params, f[3]).first;
  FUZZ_CHECK(handler::VerifyMd5(params, f[3]).first);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)configs::InitParams();  // the goods limit tables, read next to the executable
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      EncryptedBody(in);
      break;
    case 1:
      StoredCounters(in);
      break;
    case 2:
      ActivityWindow(in);
      break;
    default:
      PartnerNotification(in);
      break;
  }
  return 0;
}
