// One TCP connection to the prop server: a send task writes queued frames, a receive task reads
// frames and hands each message to the handler of its id on a task of its own, heartbeats keep
// an idle line alive, and a close handler runs once when the connection ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/chan.h"
#include "base/error.h"
#include "base/event.h"
#include "base/value.h"
#include "platform/net/conn.h"
#include "ziruvar/prop/config.h"
#include "ziruvar/prop/message.h"

namespace ziruvar::prop {

class Socket;

// Handles one received message; a returned error is logged.
using Handler = std::function<base::Status(Socket& socket, Message& msg)>;
// Runs once when the socket closes, with the arguments given to Close (none when the connection
// was lost).
using CloseHandler = std::function<void(Socket& socket, const base::List& args)>;

// Heartbeat state of a socket. Heartbeat message: id 65535, body ts then delay (u32 each): ts is
// the milliseconds since startTime when it left, delay what the previous one took to be
// answered. The peer answers with the same id and a body that starts with the ts it got.
struct SocketHeartbeat {
  Message msg{kHeartbeatMessageID};     // made once, its body reused for every heartbeat
  std::atomic<int64_t> interval_ns{0};  // idle time before a heartbeat; also the read deadline
  std::atomic<int64_t> startTime{0};    // milliseconds since the Unix epoch
  std::atomic<uint32_t> ts{0};
  std::atomic<uint32_t> delay{0};
  std::atomic<bool> sent{false};  // a heartbeat is outstanding
};

// Made by NewSocket, started by Run, closed exactly once (by the receive task when the stream
// ends or fails, or by an owner's Close). A closed socket is not reopened.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  // Prefer NewSocket.
  Socket(std::unique_ptr<platform::net::Conn> conn, Config& config);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sets or replaces the handler of an id. Handlers are registered before Run.
  void RegisterHandler(uint16_t msgID, Handler fn);
  // Set before Run.
  void SetCloseHandle(CloseHandler h);
  void SetHeartbeatInterval(std::chrono::nanoseconds d);
  // The label of the close warning; empty by default.
  void SetName(std::string name) { name_ = std::move(name); }

  // Starts the send task and the receive task.
  void Run();

  // Encodes msg (packing its body in place) into a pooled buffer and queues it for the send
  // task, waiting while the queue is full. Once the socket is closed or its send task has ended
  // it fails at once ("use of closed network connection") instead of waiting.
  base::Status Send(Message& msg);

  // Closes the socket once: runs the close handler with args, ends both tasks and closes the
  // connection. Later calls do nothing. The close handler runs on the calling task, so Close
  // returns only after it.
  void Close(const base::List& args = {});
  bool IsClosed() const { return closed_.load() == 1; }
  // Raised when the receive task ends or the socket closes.
  base::Event& GetCloseChan() { return recvDoneChan_; }

  const SocketHeartbeat& Heartbeat() const { return hb_; }
  platform::net::Conn& Conn() { return *conn_; }

 private:
  void SendLoop();
  void RecvLoop();
  void doHandler(Message& msg);
  void heartbeat();
  base::Status heartbeatReplyHandler(Message& msg);

  std::string name_;
  std::unique_ptr<platform::net::Conn> conn_;
  std::unordered_map<uint16_t, Handler> handlerMap_;
  SocketHeartbeat hb_;
  CloseHandler closeFunc_;
  base::Chan<std::string> sending_;
  base::Event recvDoneChan_;
  base::Event sendDoneChan_;
  std::atomic<int32_t> closed_{0};
};

// A socket on conn. A MaxConcurrentRequests of 0 in config becomes 2048 (written back); it is
// the capacity of the send queue. The heartbeat interval is config's; its reply handler is
// registered for id 65535. Nothing starts until Run.
std::shared_ptr<Socket> NewSocket(std::unique_ptr<platform::net::Conn> conn, Config& config);

// Milliseconds since the Unix epoch on the process clock.
int64_t NowMillis();

}  // namespace ziruvar::prop
