// A stand-in for the Vantu game-SDK service: full-duplex frames over TCP, each payload a signed
// request prefix and one Hprose call. It checks the prefix's signature with its key, answers the
// player look-ups, notices, promotion totals and log records from what tests set, answers any
// other operation with a reply a test sets, records every request, and misbehaves on demand
// (answers "service stopped", closes the connection, goes down and comes back).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/task.h"
#include "platform/hprose/value.h"
#include "platform/net/conn.h"
#include "standins/standin.h"

namespace standins {

struct VantuOptions {
  std::string appid = "10001";
  std::string authkey = "vantu-standin-key";
};

// Request payload: "<appid>|<unix seconds>|<md5 of appid&seconds&authkey>[|app|channel|region]"
// then one zero byte and the Hprose call. A payload without that prefix, with another appid or a
// wrong signature is answered with the error "invalid signature". Built-in operations:
//   UserInfo(player), UserInfoNoLoginData(player): the player's record as JSON text (the second
//     without "LoginData"); an unknown player gets {"result":-1,"msg":"user not exist"}.
//   CmdMsg(player, form), UpdatePromotionData(user id, map): "ok" for a known player (the map's
//     "@+key" entries add to the player's totals, other keys set them), else "user not exist".
//   InsertSLS(table, map): "ok".
// A player is an integer user id or a token a test registered.
class Vantu : public StandIn {
 public:
  // What one request carried.
  struct Request {
    uint32_t id = 0;
    std::string payload;  // the whole frame payload
    std::string appid;
    std::string seconds;
    std::string signature;
    std::string client_info;  // "" or "|app|channel|region"
    bool signature_ok = false;
    std::string name;
    platform::hprose::List args;
  };

  explicit Vantu(VantuOptions options = {});
  ~Vantu() override;

  std::string_view Name() const override { return "vantu"; }
  using StandIn::Start;
  base::Status Start(int port) override;
  void Stop() override;
  std::string Address() const override;

  // --- test API ---
  // The application id and key that requests must be signed with from now on.
  void SetKey(std::string appid, std::string authkey);
  // A player's record: a JSON object text (it may hold "LoginData"). False when it is not one.
  bool SetPlayer(uint64_t id, std::string_view json);
  void SetToken(std::string token, uint64_t id);
  // A player's promotion totals.
  std::map<std::string, int64_t> Promotion(uint64_t id) const;

  // From now on the operation is answered with this result (several results: a list), or with
  // an error reply of this text, whether it is built in or not.
  void SetReply(const std::string& op, platform::hprose::Value result);
  void SetErrorReply(const std::string& op, std::string text);

  // The next n requests are answered with the error "service stopped".
  void StopServiceFor(int n);
  // The next n requests close their connection without an answer.
  void CloseOnNext(int n);
  // Stops listening and closes every connection: dials are refused until Up.
  void Down();
  // Listens again on the same port.
  base::Status Up();

  // Runs for every request before it is answered, on the request's own task; a hook that blocks
  // holds that answer only.
  void OnRequest(std::function<void(const Request&)> hook);

  // The requests received so far (the last 1000), in arrival order.
  std::vector<Request> Requests() const;
  void ClearRequests();
  // Connections accepted since the start.
  int Accepted() const;

 private:
  struct Connection;
  struct Answer;

  base::Status Listen();
  void AcceptLoop(platform::net::Listener* listener);
  void ReadLoop(std::shared_ptr<Connection> conn);
  void Serve(std::shared_ptr<Connection> conn, uint32_t id, std::string payload);
  Request Parse(uint32_t id, std::string payload) const;
  Answer Dispatch(const Request& r);
  std::optional<uint64_t> PlayerID(const platform::hprose::Value& player) const;

  VantuOptions options_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::unique_ptr<platform::net::Listener> listener_;
  std::thread accept_thread_;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::vector<std::thread> read_threads_;
  base::WaitGroup request_tasks_;

  std::map<uint64_t, nlohmann::json> players_;
  std::map<std::string, uint64_t> tokens_;
  std::map<uint64_t, std::map<std::string, int64_t>> promotion_;
  std::map<std::string, platform::hprose::Value> replies_;
  std::map<std::string, std::string> error_replies_;
  int stopped_for_ = 0;
  int close_next_ = 0;
  int accepted_ = 0;
  std::function<void(const Request&)> hook_;
  std::vector<Request> requests_;
};

}  // namespace standins
