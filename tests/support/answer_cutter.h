// A TCP relay in front of a server, for tests of a request whose outcome the client cannot know:
// every connection is relayed both ways until, once armed, a client's bytes carry the marker.
// Then either that connection's next bytes from the server (the answer to the request that
// carried the marker, which the server has therefore run) are dropped, or the request itself is
// dropped before it reaches the server; both sides of the connection are closed. Only the first
// match is cut; later connections are relayed as before.
//
//   testsupport::AnswerCutter cutter(testsupport::MysqlAddr());
//   // ... point the client at cutter.addr() ...
//   cutter.Arm("wx-2612...");              // the text that only the request to cut carries
//   // ... the client sends it, the server runs it, the client sees its connection drop ...
//   EXPECT_TRUE(cutter.WaitCut(std::chrono::seconds(10)));
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/conn.h"
#include "standins/conn_server.h"
#include "support/env.h"

namespace testsupport {

class AnswerCutter {
 public:
  // Listens on a free loopback port and relays to target.
  explicit AnswerCutter(HostPort target);
  AnswerCutter(const AnswerCutter&) = delete;
  AnswerCutter& operator=(const AnswerCutter&) = delete;

  HostPort addr() const { return {"127.0.0.1", server_.Port()}; }

  // kAnswer: the request reaches the server, its answer is dropped when it comes. kRequest: the
  // request is dropped. kAfterSend: the request reaches the server and the client's side is
  // closed at once, while the server's side stays open until it answers, so a statement that
  // waits inside the server (behind a lock) still runs after the client saw the connection drop.
  enum class Cut { kAnswer, kRequest, kAfterSend };
  // The next client bytes that contain marker (within one connection) get their answer, or
  // themselves, cut.
  void Arm(std::string marker, Cut cut = Cut::kAnswer);
  // True once an armed request or answer was cut, within the wait.
  bool WaitCut(std::chrono::milliseconds wait);

 private:
  struct Link {
    explicit Link(std::unique_ptr<platform::net::Conn> c) : conn(std::move(c)) {}
    std::unique_ptr<platform::net::Conn> conn;  // the client's side
  };

  void Relay(Link& link);
  // Whether this connection's client bytes so far (the tail kept from earlier reads, then the
  // latest) hold the armed marker; on a match disarms and tells what to cut.
  bool Matches(std::string& seen, Cut* what);
  void MarkCut();

  const HostPort target_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string marker_;
  Cut what_ = Cut::kAnswer;
  bool cut_ = false;
  // Last: stopped (and its relays joined) before the state above goes.
  standins::ConnServer<Link> server_;
};

}  // namespace testsupport
