// The traces of a confirmed order: the "pay" record and the notices as the Vantu stand-in
// received them, and the goods_num, turnplate_check_log and idcard_for_recharge rows in databases
// made from schema/.
#include "options/pay_records.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "after_delivery_fixture.h"
#include "options/pig_turnplate.h"
#include "vantuclient/vantu.h"

namespace options {
namespace {

using Row = std::vector<std::optional<std::string>>;

// The text entries of an Hprose map argument.
std::map<std::string, std::string> TextEntries(const platform::hprose::Value& v) {
  std::map<std::string, std::string> out;
  // A value that is not a map leaves the result empty, so the caller's comparison fails instead of
  // reading through a null pointer.
  if (const platform::hprose::Map* m = v.AsMap()) {
    // A key or value without a text form becomes "?", which shows as a mismatch instead of being
    // dropped.
    for (const auto& [k, val] : *m) out[k.ToText().value_or("?")] = val.ToText().value_or("?");
  }
  return out;
}

// A buyer as the Vantu look-up gives it.
vantuclient::User Buyer(uint64_t appID, uint64_t channelID = 0, std::string idcard = "") {
  vantuclient::User u;
  u.ID = 7001;
  u.AppID = appID;
  u.ChannelID = channelID;
  u.IDCard = std::move(idcard);
  return u;
}

// Calls the steps that follow a delivery one at a time and reads back what they left: requests
// through Sent, rows through orders_, ext_ and log_, error lines through Logged.
class PayRecordsTest : public testing::AfterDeliveryTest {
 protected:
  PayRecordsTest() : AfterDeliveryTest({.user_data = true, .orders = true, .vantu = true}) {}

  // The one prop_fail row a step left: its message begins with prefix, and it names the order.
  void ExpectOnePropFail(const std::string& prefix, const std::string& order) {
    // The query has no filter on the order, so a test that causes more than one failure must empty
    // prop_fail between them, as AnUnmarkedEntitlementLeavesAPropFailRow does.
    auto fails = orders_->Query("SELECT fail_msg, order_id FROM prop_fail");
    ASSERT_EQ(fails.size(), 1u);
    ASSERT_TRUE(fails[0][0].has_value());
    EXPECT_TRUE(fails[0][0]->starts_with(prefix)) << *fails[0][0];
    EXPECT_EQ(fails[0][1], order);
  }
};

TEST_F(PayRecordsTest, PayRecordCarriesEveryKeyOfTheOrderAndBuyer) {
  dao::LogPayModel o = Order("goods18");
  o.DataID = 3;
  o.DataValue = 60000;
  o.Platform = 2;
  o.ProductID = 263;
  o.Region = "cn";
  o.Version = "1.0.1";
  o.GameID = 504;
  o.RoomID = 11;
  o.RoomType = 4;
  o.IsDebug = 1;
  // 0x10001 is 65536 + 1, which the record carries as the decimal text 65537.
  o.Attr = 0x10001;
  o.DeviceCode = "dev-1";
  o.Source = "shop";
  // Also PHP-serialized text, but it must reach the record unchanged, unlike Prop.
  o.Data = "a:1:{s:4:\"prop\";s:6:\"a:0:{}\";}";
  o.VipLevel = 5;
  // Two serialized pairs, 15 => 100 and 258 => 2. The record carries them as the JSON object
  // {"15":100,"258":2}, with the integer keys turned into strings.
  o.Prop = "a:2:{i:15;i:100;i:258;i:2;}";
  // An empty serialized array becomes empty text, not {} or [].
  o.VipProp = "a:0:{}";
  o.OrderAPIersion = "1.0.0";
  o.PayStage = 1;
  o.IP = "10.1.2.3";
  o.From = {"ad", true};
  // Sent under the key "tag", while From keeps its own name as "from".
  o.FromType = {"banner", true};
  o.VersionGrade = 3;

  AddAlilog(o, Buyer(264, 818));

  auto sent = Sent("InsertSLS");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].args.size(), 2u);
  EXPECT_EQ(sent[0].args[0].ToText().value_or(""), "pay");
  const std::map<std::string, std::string> want{
      {"id", "0"},
      {"userid", "7001"},
      {"starttime", "2026-12-26 10:19:00"},
      {"endtime", "2026-12-26 10:20:30"},
      {"date", "2026-12-26"},
      {"money", "600"},
      {"dataid", "3"},
      {"data_value", "60000"},
      {"type", "wxpub"},
      {"order_id", "2612261020300001"},
      {"platform", "2"},
      {"product_id", "263"},
      {"app_id", "264"},
      {"channel_id", "818"},
      {"version", "1.0.1"},
      {"room_id", "11"},
      {"roomtype", "4"},
      {"game_id", "504"},
      {"is_debug", "1"},
      {"attr", "65537"},
      {"devicecode", "dev-1"},
      {"goodstag", "goods18"},
      {"goodsname", "六元礼包"},
      {"source", "shop"},
      {"vip_level", "5"},
      {"vip_prop", ""},
      {"prop", R"({"15":100,"258":2})"},
      {"data", "a:1:{s:4:\"prop\";s:6:\"a:0:{}\";}"},
      {"order_api_version", "1.0.0"},
      {"region", "cn"},
      {"pay_stage", "1"},
      {"ip", "10.1.2.3"},
      {"from", "ad"},
      {"version_grade", "3"},
      {"after", ""},
      {"before", ""},
      {"callback_api_version", "2.0.0"},
      {"response", "0"},
      {"status", "2"},
      {"task_hlv", "0"},
      {"transaction_id", "T-1"},
      {"updatetime", ""},
      {"tag", "banner"},
      {"reg_appid", "264"},
      {"reg_channelid", "818"},
      {"reg_productid", "263"},
  };
  // The two maps are compared whole, so a key that is lost, added or renamed fails the test just
  // as a wrong value does.
  EXPECT_EQ(TextEntries(sent[0].args[1]), want);
  // The caller's record carries the rewritten texts.
  EXPECT_EQ(o.EndTime, "2026-12-26 10:20:30");
  EXPECT_EQ(o.Prop, R"({"15":100,"258":2})");
  EXPECT_EQ(o.VipProp, "");
}

// The item texts cover five forms: empty text and an empty array give "", a key such as 15 gives
// an object, keys counting from 0 give the list [5,6], and text that cannot be parsed gives "".
// Registration apps 264 and 410 are reported as products 263 and 409, while 263, 0 and 1 keep
// their own number.
TEST_F(PayRecordsTest, PayRecordItemTextsAndRegistrationProduct) {
  struct Case {
    std::string prop;
    uint64_t regApp;
    std::string wantProp;
    std::string wantProduct;
  } cases[] = {
      {"", 263, "", "263"},
      {"a:0:{}", 0, "", "0"},
      {"a:1:{i:15;i:100;}", 264, R"({"15":100})", "263"},
      {"a:2:{i:0;i:5;i:1;i:6;}", 410, "[5,6]", "409"},
      {"not php", 1, "", "1"},
  };
  for (const Case& c : cases) {
    dao::LogPayModel o = Order("goods18");
    o.Prop = c.prop;
    o.EndTime = "2026-12-01 00:00:00";
    vantuclient::TextMap r = PayRecord(o, Buyer(c.regApp));
    // The 46 entries are the keys listed in the test above. Counting them first matters, because
    // the lookups by [] that follow would add a missing key with an empty value.
    EXPECT_EQ(r.size(), 46u);
    EXPECT_EQ(r["prop"], c.wantProp) << c.prop;
    EXPECT_EQ(r["reg_productid"], c.wantProduct) << c.regApp;
    EXPECT_EQ(r["endtime"], "2026-12-01 00:00:00");  // a stored end time is kept
  }
  // One line for five cases: the text "not php" is an error, while empty text and an empty array
  // turn into "" silently.
  EXPECT_EQ(
      Logged("ERR"),
      (std::vector<std::string>{"2612261020300001,加入日志的goods Prop解析错误:2612261020300001"}));
}

// In these cases the goods name and attr change the text of a notice, not whether it is sent. An
// empty goods name drops the part that begins 您已成功购买了, and turnplate is "true" when bit 0x10000 is
// set, alone or beside another bit as in 0x10001.
TEST_F(PayRecordsTest, PayResultNoticeConditionsAndText) {
  struct Case {
    std::string type;
    std::string transaction;
    std::string goodsName;
    int64_t attr;
    std::optional<std::string> msg;  // none: no notice
    std::string turnplate;
  } cases[] = {
      {"wechath5", "T-1", "六元礼包", 0, "充值成功！您已成功购买了 六元礼包", "false"},
      {"alipayh5", "T-1", "", 0x10000, "充值成功！", "true"},
      {"wxpub", "T-1", "六元礼包", 0x10001, "充值成功！您已成功购买了 六元礼包", "true"},
      {"minigame_friend", "T-1", "", 0, "充值成功！", "false"},
      {"yx", "yanxuan", "", 0, "充值成功！", "false"},
      {"minigame", "T-1", "六元礼包", 0, std::nullopt, ""},
      {"wechat", "T-1", "六元礼包", 0, std::nullopt, ""},
      {"", "", "", 0, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Drops the previous case's requests, so the count of one below belongs to this case.
    vantu_->vantu.ClearRequests();
    dao::LogPayModel o = Order("goods18");
    o.Type = c.type;
    o.TransactionID = c.transaction;
    o.GoodsName = c.goodsName;
    o.Attr = c.attr;
    PayResultNotice(o);
    auto sent = Sent("CmdMsg");
    if (!c.msg) {
      EXPECT_TRUE(sent.empty()) << c.type;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.type;
    EXPECT_EQ(sent[0].args[0].ToInt64().value_or(0), kUser);
    // The expected text goes through the client's own encoder, so this pins the five fields and
    // their values, not their escaping. The pop_pay test compares a literal form.
    EXPECT_EQ(sent[0].args[1].ToText().value_or(""),
              vantuclient::EncodeNoticeForm({{"type", "pay_result"},
                                             {"msg", *c.msg},
                                             {"goods", "goods18"},
                                             {"ord", kOrderNo},
                                             {"turnplate", c.turnplate}}))
        << c.type;
  }
}

TEST_F(PayRecordsTest, AddNumSendsPopPayAndRecordsTheGoods) {
  dao::LogPayModel o = Order("goods18");
  o.Date = "2026-12-25";  // placed yesterday
  AddNum(o);

  auto sent = Sent("CmdMsg");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].args[1].ToText().value_or(""), "msg=goods18&type=pop_pay");
  // The row takes its time from the clock and its date from the order, which is why the two
  // columns name different days.
  EXPECT_EQ(ext_->Query("SELECT userid, goodstag, time, date FROM goods_num"),
            (std::vector<Row>{{"7001", "goods18", "2026-12-26 10:20:30", "2026-12-25"}}));
  // No catalogue is loaded here: the goods are unknown, which is one error line naming the
  // lookup's error, and the purchase is recorded all the same.
  std::vector<std::string> errors = Logged("ERR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].ends_with("No such goods config")) << errors[0];
}

TEST_F(PayRecordsTest, VantuFailuresAreLoggedAndTheStepsGoOn) {
  // A refused notice (unknown player) and calls that fail on the way.
  dao::LogPayModel stranger = Order("goods18");
  stranger.UserID = 99;
  AddNum(stranger);
  PayResultNotice(stranger);
  vantu_->vantu.SetErrorReply("CmdMsg", "service down");
  vantu_->vantu.SetErrorReply("InsertSLS", "service down");
  dao::LogPayModel o = Order("goods18");
  AddNum(o);
  PayResultNotice(o);
  AddAlilog(o, vantuclient::User{});

  // Both purchases are recorded although neither player's notice got through.
  EXPECT_EQ(ext_->Query("SELECT userid FROM goods_num ORDER BY id"),
            (std::vector<Row>{{"99"}, {"7001"}}));
  std::vector<std::string> errors = Logged("ERR");
  // Searches by prefix, since the unknown goods add error lines of their own and the failed calls
  // end in text that is not pinned.
  auto has = [&](const std::string& prefix) {
    for (const std::string& e : errors) {
      if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("VANTU CMD失败,订单ID:2612261020300001用户ID:99 ,  false"));
  EXPECT_TRUE(has("VANTU操作失败,订单ID:2612261020300001,用户ID:99,H5支付的VANTU通知结果:false"));
  EXPECT_TRUE(has("CmdMsg failed:"));
  EXPECT_TRUE(has("InsertSLS failed:"));
}

// The cases share one database and build on each other, so their order matters: the check earned
// by 2612261020300004 in the fourth case is still listed, unused, in the two after it. With brand
// 2 and wheel goods, bit 0x10000 in attr chooses the path: without it a new check with status 0 is
// added, with it the check of the related earlier order goes to status 1.
TEST_F(PayRecordsTest, TurnplateEntitlements) {
  // The wheel order 2612261020300009 was placed from the earning order 2612250000000001.
  log_->Exec(
      "INSERT INTO turnplate_check_log (userid, order_id, goodstag, date) VALUES "
      "(7001, '2612250000000001', 'goods230', '2026-12-25 09:00:00')");
  log_->Exec(
      "INSERT INTO turnplate_relation_log (userid, order_id, before_order_id) VALUES "
      "(7001, '2612261020300009', '2612250000000001')");
  struct Case {
    const char* name;
    int64_t brand;
    std::string tag;
    std::string order;
    int64_t attr;
    std::vector<Row> rows;  // order_id, status after the call
  } cases[] = {
      {"brand 3 earns nothing", 3, "goods230", "2612261020300002", 0, {{"2612250000000001", "0"}}},
      {"brand 3 uses nothing",
       3,
       "goods230",
       "2612261020300009",
       0x10000,
       {{"2612250000000001", "0"}}},
      {"goods outside the wheel", 2, "goods18", "2612261020300003", 0, {{"2612250000000001", "0"}}},
      {"an ordinary order earns a check",
       2,
       "goods230",
       "2612261020300004",
       0,
       {{"2612250000000001", "0"}, {"2612261020300004", "0"}}},
      {"the wheel order uses the earning check",
       2,
       "goods230",
       "2612261020300009",
       0x10000,
       {{"2612250000000001", "1"}, {"2612261020300004", "0"}}},
      {"a wheel order without a relation changes nothing",
       2,
       "goods230",
       "2612261020300010",
       0x10000,
       {{"2612250000000001", "1"}, {"2612261020300004", "0"}}},
  };
  for (const Case& c : cases) {
    SetBrand(c.brand);
    dao::LogPayModel o = Order(c.tag, c.order);
    o.Attr = c.attr;
    AddTurnplateCheckLog(o);
    // Reads the whole table, so a row added or marked by mistake fails the case too.
    EXPECT_EQ(log_->Query("SELECT order_id, status FROM turnplate_check_log ORDER BY order_id"),
              c.rows)
        << c.name;
  }
  EXPECT_EQ(log_->Query("SELECT userid, goodstag, date FROM turnplate_check_log WHERE order_id = "
                        "'2612261020300004'"),
            (std::vector<Row>{{"7001", "goods230", "2026-12-26 10:20:30"}}));
  // Placement reads the rows as written: a spin of the new check is allowed, the used one is not.
  auto refusal = [](const base::Status& st) { return st ? "" : st.error().Text(); };
  // Empty text stands for an allowed spin. The check of 2612261020300004 still has status 0, while
  // the one of 2612250000000001 was set to 1 by the fifth case.
  EXPECT_EQ(refusal(CheckTurnplate("7001", "2612261020300004", "15", "goods230")), "");
  EXPECT_EQ(refusal(CheckTurnplate("7001", "2612250000000001", "15", "goods230")),
            "该笔已参与转盘活动,需商城再购买继续参与");
}

TEST_F(PayRecordsTest, AnUnwrittenTurnplateCheckLeavesAPropFailRow) {
  // With the table gone the new check cannot be stored. The expected message says 写入失败, a failed
  // write, where the next test expects 更新失败, a failed update.
  log_->Exec("DROP TABLE turnplate_check_log");
  AddTurnplateCheckLog(Order("goods230", "2612261020300004"));
  ExpectOnePropFail("AddTurnplateCheckLog转盘校验记录写入失败: ", "2612261020300004");
}

// A paid wheel order whose entitlement cannot be marked used (its relation unreadable, or the
// mark refused) leaves the entitlement open for another wheel order: recorded for a fix.
TEST_F(PayRecordsTest, AnUnmarkedEntitlementLeavesAPropFailRow) {
  SetBrand(2);
  // The order of the names matters: the loop inserts into turnplate_relation_log before it drops a
  // table, so that table has to go last.
  for (const char* dropped : {"turnplate_check_log", "turnplate_relation_log"}) {
    SCOPED_TRACE(dropped);
    // ExpectOnePropFail counts the whole table, so the first round's row must go.
    orders_->Exec("DELETE FROM prop_fail");
    log_->Exec(
        "INSERT INTO turnplate_relation_log (userid, order_id, before_order_id) VALUES "
        "(7001, '2612261020300009', '2612250000000001')");
    log_->Exec(std::string("DROP TABLE ") + dropped);
    dao::LogPayModel o = Order("goods230", "2612261020300009");
    o.Attr = 0x10000;
    AddTurnplateCheckLog(o);
    ExpectOnePropFail("AddTurnplateCheckLog转盘校验记录更新失败: ", "2612261020300009");
  }
}

// The first four digits of the order number choose the month table: 2612261020300001 goes to
// idcard_for_recharge_2612, while 26x2 names no month and the third order leaves no row. With an
// empty buyer the row is still written, with the order's userid and an empty idcard.
TEST_F(PayRecordsTest, IDCardRowPerOrder) {
  IDCardForRecharge(Order("goods18", "2612261020300001"), Buyer(264, 818, "110101199001011234"));
  IDCardForRecharge(Order("goods18", "2612261020300002"),
                    vantuclient::User{});  // failed user look-up
  IDCardForRecharge(Order("goods18", "26x2261020300003"), Buyer(264, 818, "1"));  // not a month
  EXPECT_EQ(orders_->Query("SELECT userid, idcard, date, order_id, money FROM "
                           "idcard_for_recharge_2612 ORDER BY order_id"),
            (std::vector<Row>{
                {"7001", "110101199001011234", "2026-12-26", "2612261020300001", "600"},
                {"7001", "", "2026-12-26", "2612261020300002", "600"},
            }));
}

}  // namespace
}  // namespace options
