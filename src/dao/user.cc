/*
 * Reads and writes a user's data in three places: the Redis hash user_<id>, a MongoDB document and
 * the JSON text of a user_redis row in MySQL. A missing document is seeded from Redis, and a
 * missing or undecodable row is rebuilt from the document. Writers that compute from what they
 * read go through RetryOnConflict: they write only while the stored values are still the ones
 * read, and otherwise read and compute again. The money update and the counter increment leave the
 * arithmetic to the database instead.
 */
#include "dao/user.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/sprintf.h"
#include "base/stdout.h"
#include "common/db/db.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "configs/conn.h"
#include "dao/cas.h"
#include "dao/log_pay.h"
#include "platform/mongo/client.h"
#include "platform/mysql/pool.h"

namespace dao {

namespace logs = common::logs;
namespace mongo = platform::mongo;

namespace {

// MongoDB field names may not hold these.
bool IsStorableFieldName(const std::string& name) {
  return name.find_first_of("\\/$.") == std::string::npos;
}

UserData TextFields(const mongo::Document& doc) {
  UserData out;
  for (const auto& [k, v] : doc) {
    // Fields that are not text are left out, such as a counter that UpdateUserInc created as a
    // number.
    if (const std::string* s = v.AsString()) out.emplace(k, *s);
  }
  return out;
}

mongo::Fields ToFields(const UserData& data) {
  mongo::Fields out;
  out.reserve(data.size());
  for (const auto& [k, v] : data) out.emplace_back(k, v);
  return out;
}

void PrintWriteFailure(const std::string& id, const base::Error& err) {
  base::StdoutLine("[user_mongo]错误," + id + " " + err.Text());
}

}  // namespace

const base::Error& ErrNoMongo() {
  // One shared object, made on the first call, for callers to compare with Is.
  static const base::Error e = base::Error::Sentinel("mongodb is not configured");
  return e;
}

base::Result<UserData> GetRedisUserInfo(const base::Value& userids) {
  // Going through text lets a number and its string form reach the same key: 7 and "7" both read
  // user_7.
  int64_t id = common::utils::Atoi(base::Text(userids));
  base::Result<std::map<std::string, std::string>> all =
      configs::GetRedis()->HGetAll(base::Sprintf("user_%d", id));
  if (!all) return base::Fail(std::move(all.error()));
  UserData out;
  for (auto& [k, v] : *all) {
    // The callers here insert this map as a MongoDB document, so names it may not hold are dropped
    // now.
    if (IsStorableFieldName(k)) out.emplace(k, std::move(v));
  }
  return out;
}

base::Result<UserData> ReadMongoUserInfo(const base::Value& userID) {
  const std::string id = base::Text(userID);
  auto failed = [&id](base::Error err) -> base::Result<UserData> {
    logs::Error("[user_mongo]获取用户信息错误:", id, " ", err.Text());
    return base::Fail(std::move(err));
  };
  // The shared pointer keeps the client alive until the call ends, even if the instance is
  // replaced meanwhile.
  std::shared_ptr<mongo::Client> db = configs::GetMongoInstance();
  if (db == nullptr) return failed(ErrNoMongo());
  base::Result<mongo::Document> doc = db->FindOne(kUserCollection, id);
  if (doc) return TextFields(*doc);
  // Only a document known to be missing is seeded. After any other failure the Redis copy could
  // hide newer data that the document holds.
  if (!doc.error().Is(mongo::ErrNoDocuments())) return failed(std::move(doc.error()));
  logs::Error("[user_mongo]获取用户信息错误:", id, " ", doc.error().Text());

  base::Result<UserData> seed = GetRedisUserInfo(id);
  if (!seed) return failed(std::move(seed.error()));
  // Assigned over whatever the hash holds under these names: the document must carry the id that
  // FindOne looks for.
  seed->insert_or_assign("_id", id);
  seed->insert_or_assign("updatetime", base::DateTimeText(base::Now()));
  base::Status st = db->InsertOne(kUserCollection, ToFields(*seed));
  if (!st && st.error().Is(mongo::ErrDuplicateKey())) {
    // Another writer made the document meanwhile: that one holds the user's data.
    doc = db->FindOne(kUserCollection, id);
    if (doc) return TextFields(*doc);
    return failed(std::move(doc.error()));
  }
  // The caller still gets the Redis data when the insert fails; as no document was stored, a later
  // read can try the seeding again.
  if (!st) logs::Error("[user_mongo]插入失败:", id, " ", st.error().Text());
  return *std::move(seed);
}

base::Status UpdateMongoUserInfo(const UserFields& data, const std::string& userID) {
  // Nothing to set is a success, even where MongoDB is not configured.
  if (data.empty()) return {};
  std::shared_ptr<mongo::Client> db = configs::GetMongoInstance();
  if (db == nullptr) {
    PrintWriteFailure(userID, ErrNoMongo());
    return base::Fail(ErrNoMongo());
  }
  mongo::Fields set;
  set.reserve(data.size());
  // Values are stored as text, the only kind TextFields gives back: the number 5 becomes "5".
  for (const auto& [k, v] : data) set.emplace_back(k, base::Text(v));
  auto update = [&]() -> base::Result<int64_t> {
    return db->UpdateOne(kUserCollection, userID, mongo::Update::kSet, set);
  };

  // The update itself tells whether the document exists: only when it matched none is one made.
  // A failed update says nothing of the document: inserting could only be refused or, worse,
  // shadow the stored fields.
  base::Status st;
  base::Result<int64_t> matched = update();
  if (!matched) {
    st = base::Fail(std::move(matched.error()));
  } else if (*matched == 0) {
    base::Result<UserData> fields = GetRedisUserInfo(userID);
    // Without the Redis copy the new document would hold just the fields of data, and later reads
    // would take it for the user's whole data.
    if (!fields) return base::Fail(std::move(fields.error()));
    fields->insert_or_assign("_id", userID);
    // Laid over the Redis copy so that the new values win: gold "5" and vip "1" in Redis with gold
    // 9 in data insert gold "9" and vip "1".
    for (const auto& [k, v] : data) fields->insert_or_assign(k, base::Text(v));
    st = db->InsertOne(kUserCollection, ToFields(*fields));
    // Another writer made the document after the update matched none. The second update puts data
    // on top of it; stopping here would lose the change.
    if (!st && st.error().Is(mongo::ErrDuplicateKey())) {
      matched = update();
      st = matched ? base::Status{} : base::Fail(std::move(matched.error()));
    }
  }
  if (!st) PrintWriteFailure(userID, st.error());
  return st;
}

base::Result<bool> SetMongoUserInfoWhere(const std::string& userID, const UserHeld& held,
                                         const UserData& set) {
  std::shared_ptr<mongo::Client> db = configs::GetMongoInstance();
  if (db == nullptr) {
    PrintWriteFailure(userID, ErrNoMongo());
    return base::Fail(ErrNoMongo());
  }
  std::vector<mongo::Condition> conditions;
  conditions.reserve(held.size());
  for (const auto& [key, text] : held) {
    // An empty optional stands for a field that was absent when the data was read.
    conditions.push_back({key, text ? std::optional<base::Value>(*text) : std::nullopt});
  }
  mongo::Fields fields;
  fields.reserve(set.size());
  for (const auto& [key, text] : set) fields.emplace_back(key, text);
  base::Result<mongo::UpdateResult> done =
      db->UpdateOneWhere(kUserCollection, userID, conditions, mongo::Update::kSet, fields);
  if (!done) {
    PrintWriteFailure(userID, done.error());
    return base::Fail(std::move(done.error()));
  }
  // Counts matches, not modifications, so setting values that are already there still succeeds.
  // False means that the document is missing or a held field differs, which CasUserInfo treats as
  // a conflict.
  return done->matched > 0;
}

base::Result<UserCas> CasUserInfo(const std::string& userID, UserData read, const UserRule& rule,
                                  const UserReader& reread, const UserSetWhere& setWhere) {
  UserCas out;
  bool fresh = true;  // `read` holds what the caller gave, not yet re-read
  base::Result<int> conflicts = RetryOnConflict("user data " + userID, [&]() -> base::Result<bool> {
    if (!fresh) {
      base::Result<UserData> again = reread();
      if (!again) return base::Fail(std::move(again.error()));
      read = *std::move(again);
    }
    fresh = false;
    // Runs again on each try with newly read data, so it must depend on its argument and bear
    // repeating. A key it leaves out of its result is not touched in the store.
    UserData next = rule(read);
    UserHeld held;
    UserData set;
    for (auto& [key, text] : next) {
      auto stored = read.find(key);
      // Unchanged fields are neither held nor set, so another writer may change them without a
      // conflict. From gold "10", vip "1" to gold "15", vip "1", held is gold "10" and set is gold
      // "15".
      if (stored != read.end() && stored->second == text) continue;
      held.emplace(
          key, stored == read.end() ? std::nullopt : std::optional<std::string>(stored->second));
      set.emplace(key, text);
    }
    // Holds the rule's full result, unchanged fields included; a later try replaces it. The move
    // comes after the loop has copied what it needs.
    out.written = std::move(next);
    // Nothing differs, so the try has won without a write.
    if (set.empty()) return true;
    return setWhere(userID, held, set);
  });
  if (!conflicts) return base::Fail(std::move(conflicts.error()));
  out.stored = std::move(read);  // what the winning try computed from: only a try rereads it
  out.conflicts = *conflicts;
  return out;
}

base::Result<UserCas> CasMongoUserInfo(const std::string& userID, UserData read,
                                       const UserRule& rule, const UserReader& reread) {
  // Checked up front because a rule that changes nothing never reaches SetMongoUserInfoWhere, and
  // the missing configuration would pass unnoticed.
  if (configs::GetMongoInstance() == nullptr) {
    PrintWriteFailure(userID, ErrNoMongo());
    return base::Fail(ErrNoMongo());
  }
  // The default reader also creates a missing document, giving the next try something to match. It
  // holds userID by reference, which is enough since it is used only within this call.
  const UserReader again =
      reread ? reread : UserReader([&userID] { return ReadMongoUserInfo(userID); });
  return CasUserInfo(userID, std::move(read), rule, again, SetMongoUserInfoWhere);
}

base::Status UpdateUserInc(const base::Value& userID, const std::string& key) {
  const std::string id = base::Text(userID);
  std::shared_ptr<mongo::Client> db = configs::GetMongoInstance();
  if (db == nullptr) return base::Fail(ErrNoMongo());
  // The server does the addition, so concurrent calls each count. MongoDB refuses $inc on a text
  // value, so key must not name a field that UpdateMongoUserInfo writes.
  const mongo::Fields inc = {{key, int64_t{1}}};
  base::Result<mongo::UpdateResult> done =
      db->UpdateOneWhere(kUserCollection, id, {}, mongo::Update::kInc, inc, /*upsert=*/true);
  if (!done && done.error().Is(mongo::ErrDuplicateKey())) {
    // Two upserts of a new user met: the other one made the document, so this adds to it.
    done = db->UpdateOneWhere(kUserCollection, id, {}, mongo::Update::kInc, inc);
  }
  if (!done) return base::Fail(std::move(done.error()));
  return {};
}

const base::FieldTable<UserModel>& UserModel::Fields() {
  static const base::FieldTable<UserModel> t{
      "UserModel",
      {
          {&UserModel::ID, "ID", {.json = "id", .sql = "id"}},
          {&UserModel::Money, "Money", {.json = "money", .sql = "money"}},
      },
  };
  return t;
}

base::Result<int64_t> UserModel::UpdateMoney(int64_t userID, int64_t money) const {
  // money is a difference, not a balance, and may be negative. Adding inside the statement keeps
  // concurrent changes, but running it twice adds twice. The object's own ID and Money are not
  // used.
  static constexpr const char* kSql = "UPDATE `user` SET `money` = `money` + ? WHERE `id` = ?";
  base::Result<platform::mysql::ExecResult> done = configs::mySQLExt().Exec(kSql, {money, userID});
  if (!done) {
    logs::Debug(done.error());
    return base::Fail(std::move(done.error()));
  }
  logs::Debug("修改订单金额：", kSql);
  // The driver always reports the count, so the count's error is always nil.
  logs::Debug("订单更新信息：", done->rows_affected, nullptr);
  return done->rows_affected;
}

const base::FieldTable<UserRedisModel>& UserRedisModel::Fields() {
  static const base::FieldTable<UserRedisModel> t{
      "UserRedisModel",
      {
          {&UserRedisModel::UserID, "UserID", {.json = "userid", .sql = "userid"}},
          {&UserRedisModel::Data, "Data", {.json = "data", .sql = "data"}},
      },
  };
  return t;
}

base::Result<UserRedisModel> UserRedisModel::Get(int64_t userID) const {
  UserRedisModel out = *this;
  base::Status st =
      configs::mySQLExt()
          .QueryRow("SELECT `userid`, `data` FROM `user_redis` WHERE `userid` = ?", {userID})
          .ScanRecord(&out);
  if (st) return out;
  // No row is no error: the receiver comes back as it was. An empty receiver therefore gives user
  // 0 and empty data, by which AddOrUpdate recognises a missing row.
  if (st.error().Is(common::db::ErrNoRows())) return *this;
  logs::Error("用户缓存数据读取失败,用户：", userID, ",错误:", st.error().Text());
  return base::Fail(std::move(st.error()));
}

base::Result<int64_t> UserRedisModel::Create() const {
  static constexpr const char* kSql = "INSERT INTO `user_redis` (`userid`, `data`) VALUES (?, ?)";
  base::Result<int64_t> id = configs::mySQLExt().Insert(kSql, {UserID, Data});
  if (!id) {
    // The text is the table's; the identity (a duplicate user among them) stays for callers.
    return base::Fail(id.error().WithText(
        base::Sprintf("user_redis insert error, %v,%v", id.error().Text(), kSql)));
  }
  return id;
}

base::Result<int64_t> UserRedisModel::Update() const {
  // Replaces the text whatever it holds now, so the last writer wins; UpdateIf is the form that
  // notices another writer.
  static constexpr const char* kSql = "UPDATE `user_redis` SET `data` = ? WHERE `userid` = ?";
  base::Result<int64_t> rows = configs::mySQLExt().Update(kSql, {Data, UserID});
  if (!rows) {
    return base::Fail(base::Sprintf("user_redis update error, %v,%v", rows.error().Text(), kSql));
  }
  return rows;
}

base::Result<int64_t> UserRedisModel::AddOrUpdate(const UserFields& newData) const {
  // 0 is also what an empty model carries when Get finds no row, so it cannot serve as a user
  // here.
  if (UserID == 0) {
    logs::Info("user_redis update error, data value:", Data);
    return base::Fail(base::Sprintf("user_redis update error, data:%v", Data));
  }
  auto from_mongo = [this]() -> base::Result<UserFields> {
    base::Result<UserData> read = ReadMongoUserInfo(UserID);
    if (!read) return base::Fail(std::move(read.error()));
    UserFields kept;
    for (auto& [k, v] : *read) kept.emplace(k, std::move(v));
    return kept;
  };
  int64_t rows = 0;
  base::Result<int> tried =
      RetryOnConflict("user_redis " + std::to_string(UserID), [&]() -> base::Result<bool> {
        // Read inside the try so that a retry merges into the latest text. The receiver must be an
        // empty model: with *this, a missing row would come back carrying this object's own UserID
        // and Data.
        base::Result<UserRedisModel> read = UserRedisModel{}.Get(UserID);
        if (!read) return base::Fail(std::move(read.error()));
        const UserRedisModel& stored = *read;
        logs::Debug(stored.Data);
        const bool has_row = !stored.Data.empty() && stored.UserID != 0;
        UserFields merged;
        base::Status decoded = has_row ? base::DecodeJson(stored.Data, merged) : base::Status{};
        if (!decoded) {
          logs::Error("更新user_redis表失败:json解析错误:", decoded.error(),
                      " 原数据:", stored.Data, " 要新增的数据:", newData,
                      " ,同步redis数据到数据库");
        }
        // Text that does not decode is given up and rebuilt from MongoDB. The row still exists,
        // though, so the write below stays an update conditional on that text.
        if (!has_row || !decoded) {
          base::Result<UserFields> kept = from_mongo();
          if (!kept) return base::Fail(std::move(kept.error()));
          merged = *std::move(kept);
        }
        logs::Debug{merged};
        // Laid on last so that the new values win: {"a":"1","b":"2"} with b "3" becomes
        // {"a":"1","b":"3"}.
        for (const auto& [k, v] : newData) merged.insert_or_assign(k, v);
        base::Result<std::string> text = base::EncodeJson(merged);
        if (!text) return base::Fail(std::move(text.error()));
        // Equal text ends the try with rows still 0. An UPDATE that changes nothing can report 0
        // rows, which would be taken for a conflict below.
        if (has_row && *text == stored.Data) return true;
        UserRedisModel row{.UserID = UserID, .Data = *std::move(text)};
        base::Result<int64_t> done = has_row ? row.UpdateIf(stored.Data) : row.Create();
        // Another writer inserted the row after the read; the next try finds it and merges into
        // it.
        if (!done && done.error().Is(platform::mysql::ErrDuplicateEntry())) return false;
        if (!done) return base::Fail(std::move(done.error()));
        // Create returns an insert id, not a count, so one inserted row is recorded as 1.
        rows = has_row ? *done : 1;
        // 0 rows from UpdateIf mean that the text changed since it was read, so the try is
        // repeated.
        return rows > 0;
      });
  if (!tried) return base::Fail(std::move(tried.error()));
  return rows;
}

base::Result<int64_t> UserRedisModel::UpdateIf(const std::string& old) const {
  // BINARY: the text must be the very one read, not one the column's collation finds equal.
  static constexpr const char* kSql =
      "UPDATE `user_redis` SET `data` = ? WHERE `userid` = ? AND BINARY `data` = ?";
  base::Result<platform::mysql::ExecResult> done =
      configs::mySQLExt().Exec(kSql, {Data, UserID, old});
  if (!done) {
    return base::Fail(detail::StatementError("user_redis update", done.error(), kSql));
  }
  return done->rows_affected;
}

}  // namespace dao
