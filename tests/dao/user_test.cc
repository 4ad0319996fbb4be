// The user data records against the test Redis and MariaDB and the MongoDB stand-in: seeding a
// document once from the Redis hash, "$set" and "$inc" updates, the MySQL mirror's merge, the
// paid total, and every MongoDB operation with the stand-in away or not configured.
#include "dao/user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dao/cas.h"
#include "dao/store_fixture.h"
#include "platform/mongo/client.h"

namespace dao {
namespace {

using testing::StoreTest;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// MongoDB is left unconfigured until a test calls StartMongo, which lets the same fixture cover
// the cases without it.
class UserTest : public StoreTest {
 protected:
  void SetUp() override {
    // This has to come before StoreTest::SetUp, which points the ext handle at the database only
    // if it already exists.
    UseExtDatabase();
    StoreTest::SetUp();
  }
  // The user's Redis hash as the game servers keep it, with names MongoDB cannot take.
  void SeedRedis(const std::string& id) {
    // Four of the six names contain a dot, a dollar sign, a slash or a backslash. Only ok and
    // reg_time should ever reach a document.
    redis_.Command({"HSET", "user_" + id, "a.b", "1", "x$", "2", "c/d", "3", "e\\f", "4", "ok",
                    "yes", "reg_time", "2020-01-02 03:04:05"});
  }
  // Reads the document directly, because ReadMongoUserInfo leaves out values that are not text,
  // such as counters. -1 means no document, a failed read or no such key; -2 means the value is
  // not an integer.
  int64_t MongoInt(const std::string& id, const std::string& key) {
    base::Result<platform::mongo::Document> doc =
        configs::GetMongoInstance()->FindOne(kUserCollection, id);
    if (!doc || !doc->contains(key)) return -1;
    const base::Value& v = doc->at(key);
    return v.AsInt() ? *v.AsInt() : -2;
  }
};

TEST_F(UserTest, RedisHashDropsFieldNamesMongoCannotHold) {
  SeedRedis("42");
  // The id may be text or a number: "42" here and 42 below both lead to the hash user_42.
  base::Result<UserData> got = GetRedisUserInfo(base::Value("42"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (UserData{{"ok", "yes"}, {"reg_time", "2020-01-02 03:04:05"}}));
  EXPECT_EQ(GetRedisUserInfo(42).value_or(UserData{{"x", "x"}}),
            (UserData{{"ok", "yes"}, {"reg_time", "2020-01-02 03:04:05"}}));

  // A missing key is an empty map, not an error. The fallback value is deliberately not empty, so
  // a failed read cannot pass for this result.
  EXPECT_EQ(GetRedisUserInfo(43).value_or(UserData{{"x", "x"}}), UserData{}) << "no such key";
  // An id that is not a number is read as 0. With a plain text stored under user_0 the read must
  // fail, which shows both that conversion and that the Redis error reaches the caller.
  redis_.Command({"SET", "user_0", "a text"});
  EXPECT_FALSE(GetRedisUserInfo("not a number").has_value()) << "user_0 is not a hash";
}

TEST_F(UserTest, DocumentIsSeededOnceThenSetAndIncremented) {
  StartMongo();
  SeedRedis("42");
  // The document expected after the first read: the two usable Redis fields, the id as text, and
  // the fixed clock's time as updatetime.
  const UserData seeded = {{"_id", "42"},
                           {"ok", "yes"},
                           {"reg_time", "2020-01-02 03:04:05"},
                           {"updatetime", "2026-12-26 10:20:30"}};
  EXPECT_EQ(ReadMongoUserInfo(42).value(), seeded);
  // The first read succeeds, yet the miss that led to the seeding leaves one error line. The later
  // check that the count is still 1 shows that the second read found the document.
  EXPECT_EQ(Logged("ERR"), (std::vector<std::string>{"[user_mongo]获取用户信息错误:42 " +
                                                     platform::mongo::ErrNoDocuments().Text()}));
  EXPECT_EQ(mongo_.Count("users", "user_redis"), 1u);

  // Redis changes after the seeding. From then on the document is the source, so neither the
  // changed field nor the new one may appear.
  redis_.Command({"HSET", "user_42", "ok", "changed", "new", "field"});
  EXPECT_EQ(ReadMongoUserInfo("42").value(), seeded) << "Redis is not read again";
  EXPECT_EQ(Logged("ERR").size(), 1u);

  auto finds = [&] {
    std::vector<std::string> all = mongo_.Commands();
    return std::count(all.begin(), all.end(), "find");
  };
  // The reads above already sent find commands, so the check compares with this count and not with
  // zero.
  const auto found = finds();
  // The number entries are stored as text: the read at the end returns "5" and "1.5", while the
  // integer counter is missing from it.
  EXPECT_TRUE(UpdateMongoUserInfo({{"n", 5}, {"ok", "set"}, {"f", 1.5}}, "42"));
  EXPECT_EQ(finds(), found) << "a stored user's write is the update alone";
  // An update without entries is a success and leaves the document as it was.
  EXPECT_TRUE(UpdateMongoUserInfo({}, "42"));
  // The counter does not exist yet, so the first call makes it 1. The second call names the same
  // user by text and has to reach the same document.
  ASSERT_TRUE(UpdateUserInc(42, "rechargetimes").has_value());
  ASSERT_TRUE(UpdateUserInc("42", "rechargetimes").has_value());
  EXPECT_EQ(MongoInt("42", "rechargetimes"), 2);

  UserData want = seeded;
  want["n"] = "5";
  want["ok"] = "set";
  want["f"] = "1.5";
  EXPECT_EQ(ReadMongoUserInfo(42).value(), want) << "the counter is not text";
  EXPECT_EQ(mongo_.Count("users", "user_redis"), 1u);
}

TEST_F(UserTest, WritesToAUserWithoutDocumentMakeOne) {
  StartMongo();
  SeedRedis("7");
  // Both users have a Redis hash, so the missing Redis fields of user 7 below come from how the
  // increment works and not from a lack of data.
  SeedRedis("8");

  // The increment creates a document with only the id and the counter. Later reads find that
  // document, so the user's Redis fields are no longer brought in.
  ASSERT_TRUE(UpdateUserInc(7, "rechargetimes").has_value());
  EXPECT_EQ(MongoInt("7", "rechargetimes"), 1);
  EXPECT_EQ(ReadMongoUserInfo(7).value(), (UserData{{"_id", "7"}}))
      << "found: no seeding from Redis";

  // Setting fields for a user without a document does bring in the Redis hash first. The new entry
  // wins over it: ok becomes "mine", not "yes".
  EXPECT_TRUE(UpdateMongoUserInfo({{"ok", "mine"}, {"tjlb_order_time", "1_2"}}, "8"));
  EXPECT_EQ(ReadMongoUserInfo(8).value(), (UserData{{"_id", "8"},
                                                    {"ok", "mine"},
                                                    {"reg_time", "2020-01-02 03:04:05"},
                                                    {"tjlb_order_time", "1_2"}}))
      << "Redis fields, _id and the entries; no updatetime";
}

// A read that fails is never taken for a user without a document: nothing is seeded or inserted
// over the stored fields, and the caller gets the error.
TEST_F(UserTest, AFailedFindIsAFailureNeverAMissingDocument) {
  StartMongo();
  SeedRedis("42");
  // The stored document differs from the Redis hash on purpose, so any seeding over it would be
  // visible.
  ASSERT_TRUE(mongo_.Seed("users", "user_redis", R"({"_id": "42", "goods1": "5"})").has_value());
  auto count = [&](const std::string& prefix) {
    std::vector<std::string> errors = Logged("ERR");
    return std::count_if(errors.begin(), errors.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  };
  auto commands = [&](const std::string& name) {
    std::vector<std::string> all = mongo_.Commands();
    return std::count(all.begin(), all.end(), name);
  };

  // A server error on the find.
  mongo_.FailNextCommands(1, 2, "find refused", "find");
  base::Result<UserData> read = ReadMongoUserInfo(42);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), "find refused");
  EXPECT_EQ(count("[user_mongo]获取用户信息错误:42 find refused"), 1);
  // The failure covers one command and was used up by the read above, so it has to be set again.
  mongo_.FailNextCommands(1, 2, "find refused", "find");
  EXPECT_FALSE(ReadMongoUserInfo(42).has_value()) << "again: the failure, never an empty map";
  // A write starts with an update. Its failure must end the call: falling back to an insert, as
  // for a missing document, could replace the stored goods1.
  mongo_.FailNextCommands(1, 2, "update refused", "update");  // a write's first command
  base::Status refused = UpdateMongoUserInfo({{"goods1", "1"}}, "42");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "update refused");
  EXPECT_EQ(commands("insert"), 0);
  EXPECT_EQ(mongo_.Find("users", "user_redis", R"({"_id": "42"})"),
            R"({ "_id" : "42", "goods1" : "5" })");

  // The server away altogether.
  ASSERT_TRUE(mongo_.SetListening(false).has_value());
  // Refusing new connections is not enough, since those already open would go on serving the
  // client.
  mongo_.DropConnections();
  EXPECT_FALSE(ReadMongoUserInfo(42).has_value());
  // The line for a failed insert never appears, so the read did not even try to seed.
  EXPECT_EQ(count("[user_mongo]插入失败:"), 0);
  EXPECT_FALSE(UpdateMongoUserInfo({{"ok", "x"}}, "42"));
  std::vector<std::string> out = Stdout();
  // Two lines in all, one for the refused update earlier and one for this one; the failed reads
  // print nothing here. The second is the one looked at below.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[1].starts_with("[user_mongo]错误,42 ")) << out[1];
  EXPECT_FALSE(UpdateUserInc(42, "rechargetimes").has_value());
  EXPECT_EQ(commands("insert"), 0);

  ASSERT_TRUE(mongo_.SetListening(true).has_value());
  // The same handle works again once the server is back, and goods1 is still there beside the new
  // value.
  EXPECT_TRUE(UpdateMongoUserInfo({{"ok", "back"}}, "42"));
  EXPECT_EQ(ReadMongoUserInfo(42).value(),
            (UserData{{"_id", "42"}, {"goods1", "5"}, {"ok", "back"}}));
}

// The rule of the compare-and-set tests: one more than the stored count under key.
UserRule PlusOne(const std::string& key) {
  // The key is captured by value because the returned rule outlives this function's parameter. A
  // missing key counts as 0, so the first result is "1"; a stored text that does not start as a
  // number makes stoll throw.
  return [key](const UserData& stored) {
    auto it = stored.find(key);
    const int64_t n = it == stored.end() ? 0 : std::stoll(it->second);
    return UserData{{key, std::to_string(n + 1)}};
  };
}

TEST_F(UserTest, CompareAndSetWritesOnlyOverTheValueItRead) {
  StartMongo();
  ASSERT_TRUE(mongo_.Seed("users", "user_redis", R"({"_id": "5", "n": "1", "m": "7"})"));
  // One call: the user, what the caller claims to have read, the key the rule raises, the text
  // expected in the end, and how many tries may fail on the way.
  struct Case {
    std::string name;
    std::string user;
    UserData read;  // what the caller read before
    std::string key;
    std::string want;
    int conflicts;
  } cases[] = {
      {"read is current", "5", {{"_id", "5"}, {"n", "1"}, {"m", "7"}}, "n", "2", 0},
      {"read is stale", "5", {{"_id", "5"}, {"n", "1"}}, "n", "3", 1},
      {"read saw no value, one is stored", "5", {{"_id", "5"}}, "m", "8", 1},
      {"no value stored", "5", {{"_id", "5"}}, "z", "1", 0},
      {"no document yet", "77", {}, "n", "1", 1},
  };
  // The cases share user 5 and depend on their order. The first raises n from 1 to 2; the second
  // still claims to have read 1, so its write misses, it reads 2 and stores 3. The third saw no m
  // although 7 is stored, so it takes one conflict to reach 8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<UserCas> done = CasMongoUserInfo(c.user, c.read, PlusOne(c.key));
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    EXPECT_EQ(done->conflicts, c.conflicts);
    // Only the key that the rule returned is reported as written, not the whole document.
    EXPECT_EQ(done->written, (UserData{{c.key, c.want}}));
    EXPECT_EQ(ReadMongoUserInfo(c.user).value().at(c.key), c.want);
  }

  // Texts equal to the stored ones need no write.
  const size_t before = mongo_.Commands().size();
  // The rule hands back the stored n unchanged.
  base::Result<UserCas> same =
      CasMongoUserInfo("5", ReadMongoUserInfo(5).value(), [](const UserData& d) {
        return UserData{{"n", d.at("n")}};
      });
  ASSERT_TRUE(same.has_value());
  std::vector<std::string> after = mongo_.Commands();
  // Only commands sent after the mark are counted. The read may add others, but there must be no
  // update.
  EXPECT_EQ(std::count(after.begin() + before, after.end(), "update"), 0);
}

TEST_F(UserTest, ConcurrentCompareAndSetsLoseNoIncrement) {
  StartMongo();
  ASSERT_TRUE(mongo_.Seed("users", "user_redis", R"({"_id": "6"})"));
  std::vector<std::thread> writers;
  // Four threads with 25 increments each must end at exactly 100. A write that ignored a change
  // made since its read would leave a smaller number, and a call that ran out of tries would fail
  // its own check.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < 25; ++i) {
        // Every writer starts from the same old read, the worst case.
        EXPECT_TRUE(CasMongoUserInfo("6", {{"_id", "6"}}, PlusOne("c")).has_value());
      }
    });
  }
  // All writers have to finish before the total is read.
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(ReadMongoUserInfo(6).value().at("c"), "100");
}

TEST_F(UserTest, CompareAndSetGivesUpWhenTheValueKeepsChanging) {
  StartMongo();
  ASSERT_TRUE(mongo_.Seed("users", "user_redis", R"({"_id": "8", "n": "0"})"));
  int rereads = 0;
  // Each re-read finds the value changed again before the write.
  UserReader racing = [&]() -> base::Result<UserData> {
    // The value is read before it is changed, so what this returns is out of date by the time the
    // compare-and-set uses it.
    UserData seen = ReadMongoUserInfo(8).value();
    EXPECT_TRUE(UpdateMongoUserInfo({{"n", std::to_string(100 + ++rereads)}}, "8"));
    return seen;
  };
  // The first read passed in has no n while "0" is stored, so the first try already conflicts.
  // Each later try gets its read from racing.
  base::Result<UserCas> done = CasMongoUserInfo("8", {{"_id", "8"}}, PlusOne("n"), racing);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().Is(ErrCasExhausted()));
  // The first try uses the caller's read, so there is one re-read fewer than there are tries.
  EXPECT_EQ(rereads, kCasTries - 1);
  // What remains is the last value written by racing itself.
  EXPECT_EQ(ReadMongoUserInfo(8).value().at("n"), std::to_string(100 + rereads))
      << "nothing written";
  EXPECT_TRUE(Logged("ERR").back().starts_with("cas gave up: user data 8")) << Logged("ERR").back();
}

TEST_F(UserTest, ConcurrentIncrementsOfANewUserMakeOneDocument) {
  StartMongo();
  std::vector<std::thread> writers;
  // Eight threads start at once on a user without a document. Each call has to succeed even when
  // another thread creates the document first, and the count of 8 shows that no increment was
  // lost.
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([] { EXPECT_TRUE(UpdateUserInc(31, "rechargetimes").has_value()); });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(mongo_.Count("users", "user_redis"), 1u);
  EXPECT_EQ(MongoInt("31", "rechargetimes"), 8);
}

TEST_F(UserTest, WithoutMongoEveryOperationFailsAndTouchesNothing) {
  // The hash exists, yet the read below must fail: Redis is no substitute when MongoDB is not
  // configured.
  SeedRedis("42");
  EXPECT_FALSE(ReadMongoUserInfo(42).has_value());
  EXPECT_EQ(Logged("ERR"),
            (std::vector<std::string>{"[user_mongo]获取用户信息错误:42 " + ErrNoMongo().Text()}));
  base::Status set = UpdateMongoUserInfo({{"ok", "x"}}, "42");
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(set.error().Is(ErrNoMongo()));
  // A failed write reports on standard output, while the failed read above went to the logger.
  EXPECT_EQ(Stdout(), (std::vector<std::string>{"[user_mongo]错误,42 " + ErrNoMongo().Text()}));
  base::Status inc = UpdateUserInc(42, "rechargetimes");
  ASSERT_FALSE(inc.has_value());
  EXPECT_TRUE(inc.error().Is(ErrNoMongo()));
}

TEST_F(UserTest, MirrorMergesNewEntriesOverTheStoredOnes) {
  StartMongo();
  SeedRedis("9");
  auto data = [&](int64_t user) {
    return ext_->Query("SELECT data FROM user_redis WHERE userid = " + std::to_string(user));
  };

  // Stored JSON: its keys stay, the new entry wins.
  ext_->Exec(R"(INSERT INTO user_redis SET userid = 5, data = '{"g":"old","a":"1","n":2}')");
  // User 5 has neither a document nor a Redis hash, so the kept keys can only come from the row.
  // The result has its keys sorted, g is replaced, and n stays the number 2 instead of turning
  // into text.
  EXPECT_EQ(UserRedisModel{.UserID = 5}.AddOrUpdate({{"g", "new"}}).value_or(-1), 1);
  EXPECT_EQ(data(5), (Rows{{R"({"a":"1","g":"new","n":2})"}}));

  // No row: the kept keys come from the user's document, seeded here from Redis.
  base::Result<int64_t> made = UserRedisModel{.UserID = 9}.AddOrUpdate({{"goods3", "{\"c\":1}"}});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ(data(9),
            (Rows{{R"({"_id":"9","goods3":"{\"c\":1}","ok":"yes",)"
                   R"("reg_time":"2020-01-02 03:04:05","updatetime":"2026-12-26 10:20:30"})"}}));

  // Stored text that does not parse: one error line, then the document's keys are kept.
  ext_->Exec("UPDATE user_redis SET data = 'not json' WHERE userid = 9");
  // The document now says "doc" where the row last said "yes", so the result below shows that the
  // keys were taken from the document. goods3 is gone, because it was held only in the row's text
  // that was overwritten.
  EXPECT_TRUE(UpdateMongoUserInfo({{"ok", "doc"}}, "9"));
  EXPECT_EQ(UserRedisModel{.UserID = 9}.AddOrUpdate({{"g", "new"}}).value_or(-1), 1);
  EXPECT_EQ(data(9),
            (Rows{{R"({"_id":"9","g":"new","ok":"doc",)"
                   R"("reg_time":"2020-01-02 03:04:05","updatetime":"2026-12-26 10:20:30"})"}}));
  std::vector<std::string> errors = Logged("ERR");
  ASSERT_FALSE(errors.empty());
  // The last error line carries the parse error, the text that could not be read and the new
  // entries, so the lost content can still be found in the log.
  EXPECT_TRUE(errors.back().starts_with("更新user_redis表失败:json解析错误:")) << errors.back();
  EXPECT_TRUE(
      errors.back().ends_with(" 原数据:not json 要新增的数据:map[g:new] ,同步redis数据到数据库"))
      << errors.back();
}

TEST_F(UserTest, ConcurrentMirrorMergesLoseNoEntry) {
  StartMongo();
  ASSERT_TRUE(mongo_.Seed("users", "user_redis", R"({"_id": "21"})"));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The writers use separate keys, t * 4 + i: thread 2 in round 3 writes k11. All sixteen end up
    // in one JSON text, so a merge based on an old read would drop another thread's key.
    writers.emplace_back([t] {
      for (int i = 0; i < 4; ++i) {
        base::Result<int64_t> done =
            UserRedisModel{.UserID = 21}.AddOrUpdate({{"k" + std::to_string(t * 4 + i), "v"}});
        EXPECT_TRUE(done.has_value()) << done.error().Text();
      }
    });
  }
  for (std::thread& w : writers) w.join();
  std::string want = R"({"_id":"21")";
  std::vector<std::string> keys;
  for (int k = 0; k < 16; ++k) keys.push_back("k" + std::to_string(k));
  // The keys are sorted as text, as in the stored JSON: k1 is followed by k10, not k2. The
  // underscore sorts before k, so _id comes first.
  std::sort(keys.begin(), keys.end());
  for (const std::string& k : keys) want += ",\"" + k + "\":\"v\"";
  EXPECT_EQ(ext_->Query("SELECT data FROM user_redis WHERE userid = 21"), (Rows{{want + "}"}}));
}

TEST_F(UserTest, MirrorReadAndRefusals) {
  // Without a row the result carries the requested user and an empty Data, so a caller tells the
  // two cases apart by Data.
  base::Result<UserRedisModel> missing = UserRedisModel{.UserID = 3}.Get(3);
  ASSERT_TRUE(missing.has_value()) << "no row is no error";
  EXPECT_EQ(missing->UserID, 3);
  EXPECT_EQ(missing->Data, "");

  // No UserID is set, so the call is refused. The error quotes the model's own Data, and the count
  // below shows that no row was written.
  base::Result<int64_t> refused = UserRedisModel{.Data = "{}"}.AddOrUpdate({{"g", "x"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "user_redis update error, data:{}");
  EXPECT_EQ(ext_->Query("SELECT COUNT(*) FROM user_redis"), (Rows{{"0"}}));

  ext_->Exec("INSERT INTO user_redis SET userid = 3, data = '{}'");
  // Create is a plain insert: on an existing row it fails, where AddOrUpdate would merge.
  base::Result<int64_t> twice = UserRedisModel{.UserID = 3, .Data = "{}"}.Create();
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Text().starts_with("user_redis insert error, Duplicate entry"))
      << twice.error().Text();
  EXPECT_TRUE(
      twice.error().Text().ends_with(",INSERT INTO `user_redis` (`userid`, `data`) VALUES (?, ?)"));
}

TEST_F(UserTest, PaidMoneyIsAddedToTheUsersRow) {
  ext_->Exec("INSERT INTO user SET id = 11, money = 100");
  UserModel users;
  // The amount is added to the stored one, 100 + 600 = 700, and the result is the number of rows
  // changed. For user 12 that is 0, and no row is created.
  EXPECT_EQ(users.UpdateMoney(11, 600).value_or(-1), 1);
  EXPECT_EQ(users.UpdateMoney(12, 600).value_or(-1), 0) << "no such user: no error";
  EXPECT_EQ(ext_->Query("SELECT id, money FROM user"), (Rows{{"11", "700"}}));
  std::vector<std::string> debug = Logged("DBG");
  ASSERT_EQ(debug.size(), 4u);
  EXPECT_EQ(debug[0], "修改订单金额：UPDATE `user` SET `money` = `money` + ? WHERE `id` = ?");
  EXPECT_EQ(debug[1], "订单更新信息：1 <nil>");
  EXPECT_EQ(debug[3], "订单更新信息：0 <nil>");
}

}  // namespace
}  // namespace dao
