/*
 * Checks that Authcode turns text into a token and back, under a clock that stands still until a
 * test moves it. The clock reading decides both the token's readable prefix and its expiry, which
 * is why whole tokens can be compared with fixed texts. Failures are seen in two places, an empty
 * result and a line on standard error, so the fixture's Decode captures that stream around the
 * call and returns both.
 */
#include "common/utils/authcode.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/stdlog.h"
#include "common/utils/utils.h"

namespace common::utils {
namespace {

// The clock reading at the start of each test. The fixed tokens below hold for this value only.
constexpr int64_t kNow = 1600000000;

class AuthcodeTest : public ::testing::Test {
 protected:
  // The clock is handed over as a pointer to a member, so TearDown has to take it back before the
  // fixture is destroyed.
  void SetUp() override {
    clock_.Set(base::FromUnixSeconds(kNow));
    base::SetClock(&clock_);
  }
  void TearDown() override { base::SetClock(nullptr); }

  // The decode of token, and the plain-logger output it caused.
  std::pair<std::string, std::string> Decode(const std::string& token, auto... params) {
    // Only one capture of standard error can be active at a time, so Decode must not be called
    // between another capture and its end.
    testing::internal::CaptureStderr();
    std::string text = Authcode(token, false, params...);
    return {text, testing::internal::GetCapturedStderr()};
  }

  base::FakeClock clock_;
};

TEST_F(AuthcodeTest, KnownTokensAndRoundTrips) {
  // Tokens worked out from the cipher's definition for this clock reading.
  EXPECT_EQ(Authcode("userid=7&goods=goods152", true, "pay-key"),
            "1becc2cd25mLoBNNWMXTBIk0Rfz/hDF6nQ956U9otBGVimx5gOa8Xe8WzVzUOXYD1LN3svu01xLA");
  EXPECT_EQ(Authcode("", true, "", 60, 0), "sEP7HpXkhkoET0tOXnQsigAVTZCOcoYtF0U");
  EXPECT_EQ(Authcode("中文", true, "pay-key", 0, 40),
            "8390487c92ce22dc092e2d1becc2cd25t3FcCYZ6XMxmEI7sxJu4kfB679nalB5Xaj2WBibT+RA")
      << "a prefix length above 32 counts as 32";

  // The comments on sizes follow from 26 bytes in front of the text: "" gives 26 bytes and 35
  // Base64 characters, "ab" gives 28 and 38, "a" gives 27 and 36. Together they cover each ending
  // that unpadded Base64 can have.
  struct Case {
    std::string text;
    int key_len;
  } cases[] = {
      {"userid=7&goods=goods152", 10},
      {"", 10},    // a payload of exactly 26 bytes; Base64 part of 4k+3 characters without "="
      {"ab", 10},  // 4k+2 characters
      {"a", 32},   // 4k characters
      {"中文 and \"quotes\"", 0},
      {"b", 40},
      {"c", -3},
      {std::string(1000, 'x'), 1},
  };
  for (const auto& c : cases) {
    std::string token = Authcode(c.text, true, "k", 0, c.key_len);
    // Lengths outside 0 to 32 are clamped: 40 counts as 32 and -3 as 0.
    int prefix = std::clamp(c.key_len, 0, 32);
    EXPECT_EQ(token.find('='), std::string::npos);
    EXPECT_EQ(Authcode(token, false, "k", 0, c.key_len), c.text) << c.key_len;
    // With length 10 this takes the digest's last ten digits, the "1becc2cd25" that opens the
    // first known token. With length 0 both sides are empty.
    EXPECT_EQ(token.substr(0, prefix), Md5Sum(std::to_string(kNow)).substr(32 - prefix))
        << "the prefix is the end of the clock reading's digest";
    if (prefix == 0) {
      EXPECT_EQ(token, Authcode(c.text, true, "k", 0, 0)) << "no prefix: the same every time";
    }
  }
  // The service's own call: decode with a key and nothing else (prefix 10). The default key
  // serves an empty key.
  EXPECT_EQ(Authcode(Authcode("body", true, "app-key"), false, "app-key"), "body");
  EXPECT_EQ(Authcode(Authcode("body", true, ""), false, AuthcodeDefaultKey()), "body");
  // An argument after the prefix length does not change the result.
  EXPECT_EQ(Authcode(Authcode("body", true, "x"), false, "x", 0, 10, "ignored"), "body");
}

TEST_F(AuthcodeTest, FailuresGiveEmptyTextAndOneLine) {
  std::string token = Authcode("secret body", true, "right", 60);
  // A wrong key, an altered check, altered text and an altered prefix all give this same line, so
  // the log does not tell them apart.
  std::string check_line = base::StdLogLine(
      "authcode error:\"check failed: token expired, altered or made with "
      "another key\"");
  // After the ten prefix characters, character 30 is Base64 character 20 and starts at payload
  // byte 15, within the first 26; character 50 starts at byte 30, in the text. The short payload
  // keeps ten Base64 characters, which hold only 7 bytes.
  struct Case {
    std::string name;
    std::string token;
    std::string key;
    std::string line;
  } cases[] = {
      {"wrong key", token, "wrong", check_line},
      // Characters 30 and 50 encipher bytes of the check and of the text.
      {"altered check", token.substr(0, 30) + (token[30] == 'A' ? "B" : "A") + token.substr(31),
       "right", check_line},
      {"altered text", token.substr(0, 50) + (token[50] == 'A' ? "B" : "A") + token.substr(51),
       "right", check_line},
      {"altered prefix", (token[0] == 'a' ? "b" : "a") + token.substr(1), "right", check_line},
      {"empty base64", token.substr(0, 10), "right",
       base::StdLogLine("authcode error:\"auth[]textLen<=0\"")},
      {"short payload", token.substr(0, 20), "right",
       base::StdLogLine("authcode error:\"payload shorter than 26 bytes\"")},
      {"shorter than prefix", "abc", "right",
       base::StdLogLine("authcode error:\"token shorter than its key prefix\"")},
  };
  for (const auto& c : cases) {
    auto [text, log] = Decode(c.token, c.key);
    EXPECT_EQ(text, "") << c.name;
    EXPECT_EQ(log, c.line) << c.name;
  }

  // One capture spans both calls, so the expected output is their two lines in call order.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Authcode("x", "not a flag"), "");
  EXPECT_EQ(Authcode("x", true, "k", int64_t{5}), "") << "only the plain int kind counts";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            base::StdLogLine("authcode error:\"parameter 1 is not a flag\"") +
                base::StdLogLine("authcode error:\"parameter 3 is not an int\""));
}

// The expiry second itself is already too late: with 60 seconds the token decodes at kNow + 59 and
// fails at kNow + 60. A token made without an expiry still decodes ten years on.
TEST_F(AuthcodeTest, ExpiresAtTheExpirySecond) {
  std::string token = Authcode("t", true, "k", 60);
  std::string forever = Authcode("t", true, "k");
  clock_.Set(base::FromUnixSeconds(kNow + 59));
  EXPECT_EQ(Decode(token, "k").first, "t");
  clock_.Set(base::FromUnixSeconds(kNow + 60));
  EXPECT_EQ(Decode(token, "k").first, "");
  clock_.Set(base::FromUnixSeconds(kNow + 10 * 365 * 86400));
  EXPECT_EQ(Decode(forever, "k").first, "t");
}

}  // namespace
}  // namespace common::utils
