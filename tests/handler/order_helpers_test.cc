// The pure helpers of the order handlers: extension fields per pay type, version keys, the pay
// links of the reply, the remaining count of one goods and the masking of log texts.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "base/value.h"
#include "common/utils/authcode.h"
#include "common/utils/utils.h"
#include "configs/config.h"
#include "configs/params.h"
#include "dao/apps.h"
#include "handler/ext_map.h"
#include "handler/get_app.h"
#include "handler/good_times.h"
#include "handler/pay_link.h"
#include "handler/working_set.h"

namespace handler {
namespace {

using TextMap = std::map<std::string, std::string>;

// The cases differ only in type, so each want map shows exactly what that type selects. A selected
// key that parm lacks, such as appVersion, comes out with an empty value instead of being left
// out. Keys are case-sensitive: openid and openId are separate entries.
TEST(GetExtMapTest, CopiesTheKeysOfThePayTypeAndNothingElse) {
  const ParmMap parm = {{"type", ""},     {"openid", "o1"}, {"userid", "7"},
                        {"openId", "O2"}, {"count", "3"},   {"mi_token", "t"},
                        {"other", "x"},   {"env", "1"},     {"zone_id", "z"}};
  struct Case {
    std::string type;
    TextMap want;
  };
  for (const Case& c : std::vector<Case>{
           {"wxpub", {{"openid", "o1"}}},
           {"miweb", {{"mi_token", "t"}}},
           {"corsiva", {{"userid", "7"}}},
           {"oppominigame",
            {{"openId", "O2"}, {"count", "3"}, {"appVersion", ""}, {"engineVersion", ""}}},
           {"minigame_friend",
            {{"env", "1"},
             {"openid", "o1"},
             {"ts", ""},
             {"zone_id", "z"},
             {"appid", ""},
             {"offer_id", ""},
             {"userid", "7"}}},
           {"wechath5", {{"new_h5", ""}, {"apilevel", ""}, {"is_wechatpub", ""}}},
           {"alipayh5", {}},
           {"wechatpc", {}},
           {"WXPUB", {}},  // compared exactly
           {"", {}},
       }) {
    ParmMap p = parm;
    p["type"] = c.type;
    EXPECT_EQ(GetExtMap(p), c.want) << c.type;
  }
  EXPECT_EQ(GetExtMap({{"type", "wxpub"}}), (TextMap{{"openid", ""}}));
  EXPECT_TRUE(GetExtMap({}).empty());
}

TEST(VersionKeyPartTest, FiveOrMorePartsKeepTheFirstThree) {
  EXPECT_EQ(VersionKeyPart("2.3.1.0.7"), "2.3.1");
  EXPECT_EQ(VersionKeyPart("2.3.1.0.7.9"), "2.3.1");
  EXPECT_EQ(VersionKeyPart("2.3.1.0"), "2.3.1.0");
  EXPECT_EQ(VersionKeyPart("1.0.0"), "1.0.0");
  EXPECT_EQ(VersionKeyPart(""), "");
}

class PayLinkTest : public testing::Test {
 protected:
  // Replaces the loaded configuration, so the brand stays in force until the next call. Only
  // brands 1 and 3 have a host of their own here; brand 2 has to fall back to PayHostOther.
  void Brand(int64_t id) {
    configs::ConfAPI conf;
    conf.ListenPort = 1;
    conf.Brand.ID = id;
    conf.Deploy.PayHostBrand1 = "one.test";
    conf.Deploy.PayHostBrand3 = "three.test";
    conf.Deploy.PayHostOther = "other.test";
    ASSERT_TRUE(configs::reload(conf));
  }
  // Without a url the reply has no callbackurl entry at all. The "<absent>" result keeps that
  // apart from an entry that is present but empty.
  std::string Callback(const ParmMap& parm, std::optional<std::string> url) {
    paysdk::protocol::ReplyOrder reply;
    if (url) (*reply.mutable_ext())["callbackurl"] = *url;
    detailReply(reply, parm);
    auto it = reply.ext().find("callbackurl");
    return it == reply.ext().end() ? "<absent>" : it->second;
  }
};

TEST_F(PayLinkTest, TheOpenLinkOfEachBrand) {
  const ParmMap h5 = {{"type", "wechath5"}, {"productid", "12"}, {"is_wechatpub", "1"}};
  Brand(2);
  EXPECT_EQ(Callback(h5, "http://cb/?a=1"),
            "http://cb/?a=1&redirect_url=http://other.test/open/dorun12?n=dorun12");
  Brand(1);  // no pay link for brand 1, whatever is_wechatpub says
  EXPECT_EQ(Callback(h5, "u"), "u&redirect_url=http://one.test/open/soltema12?n=soltema12");
  Brand(3);
  // Brand 3 puts a slash before the query, unlike brands 1 and 2. With is_wechatpub set to 1, this
  // whole link is Base64-encoded into the url parameter of the pay link.
  const std::string extended = "u&redirect_url=http://three.test/open/quorvane12/?n=quorvane12";
  EXPECT_EQ(Callback(h5, "u"),
            "http://three.test/pay/link?url=" + common::utils::Base64Encode(extended));
  ParmMap not_pub = h5;
  // The value 10 starts with 1 but does not count as 1, so the plain link is expected.
  not_pub["is_wechatpub"] = "10";
  EXPECT_EQ(Callback(not_pub, "u"), extended);
  // A reply without the entry gets one; other pay types are not touched.
  EXPECT_EQ(Callback({{"type", "wechath5"}, {"productid", "12"}}, std::nullopt),
            "&redirect_url=http://three.test/open/quorvane12/?n=quorvane12");
  EXPECT_EQ(Callback({{"type", "alipayh5"}}, "u"), "u");
  EXPECT_EQ(Callback({{"type", "wxpub"}}, std::nullopt), "<absent>");
  // The n value is written back form-encoded.
  EXPECT_EQ(OpenLink(2, "a b"), "http://other.test/open/doruna b?n=doruna+b");
}

TEST(RemainingTimesTest, LimitsAgainstTheStoredCounters) {
  ASSERT_TRUE(configs::InitParams());
  const std::string today = "2026-12-26";
  const std::string window = "100_200";
  const dao::UserData data = {
      {"goods160", R"({"sum":"2","time":"2026-12-26"})"},    // goods_limit_day
      {"goods170", R"({"sum":"4","tjlb_time":"100_200"})"},  // goods_limit_time
      {"goods152", "7"},
      {"goods161", R"({"sum":"1","time":"2026-12-21"})"},  // weekly: not a count
  };
  struct Case {
    std::string tag;
    int64_t lim;
    std::string window;
    std::optional<int64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           {"goods160", 5, window, 3},
           {"goods160", 2, window, std::nullopt},
           {"goods170", 3, window, -1},  // over the limit in this window: given unchanged
           {"goods170", 3, "other", 3},
           {"goods170", 3, "", 0},  // the activity is closed
           {"goods152", 10, window, 3},
           {"goods152", 7, window, std::nullopt},
           {"goods161", 3, window, 3},
           {"goods152", 0, window, -1},
           {"goods18", 4, window, 4},  // no value stored
       }) {
    EXPECT_EQ(RemainingTimes(c.tag, c.lim, data, c.window, today), c.want)
        << c.tag << " " << c.lim << " " << c.window;
  }
  // A day counter of yesterday, or a text too short to be one, counts nothing.
  EXPECT_EQ(RemainingTimes("goods160", 5, {{"goods160", R"({"sum":"5","time":"2026-12-25"})"}},
                           window, today),
            5);
  EXPECT_EQ(RemainingTimes("goods160", 5, {{"goods160", "{}"}}, window, today), 5);
  // A count at the top of the integers, against a limit below 0, stops at the bottom; a count
  // below 0, which no rule writes, counts as nothing.
  EXPECT_EQ(RemainingTimes("goods170", -5,
                           {{"goods170", R"({"sum":"9223372036854775807","tjlb_time":"100_200"})"}},
                           window, today),
            INT64_MIN);
  EXPECT_EQ(RemainingTimes("goods152", 10, {{"goods152", "-7"}}, window, today), 10);
}

TEST(MaskingTest, SecretsOfTheWorkingSetAndOfQueries) {
  const ParmMap parm = {{"appkey", "K"},     {"token", "T"},  {"Authorization", "B"},
                        {"X-Api-Key", "k2"}, {"userid", "7"}, {"appkey_empty", ""}};
  // Entries come out in key order with capitals first. An empty value stays empty, which lets the
  // log show that nothing was sent.
  EXPECT_EQ(MaskedText(parm),
            "map[Authorization:****** X-Api-Key:****** appkey:****** appkey_empty: token:****** "
            "userid:7]");
  // Both & and ; end a pair, and the separators are kept as they were. The empty token at the end
  // gets no asterisks.
  EXPECT_EQ(MaskedQuery("userid=7&token=abc;appkey=K&x=&token="),
            "userid=7&token=******;appkey=******&x=&token=");
}

TEST(MaskingTest, EverySecretLikeNameInAnyCase) {
  for (const char* name :
       {"key", "AppKey", "token", "X-Token", "secret", "ClientSecret", "password", "passwd",
        "X-Passwd", "pwd", "sign", "Signature", "auth", "Authorization", "cookie", "Set-Cookie",
        "session", "JSESSIONID", "session_id"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(SecretKey(name));
    EXPECT_EQ(LoggedValue(name, "v"), "******");
    EXPECT_EQ(MaskedQuery(std::string(name) + "=v&a=1"), std::string(name) + "=******&a=1");
  }
  for (const char* name : {"userid", "goods", "type", "orderNo", "money", "ip", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(SecretKey(name));
    EXPECT_EQ(LoggedValue(name, "v"), "v");
  }
}

TEST(MaskingTest, AddressesInValuesAndRepliesAreMaskedAndCut) {
  EXPECT_EQ(LoggedValue("callbackurl", "http://h/cb?a=1&token=T&Sign=S#t=x"),
            "http://h/cb?a=1&token=******&Sign=******#t=x");
  EXPECT_EQ(MaskedTarget("/open/dorun7?x=1&token=T"), "/open/dorun7?x=1&token=******");
  EXPECT_EQ(MaskedTarget("/open/dorun7"), "/open/dorun7");
  EXPECT_EQ(LoggedValue("goods", std::string(5000, 'g')),
            std::string(4096, 'g') + "...(+904 bytes)");
  // Names are cut as well: headers of the header route may be long.
  ParmMap masked = Masked(ParmMap{{std::string(5000, 'n'), "v"}});
  ASSERT_EQ(masked.size(), 1u);
  EXPECT_EQ(masked.begin()->first, std::string(4096, 'n') + "...(+904 bytes)");

  base::Map inner;
  inner[base::Value("session")] = base::Value("S");
  base::Map reply;
  reply[base::Value("status")] = base::Value(int64_t{0});
  reply[base::Value("sign")] = base::Value("X");
  reply[base::Value("callbackurl")] = base::Value("http://h/p?pwd=P");
  reply[base::Value("ext")] = base::Value(inner);
  EXPECT_EQ(base::Text(base::Value(Masked(reply))),
            "map[callbackurl:http://h/p?pwd=****** ext:map[session:******] sign:****** status:0]");
}

// The texts of the order's closing log line, byte for byte, as the masked copies formatted with
// %v give them and as MaskedText writes them, for the kinds of keys and values a working set and
// a reply hold.
TEST(MaskingTest, TheOrderLogLineTexts) {
  const std::string longName(5000, 'n');
  const std::string cut = std::string(4096, 'n') + "...(+904 bytes)";
  base::Map ext;
  ext[base::Value("session")] = base::Value("S");
  ext[base::Value("url")] = base::Value("http://h/p?sign=S&a=1");
  ext[base::Value("")] = base::Value("");
  base::Map reply;
  reply[base::Value("code")] = base::Value(int64_t{-7});
  reply[base::Value("info")] = base::Value("成功");
  reply[base::Value("recharge_limit")] = base::Value(false);
  reply[base::Value("orderid")] = base::Value("2612261234567001");
  reply[base::Value("appkey")] = base::Value("K");
  reply[base::Value("appkey_empty")] = base::Value("");
  reply[base::Value("ext")] = base::Value(ext);
  reply[base::Value("n")] = base::Value(uint64_t{18446744073709551615u});
  reply[base::Value("nil")] = base::Value();
  reply[base::Value(int64_t{3})] = base::Value("token=T");
  struct Case {
    const char* name;
    ParmMap parm;
    base::Map reply;
    std::string want;
  } cases[] = {
      {"empty", {}, {}, "请求参数:map[]  返回参数:map[]"},
      {"secrets, addresses and kinds",
       {{"token", "T"},
        {"Appkey", ""},
        {"userid", "7"},
        {"callbackurl", "http://h/cb?x=1&token=T"},
        {"", "v"},
        {"a b", "c:d]"}},
       reply,
       "请求参数:map[:v Appkey: a b:c:d] callbackurl:http://h/cb?x=1&token=****** token:****** "
       "userid:7]  返回参数:map[3:token=T appkey:****** appkey_empty: code:-7 "
       "ext:map[: session:****** url:http://h/p?sign=******&a=1] info:成功 n:18446744073709551615 "
       "nil:<nil> orderid:2612261234567001 recharge_limit:false]"},
      {"over-long names and values are cut",
       {{longName, std::string(5000, 'v')}, {"z", "1"}},
       {},
       "请求参数:map[" + cut + ":" + std::string(4096, 'v') +
           "...(+904 bytes) z:1]  返回参数:map[]"},
      {"names that are cut alike keep the last value",
       {{std::string(4096, 'n') + std::string(904, 'a'), "first"},
        {std::string(4096, 'n') + std::string(904, 'b'), "second"},
        {"m", "x"}},
       {},
       "请求参数:map[m:x " + cut + ":second]  返回参数:map[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::Sprintf("请求参数:%v  返回参数:%v", base::Value(Masked(c.parm)),
                            base::Value(Masked(c.reply))),
              c.want);
    EXPECT_EQ(base::Sprintf("请求参数:%s  返回参数:%s", MaskedText(c.parm), MaskedText(c.reply)),
              c.want);
  }
}

TEST(AuchCodeParserTest, MergesTheDecryptedQueryOrFails) {
  const dao::Apps app{.AppKey = "AppKey0123456789AppKey0123456789"};
  // Builds a body the parser accepts: the key is the app key with the app_id, 10, on both sides,
  // and / and + are replaced by - and , in the result. The app_id here must equal the one in parm.
  auto token = [&](const std::string& plain) {
    std::string t = common::utils::Authcode(plain, true, "10" + app.AppKey + "10");
    for (char& ch : t) {
      if (ch == '/') ch = '-';
      if (ch == '+') ch = ',';
    }
    return t;
  };
  ParmMap parm = {{"app_id", "10"}, {"userid", "1"}, {"type", "x"}, {"keep", "k"}};
  // Decrypted values replace those already in parm, so userid goes from 1 to 7, while keep
  // survives. A semicolon separates pairs like an ampersand, a plus sign decodes to a blank, and
  // the first of the two values for a wins.
  ASSERT_TRUE(AuchCodeParser(token("userid=7&goods=g1&type=WXPAY;a=%E4%B8%AD+b&a=2"), parm, app));
  EXPECT_EQ(parm, (ParmMap{{"app_id", "10"},
                           {"userid", "7"},
                           {"goods", "g1"},
                           {"type", "WXPAY"},
                           {"a", "中 b"},
                           {"keep", "k"}}));

  // An empty body is a success that changes nothing. The same map then serves the failing cases,
  // so it must still be unchanged after each of them.
  ParmMap untouched = {{"app_id", "10"}};
  EXPECT_TRUE(AuchCodeParser("", untouched, app));
  struct Bad {
    std::string body, error;
  };
  for (const Bad& b : std::vector<Bad>{{token("a=1"), "参数解析失败!"},
                                       {token("a=1&b=%zz"), "参数解析转换失败!"},
                                       {"not-a-token", "参数解析失败!"}}) {
    base::Status st = AuchCodeParser(b.body, untouched, app);
    ASSERT_FALSE(st) << b.body;
    EXPECT_EQ(st.error().Text(), b.error);
    // In the second case a=1 is well formed and precedes the bad escape, yet it must not be
    // merged: a failure leaves no partial result.
    EXPECT_EQ(untouched, (ParmMap{{"app_id", "10"}}));
  }
}

TEST(GetAppTest, ChannelThirtyOneAndTheFallbackList) {
  configs::ConfAPI conf;
  conf.ListenPort = 1;
  conf.Deploy.BuiltinAppKey = "0123456789abcdefABCDEF0123456789";
  ASSERT_TRUE(configs::reload(conf));
  {
    std::unique_lock write(dao::Caches().mu);
    dao::Caches().appMap = {{"263_31", {.ProductId = 1, .AppId = 263, .AppKey = "db"}},
                            {"264_818", {.ProductId = 2, .AppId = 264, .AppKey = "k264"}},
                            {"10_5", {.ProductId = 3, .AppId = 10}}};
    dao::Caches().versionMap = {{"264_818_1.0.0", {.IsReview = 1}},
                                {"10_5_2.3.1", {.IsReview = 1, .Status = 2}}};
    dao::Caches().appConfigMap = {
        {"10_5", {.ProductId = 9, .AppId = 10, .PlatformId = 4, .AppKey = "file"}}};
  }
  auto [builtin, noVersion] = GetApp("263", "31", "1.0.0");
  EXPECT_EQ(builtin, (dao::Apps{.ProductId = 12,
                                .AppId = 263,
                                .ChannelId = 31,
                                .PlatformId = 0,
                                .AppKey = "0123456789abcdefABCDEF0123456789"}));
  EXPECT_EQ(noVersion.IsReview, 0);
  auto [app264, version264] = GetApp("264", "31", "1.0.0");
  EXPECT_EQ(app264.AppKey, "k264");
  EXPECT_EQ(version264.IsReview, 1);
  auto [fallback, version10] = GetApp("10", "5", "2.3.1.0.7");
  EXPECT_EQ(fallback, (dao::Apps{.ProductId = 9, .AppId = 10, .PlatformId = 4, .AppKey = "file"}));
  EXPECT_EQ(version10.Status, 2);
  EXPECT_EQ(GetApp("10", "5", "2.3.1.0").second.Status, 0);
  EXPECT_EQ(GetApp("11", "5", "1").first, dao::Apps{});
  EXPECT_TRUE(CheckBuiltinApp("263", "31"));

  // Without a built-in key of its form, app 263 on channel 31 is refused and its entry is not
  // written; every other app goes on.
  conf.Deploy.BuiltinAppKey = "";
  ASSERT_TRUE(configs::reload(conf));
  base::Status refused = CheckBuiltinApp("263", "31");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "deploy.builtin_app_key is not 32 hex digits: order of app 263 on channel 31 refused");
  EXPECT_TRUE(CheckBuiltinApp("263", "5"));
  EXPECT_TRUE(CheckBuiltinApp("264", "31"));
  {
    std::unique_lock write(dao::Caches().mu);
    dao::Caches().appMap.erase("263_31");
  }
  EXPECT_EQ(GetApp("263", "31", "1.0.0").first.AppKey, "");
}

// The limit is 32 characters. The 33-character name is itself stored as the value under
// kAuthcodeBodyKey and its own value is dropped, while the 32-character name is an ordinary field.
// Of several values for one name the first is kept.
TEST(AddFieldsTest, AnOverLongNameIsTheEncryptedBody) {
  ParmMap parm;
  const std::string name33(33, 'a'), name32(32, 'b');
  AddFields(parm, {{name33, {"ignored"}}, {name32, {"v"}}, {"k", {"1", "2"}}});
  EXPECT_EQ(parm, (ParmMap{{kAuthcodeBodyKey, name33}, {name32, "v"}, {"k", "1"}}));
}

}  // namespace
}  // namespace handler
