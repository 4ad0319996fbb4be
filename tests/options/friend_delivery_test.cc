// The friends-circle delivery request against a loopback friends-circle server that checks the
// signature with its own copy of the secret: the answers that count as delivered, the form body
// that a player's text cannot add fields to, and the prop_fail row of every failed delivery.
#include "options/friend_delivery.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "configs/config.h"
#include "options/delivery_fixture.h"
#include "payutils/utils.h"
#include "platform/http/server.h"

namespace options {
namespace {

// Used both in the configuration and in the server's own signature check. It must stay eight
// letters and digits, or the delivery sends nothing.
constexpr char kSecret[] = "ab12CD34";

// What the friends-circle server received.
struct Received {
  // Kept as received, because the signature covers these exact bytes and not the decoded fields.
  std::string body;
  std::string content_type;
  std::string verify_header;
  // Stays false when the header does not have the expected shape.
  bool signature_ok = false;
  platform::http::Values form;
};

class FriendDeliveryTest : public testing::DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    if (HasFatalFailure()) return;
    // The handler runs while the test is waiting inside FriendDelivery, so what it shares with the
    // test is reached under mu_.
    server_.Post("/deliver", [this](platform::http::Context& c) {
      Received r{.body = c.Body(),
                 .content_type = c.Header("Content-Type"),
                 .verify_header = c.Header("VERIFY-HEADER"),
                 .form = c.PostFormValues()};
      std::smatch m;
      static const std::regex kHeader("VERIFYSTRING=([0-9a-f]{32});RANDOM=([^;]*);");
      if (std::regex_match(r.verify_header, m, kHeader)) {
        // The signature is built in two steps: the MD5 text of the body, the secret and the random
        // part are joined and hashed, then the first 16 hex characters of that are hashed again.
        // The result must equal VERIFYSTRING.
        std::string b = payutils::Md5(payutils::Md5(r.body) + kSecret + m[2].str());
        r.signature_ok = payutils::Md5(b.substr(0, 16)) == m[1].str();
      }
      std::lock_guard l(mu_);
      received_.push_back(r);
      c.String(status_, answer_);
    });
    // Port 0 lets the system pick a free port, so the address for FriendDomain can be read only
    // after the start.
    ASSERT_TRUE(server_.Start("127.0.0.1:0").has_value());
    saved_ = configs::GetConf();
    configs::ConfAPI conf;
    conf.ListenPort = 8080;
    conf.Logs.Dir = dir_.path();
    conf.Logs.File = "pay";
    conf.Logs.SaveFile = false;
    conf.FriendDomain = "http://" + server_.LoopbackAddress() + "/deliver";
    conf.Deploy.FriendSecret = kSecret;
    conf.Deploy.PeerHTTPTimeout = 5;
    ASSERT_TRUE(configs::reload(conf).has_value());
  }
  void TearDown() override {
    // Stopped first, so no handler can touch the members while they are torn down. A test that
    // stopped the server itself comes here a second time.
    server_.Stop();
    // A record in force before is put back (one never loaded cannot be applied again).
    if (saved_.ListenPort != 0) {
      EXPECT_TRUE(configs::reload(saved_).has_value());
    }
    DeliveryTest::TearDown();
  }

  // The goods tag doubles as the key under which the delivery looks up the friends-circle id in
  // the order's items.
  static dao::LogPayModel FriendOrder(std::string prop) {
    dao::LogPayModel o = Order(std::move(prop));
    o.GoodsTag = "friend_group_1";
    return o;
  }
  void Answer(int status, std::string body) {
    std::lock_guard l(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  // Returns a copy, so the caller can inspect it without holding the lock. Requests add up over a
  // whole test, hence the use of the last one in loops.
  std::vector<Received> Got() {
    std::lock_guard l(mu_);
    return received_;
  }

  configs::ConfAPI saved_;
  platform::http::Server server_;
  std::mutex mu_;
  int status_ = 200;
  std::string answer_ = "success";
  std::vector<Received> received_;
};

// The body alone decides: "success" with status 500 is delivered, while "success" followed by a
// newline is not.
TEST_F(FriendDeliveryTest, OnlyTheExactAnswerSuccessCountsAsDelivered) {
  struct Case {
    int status;
    std::string answer;
    bool delivered;
    std::string logged{};  // how the error line shows the answer
  };
  const std::vector<Case> cases = {{200, "success", true},
                                   {500, "success", true},
                                   {200, "success\n", false, "success\\n"},
                                   {200, "fail", false, "fail"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    db_.Query("DELETE FROM prop_fail");
    Answer(c.status, c.answer);
    EXPECT_EQ(FriendDelivery(FriendOrder("a:1:{s:14:\"friend_group_1\";i:77;}")), c.delivered);
    ASSERT_FALSE(Got().empty());
    const Received r = Got().back();
    // orderid carries the friends-circle id 77 from the items, not the number of the paid order.
    EXPECT_EQ(r.body, "goods=friend_group_1&orderid=77");
    EXPECT_EQ(r.content_type, "application/x-www-form-urlencoded");
    // Stricter than the server's own pattern: the random part must be 13 hex digits followed by 4
    // decimal digits.
    EXPECT_TRUE(std::regex_match(
        r.verify_header, std::regex("VERIFYSTRING=[0-9a-f]{32};RANDOM=[0-9a-f]{13}[0-9]{4};")))
        << r.verify_header;
    EXPECT_TRUE(r.signature_ok);
    if (c.delivered) {
      EXPECT_TRUE(Fails().empty());
    } else {
      // The row keeps the answer as it came, newline included; the log line shows it escaped and
      // so stays one line.
      EXPECT_EQ(FailMessages(), std::vector<std::string>{"亲友圈返回错误: " + c.answer});
      EXPECT_TRUE(LogHolds("亲友圈返回错误:" + c.logged + " 亲友圈ID:77 订单ID:2612261020300001"));
    }
  }
}

TEST_F(FriendDeliveryTest, APlayersTextStaysOneFieldOfTheSignedForm) {
  EXPECT_TRUE(FriendDelivery(
      FriendOrder("a:1:{s:14:\"friend_group_1\";s:22:\"x&goods=friend_group_2\";}")));
  ASSERT_EQ(Got().size(), 1u);
  const Received r = Got()[0];
  // Unescaped, the & and = in the text would start a second goods field. As %26 and %3D they stay
  // inside orderid, and the signature is taken over the escaped body.
  EXPECT_EQ(r.body, "goods=friend_group_1&orderid=x%26goods%3Dfriend_group_2");
  EXPECT_EQ(r.form, (platform::http::Values{{"goods", {"friend_group_1"}},
                                            {"orderid", {"x&goods=friend_group_2"}}}));
  EXPECT_TRUE(r.signature_ok);
}

// Three different stops: an item map that holds another goods' id, a plain list in place of a map,
// and a server that no longer answers. Only the first is left out of the error log.
TEST_F(FriendDeliveryTest, DeliveriesThatCannotBeSentAreRecorded) {
  EXPECT_FALSE(FriendDelivery(FriendOrder("a:1:{s:14:\"friend_group_2\";i:77;}")));
  EXPECT_TRUE(Logged("ERR").empty()) << "an id for another goods is no error line";
  EXPECT_FALSE(FriendDelivery(FriendOrder("a:1:{i:0;i:77;}")));
  EXPECT_TRUE(Logged("ERR", "2612261020300001 亲友圈商品解析失败！"));
  EXPECT_TRUE(Got().empty());

  server_.Stop();
  EXPECT_FALSE(FriendDelivery(FriendOrder("a:1:{s:14:\"friend_group_1\";i:77;}")));
  std::vector<std::string> fails = FailMessages();
  ASSERT_EQ(fails.size(), 3u);
  EXPECT_EQ(fails[0], "亲友圈商品缺少亲友圈ID");
  EXPECT_EQ(fails[1], "亲友圈商品解析失败！");
  // The rest of the text comes from the failed connection and is not fixed.
  EXPECT_TRUE(fails[2].starts_with("亲友圈请求失败: ")) << fails[2];
}

TEST_F(FriendDeliveryTest, ASecretThatIsNotEightLettersAndDigitsSendsNothing) {
  // The values cover an empty secret, one character too few, one too many, and the right length
  // with a character that is neither letter nor digit.
  for (const char* secret : {"", "ab12CD3", "ab12CD34x", "ab12-D34"}) {
    SCOPED_TRACE(secret);
    db_.Query("DELETE FROM prop_fail");
    // Starts from the record in force, so the secret is the only setting that changes.
    configs::ConfAPI conf = configs::GetConf();
    conf.Deploy.FriendSecret = secret;
    ASSERT_TRUE(configs::reload(conf).has_value());
    EXPECT_FALSE(FriendDelivery(FriendOrder("a:1:{s:14:\"friend_group_1\";i:77;}")));
    EXPECT_EQ(FailMessages(), std::vector<std::string>{"亲友圈密钥未配置"});
  }
  EXPECT_TRUE(Got().empty());
  EXPECT_TRUE(Logged("ERR",
                     "2612261020300001 deploy.friend_secret is not 8 letters and digits: "
                     "delivery not sent"));
}

}  // namespace
}  // namespace options
