// The user data records: the per-user map of texts in which order placement and confirmation keep
// purchase counters and activity state. One document per user in the MongoDB collection
// "user_redis" (configs::GetMongoInstance()), seeded once from the game servers' Redis hash
// "user_<id>" (configs::GetRedis()); its MySQL mirror `user_redis` and the paid total of `user`
// in the ext database (configs::mySQLExt()).
//
//   base::Result<dao::UserData> data = dao::ReadMongoUserInfo(user_id);  // seeded on first use
//   dao::CasMongoUserInfo("42", *data, [](const dao::UserData& stored) {  // read-modify-write
//     return dao::UserData{{"pay_money", Plus(stored, "pay_money", 600)}};
//   });
//   base::Status set = dao::UpdateMongoUserInfo({{"tjlb_order_time", window}}, "42");  // "$set"
//   (void)dao::UpdateUserInc(user_id, "rechargetimes");             // "$inc" by 1
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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

// The user's document (its text fields only). A user without a document is seeded once from
// GetRedisUserInfo with `_id` and `updatetime` (now, YYYY-MM-DD hh:mm:ss) added and inserted (an
// insert that meets a document made meanwhile reads that one; another failed insert is logged as
// "[user_mongo]插入失败:" and the seeded map is still given). A failed find other than "no
// document", a missing MongoDB and a failed Redis read are logged
// ("[user_mongo]获取用户信息错误:", id, " ", error) and are the error: the caller must not take
// them for a user without counters.
base::Result<UserData> ReadMongoUserInfo(const base::Value& userID);

// Sets each entry of data, as text, on the user's document ("$set"; other fields keep their
// values). A user without a document gets one made of its Redis fields, `_id` and the entries
// (the Redis read's error, nothing written, when that read fails; an insert that meets a document
// made meanwhile sets the entries on it). The update goes first and only one that matched no
// document makes one, so a stored user costs one command; a failed update is a failure, never
// taken for a missing document. An empty data does nothing and gives no error; a failed write
// prints "[user_mongo]错误,<id> <error>" to standard output and is the error (ErrNoMongo() without
// a MongoDB connection). It writes what it is given: a value computed from a stored one goes
// through CasMongoUserInfo instead.
base::Status UpdateMongoUserInfo(const UserFields& data, const std::string& userID);

// A rule of a compare-and-set of user data: from the data as stored, the texts to set (an empty
// map: nothing to write). It may run several times, so it only computes.
using UserRule = std::function<UserData(const UserData& stored)>;
// How a compare-and-set reads the data again after a conflict.
using UserReader = std::function<base::Result<UserData>()>;

// What a compare-and-set of user data did.
struct UserCas {
  UserData written;   // the texts set by the try that won; empty when nothing needed writing
  UserData stored;    // the data that try computed from
  int conflicts = 0;  // tries lost to another writer
};

// What the write of a compare-and-set holds: per key, the text it must still hold, or none when
// it must still hold no text.
using UserHeld = std::map<std::string, std::optional<std::string>>;
// The write of a compare-and-set: sets `set` on the user's document only while every key of
// `held` holds what it names. True when it did, false when a key had changed (a conflict), or
// the write's error.
using UserSetWhere = std::function<base::Result<bool>(const std::string& userID,
                                                      const UserHeld& held, const UserData& set)>;

// The MongoDB form of UserSetWhere: one filtered "$set" (a failure is printed as
// UpdateMongoUserInfo prints it).
base::Result<bool> SetMongoUserInfoWhere(const std::string& userID, const UserHeld& held,
                                         const UserData& set);

// Sets rule(read) through setWhere, in one write, only while every key it sets still holds the
// text it held in `read` (or still holds no text when it had none): the read-modify-write of a
// per-user value that stays exact when several instances write the same user. On a conflict it
// reads again with reread and runs the rule on what it finds, up to kCasTries tries. `read` is
// the data the caller already holds, so a write without a conflict costs one round trip; a rule
// whose texts equal the stored ones writes nothing. Errors: the read's, the write's, or
// ErrCasExhausted.
base::Result<UserCas> CasUserInfo(const std::string& userID, UserData read, const UserRule& rule,
                                  const UserReader& reread, const UserSetWhere& setWhere);

// CasUserInfo on the MongoDB document: rereads with reread (default ReadMongoUserInfo, which
// also makes a missing document) and writes with SetMongoUserInfoWhere. Without a MongoDB
// connection nothing runs: ErrNoMongo, printed.
base::Result<UserCas> CasMongoUserInfo(const std::string& userID, UserData read,
                                       const UserRule& rule, const UserReader& reread = {});

// Adds 1 to key of the user's document ("$inc", a number, not text), in one upsert: a user
// without a document gets {_id, key: 1}. Gives the write's error.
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

  // The row of userID read over a copy of this record. No row is not an error: the copy
  // unchanged (so a receiver with at most the user id gives empty data). Another failure (a NULL
  // data among them) is logged ("用户缓存数据读取失败,用户：...") and is the error.
  base::Result<UserRedisModel> Get(int64_t userID) const;
  // Inserts userid and data; the new id, or "user_redis insert error, <error>,<statement>".
  base::Result<int64_t> Create() const;
  // Sets data of the row of UserID; the rows affected, or "user_redis update error, ...".
  base::Result<int64_t> Update() const;
  // The same only while the row's data is exactly old: 0 rows when it changed meanwhile.
  base::Result<int64_t> UpdateIf(const std::string& old) const;
  // Stores the user's row merged with newData (newData's entries win, every other stored key
  // stays) as JSON with sorted keys: an update of the stored row that applies only while the row
  // still holds the text read, or an insert when there is none (an insert that meets the row
  // made meanwhile, and an update that finds the text changed, read the row again and merge
  // again; kCasTries tries). The kept keys come from the stored JSON, or from ReadMongoUserInfo
  // when there is no row or the stored text is not a JSON object (a failed read of either is the
  // error, nothing written). A record with user id 0 fails with "user_redis update error,
  // data:%v" and stores nothing. Gives the rows written (1, or 0 when nothing changed).
  base::Result<int64_t> AddOrUpdate(const UserFields& newData) const;

  static const base::FieldTable<UserRedisModel>& Fields();
};

}  // namespace dao
