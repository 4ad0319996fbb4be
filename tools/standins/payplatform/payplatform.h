// A stand-in for the company's pay platform: an RPC service over the company frame protocol,
// served by the project's own RPC server, that answers the order method with a reply a test sets
// and records every order with the metadata it came with, registers itself in a Nacos naming
// server so clients find it by name, and confirms payments by calling a service's Callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "paysdk/protocol/pay.h"
#include "pelmar/header.h"
#include "pelmar/registry.h"
#include "pelmar/rpc.h"
#include "standins/standin.h"

namespace standins {

struct PayPlatformOptions {
  // The Nacos naming server ("host:port") to register in and to look services up in; empty:
  // neither.
  std::string nacos_addr;
  std::string nacos_namespace;
  // The service names answered, each by a server of its own: "<name>.Order".
  std::vector<std::string> names = {"payservice", "pay-service"};
  // How long Start waits for the servers and a Callback call for its answer.
  std::chrono::milliseconds wait{10000};
  // The platform's own identity, stamped as "app" and "appkey" on every Callback call by the
  // platform bootstrap's client filter, as every platform service stamps its calls. The
  // defaults are the caller dev/local/pay.yaml lists in deploy.callback_callers.
  std::string app = "payservice";
  std::string app_key = "local-payplatform-key";
};

// One order as it reached the platform.
struct PayOrderRequest {
  std::string service;  // the name it was called under
  paysdk::protocol::UnifiedOrder order;
  pelmar::MetaData meta;  // the call's metadata ("app", "appkey", the caller's own)
};

// Answers "<name>.Order" (argument UnifiedOrder, reply ReplyOrder) for every configured name with
// the reply set by SetReply (status 0 and nothing else by default), or with the error reply set
// by SetError. Start(port) serves the first name on 127.0.0.1:port and every further name on a
// free port, then registers each as an instance of its name in Nacos; Stop deregisters them,
// closes the servers and drops every connection.
class PayPlatform : public StandIn {
 public:
  explicit PayPlatform(PayPlatformOptions options = {});
  ~PayPlatform() override;

  std::string_view Name() const override { return "payplatform"; }
  using StandIn::Start;
  base::Status Start(int port) override;
  void Stop() override;
  // The first name's address.
  std::string Address() const override;
  // Every name's address, in the order of the names, with the name.
  std::vector<ServedAddress> AddressesServed() const override;
  // "127.0.0.1:port" of the server of name; "" when the name is not served.
  std::string AddressOf(std::string_view name) const;

  // --- test API ---
  // Options may be changed until Start.
  PayPlatformOptions& options() { return options_; }
  // The reply of every later order (status, message, order numbers, Ext, Ext2).
  void SetReply(paysdk::protocol::ReplyOrder reply);
  paysdk::protocol::ReplyOrder Reply() const;
  // Non-empty: later orders get an error reply with this text; empty: the reply again.
  void SetError(std::string text);
  // Every order received so far, in the order of arrival.
  std::vector<PayOrderRequest> Orders() const;
  // Waits until at least n orders arrived; gives whether they did within timeout.
  bool WaitOrders(size_t n, std::chrono::milliseconds timeout) const;

  // Confirms a payment: calls "<service>.Callback" with verify on the instance at addr, as the
  // platform does (its identity of the options in the metadata), and gives the decoded
  // ReplyCommon, or the service's error text, or the connection's error. Each call uses a
  // connection of its own, bounded by the wait option.
  base::Result<paysdk::protocol::ReplyCommon> Callback(const std::string& addr,
                                                       const std::string& service,
                                                       const paysdk::protocol::VerifyOrder& verify);
  // The same, finding the service's first instance in Nacos; "service list is empty" when
  // there is none.
  base::Result<paysdk::protocol::ReplyCommon> Callback(const std::string& service,
                                                       const paysdk::protocol::VerifyOrder& verify);

  // The same call with exactly the metadata meta (none at all when it is empty) instead of the
  // platform's identity: what a caller that is no platform service can send.
  base::Result<paysdk::protocol::ReplyCommon> Send(const std::string& addr,
                                                   const std::string& service,
                                                   const paysdk::protocol::VerifyOrder& verify,
                                                   const pelmar::MetaData& meta);

  struct State;
  struct Served;

 private:
  PayPlatformOptions options_;
  std::shared_ptr<State> state_;
  mutable std::mutex mu_;  // guards what Start sets up and Stop takes down
  bool started_ = false;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Served>> served_;
  std::shared_ptr<pelmar::Registry> nacos_;
  uint64_t seq_ = 0;
};

}  // namespace standins
