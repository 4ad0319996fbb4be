// The Vantu stand-in spoken to with hand-built frames: the signature check, a player look-up,
// the faults on demand, down and up.
#include "standins/vantu/vantu.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/net/conn.h"

namespace standins {
namespace {

// appid 1001, seconds 1700000000, key k3y-secret: md5("1001&1700000000&k3y-secret").
const std::string kPrefix = "1001|1700000000|c842f3995b4d4cd0c8d1f32bbd944988";

// Both header words go out highest byte first, the length with its top bit set: a 10-byte payload
// starts with 80 00 00 0A, then the four id bytes.
std::string Frame(uint32_t id, const std::string& payload) {
  std::string f;
  uint32_t len = 0x80000000u | static_cast<uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(len >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(id >> shift));
  return f + payload;
}

class VantuStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vantu_.SetReporter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      reported_.emplace_back(line);
    });
    ASSERT_TRUE(vantu_.Start());
    ASSERT_TRUE(vantu_.SetPlayer(42, R"({"nick":"neo","id":42,"LoginData":{"id":42}})"));
  }
  std::unique_ptr<platform::net::Conn> Dial() {
    auto c = platform::net::Dial("tcp4", vantu_.Address());
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    return c ? std::move(*c) : nullptr;
  }
  // Sends one frame and gives the answer frame's bytes.
  std::string RoundTrip(platform::net::Conn& c, uint32_t id, const std::string& payload) {
    EXPECT_TRUE(c.WriteAll(Frame(id, payload)));
    std::string header(8, '\0');
    if (!c.ReadFull(header.data(), 8)) return "";
    size_t len = (static_cast<uint8_t>(header[2]) << 8) | static_cast<uint8_t>(header[3]);
    std::string body(len, '\0');
    EXPECT_TRUE(c.ReadFull(body.data(), len));
    return header + body;
  }

  std::vector<std::string> Reported() {
    std::lock_guard lock(mu_);
    return reported_;
  }

  std::mutex mu_;
  std::vector<std::string> reported_;
  // The id and key must be the ones hashed into kPrefix, or the signed requests would be refused.
  Vantu vantu_{VantuOptions{.appid = "1001", .authkey = "k3y-secret"}};
};

TEST_F(VantuStandInTest, AnswersSignedRequestsAndRefusesOthers) {
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  // The number after s is the text's length, 19 for this name. The expected answer has id before
  // nick, unlike the stored JSON, and no LoginData.
  const std::string call = "Cs19\"UserInfoNoLoginData\"a1{i42;}z";
  EXPECT_EQ(RoundTrip(*c, 7, kPrefix + '\0' + call),
            Frame(7, "Rs22\"{\"id\":42,\"nick\":\"neo\"}\"z"));
  // With client info behind the signature.
  EXPECT_EQ(RoundTrip(*c, 8, kPrefix + "|105|3|1" + '\0' + "Cs6\"CmdMsg\"a2{i42;e}z"),
            Frame(8, "Rs2\"ok\"z"));

  // Read before the refused requests go out, so just the two signed calls are counted.
  auto r = vantu_.Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].signature_ok);
  EXPECT_EQ(r[0].name, "UserInfoNoLoginData");
  EXPECT_EQ(r[1].client_info, "|105|3|1");

  // One wrong signature character, another application id, or no prefix at all.
  std::string bad = kPrefix;
  // The digest ends in 8, so this changes exactly one character.
  bad.back() = '9';
  const std::string refused = Frame(9, "Es17\"invalid signature\"z");
  // The three refusals share one connection, so a refusal must leave it open for the next request.
  EXPECT_EQ(RoundTrip(*c, 9, bad + '\0' + call), refused);
  EXPECT_EQ(RoundTrip(*c, 9, "1002" + kPrefix.substr(4) + '\0' + call), refused);
  EXPECT_EQ(RoundTrip(*c, 9, call), refused);
}

TEST_F(VantuStandInTest, MisbehavesOnDemandAndComesBack) {
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  // The zero byte is added as a char; as the literal "\0" it would add nothing.
  const std::string test = kPrefix + '\0' + "Cs4\"Test\"a1{uA}z";
  EXPECT_EQ(RoundTrip(*c, 1, test), Frame(1, "Es31\"Can't find this function Test()\"z"));
  vantu_.SetReply("Test", "pong");
  // Covers one request: number 2 is turned away and number 3 gets the reply set above.
  vantu_.StopServiceFor(1);
  EXPECT_EQ(RoundTrip(*c, 2, test), Frame(2, "Es15\"service stopped\"z"));
  EXPECT_EQ(RoundTrip(*c, 3, test), Frame(3, "Rs4\"pong\"z"));

  vantu_.CloseOnNext(1);
  EXPECT_EQ(RoundTrip(*c, 4, test), "");

  vantu_.Down();
  auto refused = platform::net::Dial("tcp4", vantu_.Address());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos);
  ASSERT_TRUE(vantu_.Up());
  auto again = Dial();
  ASSERT_NE(again, nullptr);
  // The reply set before Down is still given after Up.
  EXPECT_EQ(RoundTrip(*again, 5, test), Frame(5, "Rs4\"pong\"z"));
  // The first connection and the one after Up; the refused dial was not accepted.
  EXPECT_EQ(vantu_.Accepted(), 2);
}

// Every call is told in one line with its arguments and its answer, there before the answer.
TEST_F(VantuStandInTest, ReportsEveryCallBeforeItsAnswer) {
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  RoundTrip(*c, 1, kPrefix + '\0' + "Cs19\"UserInfoNoLoginData\"a1{i42;}z");
  RoundTrip(
      *c, 2,
      kPrefix + '\0' + "Cs6\"CmdMsg\"a2{i42;m2{s4\"type\"s7\"pop_pay\"s3\"ids\"a2{i1;i2;}}}z");
  RoundTrip(*c, 3, "1002" + kPrefix.substr(4) + '\0' + "Cs6\"CmdMsg\"a1{i42;}z");
  EXPECT_EQ(Reported(), (std::vector<std::string>{
                            R"(UserInfoNoLoginData(42) -> {"id":42,"nick":"neo"})",
                            "CmdMsg(42,{type:pop_pay,ids:[1,2]}) -> ok",
                            "CmdMsg(42) -> error: invalid signature",
                        }));
}

}  // namespace
}  // namespace standins
