// The client of the prop server, the game's item and currency server: item operations sent under
// fresh request ids on one connection, results matched back to their callers, result codes
// turned into errors, waiting callers answered when the connection drops, and reconnection at a
// fixed interval. The package keeps one process-wide default client made by InitClient.
//
//   prop::Result r = prop::Action(ctx, "recharge", user_id, {{15, 1000}}, 0, ext);
//   if (!r.IsOK()) ... r.Err ...
//   prop::ItemMap have = prop::GetOnlineProps(ctx, user_id, {19});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/rwlock.h"
#include "platform/net/conn.h"
#include "ziruvar/prop/config.h"
#include "ziruvar/prop/request.h"
#include "ziruvar/prop/result.h"
#include "ziruvar/prop/socket.h"

namespace ziruvar::prop {

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Made by NewClient; runs nothing until it gets its first socket.
  explicit Client(const Config& config);
  // Closes the client. A client in its reconnection loop holds itself until the loop ends, so
  // an owner that drops a client calls Close first.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One item operation (message 4001), waiting for its result at most the request time-out.
  // ClosedResult at once while the client is closed. The context is not consulted.
  Result Action(const base::Context& ctx, std::string_view opType, uint32_t userID,
                const ItemMap& data, uint8_t options, const std::vector<std::string>& ext);
  // The same with a hall id and a session (message 4000).
  Result ActionWithSession(const base::Context& ctx, std::string_view opType, uint32_t userID,
                           uint32_t hallID, std::string_view session, const ItemMap& data,
                           uint8_t options, const std::vector<std::string>& ext);
  // The user's amounts of the given items, every asked id present (0 when the server sent
  // none); empty when the client is closed, dataID is empty (nothing is sent) or the read
  // failed.
  ItemMap GetOnlineProps(const base::Context& ctx, uint32_t userID,
                         const std::vector<int32_t>& dataID);

  // Sends a built message and waits for the result of request id uuid: the result, or code -1
  // with the socket's error when the frame cannot be queued, or with ErrTimeout when none came
  // within the request time-out.
  Result Send(const std::string& uuid, Message& msg);
  // The handler of message 4002: answers the waiting call of the result's request id; a result
  // for an id nobody waits for is dropped. A body too short for a request id is a failure.
  base::Status Recv(Socket& socket, Message& msg);
  // The reconnection loop after a lost connection: answers every waiting call with
  // ClosedResult, then dials every retry interval until a connection stands (or Close).
  void Reconn();
  // For a client made without a connection: marks it closed (so it answers as a closed client)
  // and dials in the background every retry interval, the first time one interval from now,
  // until a connection stands (or Close).
  void ConnectInBackground();
  // Closes the current socket for good: no reconnection follows, and a reconnection loop that
  // is running ends at its next attempt.
  void Close();

  // True from the loss of the connection until a new one stands.
  bool IsClosed() const { return closed_.load(); }
  const Config& GetConfig() const { return config_; }
  // The current socket; nullptr before the first connection stands.
  std::shared_ptr<Socket> CurrentSocket();

 private:
  friend base::Result<std::shared_ptr<Client>> NewClient(Config& config);

  // A socket on conn with this client's close handler and result handler, not yet running.
  std::shared_ptr<Socket> MakeSocket(std::unique_ptr<platform::net::Conn> conn);
  void reconnectOnClose(const base::List& args);
  // Removes the pending entry of uuid; nullptr when there is none.
  std::shared_ptr<base::Chan<Result>> TakePending(const std::string& uuid);
  Result SendBody(uint16_t msgID, const std::string& uuid, std::string body);
  // Dials every retry interval until a connection stands, which becomes the client's socket,
  // or until Close.
  void DialUntilConnected();

  std::shared_ptr<Socket> socket_;
  std::mutex pending_mu_;
  std::unordered_map<std::string, std::shared_ptr<base::Chan<Result>>> pending_;
  std::chrono::nanoseconds timeout_;
  Config config_;
  std::atomic<bool> closed_{false};
  base::RWLock mu_;  // guards socket_
  base::Event stopped_;
};

// Applies the defaults of Heartbeat, RequestTimeout and RetryConnInterval (written back into
// config), connects, and starts the client on its first socket. Fails with Dial's error.
base::Result<std::shared_ptr<Client>> NewClient(Config& config);

// Connects to config.Addr with a time-out of 5 seconds and applies SetConn. Errors: "failed to
// resolve center address", "failed to dial addr: <resolved address>" or "failed to set conn
// params", each followed by ": " and the cause's text.
base::Result<std::unique_ptr<platform::net::Conn>> Dial(const Config& config);

// Receive and send buffers of TcpReadBufSize and TcpWriteBufSize bytes (8 MiB for 0), whose
// failure is returned; then, failures ignored, no coalescing delay and keep-alive on. Linger
// stays off: a close returns at once and the system sends what remains.
base::Status SetConn(platform::net::Conn& conn, const Config& config);

// Makes the default client on the first call and returns NewClient's error. When the first
// connection fails the default client is made closed (the package functions answer as for a
// closed client) and goes on dialling in the background every retry interval, so a prop server
// that comes up later is used without a restart. Later calls keep what the first made and return
// no error.
base::Status InitClient(Config& config);
// The default client's Action; ClosedResult without a default client.
Result Action(const base::Context& ctx, std::string_view opType, uint32_t userID,
              const ItemMap& data, uint8_t options, const std::vector<std::string>& ext);
// The default client's GetOnlineProps; an empty map without a default client.
ItemMap GetOnlineProps(const base::Context& ctx, uint32_t userID,
                       const std::vector<int32_t>& dataID);

// The default client, nullptr when none exists.
std::shared_ptr<Client> DefaultClient();
// For tests: closes the default client, if any, and makes the package uninitialised again.
void ResetDefaultClient();

}  // namespace ziruvar::prop
