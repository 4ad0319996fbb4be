// The Vantu operations through the wrapper, against the stand-in: the four the service uses, the
// player record, and one table per result pattern for the others (what goes out, what comes
// back, and how a call error reaches the caller).
#include "vantuclient/vantu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/panic.h"
#include "vantuclient/vantu_rig.h"

namespace vantuclient {
namespace {

namespace hp = platform::hprose;
using hp::List;
using testing::Raised;

// Results as generic values, so rows of different types share one table.
template <class T>
base::Value Res(const T& v) {
  // Used for types that base::Value can be built from directly. The overloads below take over for
  // durations, tuples, results and statuses.
  return base::Value(v);
}
base::Value Res(const std::chrono::nanoseconds& d) { return base::Value(int64_t{d.count()}); }
template <class... T>
base::Value Res(const std::tuple<T...>& t) {
  // A tuple becomes a list in the same order, with each element converted by its own Res overload.
  // The comma fold runs from left to right, so positions in the tables match positions in the
  // tuple.
  base::List out;
  std::apply([&](const auto&... e) { (out.push_back(Res(e)), ...); }, t);
  return base::Value(std::move(out));
}
template <class T>
base::Value Res(const base::Result<T>& r) {
  // Folds success and failure into one comparable value. The "error: " prefix is what the
  // pass-through test looks for when an operation gives its call error back.
  return r ? Res(*r) : base::Value("error: " + r.error().Text());
}
base::Value Res(const base::Status& s) {
  // Success has no value of its own and becomes null, hence the nullptr results in the tables.
  return s ? base::Value() : base::Value("error: " + s.error().Text());
}

// M marks a map and L a list, which keeps nesting explicit in argument lists: {42, L({15, 17})} is
// two arguments, while {42, 15, 17} would be three.
hp::Value M(hp::Map m) { return hp::Value(std::move(m)); }
hp::Value L(List l) { return hp::Value(std::move(l)); }

class VantuOps : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can rely on a connected
  // instance.
  void SetUp() override { ASSERT_TRUE(rig_.Connect()); }
  // Gives a new wrapper on each call. Msg and LastOpDataRet belong to one wrapper, so a test that
  // checks them keeps it in a variable.
  VANTU Client() { return rig_.Client(); }
  standins::Vantu& vantu() { return rig_.vantu; }
  // The operation name and arguments of the last request.
  void ExpectSent(const std::string& name, const List& args) {
    // Looks at the latest request only, so it has to follow the operation it checks, before the
    // next one is sent.
    auto r = rig_.Last();
    EXPECT_EQ(r.name, name);
    EXPECT_EQ(r.args, args) << name;
    // Part of the shared check, so the operations tested through it are also checked for their
    // signature.
    EXPECT_TRUE(r.signature_ok) << name;
  }

  testing::VantuRig rig_;
};

// Carries LoginData so that the two ways of reading a player can be told apart: UserInfo delivers
// it and UserInfoNoLoginData does not. Its keys differ from the field names, such as gender for
// Sex and nick for NickName.
constexpr char kPlayer[] =
    R"({"result":0,"msg":"ok","id":42,"nick":"neo","gender":1,"appid":504,"channelid":3,)"
    R"("regdate":"2024-03-01","vipvalue":120,"idcard":"110101199001011234",)"
    R"("LoginData":{"id":42,"app":504,"channel":3,"session":"s1"}})";

TEST_F(VantuOps, UserInfoNoLoginDataReadsThePlayerByIdOrToken) {
  ASSERT_TRUE(vantu().SetPlayer(42, kPlayer));
  vantu().SetToken("tok-42", 42);

  // The uint64_t selects the overload that takes an id; a string selects the one that takes a
  // token. Both send the same operation name and differ in the argument.
  User u = Client().UserInfoNoLoginData(uint64_t{42});
  ExpectSent("UserInfoNoLoginData", {42});
  EXPECT_EQ(u.ID, 42u);
  EXPECT_EQ(u.AppID, 504u);
  EXPECT_EQ(u.ChannelID, 3u);
  EXPECT_EQ(u.RegDate, "2024-03-01");
  EXPECT_EQ(u.VipValue, 120);
  EXPECT_EQ(u.IDCard, "110101199001011234");
  EXPECT_EQ(u.Sex, 1);
  EXPECT_FALSE(u.LoginData.has_value());

  EXPECT_EQ(Client().UserInfoNoLoginData("tok-42").ID, 42u);
  ExpectSent("UserInfoNoLoginData", {"tok-42"});
  // An unknown player is not an error: the record comes back with ID 0, which callers have to
  // check.
  EXPECT_EQ(Client().UserInfoNoLoginData(uint64_t{43}).ID, 0u);

  User with_login = Client().UserInfo(42);
  ASSERT_TRUE(with_login.LoginData.has_value());
  EXPECT_EQ(with_login.LoginData->Session, "s1");
  EXPECT_EQ(with_login.LoginData->AppID, 504u);

  // An answer that is not JSON is an empty record: no such player.
  vantu().SetReply("UserInfoNoLoginData", "<html>busy</html>");
  User none = Client().UserInfoNoLoginData(uint64_t{42});
  EXPECT_EQ(none.ID, 0u);
  EXPECT_EQ(none.RegDate, "");
  EXPECT_FALSE(none.LoginData.has_value());
}

TEST(VantuUser, LoginDataOnlyFromAnObject) {
  struct Case {
    const char* json;
    bool login;
    uint64_t id;
  };
  // Keys match regardless of case, and an empty object still counts as login data, while null and
  // a number do not. Gender 300 leaves Sex at 0 but keeps id 7. An array gives an empty record.
  const std::vector<Case> cases = {
      {R"({"id":7,"LoginData":{"session":"s"}})", true, 7},
      {R"({"id":7,"logindata":{"session":"s"}})", true, 7},
      {R"({"id":7,"LoginData":null})", false, 7},
      {R"({"id":7,"LoginData":5})", false, 7},
      {R"({"id":7})", false, 7},
      // A value that does not fit its field leaves it zero and the others filled.
      {R"({"id":7,"gender":300,"LoginData":{}})", true, 7},
      {R"([1,2])", false, 0},
  };
  for (const Case& c : cases) {
    User u = DecodeUser(c.json);
    EXPECT_EQ(u.LoginData.has_value(), c.login) << c.json;
    EXPECT_EQ(u.ID, c.id) << c.json;
    EXPECT_EQ(u.Sex, 0) << c.json;
  }
}

TEST_F(VantuOps, CmdMsgSendsTheFormEncodedNotice) {
  ASSERT_TRUE(vantu().SetPlayer(42, kPlayer));
  struct Case {
    TextMap msg;
    std::string form;
  };
  // Pairs are ordered by key in byte order, whatever order the row lists them in: msg comes before
  // type, and B before a. A space becomes "+", other reserved characters and the UTF-8 bytes
  // become percent codes, and "-_.~" stays as it is. An empty map is still sent, as an empty form.
  const std::vector<Case> cases = {
      {{{"type", "pop_pay"}, {"msg", "goods12"}}, "msg=goods12&type=pop_pay"},
      {{{"type", "pay_result"}, {"msg", "支付 成功"}},
       "msg=%E6%94%AF%E4%BB%98+%E6%88%90%E5%8A%9F&type=pay_result"},
      {{{"a&b", "c=d"}, {"k", "-_.~*/+"}}, "a%26b=c%3Dd&k=-_.~%2A%2F%2B"},
      {{{"B", "1"}, {"a", "2"}}, "B=1&a=2"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Client().CmdMsg(int64_t{42}, c.msg)) << c.form;
    ExpectSent("CmdMsg", {42, c.form});
    // The encoder is also checked directly, so a mismatch can be placed in the encoding or in the
    // sending.
    EXPECT_EQ(EncodeNoticeForm(c.msg), c.form);
  }

  struct Reply {
    const char* text;
    bool ok;
  };
  // The comparison is exact: different case or a trailing space means failure. Msg keeps the
  // answer as received in each case, which lets a caller see why it got false.
  for (const Reply& r : std::vector<Reply>{{"ok", true}, {"OK", false}, {"ok ", false}}) {
    vantu().SetReply("CmdMsg", r.text);
    VANTU v = Client();
    EXPECT_EQ(v.CmdMsg(int64_t{42}, {{"type", "memory_card_time"}}), r.ok) << r.text;
    EXPECT_EQ(v.Msg, r.text);
  }
}

TEST_F(VantuOps, UpdatePromotionDataAddsToTheTotals) {
  ASSERT_TRUE(vantu().SetPlayer(42, kPlayer));
  // The "@+" prefix asks for an addition to the named total and is absent from the stored name.
  // Sending this map twice gives 6 + 6 = 12 and 1 + 1 = 2.
  ValueMap paid{{"@+total_money", 6}, {"@+total_paycount", 1}};
  VANTU v = Client();
  EXPECT_TRUE(v.UpdatePromotionData(42, paid));
  EXPECT_EQ(v.Msg, "ok");
  ExpectSent("UpdatePromotionData", {42, M({{"@+total_money", 6}, {"@+total_paycount", 1}})});
  EXPECT_TRUE(v.UpdatePromotionData(42, paid));
  EXPECT_EQ(vantu().Promotion(42),
            (std::map<std::string, int64_t>{{"total_money", 12}, {"total_paycount", 2}}));

  // A refusal by the service is a false result with the reason in Msg, unlike a call error, which
  // is raised.
  EXPECT_FALSE(v.UpdatePromotionData(43, paid));
  EXPECT_EQ(v.Msg, "user not exist");
}

TEST_F(VantuOps, InsertSLSGivesTheAnswerUninterpreted) {
  VANTU v = Client();
  EXPECT_EQ(v.InsertSLS("pay_order", {{"order_no", "2403A1"}, {"money", "6"}}), "ok");
  ExpectSent("InsertSLS", {"pay_order", M({{"money", "6"}, {"order_no", "2403A1"}})});
  // Even an answer that reads like a failure is returned as text without being judged, and Msg
  // stays empty. The caller has to compare the text with "ok" itself.
  vantu().SetReply("InsertSLS", "table full");
  EXPECT_EQ(v.InsertSLS("pay", {}), "table full");
  EXPECT_EQ(v.Msg, "");
}

TEST_F(VantuOps, CallErrorsOfTheServiceOperationsAreRaised) {
  ASSERT_TRUE(vantu().SetPlayer(42, kPlayer));
  // The lambdas discard the results on purpose, since these rows only check that an error leaves
  // the operation by being raised.
  const std::vector<std::pair<std::string, std::function<void(VANTU&)>>> calls = {
      {"UserInfoNoLoginData", [](VANTU& v) { v.UserInfoNoLoginData(uint64_t{42}); }},
      {"CmdMsg",
       [](VANTU& v) {
         v.CmdMsg(int64_t{42}, {{"type", "pay_result"}});
       }},
      {"UpdatePromotionData",
       [](VANTU& v) {
         v.UpdatePromotionData(42, {{"@+total_money", 6}});
       }},
      {"InsertSLS",
       [](VANTU& v) {
         v.InsertSLS("pay", {{"a", "b"}});
       }},
  };
  for (const auto& [name, call] : calls) {
    vantu().SetErrorReply(name, "db down");
    VANTU v = Client();
    // The raised text equals the service's error text, with nothing put in front of it.
    EXPECT_EQ(Raised([&] { call(v); }), "db down") << name;
  }
}

// --- one table per result pattern ---

TEST_F(VantuOps, StatusOperations) {
  struct Row {
    const char* name;
    std::function<bool(VANTU&)> call;
    List args;
  };
  // Trailing braces in the calls are optional arguments and are spread into the request:
  // ImportUserScore("score", 100, {"_a"}) sends three arguments, and ImportUserHonor("honor")
  // sends one. Maps such as the one for SetUserInfo travel as a single argument.
  const std::vector<Row> rows = {
      {"SetUserInfo",
       [](VANTU& v) {
         return v.SetUserInfo(42, {{"nick", "neo"}});
       },
       {42, M({{"nick", "neo"}})}},
      {"SetUserApp", [](VANTU& v) { return v.SetUserApp(42, 504, 3); }, {42, 504, 3}},
      {"SetDevicecode", [](VANTU& v) { return v.SetDevicecode("tok", "dev1"); }, {"tok", "dev1"}},
      {"SetUserTireTime", [](VANTU& v) { return v.SetUserTireTime(42, 3600); }, {42, 3600}},
      {"PasswordByOld",
       [](VANTU& v) { return v.PasswordByOld(42, "old", "new"); },
       {42, "old", "new"}},
      {"Password", [](VANTU& v) { return v.Password(42, "pw"); }, {42, "pw"}},
      {"SecondPasswordByOld",
       [](VANTU& v) { return v.SecondPasswordByOld(42, "old", "new"); },
       {42, "old", "new"}},
      {"SecondPassword", [](VANTU& v) { return v.SecondPassword(42, "pw"); }, {42, "pw"}},
      {"Username", [](VANTU& v) { return v.Username(42, "neo"); }, {42, "neo"}},
      {"Activate",
       [](VANTU& v) {
         return v.Activate(42, {{"mobile", "138"}});
       },
       {42, M({{"mobile", "138"}})}},
      {"UnlockUser", [](VANTU& v) { return v.UnlockUser(42, "key1"); }, {42, "key1"}},
      {"InsertPromotionData",
       [](VANTU& v) {
         return v.InsertPromotionData({{"@+reg", 1}});
       },
       {M({{"@+reg", 1}})}},
      {"Kick", [](VANTU& v) { return v.Kick(42, {true}); }, {42, true}},
      {"Dissolve", [](VANTU& v) { return v.Dissolve(42); }, {42}},
      {"SysMsg",
       [](VANTU& v) {
         return v.SysMsg({{"msg", "hi"}});
       },
       {M({{"msg", "hi"}})}},
      {"SetGameMatchData",
       [](VANTU& v) { return v.SetGameMatchData(42, "ddz", 3, 9); },
       {42, "ddz", 3, 9}},
      {"ImportUserScore",
       [](VANTU& v) { return v.ImportUserScore("score", 100, {"_a"}); },
       {"score", 100, "_a"}},
      {"ImportUserHonor", [](VANTU& v) { return v.ImportUserHonor("honor"); }, {"honor"}},
  };
  for (const Row& r : rows) {
    // Both answers run through the same call, so a wrapper that returned a constant or forgot to
    // set Msg would fail one of them.
    for (const char* reply : {"ok", "denied"}) {
      vantu().SetReply(r.name, reply);
      VANTU v = Client();
      EXPECT_EQ(r.call(v), std::string(reply) == "ok") << r.name;
      EXPECT_EQ(v.Msg, reply) << r.name;
      ExpectSent(r.name, r.args);
    }
    vantu().SetErrorReply(r.name, "boom");
    VANTU v = Client();
    // A call error must not be mistaken for a refusal: it is raised instead of returned as false.
    EXPECT_EQ(Raised([&] { r.call(v); }), "boom") << r.name;
  }

  // An empty map is not sent at all.
  vantu().ClearRequests();
  // Nothing to change counts as success. CmdMsg differs here, as it sends its empty form.
  EXPECT_TRUE(Client().SetUserInfo(42, {}));
  EXPECT_TRUE(vantu().Requests().empty());
}

TEST_F(VantuOps, CodeAndTextOperations) {
  struct Row {
    const char* name;
    // The text and whether the code was 0, in that order, the reverse of the answer on the wire.
    std::function<std::pair<std::string, bool>(VANTU&)> call;
    List args;
  };
  const std::vector<Row> rows = {
      {"LoadGiftData", [](VANTU& v) { return v.LoadGiftData(); }, {}},
      {"SystemServerInfo",
       [](VANTU& v) {
         return v.SystemServerInfo({1, 2});
       },
       {1, 2}},
      {"SystemUserCount", [](VANTU& v) { return v.SystemUserCount(); }, {}},
      {"RoomShell", [](VANTU& v) { return v.RoomShell(5, 6, "kick", {"a"}); }, {5, 6, "kick", "a"}},
      {"LuaCMD",
       [](VANTU& v) {
         return v.LuaCMD({{"cmd", "x"}});
       },
       {M({{"cmd", "x"}})}},
      {"MLuaCMD",
       [](VANTU& v) {
         // A map of maps: the inner map has to arrive as a map value under "s1", not flattened
         // into the outer one.
         return v.MLuaCMD({{"s1", {{"cmd", "x"}}}});
       },
       {M({{"s1", M({{"cmd", "x"}})}})}},
  };
  for (const Row& r : rows) {
    // Zero is success and 3 stands for any other code. The text is returned and copied to Msg in
    // both cases, so only the flag tells them apart.
    for (int code : {0, 3}) {
      vantu().SetReply(r.name, List{code, "T"});
      VANTU v = Client();
      EXPECT_EQ(r.call(v), std::make_pair(std::string("T"), code == 0)) << r.name;
      EXPECT_EQ(v.Msg, "T") << r.name;
      ExpectSent(r.name, r.args);
    }
    vantu().SetErrorReply(r.name, "boom");
    VANTU v = Client();
    EXPECT_EQ(Raised([&] { r.call(v); }), "boom") << r.name;
  }
}

TEST_F(VantuOps, StatusAndValueOperations) {
  struct Row {
    const char* name;
    hp::Value value;
    // The position of the status in the two-entry answer differs by operation: GetClubOnlineUsers
    // answers ["ok", [1, 2]], GetUserGameScore answers [120, "ok"]. Reading them the wrong way
    // round would mix up value and status.
    bool status_first;
    std::function<std::pair<base::Value, bool>(VANTU&)> call;
    base::Value want;
    List args;
  };
  // Converts the typed value and leaves the flag alone, so that rows with different value types
  // fit one function type. The rows capture this lambda by reference, so it has to be declared
  // before them and outlive them.
  auto pair = [](auto p) { return std::make_pair(Res(p.first), p.second); };
  const std::vector<Row> rows = {
      {"AesEncryptStr",
       "c1",
       false,
       [&](VANTU& v) { return pair(v.AesEncryptStr("p", "k")); },
       "c1",
       {"p", "k"}},
      {"AesDecryptStr",
       "p",
       false,
       [&](VANTU& v) { return pair(v.AesDecryptStr("c1", "k")); },
       "p",
       {"c1", "k"}},
      {"GetClubOnlineUsers",
       L({1, 2}),
       true,
       [&](VANTU& v) { return pair(v.GetClubOnlineUsers(9)); },
       base::List{1, 2},
       {9}},
      {"GetClubOnlineUserWithLogoutTime",
       M({{1, M({{"logout", 1700000000}})}}),
       true,
       [&](VANTU& v) { return pair(v.GetClubOnlineUserWithLogoutTime(9)); },
       base::Map{{1, base::Map{{"logout", 1700000000}}}},
       {9}},
      {"GetGameMatchData",
       L({3, 4}),
       true,
       [&](VANTU& v) { return pair(v.GetGameMatchData(42, "ddz")); },
       base::List{3, 4},
       {42, "ddz"}},
      {"GetUserGameData",
       M({{"level", "3"}}),
       true,
       [&](VANTU& v) { return pair(v.GetUserGameData(42, "ddz")); },
       base::Map{{"level", "3"}},
       {42, "ddz"}},
      {"GetUserGameScore",
       120,
       false,
       [&](VANTU& v) { return pair(v.GetUserGameScore(42, "ddz")); },
       120,
       {42, "ddz"}},
      {"ScoreRanking",
       L({M({{"uid", "42"}})}),
       false,
       [&](VANTU& v) { return pair(v.ScoreRanking("ddz", 10)); },
       base::List{base::Map{{"uid", "42"}}},
       {"ddz", 10}},
      {"GetPkgGameNames",
       M({{504, "fish"}}),
       true,
       [&](VANTU& v) { return pair(v.GetPkgGameNames(1, 504, 3, "1.0")); },
       base::Map{{504, "fish"}},
       {1, 504, 3, "1.0"}},
  };
  for (const Row& r : rows) {
    for (const char* status : {"ok", "busy"}) {
      vantu().SetReply(r.name, r.status_first ? List{status, r.value} : List{r.value, status});
      VANTU v = Client();
      auto [value, ok] = r.call(v);
      // The value is expected for "busy" as well: these operations pass on what came with a failed
      // status, and the flag is what a caller must check. LockUser and GetEffortEx withhold it
      // instead.
      EXPECT_EQ(value, r.want) << r.name << ": " << base::Text(value);
      EXPECT_EQ(ok, std::string(status) == "ok") << r.name;
      EXPECT_EQ(v.Msg, status) << r.name;
      ExpectSent(r.name, r.args);
    }
    vantu().SetErrorReply(r.name, "boom");
    VANTU v = Client();
    EXPECT_EQ(Raised([&] { r.call(v); }), "boom") << r.name;
  }
}

TEST_F(VantuOps, JsonRecordOperations) {
  struct Row {
    const char* name;  // the remote operation
    std::string json;
    std::function<base::Value(VANTU&)> call;  // a few fields of the record
    base::Value want;
    List args;
  };
  // Two fields are enough to show that the text was decoded, and a short list can be compared with
  // the generic value in the row.
  auto user = [](const User& u) { return base::Value(base::List{u.ID, u.NickName}); };
  const std::vector<Row> rows = {
      {"UserInfo",
       R"({"id":42,"nick":"neo"})",
       [&](VANTU& v) { return user(v.UserInfo("t")); },
       base::List{42u, "neo"},
       {"t"}},
      {"UserInfoWithoutCache",
       R"({"id":42,"nick":"neo"})",
       [&](VANTU& v) { return user(v.UserInfoWithoutCache(42)); },
       base::List{42u, "neo"},
       {42}},
      {"IPInfoJSON",
       R"({"code":0,"msg":"ok","info":{"city_name":"Hangzhou","idc":"x"}})",
       [](VANTU& v) {
         // IPInfo decodes the text that the remote operation IPInfoJSON returns, which is why the
         // row carries the remote name. IPInfoJSON itself has a row among the pass-through
         // operations, where the text comes back unparsed.
         vantuclient::IPInfo i = v.IPInfo("1.2.3.4");
         return base::Value(base::List{i.Code, i.Msg, i.Info.CityName, i.Info.IDC});
       },
       base::List{0, "ok", "Hangzhou", "x"},
       {"1.2.3.4"}},
  };
  for (const Row& r : rows) {
    vantu().SetReply(r.name, r.json);
    VANTU v = Client();
    EXPECT_EQ(r.call(v), r.want) << r.name;
    ExpectSent(r.name, r.args);
    // Not JSON: a record with zero fields, never an absent one.
    vantu().SetReply(r.name, "not json");
    base::Value zero = r.call(v);
    // The list pointer is null for any other kind of value, so it is checked before the loop
    // dereferences it.
    const base::List* fields = zero.AsList();
    ASSERT_NE(fields, nullptr);
    for (const base::Value& f : *fields) {
      // The records mix signed numbers, unsigned numbers and texts, so the zero of each kind is
      // accepted.
      EXPECT_TRUE(f == base::Value(0) || f == base::Value(0u) || f == base::Value(""))
          << r.name << ": " << base::Text(zero);
    }
    vantu().SetErrorReply(r.name, "boom");
    // Broken text is tolerated, but a call error is still raised, so an empty record cannot hide
    // one.
    EXPECT_EQ(Raised([&] { r.call(v); }), "boom") << r.name;
  }
}

TEST_F(VantuOps, PassThroughOperations) {
  struct Row {
    const char* name;
    hp::Value reply;
    std::function<base::Value(VANTU&)> call;
    base::Value want;
    List args;
    // Rows that leave this out expect the call error to be raised, because their result type has
    // no place for it.
    bool returns_error = false;  // the result ends in an error: a call error is given back
  };
  ThridpardyLoginData login{0, "ok", 42, 1, "u", 167772161, 8000, "c"};
  hp::Object login_obj{"ThridpardyLoginData",
                       {{"result", 0},
                        {"msg", "ok"},
                        {"id", 42},
                        {"hallid", 1},
                        {"url", "u"},
                        {"ip", 167772161},
                        {"port", 8000},
                        {"code", "c"}}};
  // Null as a reply and as an expected result means an operation that reports nothing but success.
  // The binary strings in the AES rows are built with an explicit length of 3, since they contain
  // a zero byte, and they travel as hp::Bytes instead of text.
  const std::vector<Row> rows = {
      {"Test", "pong", [](VANTU& v) { return Res(v.Test("hi")); }, "pong", {"hi"}},
      {"UserToken",
       L({"tok", "sess"}),
       [](VANTU& v) { return Res(v.UserToken(42)); },
       base::List{"tok", "sess"},
       {42}},
      {"IsRegistered", 1, [](VANTU& v) { return Res(v.IsRegistered("neo", 3)); }, 1, {"neo", 3}},
      {"AddDeputyAccount",
       nullptr,
       [](VANTU& v) {
         // The optional list is spread behind the fixed arguments, so {1, 2} goes out as two
         // integers at the end.
         return Res(v.AddDeputyAccount(42, "dep", "pw", {1, 2}));
       },
       nullptr,
       {42, "dep", "pw", 1, 2},
       true},
      {"DelDeputyAccount",
       nullptr,
       [](VANTU& v) { return Res(v.DelDeputyAccount(42, "dep")); },
       nullptr,
       {42, "dep"},
       true},
      {"ResetDeputyAccountPassword",
       nullptr,
       [](VANTU& v) { return Res(v.ResetDeputyAccountPassword("dep", "pw", {3})); },
       nullptr,
       {"dep", "pw", 3},
       true},
      {"GetDeputyAccounts",
       L({"a", "b"}),
       [](VANTU& v) { return Res(v.GetDeputyAccounts(42, {1})); },
       base::List{"a", "b"},
       {42, 1}},
      {"GetUsernameByDeputyAccount",
       L({42, "neo", "tok", 3}),
       [](VANTU& v) { return Res(v.GetUsernameByDeputyAccount("dep", "pw")); },
       base::List{42u, "neo", "tok", 3},
       {"dep", "pw"},
       true},
      {"GetUserIDByDeputyAccount",
       L({42, "neo", 3}),
       [](VANTU& v) {
         return Res(v.GetUserIDByDeputyAccount("dep", {1, 2}));
       },
       base::List{42u, "neo", 3},
       {"dep", 1, 2},
       true},
      {"CleanPhone",
       nullptr,
       [](VANTU& v) { return Res(v.CleanPhone(42, "138")); },
       nullptr,
       {42, "138"},
       true},
      {"Register",
       L({42, "ok"}),
       [](VANTU& v) {
         return Res(v.Register({{"name", "neo"}}));
       },
       base::List{42, "ok"},
       {M({{"name", "neo"}})}},
      {"RegisterGuest",
       L({43, "ok"}),
       [](VANTU& v) {
         return Res(v.RegisterGuest({{"dev", "d1"}}));
       },
       base::List{43, "ok"},
       {M({{"dev", "d1"}})}},
      {"AddUserRelation",
       nullptr,
       [](VANTU& v) {
         return Res(v.AddUserRelation(42, 43, {"e1", "e2"}));
       },
       nullptr,
       {42, 43, "e1", "e2"},
       true},
      {"ThirdpartyLogin",
       L({hp::Value(login_obj), "ok"}),
       [](VANTU& v) {
         return Res(v.ThirdpartyLogin({{"openid", "x"}}));
       },
       base::List{login, "ok"},
       {M({{"openid", "x"}})}},
      {"GetProp",
       M({{15, 100}, {17, 5}}),
       [](VANTU& v) {
         // Here the list is a fixed parameter and goes out as one nested argument, not spread like
         // the optional ones.
         return Res(v.GetProp(42, {15, 17}));
       },
       base::Map{{15, 100}, {17, 5}},
       {42, L({15, 17})}},
      {"WriteKafka",
       "ok",
       [](VANTU& v) { return Res(v.WriteKafka("t", "v", {1700000000})); },
       "ok",
       {"t", "v", 1700000000}},
      {"HasBadWord", "no", [](VANTU& v) { return Res(v.HasBadWord("x")); }, "no", {"x"}},
      {"RemoveBadWord", "**", [](VANTU& v) { return Res(v.RemoveBadWord("xx")); }, "**", {"xx"}},
      {"SAFPhone",
       0.75,
       [](VANTU& v) { return Res(v.SAFPhone("138", {true})); },
       0.75,
       {"138", true},
       true},
      {"RemoveSAFPhone",
       true,
       [](VANTU& v) { return Res(v.RemoveSAFPhone("138")); },
       true,
       {"138"}},
      {"RiskLevelPhone",
       L({2, 0.5}),
       [](VANTU& v) { return Res(v.RiskLevelPhone("138")); },
       base::List{2, 0.5},
       {"138"},
       true},
      {"ProcessRiskPhoneUser",
       nullptr,
       [](VANTU& v) { return Res(v.ProcessRiskPhoneUser(42, "138")); },
       nullptr,
       {42, "138"},
       true},
      {"QueryDangerPhone",
       L({L({M({{"phone", "138"}})}), 1}),
       [](VANTU& v) {
         // The integer 1 passed second is sent as 1.0, because the parameter is a floating-point
         // number. The closing {1, 2} is optional and is spread behind the 10.
         return Res(v.QueryDangerPhone(0.5, 1, "t0", "t1", 0, 10, {1, 2}));
       },
       base::List{base::List{base::Map{{"phone", "138"}}}, 1},
       {0.5, 1.0, "t0", "t1", 0, 10, 1, 2},
       true},
      {"ProcessDangerPhone",
       nullptr,
       [](VANTU& v) { return Res(v.ProcessDangerPhone(42, 2)); },
       nullptr,
       {42, 2},
       true},
      {"Procedure",
       M({{"n", 1}}),
       [](VANTU& v) {
         return Res(v.Procedure("p_pay", {1, "a"}));
       },
       base::Map{{"n", 1}},
       {"p_pay", 1, "a"}},
      {"Maintain",
       nullptr,
       [](VANTU& v) {
         // Maintain returns nothing, so the lambda supplies the null value that the row compares
         // with.
         v.Maintain(true, "soon");
         return base::Value();
       },
       nullptr,
       {true, "soon"}},
      {"PingIP",
       L({true, 1500000}),
       [](VANTU& v) { return Res(v.PingIP("10.0.0.1", {500})); },
       base::List{true, 1500000},
       {"10.0.0.1", 500}},
      {"AesEncrypt",
       hp::Bytes{std::string("\x01\x00\xff", 3)},
       [](VANTU& v) { return Res(v.AesEncrypt("plain", "key")); },
       std::string("\x01\x00\xff", 3),
       {hp::Bytes{"plain"}, hp::Bytes{"key"}},
       true},
      {"AesDecrypt",
       hp::Bytes{"plain"},
       [](VANTU& v) { return Res(v.AesDecrypt(std::string("\x01\x00\xff", 3), "key")); },
       "plain",
       {hp::Bytes{std::string("\x01\x00\xff", 3)}, hp::Bytes{"key"}},
       true},
      {"IPInfoJSON",
       "{}",
       [](VANTU& v) { return Res(v.IPInfoJSON("1.2.3.4")); },
       "{}",
       {"1.2.3.4"}},
  };
  for (const Row& r : rows) {
    vantu().SetReply(r.name, r.reply);
    VANTU v = Client();
    base::Value got = r.call(v);
    EXPECT_EQ(got, r.want) << r.name << ": " << base::Text(got);
    // These operations leave Msg alone on success, so a caller can't use it to tell whether the
    // call worked.
    EXPECT_EQ(v.Msg, "") << r.name;
    ExpectSent(r.name, r.args);

    vantu().SetErrorReply(r.name, "denied");
    if (r.returns_error) {
      // The error arrives inside the returned value, and an exception here would fail the test.
      // The other rows must raise it instead.
      EXPECT_EQ(r.call(v), base::Value("error: denied")) << r.name;
    } else {
      EXPECT_EQ(Raised([&] { r.call(v); }), "denied") << r.name;
    }
  }
}

// --- operations with rules of their own ---

TEST_F(VantuOps, RealAuthStartsFromStatusMinusOne) {
  const std::string answer = R"({"status":0,"msg":"ok","id":9,"verify":true,"birthday":"1990"})";
  vantu().SetReply("RealAuth", answer);
  VANTU v = Client();
  RealauthResult r = v.RealAuth("110101199001011234", "张三");
  ExpectSent("RealAuth", {"110101199001011234", "张三"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_TRUE(r.Verify);
  EXPECT_EQ(r.Birthday, "1990");
  // Msg holds the complete answer here, not its "msg" field.
  EXPECT_EQ(v.Msg, answer);

  vantu().SetReply("RealAuth", "not json");
  r = v.RealAuth("x", "y");
  // Status 0 is what the good answer carries, so an answer that cannot be decoded must not leave 0
  // behind; -1 keeps the two apart. The wrapper is reused, and Msg must now hold some text other
  // than the raw answer.
  EXPECT_EQ(r.Status, -1);
  EXPECT_NE(v.Msg, "not json");
  EXPECT_FALSE(v.Msg.empty());
}

TEST_F(VantuOps, GuestLoginGivesAPlayerOnlyForOkAndANonZeroId) {
  struct Case {
    List reply;
    std::optional<uint64_t> id;
  };
  // Both conditions have to hold. The second and third rows have the "ok" status but no usable id,
  // and the last has a good id with another status.
  const std::vector<Case> cases = {
      {{R"({"id":42,"nick":"guest"})", "ok"}, 42},
      {{R"({"id":0})", "ok"}, std::nullopt},
      {{"not json", "ok"}, std::nullopt},
      {{R"({"id":42})", "banned"}, std::nullopt},
  };
  for (const Case& c : cases) {
    vantu().SetReply("GuestLogin", c.reply);
    VANTU v = Client();
    auto u = v.GuestLogin("neo", "dev1", 3);
    ExpectSent("GuestLogin", {"neo", "dev1", 3});
    // The player is reduced to an optional id, so absence and a wrong id are caught by one
    // comparison.
    EXPECT_EQ(u ? std::optional<uint64_t>(u->ID) : std::nullopt, c.id);
    // The second entry of the answer is the status, kept in Msg even when no player is returned.
    EXPECT_EQ(v.Msg, *c.reply[1].AsString());
  }
}

TEST_F(VantuOps, GetEffortExGivesTheMapOnlyWithOk) {
  vantu().SetReply("GetEffortEx", List{"ok", M({{15, 100}})});
  VANTU v = Client();
  // A marker that shows whether the call writes to Msg. It survives an "ok" answer and is replaced
  // when the status is anything else.
  v.Msg = "kept";
  EXPECT_EQ(v.GetEffortEx(42, {15}, true), (std::map<int64_t, int64_t>{{15, 100}}));
  ExpectSent("GetEffortEx", {42, L({15}), true});
  EXPECT_EQ(v.Msg, "kept");

  // The map is still in the answer, so an empty result proves that the status decides and not
  // missing data.
  vantu().SetReply("GetEffortEx", List{"no data", M({{15, 100}})});
  EXPECT_FALSE(v.GetEffortEx(42, {15}, false).has_value());
  EXPECT_EQ(v.Msg, "no data");
}

TEST_F(VantuOps, OpDataAndOpDataXTakeTheirOptionalIntegers) {
  // The fields are matched by name and end up as {10, 5, 15}: before, value, after.
  hp::Value ret = M({{15, hp::Object{"DataValue", {{"before", 10}, {"value", 5}, {"after", 15}}}}});
  vantu().SetReply("OpData", List{"ok", ret});
  vantu().SetReply("OpDataX", List{"ok", ret});
  struct Case {
    std::vector<int64_t> ext;
    List op_data_tail;  // must be logged in, action data id, allow deduction
    int64_t options;    // OpDataX
  };
  // For OpData a missing first integer means true, 1 means true, and 0 or 2 means false; missing
  // later ones are 0. For OpDataX the expected options equal a bitwise OR of the first three: 1,
  // 2, 8 give 11, and 1, 2, 4, 8 give 7, because the fourth is ignored by both.
  const std::vector<Case> cases = {
      {{}, {true, 0, 0}, 0},      {{0}, {false, 0, 0}, 0},       {{1, 7, 2}, {true, 7, 2}, 7},
      {{2, 7}, {false, 7, 0}, 7}, {{1, 2, 8}, {true, 2, 8}, 11}, {{1, 2, 4, 8}, {true, 2, 4}, 7},
  };
  for (const Case& c : cases) {
    // A new wrapper for each row, so LastOpDataRet can only come from the OpData call made here.
    VANTU v = Client();
    ASSERT_TRUE(v.OpData("add", 42, {{15, 5}}, c.ext));
    List want{"add", 42, M({{15, 5}})};
    want.insert(want.end(), c.op_data_tail.begin(), c.op_data_tail.end());
    ExpectSent("OpData", want);
    EXPECT_EQ(v.LastOpDataRet, (std::map<int64_t, DataValue>{{15, {10, 5, 15}}}));

    ASSERT_TRUE(v.OpDataX("add", 42, {{15, 5}}, {"x"}, c.ext));
    // On the wire the combined options come before the list of texts, the reverse of the order in
    // the C++ call.
    ExpectSent("OpDataX", {"add", 42, M({{15, 5}}), c.options, L({"x"})});
  }

  vantu().SetReply("OpData", List{"not enough", M({})});
  VANTU v = Client();
  // The optional integers can be left out altogether. The refusal is a false result, with its
  // reason in Msg and no changes recorded.
  EXPECT_FALSE(v.OpData("sub", 42, {{15, -500}}));
  EXPECT_EQ(v.Msg, "not enough");
  EXPECT_TRUE(v.LastOpDataRet.empty());
}

TEST_F(VantuOps, SmsCaptchaReadsTwoEntryAnswers) {
  struct Case {
    hp::Map reply;
    bool ok;
    std::string msg;
  };
  // An answer counts only with exactly two entries, so the last row fails although success is
  // true. The value must be a real boolean, since the text "true" fails, and a msg that is a
  // number is ignored. A success with an empty msg leaves Msg as it was.
  const std::vector<Case> cases = {
      {{{"success", true}, {"msg", ""}}, true, "kept"},
      {{{"success", false}, {"msg", "bad code"}}, false, "bad code"},
      {{{"success", "true"}, {"msg", 5}}, false, "kept"},
      {{{"success", true}, {"msg", "x"}, {"extra", 1}}, false, "kept"},
  };
  for (const Case& c : cases) {
    vantu().SetReply("SmsCaptcha", M(c.reply));
    VANTU v = Client();
    // Preset so that rows which must not touch Msg differ from rows which set it to an empty text.
    v.Msg = "kept";
    EXPECT_EQ(v.SmsCaptcha("138", "1234"), c.ok);
    ExpectSent("SmsCaptcha", {"138", "1234"});
    EXPECT_EQ(v.Msg, c.msg);
  }
}

TEST_F(VantuOps, LockUserGivesTheKeyOnlyWithOk) {
  VANTU v = Client();
  vantu().SetReply("LockUser", List{"key1", "ok"});
  // The optional 30 is sent behind the id; the call without it further down uses the same
  // operation.
  EXPECT_EQ(v.LockUser(42, {30}), std::make_pair(std::string("key1"), true));
  ExpectSent("LockUser", {42, 30});
  // Unlike GetEffortEx, this operation writes Msg for "ok" too.
  EXPECT_EQ(v.Msg, "ok");
  vantu().SetReply("LockUser", List{"key1", "locked"});
  // The answer still contains "key1", but the caller gets an empty text, so a key can't be used by
  // someone who overlooks the flag.
  EXPECT_EQ(v.LockUser(42), std::make_pair(std::string(""), false));
  EXPECT_EQ(v.Msg, "locked");
}

}  // namespace
}  // namespace vantuclient
