/*
 * Reads and writes the per-user map of texts in MongoDB, and merges such maps into one JSON row
 * per user in MySQL. When the MongoDB find fails, the map starts from the user's Redis hash and is
 * inserted as a new document. The MySQL merge starts from the stored row and turns to the MongoDB
 * read, and through it perhaps to Redis, when it has no usable row. Connections are fetched from
 * configs on each call, so the functions share no state of their own beyond constant tables and an
 * error object.
 */
#include "dao/user.h"

#include <memory>

#include "base/clock.h"
#include "base/json.h"
#include "base/sprintf.h"
#include "base/stdout.h"
#include "common/db/db.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "configs/conn.h"
#include "platform/mongo/client.h"

namespace dao {

namespace logs = common::logs;
namespace mongo = platform::mongo;

namespace {

// MongoDB field names may not hold these.
bool IsStorableFieldName(const std::string& name) {
  return name.find_first_of("\\/$.") == std::string::npos;
}

// Fields of other types are skipped, so a counter that UpdateUserInc keeps as a number does not
// show up in the map.
UserData TextFields(const mongo::Document& doc) {
  UserData out;
  for (const auto& [k, v] : doc) {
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
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const base::Error e = base::Error::Sentinel("mongodb is not configured");
  return e;
}

base::Result<UserData> GetRedisUserInfo(const base::Value& userids) {
  // The key is made from the parsed number, not from the text: "42" reads user_42, while a text
  // that is no number reads user_0. The MongoDB functions use the text itself as _id.
  int64_t id = common::utils::Atoi(base::Text(userids));
  base::Result<std::map<std::string, std::string>> all =
      configs::GetRedis()->HGetAll(base::Sprintf("user_%d", id));
  if (!all) return base::Fail(std::move(all.error()));
  UserData out;
  for (auto& [k, v] : *all) {
    if (IsStorableFieldName(k)) out.emplace(k, std::move(v));
  }
  return out;
}

UserData GetMongoUserInfo(const base::Value& userID) {
  const std::string id = base::Text(userID);
  std::shared_ptr<mongo::Client> db = configs::GetMongoInstance();
  if (db == nullptr) {
    logs::Error("[user_mongo]获取用户信息错误:", id, " ", ErrNoMongo().Text());
    return {};
  }
  base::Result<mongo::Document> doc = db->FindOne(kUserCollection, id);
  if (doc) return TextFields(*doc);
  logs::Error("[user_mongo]获取用户信息错误:", id, " ", doc.error().Text());

  // Any failed find leads here, not only a missing document. MongoDB keeps _id unique, so the
  // insert below cannot overwrite a document that exists after all; it fails and is logged.
  base::Result<UserData> seed = GetRedisUserInfo(id);
  if (!seed) {
    logs::Error("[user_mongo]获取用户信息错误:", id, " ", seed.error().Text());
    return {};
  }
  // Assigning, rather than emplacing, replaces a Redis field of the same name, so the document is
  // stored under the id it is looked up by.
  seed->insert_or_assign("_id", id);
  seed->insert_or_assign("updatetime", base::DateTimeText(base::Now()));
  if (base::Status st = db->InsertOne(kUserCollection, ToFields(*seed)); !st) {
    logs::Error("[user_mongo]插入失败:", id, " ", st.error().Text());
  }
  return *std::move(seed);
}

bool UpdateMongoUserInfo(const UserFields& data, const std::string& userID) {
  if (data.empty()) return true;
  std::shared_ptr<mongo::Client> db = configs::GetMongoInstance();
  if (db == nullptr) {
    PrintWriteFailure(userID, ErrNoMongo());
    return false;
  }
  // Only the success of this find matters: it chooses between "$set" and inserting a new document.
  // The fields it returns are not used.
  base::Result<mongo::Document> doc = db->FindOne(kUserCollection, userID);
  if (!doc) logs::Error("[user_mongo]获取用户信息错误:", doc.error().Text());

  base::Status st;
  if (doc) {
    mongo::Fields set;
    set.reserve(data.size());
    // Values are stored as text because TextFields drops everything else when the document is read
    // back.
    for (const auto& [k, v] : data) set.emplace_back(k, base::Text(v));
    base::Result<int64_t> matched =
        db->UpdateOne(kUserCollection, userID, mongo::Update::kSet, set);
    if (!matched) st = base::Fail(std::move(matched.error()));
  } else {
    base::Result<UserData> fields = GetRedisUserInfo(userID);
    if (!fields) return false;
    fields->insert_or_assign("_id", userID);
    // The new entries go in after the Redis fields, so they win where both have the same key.
    for (const auto& [k, v] : data) fields->insert_or_assign(k, base::Text(v));
    st = db->InsertOne(kUserCollection, ToFields(*fields));
  }
  if (!st) {
    PrintWriteFailure(userID, st.error());
    return false;
  }
  return true;
}

base::Status UpdateUserInc(const base::Value& userID, const std::string& key) {
  const std::string id = base::Text(userID);
  std::shared_ptr<mongo::Client> db = configs::GetMongoInstance();
  if (db == nullptr) return base::Fail(ErrNoMongo());
  // "$inc" creates a missing field with the amount added, so the first call leaves 1 and the next
  // 2. It needs a numeric field; MongoDB refuses it on one that holds text.
  base::Result<int64_t> matched =
      db->UpdateOne(kUserCollection, id, mongo::Update::kInc, {{key, int64_t{1}}});
  // A match count of 0 means there is no document yet; the insert below then starts the counter at
  // 1, as "$inc" would on a missing field.
  if (matched && *matched > 0) return {};
  return db->InsertOne(kUserCollection, {{"_id", id}, {key, int64_t{1}}});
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
  // The sum is made inside the statement, so two additions at the same time are both counted,
  // which a read followed by a write would not ensure. A stored 1000 with an amount of 600 becomes
  // 1600.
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

std::pair<UserRedisModel, base::Status> UserRedisModel::Get(int64_t userID) const {
  // The scan fills a copy, which leaves this record unchanged.
  UserRedisModel out = *this;
  base::Status st =
      configs::mySQLExt()
          .QueryRow("SELECT `userid`, `data` FROM `user_redis` WHERE `userid` = ?", {userID})
          .ScanRecord(&out);
  if (!st) {
    if (st.error().Is(common::db::ErrNoRows())) return {*this, {}};
    logs::Error("用户缓存数据读取失败,用户：", userID, ",错误:", st.error().Text());
  }
  return {std::move(out), std::move(st)};
}

base::Result<int64_t> UserRedisModel::Create() const {
  static constexpr const char* kSql = "INSERT INTO `user_redis` (`userid`, `data`) VALUES (?, ?)";
  base::Result<int64_t> id = configs::mySQLExt().Insert(kSql, {UserID, Data});
  if (!id) {
    // The message carries the statement with its "?" marks, not the user's data.
    return base::Fail(base::Sprintf("user_redis insert error, %v,%v", id.error().Text(), kSql));
  }
  return id;
}

base::Result<int64_t> UserRedisModel::Update() const {
  static constexpr const char* kSql = "UPDATE `user_redis` SET `data` = ? WHERE `userid` = ?";
  base::Result<int64_t> rows = configs::mySQLExt().Update(kSql, {Data, UserID});
  if (!rows) {
    return base::Fail(base::Sprintf("user_redis update error, %v,%v", rows.error().Text(), kSql));
  }
  return rows;
}

base::Result<int64_t> UserRedisModel::AddOrUpdate(const UserFields& newData) const {
  // User id 0 is refused because the has_row test below takes a zero id to mean that no row was
  // found.
  if (UserID == 0) {
    logs::Info("user_redis update error, data value:", Data);
    return base::Fail(base::Sprintf("user_redis update error, data:%v", Data));
  }
  auto [stored, read_error] = Get(UserID);
  (void)read_error;
  logs::Debug(stored.Data);

  // This fallback can write as well as read: GetMongoUserInfo may insert a seeded document for the
  // user.
  auto from_mongo = [this] {
    UserFields kept;
    for (auto& [k, v] : GetMongoUserInfo(UserID)) kept.emplace(k, std::move(v));
    return kept;
  };
  // Decides two things: where the kept keys come from, and whether the result is written by Update
  // or by Create.
  const bool has_row = !stored.Data.empty() && stored.UserID != 0;
  UserFields merged;
  if (has_row) {
    if (base::Status st = base::DecodeJson(stored.Data, merged); !st) {
      logs::Error("更新user_redis表失败:json解析错误:", st.error(), " 原数据:", stored.Data,
                  " 要新增的数据:", newData, " ,同步redis数据到数据库");
      // Replaces the whole map, so nothing from a partly decoded text survives. The row still
      // exists, so the result is written by Update.
      merged = from_mongo();
    }
  } else {
    merged = from_mongo();
  }
  logs::Debug{merged};
  // Stored a=1, b=2 merged with b=3, c=4 gives a=1, b=3, c=4. Values go in as they are, without
  // the conversion to text that the MongoDB writes make.
  for (const auto& [k, v] : newData) merged.insert_or_assign(k, v);

  base::Result<std::string> text = base::EncodeJson(merged);
  if (!text) return base::Fail(std::move(text.error()));
  UserRedisModel row{.UserID = UserID, .Data = *std::move(text)};
  // The number returned depends on the path: rows affected from Update, the new insert id from
  // Create.
  return has_row ? row.Update() : row.Create();
}

}  // namespace dao
