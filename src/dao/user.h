// The user data records: the per-user map of texts in which order placement and confirmation keep
// purchase counters and activity state. One document per user in the MongoDB collection
// "user_redis" (configs::GetMongoInstance()), seeded once from the game servers' Redis hash
// "user_<id>" (configs::GetRedis()); its MySQL mirror `user_redis` and the paid total of `user`
// in the ext database (configs::mySQLExt()).
//
//   dao::UserData data = dao::GetMongoUserInfo(user_id);       // seeded from Redis on first use
//   dao::UpdateMongoUserInfo({{"goods12", counter_json}}, "42");  // "$set" of texts
//   (void)dao::UpdateUserInc(user_id, "rechargetimes");         // "$inc" by 1
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"

namespace dao {

// A user's data: key to text.
using UserData = std::map<std::string, std::string>;
// Entries to write: key to any value, written in its default text form (base::Text).
using UserFields = std::map<std::string, base::Value>;

// The MongoDB collection of the user data.
inline constexpr const char* kUserCollection = "user_redis";

// "mongodb is not configured": the user-data operations without a MongoDB connection, which
// fail without touching anything.
const base::Error& ErrNoMongo();

// The Redis hash "user_<id>", the id being the default text form of userids read as a decimal
// integer (0 when it is not one). Field names holding "\", "/", "$" or "." are dropped. A missing
// key gives an empty map; a Redis error is returned.
base::Result<UserData> GetRedisUserInfo(const base::Value& userids);

// The user's document (its text fields only), never absent and never failing: callers go on
// with the map they get. A failed find, not-found included, is logged
// ("[user_mongo]获取用户信息错误:", id, " ", error); a user without a document is seeded once from
// GetRedisUserInfo with `_id` and `updatetime` (now, YYYY-MM-DD hh:mm:ss) added and inserted (a
// failed insert is logged as
// "[user_mongo]插入失败:" and the seeded map is still returned). Without MongoDB, or when the Redis
// read fails, the failure is logged and the map is empty; nothing is written.
UserData GetMongoUserInfo(const base::Value& userID);

// Sets each entry of data, as text, on the user's document ("$set"; other fields keep their
// values). A user without a document gets one made of its Redis fields, `_id` and the entries
// (false, nothing written, when the Redis read fails). An empty data does nothing and gives true;
// a failed write prints "[user_mongo]错误,<id> <error>" to standard output and gives false.
bool UpdateMongoUserInfo(const UserFields& data, const std::string& userID);

// Adds 1 to key of the user's document ("$inc", a number, not text); when that fails or finds no
// document, inserts {_id, key: 1} and gives the insert's error.
base::Status UpdateUserInc(const base::Value& userID, const std::string& key);

// A row of `user`, written elsewhere; the service only adds to money.
struct UserModel {
  int64_t ID = 0;
  int64_t Money = 0;  // fen

  // money = money + the amount on the row of userID; the rows affected (0 for no such user).
  base::Result<int64_t> UpdateMoney(int64_t userID, int64_t money) const;

  static const base::FieldTable<UserModel>& Fields();
};

// The MySQL mirror of a user's data, one JSON object text per user.
struct UserRedisModel {
  int64_t UserID = 0;
  std::string Data{};  // JSON object text, key to value

  // The row of userID read over a copy of this record. No row: the copy unchanged and no error.
  // Another failure (a NULL data among them) is logged ("用户缓存数据读取失败,用户：...") and
  // returned with the copy.
  std::pair<UserRedisModel, base::Status> Get(int64_t userID) const;
  // Inserts userid and data; the new id, or "user_redis insert error, <error>,<statement>".
  base::Result<int64_t> Create() const;
  // Sets data of the row of UserID; the rows affected, or "user_redis update error, ...".
  base::Result<int64_t> Update() const;
  // Stores the user's row merged with newData (newData's entries win, every other stored key
  // stays) as JSON with sorted keys: an Update of the stored row, or a Create when there is none.
  // The kept keys come from the stored JSON, or from GetMongoUserInfo when there is no row or
  // the stored text is not a JSON object. A record with user id 0 fails with
  // "user_redis update error, data:%v" and stores nothing.
  base::Result<int64_t> AddOrUpdate(const UserFields& newData) const;

  static const base::FieldTable<UserRedisModel>& Fields();
};

}  // namespace dao
