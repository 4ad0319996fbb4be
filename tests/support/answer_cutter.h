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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/env.h"

namespace testsupport {

class AnswerCutter {
 public:
  // Listens on a free loopback port and relays to target.
  explicit AnswerCutter(HostPort target);
  // Closes the listener and every relayed connection.
  ~AnswerCutter();
  AnswerCutter(const AnswerCutter&) = delete;
  AnswerCutter& operator=(const AnswerCutter&) = delete;

  HostPort addr() const { return {"127.0.0.1", port_}; }

  enum class Cut { kAnswer, kRequest };
  // The next client bytes that contain marker (within one connection) get their answer, or
  // themselves, cut.
  void Arm(std::string marker, Cut cut = Cut::kAnswer);
  // True once an armed answer was cut, within the wait.
  bool WaitCut(std::chrono::milliseconds wait);

 private:
  void Accept();
  void Relay(int client);
  // Whether this connection's latest client bytes (with the tail kept from its earlier ones)
  // hold the armed marker; disarms on a match.
  bool Matches(std::string& seen);

  const HostPort target_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::string marker_;
  Cut what_ = Cut::kAnswer;
  bool cut_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace testsupport
