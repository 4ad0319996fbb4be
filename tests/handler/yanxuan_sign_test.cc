// The partner's signature scheme: the signed text, the digest under the shared key and its
// check, against digests computed apart from our code.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "handler/yanxuan_notify.h"

namespace handler {
namespace {

// Checks signing and verification against fixed digests, so a mistake shared by AddMd5 and
// VerifyMd5 cannot cancel itself out. JoinStr makes the name=value text without the sign entry;
// AddMd5 appends the key as a last pair and gives the MD5 in upper-case hex. VerifyMd5 compares
// that digest with the sign entry of the same map.
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
// MD5("money=600&orderNo=2612261234567001&key=0123456789abcdef0123456789abcdef").
constexpr char kSign[] = "418217BFB95717FEBA8B4107757B569A";

using Params = std::map<std::string, std::string>;

TEST(PartnerSignTest, SignedTextAndDigest) {
  struct Case {
    Params params;
    std::string text;
    std::string sign;
  };
  for (const Case& c : {
           // The map sorts by name, so money comes before orderNo however the caller lists them.
           // Leaving sign out lets a receiver rebuild the text from the full set of parameters it
           // was sent.
           Case{{{"orderNo", "2612261234567001"}, {"money", "600"}, {"sign", "x"}},
                "money=600&orderNo=2612261234567001",
                kSign},
           // Empty values stay in; the sign is never signed.
           Case{{{"orderNo", ""}, {"money", "600"}},
                "money=600&orderNo=",
                "4C44DF2DFF861714346B375817C8F945"},
       }) {
    SCOPED_TRACE(c.text);
    auto [text, st] = JoinStr(c.params);
    EXPECT_TRUE(st);
    EXPECT_EQ(text, c.text);
    auto [sign, st2] = AddMd5(c.params, kKey);
    EXPECT_TRUE(st2);
    EXPECT_EQ(sign, c.sign);
  }
}

TEST(PartnerSignTest, VerifyIgnoresCaseOnly) {
  struct Case {
    std::string name;
    std::optional<std::string> sign;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"upper-case", kSign, true},
           {"lower-case", "418217bfb95717feba8b4107757b569a", true},
           {"one digit off", "418217BFB95717FEBA8B4107757B569B", false},
           {"a prefix", "418217BFB95717FEBA8B4107757B569", false},
           {"empty", "", false},
           {"absent", std::nullopt, false},
       }) {
    SCOPED_TRACE(c.name);
    Params p = {{"orderNo", "2612261234567001"}, {"money", "600"}};
    // Absent and empty are separate cases: nullopt adds no entry, while an empty text adds one
    // with no value. Both must fail with the same message as a wrong digest.
    if (c.sign) p["sign"] = *c.sign;
    auto [ok, msg] = VerifyMd5(p, kKey);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(msg, c.ok ? "" : "验证签名失败");
  }
  // Another key signs differently.
  EXPECT_FALSE(VerifyMd5({{"orderNo", "2612261234567001"}, {"money", "600"}, {"sign", kSign}},
                         "fedcba9876543210fedcba9876543210")
                   .first);
}

}  // namespace
}  // namespace handler
