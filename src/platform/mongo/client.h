// A MongoDB client over libmongoc: a bounded pool of driver connections to one database, with
// the few collection operations the service uses (find one by `_id`, insert one, update one
// with "$set" or "$inc"). Every wait has a bound from Options; errors carry the driver's text
// and never the password.
//
//   namespace mongo = platform::mongo;
//   mongo::Options o;
//   o.addrs = {"127.0.0.1:27017"};
//   o.user = "pay";
//   o.password = "secret";
//   o.database = "users";
//   o.pool_limit = 16;
//   base::Result<std::shared_ptr<mongo::Client>> client = mongo::Client::Connect(o);
//   if (!client) return base::Fail(client.error());
//
//   base::Result<mongo::Document> doc = (*client)->FindOne("user_redis", "42");
//   if (!doc && doc.error().Is(mongo::ErrNoDocuments())) { /* no such _id */ }
//   (void)(*client)->InsertOne("user_redis", {{"_id", "42"}, {"reg_time", "2024-01-02 03:04:05"}});
//   base::Result<int64_t> matched =
//       (*client)->UpdateOne("user_redis", "42", mongo::Update::kSet, {{"pay_money", "600"}});
//   matched = (*client)->UpdateOne("user_redis", "42", mongo::Update::kInc, {{"rechargetimes",
//   1}});
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace platform::mongo {

// Where the servers are, who logs in, and the bounds of every wait.
struct Options {
  // "host:port" of each server (a bare host means port 27017).
  std::vector<std::string> addrs;
  // Empty user: no authentication. Otherwise the user authenticates against `database` with the
  // mechanism the server offers (SCRAM-SHA-256, else SCRAM-SHA-1).
  std::string user;
  std::string password;
  std::string database;
  // Most connections per server; 0 or less means 1.
  int pool_limit = 1;

  // Bound of one TCP connect and handshake.
  std::chrono::milliseconds connect_timeout{5000};
  // Bound of finding a server to run an operation on.
  std::chrono::milliseconds server_selection_timeout{5000};
  // Bound of every read and write on a connection once it is open.
  std::chrono::milliseconds socket_timeout{10000};
  // Longest wait for a free connection while pool_limit are in use.
  std::chrono::milliseconds acquire_timeout{10000};
};

// A document read back: its fields by name, values converted to base::Value (see FindOne).
using Document = std::map<std::string, base::Value>;
// The fields an update or an insert writes, in the order given.
using Fields = std::vector<std::pair<std::string, base::Value>>;

enum class Update {
  kSet,  // "$set": each field takes the given value
  kInc,  // "$inc": each field grows by the given number
};

// A condition of a filtered update on one top-level field of the document.
struct Condition {
  std::string field;
  // The value the field must hold; none: the field must hold no text (it is absent or of
  // another type), which is how a reader of text fields saw it.
  std::optional<base::Value> equals;
};

// What a filtered update did.
struct UpdateResult {
  int64_t matched = 0;    // documents that met the filter (0 or 1)
  bool upserted = false;  // none did and one was inserted
};

// A document's BSON bytes as FindOne gives its fields. Fails on bytes that are not one whole
// document and on arrays or documents nested deeper than 200 levels, the document itself
// counting as one (a server nests at most 100), which are refused rather than converted level by level without end.
base::Result<Document> DecodeDocument(std::string_view bson);

// "mongo: no documents in result": FindOne found no document with that `_id`.
const base::Error& ErrNoDocuments();
// A write refused by a unique index (the server's code 11000), `_id` included; the error's text
// is the server's. Compare with Is.
const base::Error& ErrDuplicateKey();
// "mongo: client is closed": a call after Close.
const base::Error& ErrClientClosed();

// The connection string for the options: "mongodb://USER:PASSWORD@host1,host2/DATABASE?..."
// with user, password and database percent-encoded and the time-outs as URI options. It holds
// the password: never log it.
std::string ConnectionString(const Options& options);

// Shared by all tasks. Each call takes a driver connection from the pool for its own duration;
// a connection that saw a network or server-selection error is closed instead of being reused,
// so the next call connects anew.
class Client {
 public:
  // Builds the pool and checks it with a ping: fails with the driver's text (for example on
  // refused credentials or when no server answers within the time-outs).
  static base::Result<std::shared_ptr<Client>> Connect(const Options& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& database() const { return database_; }

  // Runs {ping: 1} against the database.
  base::Status Ping();

  // Closes every idle connection, so that later calls connect anew. Calls in flight keep theirs.
  void Refresh();

  // How the client was used last: how long ago its last call (a ping included) ended, and
  // whether a call failed on its connection (a network or server-selection failure, or no
  // connection could be had) since the last ping that went through. A client that made no call
  // yet counts as failed.
  struct LastUse {
    std::chrono::steady_clock::duration ago;
    bool failed = true;
  };
  LastUse Used() const;

  // The document whose `_id` equals id, or ErrNoDocuments. Values: null as nil, booleans, 32- and
  // 64-bit integers as Int, doubles as Float, texts as String, binary as Bytes, arrays as List,
  // embedded documents as Map with text keys; other kinds (ObjectId, dates, decimals, ...) as
  // the String of their relaxed extended JSON.
  base::Result<Document> FindOne(std::string_view collection, const base::Value& id);

  // Inserts one document. Values: nil, bool, Int, Uint (up to the largest 64-bit signed
  // integer), Float, String, Bytes, List, and Map or Struct with text keys; other kinds fail
  // before anything is sent. A duplicate `_id` fails with the server's text.
  base::Status InsertOne(std::string_view collection, const Fields& doc);

  // Applies "$set" or "$inc" of fields to the document whose `_id` equals id; gives how many
  // documents matched (0 or 1). An empty fields list fails before anything is sent.
  base::Result<int64_t> UpdateOne(std::string_view collection, const base::Value& id, Update op,
                                  const Fields& fields);

  // The same on the document whose `_id` equals id and whose fields meet every condition (a
  // compare-and-set: {"_id": id, field: value} or {field: {"$not": {"$type": "string"}}} for a
  // condition without a value). With upsert and no document matching, the server inserts one
  // made of `_id`, the conditions' values and the update; a document with that `_id` that failed
  // a condition then makes the insert fail with the server's duplicate-key error.
  base::Result<UpdateResult> UpdateOneWhere(std::string_view collection, const base::Value& id,
                                            const std::vector<Condition>& conditions, Update op,
                                            const Fields& fields, bool upsert = false);

  // Closes the pool: idle connections now, the others when their calls end; later calls fail
  // with ErrClientClosed.
  void Close();

  // Use Connect.
  struct Token {};
  Client(const Options& options, Token);

 private:
  struct Lease;
  struct Driver;

  // A connection for one call; a failure to get one marks the client failed (see Used).
  base::Result<Lease> Acquire();
  base::Result<Lease> AcquireDriver();
  // Runs call(collection handle, lease) on a leased connection and gives its result, or the
  // failure to lease one.
  template <class F>
  auto OnCollection(std::string_view collection, F call);
  void Release(Driver* driver, bool reusable);
  base::Error Failure(std::string_view driver_text) const;

  const Options options_;
  const std::string database_;
  const std::string uri_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  bool closed_ = false;
  int open_ = 0;
  std::vector<Driver*> idle_;
  // Steady-clock time at which the last call ended, and whether a connection failed since the
  // last good ping (see Used).
  std::atomic<int64_t> last_end_ns_{0};
  std::atomic<bool> failed_{true};
};

}  // namespace platform::mongo
