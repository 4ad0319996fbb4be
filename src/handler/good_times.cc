/*
 * Works out how often a user may still buy each published goods and answers with the counts as
 * JSON. CountTimes gathers the parameters, finds the app and decrypts the body if there is one,
 * then reads the user's counters once and runs RemainingTimes per goods with the same window and
 * day. The user id may arrive inside the encrypted body, so it is checked after the merge.
 * GoodTimes holds the reply, which starts as status 0 without data, and sends it even when an
 * exception stops the counting.
 */
#include "handler/good_times.h"

#include <utility>

#include "base/json.h"
#include "base/saturating.h"
#include "base/sprintf.h"
#include "base/value.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "configs/msg.h"
#include "configs/params.h"
#include "handler/get_app.h"
#include "handler/working_set.h"
#include "options/active_check.h"
#include "options/user_counters.h"

namespace handler {
namespace logs = common::logs;

namespace {

// A stored counter object: texts of 5 bytes or fewer read as empty; a parse failure is logged
// and reads as empty.
options::CounterObject StoredObject(const std::string& tag, const std::string& text) {
  // Short texts such as "", "0" or "{}" leave here without an error line.
  if (text.size() <= 5) return {};
  base::Result<options::CounterObject> parsed = options::ParseCounterObject(text);
  if (!parsed) {
    logs::Error(base::Sprintf("gkey: %s err: %v", tag, parsed.error().Text()));
    return {};
  }
  return *parsed;
}

struct GoodTimesRsp {
  int64_t status = 0;
  std::string msg = configs::Msg(0);
  base::Value data;  // nil until the list is made

  base::Value ToValue() const {
    return base::Value(
        base::Struct{{"status", base::Value(status)}, {"msg", base::Value(msg)}, {"data", data}});
  }
};

void CountTimes(platform::http::Context& c, GoodTimesRsp& rsp) {
  ParmMap parm;
  AddFields(parm, c.PostFormValues());
  // Assigned after the form fields, so a form field named app_id cannot replace the one in the
  // path.
  for (const char* key : {"app_id", "channel_id", "version", "region"}) parm[key] = c.Param(key);
  parm["ip"] = c.ClientIP();
  if (base::Status st = CheckBuiltinApp(parm["app_id"], parm["channel_id"]); !st) {
    // Answered as an unreadable body: nothing of the request can be trusted.
    logs::Error(st.error().Text());
    rsp.status = 200;
    rsp.msg = "缺少参数";
    return;
  }
  auto [app, version] = GetApp(parm["app_id"], parm["channel_id"], parm["version"]);
  // A zero record means nothing was found; these keys are then not set, rather than set to "0".
  if (app.AppId != 0 || app.ProductId != 0 || !app.AppKey.empty()) {
    parm["productid"] = std::to_string(app.ProductId);
    parm["platformid"] = std::to_string(app.PlatformId);
    parm["appkey"] = app.AppKey;
  }
  if (auto body = parm.find(kAuthcodeBodyKey); body != parm.end()) {
    // AuchCodeParser takes a view and writes into parm, so it gets a copy and not a view of an
    // entry it may replace.
    std::string text = body->second;
    if (base::Status st = AuchCodeParser(text, parm, app); !st) {
      // Answered as a failure: the counts of an unreadable request are not known.
      logs::Error(st.error().Text());
      rsp.status = 200;
      rsp.msg = "缺少参数";
      return;
    }
  }
  // A missing userid reads as an empty text and is refused like "0" or a negative number.
  if (common::utils::Atoi64(parm["userid"]) < 1) {
    rsp.status = 200;
    rsp.msg = "缺少参数";
    return;
  }
  // A failed read is logged by the read itself; the counts shown are then a new user's.
  dao::UserData data =
      dao::ReadMongoUserInfo(base::Value(parm["userid"])).value_or(dao::UserData{});
  std::string window;
  auto [active, open] = options::PayCheckGoodsActive(options::kActiveLimitTime, "", parm);
  // While the activity is closed window stays "", which RemainingTimes takes as closed.
  if (open) window = active["tjlb_buy_time"];
  // Taken once, so a list made across midnight uses one day throughout.
  const std::string today = options::CounterDates::Now().today;

  base::Map result;
  for (const auto& [tag, entry] : configs::GetLoadGoodsMap()) {
    int64_t lim = 0;
    if (auto it = entry.find("limit"); it != entry.end()) {
      // The limit may be held as any of three number types; a fraction is cut off. A missing or
      // non-numeric limit stays 0, which means no limit.
      if (const int64_t* i = it->second.AsInt()) {
        lim = *i;
      } else if (const uint64_t* u = it->second.AsUint()) {
        lim = static_cast<int64_t>(*u);
      } else if (const double* f = it->second.AsFloat()) {
        lim = static_cast<int64_t>(*f);
      }
    }
    // No value leaves the tag out of the list, while 0 is sent as a count.
    if (std::optional<int64_t> n = RemainingTimes(tag, lim, data, window, today)) {
      result[base::Value(tag)] = base::Value(*n);
    }
  }
  if (parm["channel_id"] == "851") result.erase(base::Value("firstCharge"));
  rsp.data = base::Value(std::move(result));
}

}  // namespace

std::optional<int64_t> RemainingTimes(const std::string& tag, int64_t lim,
                                      const dao::UserData& data, const std::string& window,
                                      const std::string& today) {
  if (lim == 0) return -1;
  // Comes before the window test: a pack without a counter shows its full limit even while the
  // activity is closed.
  auto stored = data.find(tag);
  if (stored == data.end()) return lim;
  if (configs::InGoodsLimitDay(tag)) {
    options::CounterObject day = StoredObject(tag, stored->second);
    // With a limit of 3, a sum of 1 from today gives 2 and the same sum from yesterday gives 3; a
    // sum of 3 today drops the goods.
    if (options::Member(day, "time") != today) return lim;
    int64_t sum = options::MemberCount(day, "sum");
    if (sum >= lim) return std::nullopt;
    return lim - sum;
  }
  if (configs::InGoodsLimitTime(tag)) {
    if (window.empty()) return 0;
    options::CounterObject pack = StoredObject(tag, stored->second);
    // A counter from another window is void. Within the open one, limit 2 and sum 2 give 0 and the
    // tag stays listed, unlike the other two kinds.
    if (options::Member(pack, "tjlb_time") != window) return lim;
    return base::SaturatingSub(lim, options::MemberCount(pack, "sum"));
  }
  // A plain counter has no day or window and does not lapse: limit 5 and count 2 give 3.
  int64_t count = options::CountOf(stored->second);
  if (count >= lim) return std::nullopt;
  return lim - count;
}

void GoodTimes(platform::http::Context& c) {
  GoodTimesRsp rsp;
  try {
    CountTimes(c, rsp);
  } catch (const std::exception& e) {
    // The list is stored in the reply as the last step of CountTimes, so no partial list is sent.
    logs::Error(e.what());
  }
  base::Value reply = rsp.ToValue();
  logs::Debug("[rsp: ", base::Text(reply, true), " ]:[err: ", base::Value(), "]");
  base::Result<std::string> body = base::EncodeJson(reply);
  c.JSON(200, body ? *body : std::string("{}"));
}

}  // namespace handler
