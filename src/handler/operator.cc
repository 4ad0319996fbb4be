#include "handler/operator.h"

#include <cstdint>
#include <exception>
#include <string>

#include "base/json.h"
#include "base/record.h"
#include "base/value.h"
#include "common/logs/logs.h"
#include "configs/conn.h"
#include "configs/msg.h"
#include "configs/params.h"
#include "handler/internal_caller.h"
#include "options/goods_check.h"
#include "options/goods_limit.h"
#include "options/pig_turnplate.h"

namespace handler {
namespace {

namespace logs = common::logs;

// The reply of /test/order: the status, the message and an empty data part.
struct TestOrderReply {
  int64_t Status = 0;
  std::string Msg;
  base::Value Data;

  // Ties each member to its JSON key for EncodeJson. The table is a function-local static, built
  // once on first use.
  static const base::FieldTable<TestOrderReply>& Fields() {
    static const base::FieldTable<TestOrderReply> t{
        "GoodTimesRsp",
        {
            {&TestOrderReply::Status, "Status", {.json = "status"}},
            {&TestOrderReply::Msg, "Msg", {.json = "msg"}},
            {&TestOrderReply::Data, "Data", {.json = "data"}},
        },
    };
    return t;
  }
};

// Runs the checks; a refusal's text goes into reply.Msg with kTestOrderRefused.
void RunTestOrder(TestOrderReply& reply) {
  const options::ParmMap parmMap = {{"goods", kTestOrderGoods},
                                    {"userid", kTestOrderUser},
                                    {"probability", kTestOrderProbability}};
  auto checked = options::checkGoods(parmMap);
  if (!checked) {
    logs::Error(checked.error().Text());
    reply.Status = kTestOrderRefused;
    reply.Msg = checked.error().Text();
    return;
  }
  configs::GoodsConfig& goods = checked->goods;
  logs::Infof("------ 1 %+v", base::Value(goods));
  options::PropMap propMap = {{15, 1}};
  if (base::Status st = options::checkGoodsLimit(parmMap, goods, propMap); !st) {
    logs::Error(st.error().Text());
    reply.Status = kTestOrderRefused;
    reply.Msg = st.error().Text();
    return;
  }
  logs::Infof("------ 2 %+v", base::Value(goods));
  if (auto [level, listed] = configs::GetGoodsPigpyBank(kTestOrderGoods); listed) {
    // The test order's bank level is not checked.
    (void)options::SetPigLevel(options::NextPigLevel(level), kTestOrderUser);
  }
}

}  // namespace

void HandleRedis(platform::http::Context& c) {
  if (!AllowInternalCaller(c)) return;
  const std::string type = c.Query("type");
  const std::string key = c.Query("key");
  if (type == "kv") {
    auto value = configs::GetRedis()->Get(key);
    return c.String(200, "get " + key + ": " + (value ? *value : value.error().Text()));
  }
  if (type == "hash") {
    auto fields = configs::GetRedis()->HGetAll(key);
    // A failed read is only logged; the client then gets the empty object, just as for a missing
    // key.
    if (!fields) logs::Error("index redis: hgetall ", key, ": ", fields.error().Text());
    auto json = base::EncodeJson(fields ? *fields : std::map<std::string, std::string>{});
    return c.JSON(200, json ? *json : "{}");
  }
  c.String(200, kBadRedisViewType);
}

void TestPayOrder(platform::http::Context& c) {
  if (!AllowInternalCaller(c)) return;
  // Starts as a success, so RunTestOrder writes to the reply only when a check refuses.
  TestOrderReply reply{.Status = 0, .Msg = configs::Msg(0), .Data = {}};
  try {
    RunTestOrder(reply);
  } catch (const std::exception& e) {
    // Answered with what was reached, marked as failed.
    logs::Error("test order: ", e.what());
    reply.Status = kTestOrderRefused;
    reply.Msg = e.what();
  }
  auto json = base::EncodeJson(reply);
  // The fallback text carries the refusal status 124, so a reply that cannot be encoded does not
  // read as a success.
  c.JSON(200, json ? *json : R"({"status":124,"msg":"","data":null})");
}

}  // namespace handler
