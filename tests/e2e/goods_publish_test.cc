// Goods publishing end to end: the published list as JSON and Lua, the snapshots written into
// the main Redis and announced on its channels, and the tag filter of the goods snapshot.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/service_rig.h"
#include "platform/redis/client.h"
#include "platform/redis/subscription.h"
#include "support/redis.h"

namespace e2e {
namespace {

using nlohmann::json;

// Drives a running service with HTTP requests and checks both the answer and what the service
// leaves in Redis. Each test fills catalogues or configuration first, then calls Start, then
// requests a publishing route and reads back the written keys. Body turns a request into its text
// and records a mismatch without stopping the test, so a failed request goes on as an empty
// string. Tests that check announcements subscribe before the request, and NextOn then picks the
// messages channel by channel.
std::string Body(ServiceRig& rig, const std::string& path, int status = 200) {
  auto r = rig.Request("GET", path);
  if (!r) {
    ADD_FAILURE() << path << ": " << r.error().Text();
    return "";
  }
  EXPECT_EQ(r->status, status) << path;
  return r->body;
}

// The next message of the subscription on channel, skipping the others.
std::string NextOn(platform::redis::Subscription& sub, const std::string& channel) {
  // The wait starts afresh for each message, so it bounds the silence between messages and not the
  // whole search. Skipped messages are gone for good, so callers must ask for channels in the
  // order of publication.
  for (;;) {
    auto m = sub.ReceiveFor(Wait());
    if (!m) {
      ADD_FAILURE() << "nothing on " << channel << ": " << m.error().Text();
      return "";
    }
    if (m->kind == platform::redis::Message::Kind::kMessage && m->channel == channel) {
      return m->payload;
    }
  }
}

TEST(GoodsPublishTest, ListAndSnapshotsReachTheCallerRedisAndTheChannels) {
  ServiceRig rig;
  rig.Start();
  // A fatal gtest assertion inside a helper only leaves that helper, so the test has to look for
  // it and stop itself.
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  platform::redis::Options o;
  o.addr = rig.redis().addr().Text();
  o.db = rig.redis().db();
  platform::redis::Client redis(o);
  // Redis does not keep published messages for later subscribers, so the subscription has to exist
  // before the publishing request.
  auto sub = redis.Subscribe({"share_cache", "goods_cache"});
  ASSERT_TRUE(sub) << sub.error().Text();

  json listed = json::parse(Body(rig, "/goods/load"));
  EXPECT_EQ(listed["status"], 0);
  EXPECT_EQ(listed["msg"], "done");
  ASSERT_TRUE(listed["data"].contains("goods18"));
  // Parsed values are compared, so the order of members in the answer does not matter.
  EXPECT_EQ(listed["data"]["goods18"],
            json::parse(R"({"limit":-1,"name":"6元豆豆","ori_price":600,"price":600,)"
                        R"("prop":{"15":60000}})"));
  EXPECT_EQ(json::parse(Body(rig, "/goods/load?format=json")), listed);

  auto lua = rig.Request("GET", "/goods/load?format=lua");
  ASSERT_TRUE(lua) << lua.error().Text();
  EXPECT_EQ(lua->Header("Content-Type"), "text/html");
  EXPECT_TRUE(lua->body.starts_with("return:{")) << lua->body;
  // Only fragments are searched, which leaves the order of entries open. A goods entry is one
  // quoted text with its fields in sorted order, not a nested Lua table.
  for (const char* part :
       {"status=0", R"(msg="done")",
        R"(goods18="map[limit:-1 name:6元豆豆 ori_price:600 price:600 prop:map[15:60000]]")"}) {
    EXPECT_NE(lua->body.find(part), std::string::npos) << part << " in " << lua->body;
  }

  // Without set=1 nothing is written, but the list gains its "type" entries.
  EXPECT_EQ(Body(rig, "/goodsload/redis?set=2"), "");
  EXPECT_EQ(rig.redis().Command({"EXISTS", "new_goods_2018_0_0_0"}), "0");
  json typed = json::parse(Body(rig, "/goods/load"));
  for (auto& [tag, entry] : typed["data"].items()) {
    // A missing "type" fails here too: indexing creates it as null, which differs from an empty
    // array. With the member erased again, the rest must equal the first listing.
    EXPECT_EQ(entry["type"], json::array()) << tag;
    entry.erase("type");
  }
  EXPECT_EQ(typed, listed);

  EXPECT_EQ(Body(rig, "/goodsload/redis?set=1"), "");
  json snapshot = json::parse(rig.redis().Command({"GET", "new_goods_2018_0_0_0"}));
  // Fetched again because the earlier listing was taken before the "type" entries appeared and
  // could no longer match.
  json expected = json::parse(Body(rig, "/goods/load"))["data"];
  // The size together with the seven comparisons rules out any further key. Each of the seven
  // holds the whole list, not a share of it.
  ASSERT_EQ(snapshot.size(), 7u);
  for (const char* k : {"1", "2", "3", "4", "5", "6", "7"}) EXPECT_EQ(snapshot[k], expected) << k;
  // Asking for share_cache first also pins the order: had goods_cache been announced first, this
  // call would discard that message and the next one would time out. The first channel carries a
  // JSON object, the second the bare key.
  EXPECT_EQ(NextOn(**sub, "share_cache"), R"({"key":"new_goods_2018_0_0_0"})");
  EXPECT_EQ(NextOn(**sub, "goods_cache"), "new_goods_2018_0_0_0");
}

TEST(GoodsPublishTest, FishingCataloguesAreCopiedAsJson) {
  ServiceRig rig;
  // Starts with the colon so that a tag put in front completes the YAML key: "buyu_6" plus this
  // text opens with "buyu_6:". The three catalogues thus differ in their tag alone.
  const char* entry = R"(:
  price: "600"
  name: "6元金币"
  prop: {15: 60000}
  ext: {287: 60000}
  fromtype: "fish_mall"
)";
  rig.SetCatalogue("fish.yaml", std::string("buyu_6") + entry);
  rig.SetCatalogue("fishjs.yaml", std::string("buyu_js_6") + entry);
  rig.SetCatalogue("fishfacebook.yaml", std::string("buyu_fb_6") + entry);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  EXPECT_EQ(Body(rig, "/fishconfig/redis"), "");
  // The common tail of the three results, compared as text, so member order counts. The amounts
  // written as numbers in YAML come out as strings, fromtype becomes from_type, and the last brace
  // closes the catalogue object.
  const std::string fields =
      R"({"price":"600","prop":{"15":"60000"},"name":"6元金币","ext":{"287":"60000"},)"
      R"("from_type":"fish_mall"}})";
  EXPECT_EQ(rig.redis().Command({"GET", "fish_prop"}), R"({"buyu_6":)" + fields);
  EXPECT_EQ(rig.redis().Command({"GET", "fishjs_prop"}), R"({"buyu_js_6":)" + fields);
  EXPECT_EQ(rig.redis().Command({"GET", "fishfacebook_prop"}), R"({"buyu_fb_6":)" + fields);
}

TEST(GoodsPublishTest, GoodsSnapshotTakesTheTagsOfItsFamilies) {
  ServiceRig rig;
  struct Case {
    std::string tag;
    bool taken;
  };
  // Near misses sit beside accepted tags: first12 is out and first123 in, vip_1_ needs something
  // after its last underscore, and Goods100 shows that case matters.
  const std::vector<Case> cases = {
      {"goods18", true},
      {"goods19", true},
      {"goods17", false},
      {"goods99", false},
      {"goods100", true},
      {"first12", false},
      {"first123", true},
      {"vip_1_", false},
      {"vip_1_a", true},
      {"hlv_1_", false},
      {"hlv_1_b", true},
      {"vip_2_ab", false},
      {"buyu", false},
      {"buyu1", true},
      {"Goods100", false},
      {"month_card_normal", true},
      {"month_card_vip", true},
      {"minigame_month_card_vip", true},
      {"month_card_other", false},
  };
  std::string yaml;
  for (const Case& c : cases) {
    yaml +=
        "- tag: " + c.tag +
        "\n  name: n\n  vip_level: {min: -1, max: -1}\n  ext: -1\n"
        "  price: 600\n  ori_price: 600\n  limit: -1\n  props:\n    - {prop_id: 15, amount: 1}\n";
  }
  // One goods with every optional field set, one with none but ext_ratio.
  yaml +=
      "- tag: goods500\n  name: full\n  vip_level: {min: 1, max: 3}\n  ext: 7\n  price: 1200\n"
      "  ori_price: 1500\n  limit: 2\n  ext_ratio: 0.5\n  props:\n"
      "    - {prop_id: 17, amount: 10}\n    - {prop_id: 15, amount: 3000}\n";
  yaml +=
      "- tag: goods501\n  name: bare\n  vip_level: {min: -1, max: 5}\n  ext: -1\n"
      "  price: 100\n  limit: -1\n  ext_ratio: 1.5\n  props: []\n";
  rig.SetCatalogue("goods.yaml", yaml);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());

  EXPECT_EQ(Body(rig, "/goods/redis"), "");
  json snapshot = json::parse(rig.redis().Command({"GET", "dorun_prop"}));
  for (const Case& c : cases) {
    EXPECT_EQ(snapshot.contains(c.tag), c.taken) << c.tag;
    if (c.taken) {
      // The -1 values of vip_level, ext and limit are left out of the snapshot, and so is
      // ori_price.
      EXPECT_EQ(snapshot[c.tag], json::parse(R"({"name":"n","price":600,"prop":{"15":1}})"))
          << c.tag;
    }
  }
  // The dumped text has sorted keys, so prop shows 15 before 17 although the catalogue lists 17
  // first.
  EXPECT_EQ(snapshot["goods500"].dump(),
            R"({"ext":7,"ext_ratio":0.5,"limit":2,"name":"full","price":1200,)"
            R"("prop":{"15":3000,"17":10},"vip_level":[1,3]})");
  // A minimum of -1 drops vip_level even with a maximum of 5, while empty props still give an
  // empty object.
  EXPECT_EQ(snapshot["goods501"].dump(),
            R"({"ext_ratio":1.5,"name":"bare","price":100,"prop":{}})");
}

TEST(GoodsPublishTest, ARefusedWriteIsAnsweredAsAFailureAndNotAnnounced) {
  // A main Redis of the test's own that answers PING but refuses writes once started.
  testsupport::RedisServer own;
  ServiceRig rig;
  rig.config()["redis"]["addr"] = own.addr().Text();
  rig.config()["redis"]["db"] = 0;
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  platform::redis::Options o;
  o.addr = own.addr().Text();
  platform::redis::Client redis(o);
  auto sub = redis.Subscribe({"share_cache", "goods_cache"});
  ASSERT_TRUE(sub) << sub.error().Text();
  // With no replica attached, Redis now answers writes with NOREPLICAS. PUBLISH is not a write, so
  // a mistaken announcement would still get through and be noticed.
  ASSERT_TRUE(redis.Do({"CONFIG", "SET", "min-replicas-to-write", "1"}));

  for (const char* path : {"/goodsload/redis?set=1", "/fishconfig/redis", "/goods/redis"}) {
    EXPECT_EQ(Body(rig, path, 500), R"({"status":1045,"msg":"DATABASE ERROR"})") << path;
  }
  EXPECT_TRUE(rig.WaitForLine("redis set dorun_prop: NOREPLICAS"));
  ASSERT_TRUE(redis.Do({"CONFIG", "SET", "min-replicas-to-write", "0"}));
  for (const char* key : {"new_goods_2018_0_0_0", "fish_prop", "dorun_prop"}) {
    auto n = redis.Do({"EXISTS", key});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->integer, 0) << key;
  }
  // The first thing the subscription sees is a publication made after the refusals.
  ASSERT_TRUE(redis.Publish("goods_cache", "after"));
  EXPECT_EQ(NextOn(**sub, "goods_cache"), "after");
}

}  // namespace
}  // namespace e2e
