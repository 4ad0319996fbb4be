// A stand-in for a MongoDB server: the wire protocol (OP_MSG, and OP_QUERY for the driver's
// first handshake) with hello/isMaster, ping, buildInfo, find, insert, update, delete and
// endSessions on documents kept in memory, and SCRAM-SHA-256 / SCRAM-SHA-1 authentication when
// users are added. The test API seeds and reads documents as extended JSON and makes the server
// fail commands, drop connections or stop listening on demand.
#pragma once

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

#include "standins/conn_server.h"
#include "standins/standin.h"

namespace standins {

// What the server accepts, and what it answers besides the documents.
//
// Filters: equality on top-level fields (a value or {$eq: value}); numbers compare by value
// across int32, int64 and double. Updates: "$set", "$inc" and "$setOnInsert" on top-level
// fields, or a replacement document; upsert inserts the filter's equality fields with the update
// applied. Errors read as a server's: "Authentication failed." (code 18), "command X requires
// authentication" (13), "no such command: 'X'" (59), duplicate keys (11000), "$inc" on a value
// that is not a number (14).
//
// Peer-declared lengths are checked before anything is allocated: a message whose length is
// below 16 bytes or above the 48,000,000 bytes the server announces ends the connection, as does
// a document whose length does not fit its message; documents above 16 MiB are refused with
// code 10334.
class Mongo : public StandIn {
 public:
  Mongo();
  ~Mongo() override;

  std::string_view Name() const override { return "mongo"; }
  using StandIn::Start;
  base::Status Start(int port) override;
  void Stop() override;
  std::string Address() const override;

  // --- settings (before Start) ---
  // With at least one user, every command but the handshake, authentication, ping and buildInfo
  // needs an authenticated connection. A user belongs to the database it authenticates against.
  void AddUser(const std::string& database, const std::string& user, const std::string& password);
  // PBKDF2 iterations of the SCRAM exchange (the driver wants at least 4096).
  void SetScramIterations(int iterations);

  // --- test API ---
  // Stores a document given as extended JSON in DB.COLLECTION; an `_id` is added when absent.
  // Fails on text that is not a JSON object or a duplicate `_id`.
  base::Status Seed(const std::string& database, const std::string& collection,
                    std::string_view json);
  // The canonical extended JSON of the first document of DB.COLLECTION that the filter (itself
  // extended JSON) matches; nullopt when none does.
  std::optional<std::string> Find(const std::string& database, const std::string& collection,
                                  std::string_view filter_json) const;
  size_t Count(const std::string& database, const std::string& collection) const;
  // The next n commands other than the handshake and authentication (only those named command,
  // when it is not empty) get {ok: 0} with this code and message.
  void FailNextCommands(int n, int code = 1, std::string message = "stand-in failure",
                        std::string command = "");
  // true: every command (the handshake included) waits without an answer until false again,
  // as a hung server does; connections stay open. Stop ends the wait.
  void Stall(bool stalled);
  // Closes every open connection now.
  void DropConnections();
  // false closes the listening socket, so connection attempts are refused; true listens again on
  // the same port.
  base::Status SetListening(bool listening);
  // The names of the commands received, in order (the handshake and authentication included).
  std::vector<std::string> Commands() const;
  int Accepted() const;
  int OpenConnections() const;

 private:
  struct Connection;
  struct User;
  struct Collection;

  mutable std::mutex mu_;
  int iterations_ = 4096;
  std::map<std::string, std::shared_ptr<User>> users_;              // "db.user"
  std::map<std::string, std::shared_ptr<Collection>> collections_;  // "db.collection"
  int fail_next_ = 0;
  int fail_code_ = 1;
  std::string fail_message_;
  bool stalled_ = false;
  std::condition_variable unstalled_;
  std::string fail_command_;
  std::vector<std::string> commands_;
  // Last, so that it is destroyed first: its tasks use the members above.
  ConnServer<Connection> server_;

  friend class MongoSession;
};

}  // namespace standins
