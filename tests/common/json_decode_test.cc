/*
 * Checks how JSON text is decoded into a record whose field table maps members to JSON names.
 * Well-typed input fills the record, one mistyped field makes the call fail while its neighbour is
 * still filled, and text that does not parse leaves the record as it was.
 */
#include <gtest/gtest.h>

#include "base/record.h"
#include "common/utils/utils.h"

namespace common::utils {
namespace {

struct Player {
  uint64_t ID = 0;
  std::string RegDate;
  int64_t VipValue = 0;
  static const base::FieldTable<Player>& Fields() {
    static const base::FieldTable<Player> t{
        "Player",
        {
            {&Player::ID, "ID", {.json = "id"}},
            {&Player::RegDate, "RegDate", {.json = "regdate"}},
            {&Player::VipValue, "VipValue", {.json = "vipvalue"}},
        },
    };
    return t;
  }
};

TEST(JsonDecodeInto, FillsWhatFitsAndLogsTheError) {
  Player p;
  ASSERT_TRUE(JsonDecodeWithError(R"({"id":12,"regdate":"2021-03-07","vipvalue":5})", p));
  EXPECT_EQ(p.ID, 12u);
  EXPECT_EQ(p.RegDate, "2021-03-07");

  Player q;
  // Captured around this one call because JsonDecode reports its error on stderr, input text
  // included, besides returning false.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(JsonDecode(R"({"id":"12","regdate":"x"})", q));
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(q.RegDate, "x") << "the fields that fit are filled";
  EXPECT_NE(line.find(R"( Json Decode[{"id":"12","regdate":"x"}] Error:json: cannot unmarshal )"
                      R"(string into field id of type uint64)"),
            std::string::npos)
      << line;

  // The closing brace is missing here. The nonzero preset tells a record left alone from one reset
  // to 0.
  Player untouched;
  untouched.VipValue = 3;
  EXPECT_FALSE(JsonDecodeWithError(R"({"vipvalue":9)", untouched));
  EXPECT_EQ(untouched.VipValue, 3) << "malformed JSON fills nothing";
}

}  // namespace
}  // namespace common::utils
