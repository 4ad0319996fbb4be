// A stand-in for the prop server, the game's item and currency server: it speaks the prop frame
// (item operations 4001 and 4000, results 4002, heartbeats 65535) through the project's own
// frame codec, holds every player's online items, and has a test API that scripts the result
// code, records what arrived, and drops connections or stops answering on demand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/event.h"
#include "base/task.h"
#include "standins/conn_server.h"
#include "standins/standin.h"
#include "ziruvar/prop/message.h"

namespace standins {

// One item operation as it reached the stand-in.
struct PropRequest {
  uint16_t MessageID = 0;  // 4001, or 4000 with hall id and session
  uint32_t UserID = 0;
  std::vector<std::string> Ext;  // the three ext fields, each cut at its first zero byte
  std::string OpType;            // cut at its first zero byte
  std::string RequestID;         // the 32 characters of the request id field
  uint8_t Options = 0;
  uint32_t HallID = 0;
  std::string Session;                               // the 16 session bytes
  std::vector<std::pair<int32_t, int64_t>> Entries;  // item id and amount, in the order sent
  std::string Body;                                  // the whole unpacked body
};

// One heartbeat as it reached the stand-in.
struct PropHeartbeat {
  uint32_t Ts = 0;
  uint32_t Delay = 0;
};

// Answers every item operation with a 4002 result carrying the request id and the scripted code
// (0 unless set). "getdata" answers with the player's amounts of the asked items that the player
// holds (items the player never had are left out of the answer). Any other operation type, when
// the code is 0 or 7, adds the entries' amounts to the player's items and answers with the new
// amounts of those items; with another code nothing changes and the answer has no entries.
// Heartbeats are echoed with their own body. Result body: user id (u32), entry count, request id
// field (36 bytes), code, then per entry item id (i32), the amount added (i64), the amount (i64).
class PropServer : public StandIn {
 public:
  PropServer();
  ~PropServer() override;

  std::string_view Name() const override { return "prop"; }
  using StandIn::Start;
  base::Status Start(int port) override;
  void Stop() override;
  std::string Address() const override;

  // --- test API ---
  void SetItems(uint32_t user, std::map<int32_t, int64_t> items);
  std::map<int32_t, int64_t> Items(uint32_t user) const;
  // The code of every later result.
  void SetResultCode(int8_t code);
  // The codes of the next results of operations other than reads ("getdata"), one per result in
  // order; after them SetResultCode's code again.
  void SetNextResultCodes(std::vector<int8_t> codes);
  // false: requests are still recorded but get no result; true: answering resumes.
  void SetAnswering(bool answering);
  // false: heartbeats are recorded but not echoed.
  void SetEchoHeartbeats(bool echo);
  // Heartbeats are echoed this long after they arrive.
  void SetHeartbeatReplyDelay(std::chrono::milliseconds delay);
  // Closes every connection now.
  void DropConnections();
  // false closes the listening socket, so connection attempts are refused; true listens again
  // on the same port.
  base::Status SetListening(bool listening);
  // Writes msg, encoded with the prop frame, to every open connection; gives how many got it.
  int SendToAll(ziruvar::prop::Message msg);

  std::vector<PropRequest> Requests() const;
  std::vector<PropHeartbeat> Heartbeats() const;
  // Connections accepted so far, and connections open now.
  int Accepted() const;
  int OpenConnections() const;
  // Wait until at least n requests, heartbeats or accepted connections have come; false when
  // they did not within d.
  bool WaitRequests(size_t n, std::chrono::milliseconds d) const;
  bool WaitHeartbeats(size_t n, std::chrono::milliseconds d) const;
  bool WaitAccepted(int n, std::chrono::milliseconds d) const;

 private:
  struct Connection;

  void Serve(const std::shared_ptr<Connection>& c);
  void HandleAction(Connection& c, const ziruvar::prop::Message& msg);
  void HandleHeartbeat(const std::shared_ptr<Connection>& c, const ziruvar::prop::Message& msg);
  // Waits until pred holds (checked under the lock) or d has passed.
  template <class Pred>
  bool WaitFor(std::chrono::milliseconds d, Pred pred) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  base::WaitGroup heartbeat_tasks_;  // delayed heartbeat echoes
  base::Event stopped_;

  std::map<uint32_t, std::map<int32_t, int64_t>> items_;
  int8_t code_ = 0;
  std::deque<int8_t> next_codes_;
  bool answering_ = true;
  bool echo_ = true;
  std::chrono::milliseconds hb_delay_{0};
  std::vector<PropRequest> requests_;
  std::vector<PropHeartbeat> heartbeats_;
  // Last, so that it is destroyed first: its tasks use the members above.
  ConnServer<Connection> server_;
};

}  // namespace standins
