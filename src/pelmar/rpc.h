// The server and client interfaces of the framework, their filters and the function types the
// filters wrap, the outstanding-call record and the client options.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "pelmar/header.h"
#include "pelmar/message.h"
#include "pelmar/record.h"
#include "pelmar/transport.h"

namespace pelmar {

// Seconds between heartbeats when ClientOption leaves it 0.
inline constexpr int64_t DefaultHeartbeatInterval = 60;
// Capacity of a connection's send queue when ClientOption leaves it 0.
inline constexpr int DefaultMaxConcurrentRequests = 1024;

struct Call;
// Where completed calls are delivered.
using CallQueue = std::shared_ptr<base::Chan<std::shared_ptr<Call>>>;

// One outstanding call. Args and Reply refer to the caller's records, which must outlive the
// call; Reply is filled in place on success.
struct Call : std::enable_shared_from_this<Call> {
  // Service name, a dot, method name; empty for a heartbeat.
  std::string ServiceMethod;
  ConstRecord Args;
  Record Reply;
  // The call's error; none on success.
  std::optional<base::Error> Error;
  CallQueue Done;
  uint64_t seq = 0;

  // Completes the call: puts it into Done, waiting while the queue is full. The call must be
  // owned by a shared_ptr.
  void done();
};

struct ClientOption {
  // Capacity of a connection's send queue; 0 means DefaultMaxConcurrentRequests.
  int MaxConcurrentRequests = 0;
  bool DisableHeartbeat = false;
  // Seconds between heartbeats; 0 means DefaultHeartbeatInterval.
  int64_t HeartbeatInterval = 0;
};

// Bounds of what a peer may hold on the server; a zero field leaves that bound off.
struct ServerOption {
  // Connections served at once; a connection beyond them is closed when it is accepted.
  size_t MaxConns = 0;
  // How long a connection may wait for the first byte of its next frame before it is closed.
  std::chrono::milliseconds IdleTimeout{0};
  // How long a frame may take to arrive once its first byte has.
  std::chrono::milliseconds ReadTimeout{0};
  // How long a stop waits for the requests in flight.
  std::chrono::milliseconds ShutdownTimeout{0};
};

using CallFunc = std::function<base::Status(
    const base::Context& ctx, const std::string& serviceMethod, ConstRecord args, Record reply)>;
using GoFunc =
    std::function<std::shared_ptr<Call>(const base::Context& ctx, const std::string& serviceMethod,
                                        ConstRecord args, Record reply, CallQueue done)>;
using ServeFunc = std::function<base::Status(const std::string& network, const std::string& addr)>;
using CloseFunc = std::function<base::Status()>;
using RequestHandlerFunc =
    std::function<void(const base::Context& ctx, Message& request, Message& response,
                       const std::shared_ptr<Transporter>& tr)>;

// Wraps a server's serve loop, request handler and close; the first filter of a list is the
// outermost.
class ServerFilter {
 public:
  virtual ~ServerFilter() = default;
  virtual CloseFunc FilterClose(CloseFunc c) = 0;
  virtual RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc h) = 0;
  virtual ServeFunc FilterServe(ServeFunc s) = 0;
};

// Wraps a connection's synchronous and asynchronous calls; the first filter is the outermost.
class ClientFilter {
 public:
  virtual ~ClientFilter() = default;
  virtual CallFunc FilterCall(CallFunc c) = 0;
  virtual GoFunc FilterGo(GoFunc g) = 0;
};

class Server {
 public:
  virtual ~Server() = default;
  virtual void AddFilter(std::shared_ptr<ServerFilter> f) = 0;
  virtual base::Status Close() = 0;
  // Makes the methods of rcvr callable under the server's name; which receiver forms a server
  // accepts is the server's own business.
  virtual base::Status Register(std::any rcvr, const MetaData& metaData) = 0;
  // Serves until serving ends.
  virtual base::Status Serve(const std::string& network, const std::string& address) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual void AddFilter(std::shared_ptr<ClientFilter> f) = 0;
  virtual base::Status Call(const base::Context& ctx, const std::string& serviceMethod,
                            ConstRecord args, Record reply) = 0;
  virtual base::Status Close() = 0;
  virtual base::Result<std::shared_ptr<::pelmar::Call>> Go(const base::Context& ctx,
                                                           const std::string& serviceMethod,
                                                           ConstRecord args, Record reply,
                                                           CallQueue done) = 0;
};

// The client of one connection.
class BaseClient {
 public:
  virtual ~BaseClient() = default;
  virtual base::Status Call(const base::Context& ctx, const std::string& serviceMethod,
                            ConstRecord args, Record reply) = 0;
  virtual base::Status Close() = 0;
  virtual std::shared_ptr<::pelmar::Call> Go(const base::Context& ctx,
                                             const std::string& serviceMethod, ConstRecord args,
                                             Record reply, CallQueue done) = 0;
  virtual bool IsShutdown() const = 0;
};

}  // namespace pelmar
