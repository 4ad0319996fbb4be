// The operator endpoints end to end: the Redis view and the goods-check trial with its piggy-bank
// step, on the test user's bank in the game Redis.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utils/utils.h"
#include "e2e/service_rig.h"

namespace e2e {
namespace {

// Prepares Redis keys under a running service, sends one GET and compares the whole body. Refusals
// and Redis errors are expected with HTTP 200 as well, so Get checks that status for all of them
// and the outcome is read from the body. The piggy-bank tests share one hash record with the
// service: they write it before the request and read it again afterwards.
std::string Get(ServiceRig& rig, const std::string& path) {
  auto r = rig.Request("GET", path);
  if (!r) {
    ADD_FAILURE() << path << ": " << r.error().Text();
    return "";
  }
  EXPECT_EQ(r->status, 200) << path;
  return r->body;
}

TEST(OperatorTest, RedisViewShowsTextsHashesAndMissingKeys) {
  ServiceRig rig;
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  rig.redis().Command({"SET", "k", "abc"});
  rig.redis().Command({"HSET", "h", "f1", "v1", "f2", "<v2>"});
  struct Case {
    std::string query, body;
  };
  // A missing text key answers with the nil error, a missing hash with an empty object. The type
  // is matched by case, so KV is refused just like no type at all.
  for (const Case& c : std::vector<Case>{
           {"type=kv&key=k", "get k: abc"},
           {"type=kv&key=missing", "get missing: redis: nil"},
           {"type=kv&key=h",
            "get h: WRONGTYPE Operation against a key holding the wrong kind of value"},
           {"type=hash&key=h", R"({"f1":"v1","f2":"\u003cv2\u003e"})"},
           {"type=hash&key=missing", "{}"},
           {"key=k", "错误的请求方式"},
           {"type=KV&key=k", "错误的请求方式"},
       }) {
    EXPECT_EQ(Get(rig, "/index/redis?" + c.query), c.body) << c.query;
  }
}

// The parameter catalogue with goods251 moved to the given piggy-bank level (and the goods that
// held that level moved to 1).
std::string ParamsWithGoods251At(int level) {
  std::string params = common::utils::ReadFileBytes(PAY_SOURCE_DIR "/yamls/param.yaml");
  // For level 3 this finds "  goods253: 3" and turns it into 1, then goods251 goes from 1 to 3.
  // The level must be a single digit, as it completes the tag.
  const std::string from = "  goods25" + std::to_string(level) + ": " + std::to_string(level);
  size_t at = params.find(from);
  // An empty result makes the caller stop instead of running on an unchanged catalogue.
  if (at == std::string::npos || params.find("  goods251: 1") == std::string::npos) return "";
  params.replace(at, from.size(), "  goods25" + std::to_string(level) + ": 1");
  params.replace(params.find("  goods251: 1"), 13, "  goods251: " + std::to_string(level));
  return params;
}

TEST(OperatorTest, TestOrderStepsTheTestUsersPiggyBank) {
  struct Case {
    int level;         // of goods251 in the catalogue, also the bank's level
    std::string bank;  // the bank's record after the trial
  };
  // The record reads level, then amount: "1,500" steps up to "2,0", and "3,500" wraps round to
  // "1,0".
  for (const Case& c : std::vector<Case>{{1, "2,0"}, {3, "1,0"}}) {
    SCOPED_TRACE(c.level);
    ServiceRig rig;
    if (c.level != 1) {
      std::string params = ParamsWithGoods251At(c.level);
      ASSERT_NE(params, "");
      rig.SetCatalogue("param.yaml", params);
    }
    rig.Start();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    rig.redis().Command({"SET", "piggybank_start", "2612"});
    // The hash name ends in the value of piggybank_start, so both must agree for the bank to be
    // found.
    rig.redis().Command({"HSET", "piggybank_2612", "3866659", std::to_string(c.level) + ",500"});
    EXPECT_EQ(Get(rig, "/test/order"), R"({"status":0,"msg":"ok","data":null})");
    EXPECT_EQ(rig.redis().Command({"HGET", "piggybank_2612", "3866659"}), c.bank);
    EXPECT_TRUE(rig.WaitForLine("------ 2 {Tag:goods251"));
  }
}

TEST(OperatorTest, TestOrderReportsARefusalAsAFailure) {
  ServiceRig rig;
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  struct Case {
    std::string bank, body;
  };
  // No record, a level that goods251 does not have, and 499, one short of the 500 accepted in the
  // test above.
  for (const Case& c : std::vector<Case>{
           {"", R"({"status":124,"msg":"没有存豆记录","data":null})"},
           {"2,900", R"({"status":124,"msg":"无该等级可兑换豆豆","data":null})"},
           {"1,499", R"({"status":124,"msg":"累积豆豆还没达到可兑换豆豆数","data":null})"},
       }) {
    SCOPED_TRACE(c.bank);
    rig.redis().Command({"SET", "piggybank_start", "2612"});
    if (c.bank.empty()) {
      rig.redis().Command({"DEL", "piggybank_2612"});
    } else {
      rig.redis().Command({"HSET", "piggybank_2612", "3866659", c.bank});
    }
    EXPECT_EQ(Get(rig, "/test/order"), c.body);
    if (!c.bank.empty()) {
      // A refusal must leave level and amount as they were.
      EXPECT_EQ(rig.redis().Command({"HGET", "piggybank_2612", "3866659"}), c.bank);
    }
  }
}

}  // namespace
}  // namespace e2e
