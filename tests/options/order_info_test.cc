// The order record against the order database and the Vantu stand-in: the attribute bits, the
// rows of an ordinary, a fishing, a friends-circle and a turnplate order read back column by
// column, the "pay_order" log record, an insert that fails, and an order whose number was made
// at the last moment of a month.
#include "options/order_info.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "options/rules_fixture.h"
#include "payutils/order_no.h"

namespace options {
namespace {

using Columns = std::map<std::string, std::string>;

// Row() selects these names in this order and pairs each with the result cell at the same index.
// order_id is left out because it is the key of the lookup.
constexpr const char* kColumns[] = {"status",     "userid",
                                    "starttime",  "date",
                                    "money",      "dataid",
                                    "data_value", "type",
                                    "platform",   "product_id",
                                    "app_id",     "channel_id",
                                    "version",    "room_id",
                                    "game_id",    "is_debug",
                                    "attr",       "devicecode",
                                    "goodstag",   "goodsname",
                                    "source",     "data",
                                    "vip_level",  "vip_prop",
                                    "prop",       "order_api_version",
                                    "region",     "pay_stage",
                                    "roomtype",   "ip",
                                    "from",       "version_grade",
                                    "from_type"};

class OrderInfoTest : public testing::RulesTest {
 protected:
  void SetUp() override {
    // The two months match the tables pay_2612 and pay_2701 that the tests read; the second is
    // there for the order made at the turn of the month.
    UseOrderMonths({"2612", "2701"});
    RulesTest::SetUp();
    StartVantu();
  }

  // The stored row of an order, column by column (NULL as "NULL").
  Columns Row(const std::string& table, const std::string& no) {
    // The names are put in backquotes because some of them, such as from, are reserved words in
    // MySQL.
    std::string list;
    for (const char* c : kColumns) list += std::string(list.empty() ? "`" : ", `") + c + "`";
    auto rows =
        OrderDB().Query("SELECT " + list + " FROM " + table + " WHERE order_id = '" + no + "'");
    Columns out;
    // A missing or a repeated order gives an empty map, so the caller's comparison fails with a
    // readable difference instead of an index error.
    if (rows.size() != 1) return out;
    for (size_t i = 0; i < std::size(kColumns); ++i) {
      // NULL gets its own text so that it differs from an empty string, which is what source is
      // expected to hold.
      out[kColumns[i]] = rows[0][i].value_or("NULL");
    }
    return out;
  }

  // The columns every order of the request below shares.
  static Columns Common() {
    // Several columns are named differently from the request field they come from: room_id from
    // roomid, game_id from ingame, is_debug from debug, devicecode from udid, from from min_from.
    // The app, the channel and the attribute bits are left to each test, since the test sets them
    // or they depend on the goods.
    return {{"status", "0"},
            {"userid", "4242"},
            {"starttime", "2026-12-26 10:20:30"},
            {"date", "2026-12-26"},
            {"type", "wxpub"},
            {"platform", "2"},
            {"product_id", "7"},
            {"version", "1.2.3"},
            {"room_id", "5"},
            {"game_id", "504"},
            {"is_debug", "1"},
            {"devicecode", "dev-1"},
            {"source", ""},
            {"order_api_version", "2.0.0"},
            {"region", "cn"},
            {"pay_stage", "2"},
            {"roomtype", "3"},
            {"ip", "10.0.0.1"},
            {"from", "hall"},
            {"version_grade", "4"}};
  }
  static ParmMap Request(std::initializer_list<std::pair<const std::string, std::string>> extra) {
    ParmMap m{{"isfish", "false"},  {"app_id", "100"},
              {"channel_id", "12"}, {"userid", "4242"},
              {"type", "wxpub"},    {"platformid", "2"},
              {"productid", "7"},   {"version", "1.2.3"},
              {"roomid", "5"},      {"ingame", "504"},
              {"debug", "1"},       {"udid", "dev-1"},
              {"region", "cn"},     {"pay_stage", "2"},
              {"room_type", "3"},   {"ip", "10.0.0.1"},
              {"min_from", "hall"}, {"version_grade", "4"},
              {"viplevel", "3"},    {"regdate", "2020-01-01 00:00:00"}};
    // Assigning after the defaults are in place lets an extra entry replace a default, such as a
    // channel_id of 31 instead of 12, as well as add a new field.
    for (const auto& [k, v] : extra) m[k] = v;
    return m;
  }
  static vantuclient::User Buyer() {
    // The app 263 and channel 31 differ from the request's 100 and 12, so the log record shows
    // whether its reg_ fields come from the user or from the request.
    vantuclient::User u;
    u.ID = 4242;
    u.AppID = 263;
    u.ChannelID = 31;
    return u;
  }
  static Columns With(Columns base, const Columns& more) {
    // Entries of the second map win over those of the base.
    for (const auto& [k, v] : more) base[k] = v;
    return base;
  }
  // The fields of the n-th "pay_order" record the stand-in received.
  std::map<std::string, std::string> PayOrder(size_t n) {
    // The index counts the InsertSLS calls of the whole test from zero, so a test that stores
    // several orders reads them in the order it made them.
    std::vector<standins::Vantu::Request> calls = VantuCalls("InsertSLS");
    std::map<std::string, std::string> out;
    // A call that was not made, or that lacks the two arguments (log name and field map), gives an
    // empty map; a later at() on it then throws and fails the test.
    if (calls.size() <= n || calls[n].args.size() != 2) return out;
    EXPECT_EQ(*calls[n].args[0].AsString(), "pay_order");
    for (const auto& [k, v] : *calls[n].args[1].AsMap()) out[*k.AsString()] = *v.AsString();
    return out;
  }
};

TEST_F(OrderInfoTest, AttributeBits) {
  // User 5 gets a delivered order, status 2, dated 2026-12-25. The case that passes this user with
  // that day as regdate is the one expected to lose the first-recharge bit.
  OrderDB().Exec(
      "INSERT INTO pay_2612 (order_id, userid, `date`, `status`, data, vip_prop, prop) VALUES "
      "('2612250000000001', 5, '2026-12-25', 2, '', '', '')");
  const int64_t first = kAttrDailyFirstRecharge;  // no delivered order on the date
  // Some bits depend on a field being present and not on its value: ingame "0" sets 0x1 and
  // is_broke "no" sets 0x100. Others need a pair: autobuy adds 0x2 just beside virtual, and
  // beforeOrd counts with a probability. The 0x8 bit needs a regdate of the current day with a
  // time of day; the bare date does not set it. Room levels outside -1 to 4 add nothing.
  struct Case {
    ParmMap parm;
    int64_t bits;
  } cases[] = {
      {{}, first},
      {{{"userid", "5"}, {"regdate", "2026-12-25"}}, 0},
      {{{"ingame", "0"}}, first | 0x1},
      {{{"virtual", "1"}, {"autobuy", "0"}}, first | 0x4},
      {{{"virtual", "1"}, {"autobuy", "1"}}, first | 0x4 | 0x2},
      {{{"autobuy", "1"}}, first},
      {{{"regdate", "2026-12-26 09:00:00"}}, first | 0x8},
      {{{"regdate", "2026-12-26"}}, first},
      {{{"regdate", "2026-12-25 09:00:00"}}, first},
      {{{"buytag", "lackmoney"}}, first | 0x20},
      {{{"buytag", "piggy_bank"}}, first | 0x20000},
      {{{"roomlevel", "0"}}, first | 0x40},
      {{{"roomlevel", "1"}}, first | 0x80},
      {{{"roomlevel", "2"}}, first | 0x200},
      {{{"roomlevel", "3"}}, first | 0x400},
      {{{"roomlevel", "4"}}, first | 0x800},
      {{{"roomlevel", "-1"}}, first | 0x1000},
      {{{"roomlevel", "5"}}, first},
      {{{"roomlevel", "10"}}, first},
      {{{"is_broke", "no"}}, first | 0x100},
      {{{"preferential", "0"}}, first | 0x2000},
      {{{"preferential", "1"}}, first | 0x4000},
      {{{"preferential", "2"}}, first | 0x8000},
      {{{"beforeOrd", "2612250000000001"}, {"probability", "20"}}, first | 0x10000},
      {{{"beforeOrd", "2612250000000001"}}, first},
  };
  // Every case runs twice, so the direct call and the one handed a running first-recharge task
  // have to agree on the bits.
  for (const Case& c : cases) {
    EXPECT_EQ(getOrderAttr(c.parm), c.bits) << base::Text(base::Value(c.parm));
    // The same with the first-recharge test started ahead on a task of its own.
    EXPECT_EQ(getOrderAttr(c.parm, base::Now(), StartDailyFirstRecharge(c.parm)), c.bits)
        << base::Text(base::Value(c.parm));
  }
}

TEST_F(OrderInfoTest, OrdinaryOrderRowAndLogRecord) {
  // Item 17 is not among the props logged for goods18, so finding it in the stored texts later
  // shows that the caller's map is merged and not replaced.
  PropMap propMap{{17, 5}};                                              // left by the limit checks
  configs::GoodsConfig goods = configs::GetGoodsConfigByKey("goods18");  // VIP 3: 15 % of 15
  OrderRecord r = OrderInfo("2612261234567001", goods, Request({}), propMap, Buyer());
  // err is a result and not an error flag: has_value() means the order was stored, and error() may
  // be read only when it is false.
  ASSERT_TRUE(r.err.has_value()) << r.err.error().Text();
  EXPECT_GT(r.id, 0);
  EXPECT_EQ(r.record.UserID, 4242);
  EXPECT_EQ(propMap, (PropMap{{15, 60000}, {17, 5}}));
  // data_value is the goods amount plus the VIP bonus: 60000 * 15 / 100 = 9000, and 60000 + 9000 =
  // 69000; the 5 of item 17 is not counted. The attr 17 is 0x10 for the first recharge plus 0x1
  // for ingame. The data column wraps the same items as prop under a "prop" key.
  const Columns row = With(Common(), {{"money", "600"},
                                      {"dataid", "15"},
                                      {"data_value", "69000"},
                                      {"app_id", "100"},
                                      {"channel_id", "12"},
                                      {"attr", "17"},
                                      {"goodstag", "goods18"},
                                      {"goodsname", "6元豆豆"},
                                      {"data", "a:1:{s:4:\"prop\";a:2:{i:15;i:60000;i:17;i:5;}}"},
                                      {"vip_level", "3"},
                                      {"vip_prop", "a:1:{i:15;i:9000;}"},
                                      {"prop", "a:2:{i:15;i:60000;i:17;i:5;}"},
                                      {"from_type", "mall"}});
  EXPECT_EQ(Row("pay_2612", "2612261234567001"), row);

  std::map<std::string, std::string> want;
  // The log record repeats most of the row, so the expectation starts from it. from_type is
  // dropped because the record carries that value as tag, and the two prop fields because they are
  // logged in another form.
  for (const auto& [k, v] : row) {
    if (k != "from_type" && k != "vip_prop" && k != "prop") want[k] = v;
  }
  want["order_id"] = "2612261234567001";
  want["tag"] = "mall";
  want["transaction_id"] = "";
  // The log gets the goods' configured gift and items as JSON, not the computed amounts: the
  // percentage 15 in place of 9000, and no item 17, which came from the caller's map.
  want["vip_prop"] = R"({"PropID":15,"GivePercent":15})";
  want["prop"] = R"([{"PropID":15,"Amount":60000}])";
  want["reg_appid"] = "263";
  want["reg_channelid"] = "31";
  // Comparing whole maps also catches a field that is logged but not expected.
  EXPECT_EQ(PayOrder(0), want);
}

TEST_F(OrderInfoTest, FishingFriendsCircleAndTurnplateRows) {
  // Fishing: buyu_30 of the app clients' catalogue, VIP 4 gives 20 %.
  auto [fishGoods, found] = configs::GetGoodsConfig("buyu_30", 264, 100);
  ASSERT_TRUE(found);
  PropMap fishMap;
  OrderRecord fish = OrderInfo("2612261234567002", fishGoods,
                               Request({{"isfish", "true"},
                                        {"app_id", "264"},
                                        {"channel_id", "100"},
                                        {"viplevel", "4"},
                                        {"from_type", "ignored"}}),
                               fishMap, Buyer());
  ASSERT_TRUE(fish.err.has_value()) << fish.err.error().Text();
  // Item 287 holds the amount already raised by the VIP factor, 300000 * 1.2 = 360000, whereas
  // item 15 keeps its plain 300000.
  EXPECT_EQ(fishMap, (PropMap{{15, 300000}, {287, 360000}, {289, 3000}}));
  // For fishing goods data_value adds up item 287 alone: 360000 from the prop map plus 396000 from
  // the VIP text make 756000. The from_type sent with the request is replaced by "fish_mall".
  EXPECT_EQ(Row("pay_2612", "2612261234567002"),
            With(Common(),
                 {{"money", "3000"},
                  {"dataid", "287"},
                  {"data_value", "756000"},
                  {"app_id", "264"},
                  {"channel_id", "100"},
                  {"attr", "17"},
                  {"goodstag", "buyu_30"},
                  {"goodsname", "30元金币"},
                  {"data", "a:1:{s:4:\"prop\";a:3:{i:15;i:300000;i:287;i:360000;i:289;i:3000;}}"},
                  {"vip_level", "4"},
                  {"vip_prop", "a:2:{i:287;i:396000;i:288;i:5;}"},
                  {"prop", "a:3:{i:15;i:300000;i:287;i:360000;i:289;i:3000;}"},
                  {"from_type", "fish_mall"}}));
  // The log shows 287 with the configured 300000, before the VIP factor, and leaves out item 289
  // although the row has it.
  EXPECT_EQ(PayOrder(0).at("prop"),
            R"([{"PropID":15,"Amount":300000},{"PropID":287,"Amount":300000}])");

  // Friends circle on channel 31: money 30000, the item text names the goods.
  PropMap friendMap;
  OrderRecord circle =
      OrderInfo("2612261234567003", configs::GetGoodsConfigByKey("friend_group_1"),
                Request({{"channel_id", "31"}, {"data_value", "88"}}), friendMap, Buyer());
  ASSERT_TRUE(circle.err.has_value()) << circle.err.error().Text();
  EXPECT_TRUE(friendMap.empty());
  // The request's data_value of 88 ends up as a string inside the prop text, keyed by the goods
  // tag, while the data_value column stays 0. The numbers after s: are byte lengths, 14 for the
  // tag and 2 for "88". With no items, dataid is -1.
  EXPECT_EQ(Row("pay_2612", "2612261234567003"),
            With(Common(), {{"money", "30000"},
                            {"dataid", "-1"},
                            {"data_value", "0"},
                            {"app_id", "100"},
                            {"channel_id", "31"},
                            {"attr", "17"},
                            {"goodstag", "friend_group_1"},
                            {"goodsname", "亲友圈房卡"},
                            {"data", "a:1:{s:4:\"prop\";a:0:{}}"},
                            {"vip_level", "3"},
                            {"vip_prop", "a:0:{}"},
                            {"prop", "a:1:{s:14:\"friend_group_1\";s:2:\"88\";}"},
                            {"from_type", "dial"}}));
  // Index 1, because the fishing order above already sent record 0.
  EXPECT_EQ(PayOrder(1).at("money"), "30000");
  EXPECT_EQ(PayOrder(1).at("vip_prop"), R"({"PropID":0,"GivePercent":0})");
  // Goods without items are logged as JSON null and not as an empty list.
  EXPECT_EQ(PayOrder(1).at("prop"), "null");

  // Turnplate follow-up: the doubled items as the goods check left them, an empty from type.
  configs::GoodsConfig wheel = configs::GetGoodsConfigByKey("goods230");
  // Changes this test's own object; the shared configuration is looked up again at the end.
  wheel.Props = {{15, 250000}};
  PropMap wheelMap;
  OrderRecord turn = OrderInfo(
      "2612261234567004", wheel,
      Request({{"beforeOrd", "2612250000000001"}, {"probability", "25"}, {"from_type", ""}}),
      wheelMap, Buyer());
  ASSERT_TRUE(turn.err.has_value()) << turn.err.error().Text();
  // beforeOrd together with probability adds 0x10000 to the usual 0x10 and 0x1. The goods give no
  // VIP bonus at level 3, so data_value equals the item amount. An empty from_type in the request
  // is stored as it is, unlike a missing one, which became "mall" for goods18.
  EXPECT_EQ(Row("pay_2612", "2612261234567004"),
            With(Common(), {{"money", "1000"},
                            {"dataid", "15"},
                            {"data_value", "250000"},
                            {"app_id", "100"},
                            {"channel_id", "12"},
                            {"attr", std::to_string(0x10000 | 0x10 | 0x1)},
                            {"goodstag", "goods230"},
                            {"goodsname", "转盘礼包 (转盘加倍)"},
                            {"data", "a:1:{s:4:\"prop\";a:1:{i:15;i:250000;}}"},
                            {"vip_level", "3"},
                            {"vip_prop", "a:0:{}"},
                            {"prop", "a:1:{i:15;i:250000;}"},
                            {"from_type", ""}}));
  // The suffix added to the stored goods name must not reach the configuration, or later orders
  // would carry it as well.
  EXPECT_EQ(configs::GetGoodsConfigByKey("goods230").Name, "转盘礼包");
}

TEST_F(OrderInfoTest, RowNotStoredSendsNoLogRecord) {
  configs::GoodsConfig goods = configs::GetGoodsConfigByKey("goods18");
  // Each attempt gets its own map, so the items merged by the first cannot affect the second.
  PropMap a, b;
  ASSERT_TRUE(OrderInfo("2612261234567005", goods, Request({}), a, Buyer()).err.has_value());
  // The same order number is used again to make the insert fail. The id stays 0, and the single
  // InsertSLS call counted below belongs to the first attempt.
  OrderRecord again = OrderInfo("2612261234567005", goods, Request({}), b, Buyer());
  EXPECT_FALSE(again.err.has_value()) << "duplicate order number";
  EXPECT_EQ(again.id, 0);
  EXPECT_EQ(VantuCalls("InsertSLS").size(), 1u);
  std::vector<std::string> errors = Logged("ERR");
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 tests for a prefix. The text after it is left open and is printed if the
  // check fails.
  EXPECT_EQ(errors[0].rfind("2612261234567005pay insert error,0 pay insert error, ", 0), 0u)
      << errors[0];
}

TEST_F(OrderInfoTest, LogStoreAwayDoesNotFailTheOrder) {
  // The row is stored before the log record is sent, so a failing log call leaves a valid id and a
  // successful result, with one ERR entry as the trace.
  vantu_.SetErrorReply("InsertSLS", "log store down");
  PropMap m;
  OrderRecord r = OrderInfo("2612261234567006", configs::GetGoodsConfigByKey("goods18"),
                            Request({}), m, Buyer());
  EXPECT_TRUE(r.err.has_value());
  EXPECT_GT(r.id, 0);
  std::vector<std::string> errors = Logged("ERR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("log store down"), std::string::npos) << errors[0];
}

TEST_F(OrderInfoTest, OrderAtTheLastMomentOfAMonthStaysInItsNumbersTable) {
  StartUidGen();
  // A tenth of a second before midnight, so that the 200 ms step below crosses into January 2027.
  clock_.Set(base::FromLocal({.year = 2026,
                              .month = 12,
                              .day = 31,
                              .hour = 23,
                              .minute = 59,
                              .second = 59,
                              .nanos = 900000000}));
  // Taken once and used for both the number and the row; this shared time is what keeps the two in
  // the same month.
  const base::SysTime now = base::Now();
  base::Result<std::string> no = payutils::BuildOrderNo(now);
  ASSERT_TRUE(no.has_value()) << no.error().Text();
  // The number starts with the date 261231, followed by the second of the day: 23 * 3600 + 59 * 60
  // + 59 = 86399.
  ASSERT_EQ(no->substr(0, 11), "26123186399");
  clock_.Advance(std::chrono::milliseconds(200));  // the pay platform answered after midnight

  PropMap m;
  // The last argument has to win over the clock, which by now reads 2027-01-01 00:00:00.1. Going
  // by the clock would date the order in January, while its number begins with 2612.
  OrderRecord r =
      OrderInfo(*no, configs::GetGoodsConfigByKey("goods18"), Request({}), m, Buyer(), now);
  ASSERT_TRUE(r.err.has_value()) << r.err.error().Text();
  Columns row = Row("pay_2612", *no);
  EXPECT_EQ(row["date"], "2026-12-31");
  EXPECT_EQ(row["starttime"], "2026-12-31 23:59:59");
  // Checks the other side too: no row may appear in the January table.
  EXPECT_TRUE(OrderDB().Query("SELECT id FROM pay_2701").empty());
}

}  // namespace
}  // namespace options
