// The RPC server: serves the listed methods of one receiver under the server's name, registers
// itself in the service registry, and answers the request frames of each connection on its
// reader's task, giving requests tasks of their own as soon as one answer takes long.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "pelmar/codec.h"
#include "pelmar/method.h"
#include "pelmar/registry.h"
#include "pelmar/rpc.h"
#include "pelmar/status.h"
#include "pelmar/transport.h"

namespace pelmar {

// Makes a server named name with the codec, the protocol and a new server transport from the
// framework's slots and a copy of the global server filters, bounded by option when given.
// Refusals, in this order: "transporter undefined", "protocol undefined", "codec undefined".
base::Result<std::shared_ptr<Server>> NewServer(const std::string& name,
                                                ServerOption* option = nullptr);

// One method of the table: the listed member function and its parameter types.
struct methodType {
  MethodDesc method;
  std::string ArgType;
  std::string ReplyType;
  // The reply is a pointer to a record without fields: the answer carries no body.
  bool IsDummyReply = false;
};

// The methods of one receiver filed under a service name.
struct service {
  std::string name;
  std::map<std::string, methodType, std::less<>> methods;
};

// The method table of a receiver: the methods of its method set (every listed method when
// as_pointer, else the const ones) in the order they were listed, each checked for the shape the
// server calls. With report, every refused method is logged at error level through the
// framework's logger; a method whose name does not begin with an upper-case letter is skipped
// silently.
std::map<std::string, methodType, std::less<>> suitableMethods(const Receiver& rcvr,
                                                               bool as_pointer, bool report);

// The Server of the framework. Register takes a Receiver (see pelmar/method.h) inside the
// std::any; anything else has no methods.
class server final : public Server, public std::enable_shared_from_this<server> {
 public:
  // How the accept loop waits before it retries a temporary accept error.
  using SleepFunc = std::function<void(std::chrono::nanoseconds)>;

  server(std::string name, ServerOption* option, std::shared_ptr<Protocol> protocol,
         std::shared_ptr<Codec> codec, std::shared_ptr<ServerTransporter> tr,
         std::vector<std::shared_ptr<ServerFilter>> filters);

  // Appends f; it wraps the serve loop and request handler of later Serve calls and every later
  // Close.
  void AddFilter(std::shared_ptr<ServerFilter> f) override;
  // Runs the close steps wrapped by the filters' FilterClose: stops accepting and reading,
  // waits until every running request has finished (at most the option's ShutdownTimeout when
  // set, else as long as the slowest method takes),
  // closes the listener and deregisters. Accepted connections stay open until their readers
  // end.
  base::Status Close() override;
  // Files the receiver's method table under the server's name. Refusals:
  // "pelmar.server.Register: service already defined: <name>" and
  // "pelmar.server.Register: type <name> has no exported methods of suitable type", with
  // " (hint: pass a pointer to value of that type)" when the receiver held by pointer would
  // have had methods.
  base::Status Register(std::any rcvr, const MetaData& metaData) override;
  // addr is "host:port": an empty host or 0.0.0.0 is replaced by the host's first non-loopback
  // IPv4 address, and the result is both the listening and the advertised address. A
  // connection the accept check refuses (RegisterAcceptCheck) is closed unread. Blocks until
  // serving ends: ErrShutdown once the server closes, or the registry's, listener's or accept
  // error. "serve addr invalid" unless addr has exactly one colon.
  base::Status Serve(const std::string& network, const std::string& addr) override;

  // The stop without clean-up: stops accepting (the listener closes) and reading, and waits for
  // the running requests (at most the option's ShutdownTimeout when set); the service stays
  // registered. Close after Drain does nothing.
  base::Status Drain();

  // The address Serve completed (empty before Serve).
  std::string Addr() const;
  // Replaces the accept loop's wait between retries (tests record the delays instead).
  void SetSleep(SleepFunc sleep);

 private:
  struct conn;
  struct request;

  base::Status serve(const std::string& network, const std::string& addr);
  base::Status close();
  // Waits for the running requests, at most the option's ShutdownTimeout when set; false when
  // some were still running (logged).
  bool awaitRequests();
  // Whether an accepted connection may be served: beyond MaxConns it is closed (logged).
  bool admit(Transporter& accepted);
  // Reads requests from c until the stream ends or the server closes; may hand the reading on
  // to a new task and answer the last request read itself.
  void serveTransport(std::shared_ptr<conn> c);
  // Runs the request handler for r, gives its messages back and counts it finished. The caller
  // keeps the server alive meanwhile.
  void runRequest(request r);
  void requestHandle(const base::Context& ctx, Message& request, Message& reply,
                     const std::shared_ptr<Transporter>& tr);
  void writeErrorResponse(const std::shared_ptr<Transporter>& tr, Message& reply,
                          const std::string& text);
  void writeMessage(const std::shared_ptr<Transporter>& tr, const Message& msg);
  std::shared_ptr<const service> findService(std::string_view name) const;
  std::vector<std::shared_ptr<ServerFilter>> filters() const;
  ServiceInfo info() const;

  const ServerOption option_;
  const std::shared_ptr<Protocol> protocol_;
  const std::shared_ptr<Codec> codec_;
  const std::shared_ptr<ServerTransporter> tr_;

  mutable std::mutex mu_;
  ServiceInfo info_;
  std::map<std::string, std::shared_ptr<const service>, std::less<>> serviceMap_;
  std::shared_ptr<const RequestHandlerFunc> reqHandler_;
  std::vector<std::shared_ptr<ServerFilter>> filters_;
  SleepFunc sleep_;

  status status_;
  std::atomic<bool> close_started_{false};
  base::WaitGroup wg_;
  std::atomic<size_t> conns_{0};  // connections accepted and not yet released
};

}  // namespace pelmar
