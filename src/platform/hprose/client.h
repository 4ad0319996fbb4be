// The Hprose RPC client chain: a call runs through the invoke handlers, is encoded, passes the
// output filters and the after-filter handlers, reaches the transport's send-and-receive step,
// and comes back through the input filters to be decoded. A transport derives from Client and
// implements sendAndReceive; each call gets its own ClientContext of named values.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/hprose/value.h"

namespace platform::hprose {

// The errors the client package records: "timeout", "The server is already started", "The
// server is not started", "The Client is already closed", "uriList must contain at least one
// uri" and "Not support multiple protocol".
const base::Error& ErrTimeout();
const base::Error& ErrServerIsAlreadyStarted();
const base::Error& ErrServerIsNotStarted();
const base::Error& ErrClientIsAlreadyClosed();
const base::Error& ErrURIListEmpty();
const base::Error& ErrNotSupportMultipleProtocol();

// How one call is made.
struct InvokeSettings {
  // How many results the caller expects: 0 none, 1 the reply's value, more: the reply's value
  // is a list of exactly that many values.
  size_t result_count = 1;
  // Ask for the arguments back; the reply's copies replace the caller's.
  bool by_ref = false;
  // Time-out of the call; zero or less: the client's.
  std::chrono::nanoseconds timeout{0};
};

class Client;

// The per-call context: the settings, and named values that the handlers of one call share.
// New for every call.
class ClientContext {
 public:
  ClientContext(const Client& client, InvokeSettings settings);

  const Client& client() const { return client_; }
  const InvokeSettings& settings() const { return settings_; }
  // The time-out that applies to this call.
  std::chrono::nanoseconds Timeout() const;

  void Set(std::string key, std::any value);
  // nullptr when absent.
  const std::any* Get(std::string_view key) const;
  void SetString(std::string key, std::string value);
  // "" when absent or not a text.
  std::string GetString(std::string_view key) const;

 private:
  const Client& client_;
  InvokeSettings settings_;
  std::unordered_map<std::string, std::any> values_;
};

using NextInvokeHandler =
    std::function<base::Result<List>(std::string_view name, List& args, ClientContext& ctx)>;
// Runs around a call: may change the name's arguments or the context, call next (the rest of
// the chain) any number of times, and change what comes back.
using InvokeHandler = std::function<base::Result<List>(
    std::string_view name, List& args, ClientContext& ctx, const NextInvokeHandler& next)>;

using NextFilterHandler =
    std::function<base::Result<std::string>(std::string_view request, ClientContext& ctx)>;
// Runs around the transport with the encoded request, after the output filters.
using FilterHandler = std::function<base::Result<std::string>(
    std::string_view request, ClientContext& ctx, const NextFilterHandler& next)>;

// Transforms the encoded bytes: OutputFilter on the way out (in list order), InputFilter on the
// way back (in reverse order).
class Filter {
 public:
  virtual ~Filter() = default;
  virtual std::string InputFilter(std::string data, ClientContext& ctx) = 0;
  virtual std::string OutputFilter(std::string data, ClientContext& ctx) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls the remote function. An error reply gives an error with the server's text exactly; a
  // failure raised inside the chain gives an error with the text "<failure>\r\n<stack>".
  base::Result<List> Invoke(std::string_view name, List args, const InvokeSettings& settings = {});

  // Handlers run in the order they were added: the first added is the outermost.
  void AddInvokeHandler(InvokeHandler handler);
  void AddAfterFilterHandler(FilterHandler handler);
  void AddFilter(std::shared_ptr<Filter> filter);
  // Replaces the whole filter list by these filters, in order.
  void SetFilter(std::vector<std::shared_ptr<Filter>> filters);

  // The per-call time-out of calls without their own; 30 seconds unless set.
  std::chrono::nanoseconds Timeout() const;
  void SetTimeout(std::chrono::nanoseconds timeout);

  // Stores the addresses in random order and makes the first one current. An empty list resets
  // the position, stores the empty list and leaves the current address as it was.
  virtual void SetURIList(std::vector<std::string> uris);
  std::vector<std::string> URIList() const;
  std::string URI() const;

  // The transport's step: sends one encoded request and gives the encoded answer.
  virtual base::Result<std::string> sendAndReceive(std::string_view request,
                                                   ClientContext& ctx) = 0;

 protected:
  Client() = default;

 private:
  struct Chain {
    std::vector<InvokeHandler> invoke;
    std::vector<FilterHandler> after_filter;
    std::vector<std::shared_ptr<Filter>> filters;
  };

  std::shared_ptr<const Chain> Snapshot() const;
  void Update(const std::function<void(Chain&)>& change);
  base::Result<List> RunInvoke(const Chain& chain, size_t i, std::string_view name, List& args,
                               ClientContext& ctx);
  base::Result<List> DoInvoke(const Chain& chain, std::string_view name, List& args,
                              ClientContext& ctx);
  base::Result<std::string> RunAfterFilter(const Chain& chain, size_t i, std::string_view request,
                                           ClientContext& ctx);

  mutable std::mutex mu_;
  std::shared_ptr<const Chain> chain_ = std::make_shared<Chain>();
  std::chrono::nanoseconds timeout_ = std::chrono::seconds(30);
  std::vector<std::string> uris_;
  size_t uri_index_ = 0;
  std::string uri_;
};

}  // namespace platform::hprose
