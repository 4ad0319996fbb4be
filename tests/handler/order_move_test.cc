// A status move whose answer the database lost: what the row read back with the confirmation's
// token decides, over a fake order store.
#include "handler/order_move.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "configs/config.h"
#include "platform/mysql/pool.h"

namespace handler {
namespace {

using Mark = base::Result<dao::LogPayModel::ConfirmState>;
using Count = base::Result<int64_t>;

constexpr const char* kOrderNo = "2612261020300001";
constexpr const char* kToken = "tok-ours";

base::Error Lost() {
  return platform::mysql::ErrOutcomeUnknown().WithText("lost connection during query");
}

// Answers from scripts, then the script's last answer again; records what it was asked.
struct FakeRow {
  std::deque<Count> updates;
  std::deque<Mark> marks;
  int update_calls = 0;
  int mark_calls = 0;

  template <class T>
  static T Next(std::deque<T>& script) {
    T answer = script.front();
    if (script.size() > 1) script.pop_front();
    return answer;
  }
  Count Update() {
    ++update_calls;
    return Next(updates);
  }
  options::OrderStore Store() {
    return {.get = {},
            .mark_paid = {},
            .confirm_mark =
                [this](std::string_view orderID) {
                  EXPECT_EQ(orderID, kOrderNo);
                  ++mark_calls;
                  return Next(marks);
                },
            .mark_delivered = {}};
  }
};

class MoveOrderTest : public testing::Test {
 protected:
  void SetUp() override { RecheckFor(5); }
  static void RecheckFor(int64_t seconds) {
    configs::ConfAPI conf;
    conf.ListenPort = 1;
    conf.Deploy.PaidRecheckTimeout = seconds;
    ASSERT_TRUE(configs::reload(conf));
  }
  static Moved Move(FakeRow& row, std::string_view token = kToken) {
    return MoveOrder(row.Store(), kOrderNo, token, 0, 1, [&] { return row.Update(); });
  }
};

TEST_F(MoveOrderTest, ALostAnswerIsDecidedByTheRowReadBack) {
  struct Case {
    std::string name;
    std::deque<Count> updates;
    std::deque<Mark> marks;
    bool moved;
    int64_t rows;
    int updates_sent;
  };
  const dao::LogPayModel::ConfirmState ours{.status = 1, .token = kToken};
  const dao::LogPayModel::ConfirmState theirs{.status = 1, .token = "tok-other"};
  const dao::LogPayModel::ConfirmState delivered{.status = 2, .token = kToken};
  const dao::LogPayModel::ConfirmState pending{.status = 0, .token = ""};
  const std::vector<Case> cases = {
      {"the row says we moved it", {base::Fail(Lost())}, {ours}, true, 0, 1},
      {"another confirmation moved it", {base::Fail(Lost())}, {theirs}, false, 0, 1},
      {"moved on past the target", {base::Fail(Lost())}, {delivered}, false, 0, 1},
      {"still pending: the resend applies", {base::Fail(Lost()), 1}, {pending}, true, 1, 2},
      {"the mark unreadable once, then ours",
       {base::Fail(Lost())},
       {base::Fail(base::Error("gone away")), ours},
       true,
       0,
       1},
      {"a resend that changed nothing, then the row tells",
       {base::Fail(Lost()), 0},
       {pending, theirs},
       false,
       0,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRow row{.updates = c.updates, .marks = c.marks};
    Moved got = Move(row);
    EXPECT_EQ(got.moved, c.moved);
    EXPECT_FALSE(got.unknown);
    EXPECT_EQ(got.rows, c.rows);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(row.update_calls, c.updates_sent);
  }
}

TEST_F(MoveOrderTest, AnsweredOrUnreadableWithoutTokenIsNotReadBack) {
  struct Case {
    std::string name;
    Count update;
    std::string token;
    bool moved;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"moved", 1, kToken, true, ""},
      {"no row changed", 0, kToken, false, ""},
      {"a plain failure", base::Fail(base::Error("syntax")), kToken, false, "syntax"},
      {"a lost answer without a token", base::Fail(Lost()), "", false,
       "lost connection during query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRow row{.updates = {c.update}, .marks = {base::Fail(base::Error("not asked"))}};
    Moved got = Move(row, c.token);
    EXPECT_EQ(got.moved, c.moved);
    EXPECT_FALSE(got.unknown);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(row.mark_calls, 0);
    EXPECT_EQ(row.update_calls, 1);
  }
}

TEST_F(MoveOrderTest, ARowThatNeverTellsIsUnknownAtTheRecheckTimeout) {
  RecheckFor(1);
  FakeRow row{.updates = {base::Fail(Lost())}, .marks = {base::Fail(base::Error("gone away"))}};
  Moved got = Move(row);
  EXPECT_FALSE(got.moved);
  EXPECT_TRUE(got.unknown);
  EXPECT_EQ(got.error, "gone away");
  // Read again after each pause until the second ran out; never resent while unread.
  EXPECT_GT(row.mark_calls, 1);
  EXPECT_EQ(row.update_calls, 1);
}

}  // namespace
}  // namespace handler
