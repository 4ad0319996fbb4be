// The entry point of a service on the company platform: QuickServe turns a receiver into a
// platform service. It installs the Nacos registry in the framework, stamps the service's
// identity on every outgoing call (Auth), serves the receiver's methods under the service's
// name, creates the shared RPC client (ziruvar/client.h), and on a stop signal closes the
// server and the client and then tells the caller. Start-up calls it last, from main:
//
//   static ziruvar::Config server = ...;  // the service's settings; kept for the process's life
//   base::Status st = ziruvar::QuickServe(
//       &server, pelmar::NewReceiver(Payments{}, pelmar::Method("Callback", &Payments::Callback)),
//       onServiceStop);
//
// The framework's plug-ins (codec, frame protocol, transport) must be installed before, and the
// stop signals blocked in main before any thread started (base::BlockServiceSignals).
#pragma once

#include <any>
#include <functional>
#include <memory>

#include "base/error.h"
#include "pelmar/filter/graceful/graceful.h"
#include "pelmar/rpc.h"
#include "ziruvar/config.h"

namespace ziruvar {

// Prepares the framework for this service. conf->Addr is normalised in place: a bare port (no
// colon, the empty text included) becomes ":" + port; "host:port" stays; two or more colons give
// "addr invalid" and change nothing else. Then conf is kept (the record itself, read by Auth at
// every call, so it must outlive every call the process makes), the Nacos registry of conf's
// settings replaces the framework's registry, and one more Auth filter is appended to the global
// client filters. A registry that cannot be made gives its error and leaves the registry slot and
// the filters as they were.
base::Status Init(Config* conf);

// The stop callback: receives the error of closing the shared client (none on success).
using OnCloseFunc = std::function<void(const base::Status& err)>;

// What the caller adds to serving and stopping.
struct ServeOptions {
  // Bounds of the RPC server (connections, frame times, the wait for running requests).
  pelmar::ServerOption Server;
  // Runs first on every stop signal, with the signal (the caller starts its own drain there).
  std::function<void(int)> OnSignal;
  // Runs after the server has closed and before the shared client closes (the caller waits for
  // its own users of the client there).
  std::function<void()> BeforeClientClose;
};

// Init, then serves rcvr (a pelmar::Receiver, see pelmar/method.h) as the service conf->Name on
// conf->Addr: registers its methods as "<Name>.<method>", stores the shared client (default
// options, the global client filters), adds a graceful-stop filter and serves. Blocks until
// serving ends:
// - SIGTERM, SIGQUIT or SIGINT: the server closes (waits for running requests, deregisters),
//   then the shared client is closed, then onCloseFunc (may be empty) gets that close's result;
//   no error. When closing the server fails, that error, and neither the client close nor the
//   callback happen.
// - SIGHUP: the server stops accepting and lets its running requests finish (bounded by
//   options.Server.ShutdownTimeout), without deregistering; the client stays open, the callback
//   is not called, and the caller is expected to end the process.
// options.OnSignal runs first on either; options.BeforeClientClose before the client closes.
// - Otherwise the error of Init, of making the server, of registering the receiver or of
//   serving.
// Runs once per process, on the start-up task.
base::Status QuickServe(Config* conf, std::any rcvr, OnCloseFunc onCloseFunc,
                        ServeOptions options = {});

// The client filter that stamps the kept record's Name as "app" and Key as "appkey" on every
// outgoing call, in this order, into the call's metadata map (the caller's own map when the
// context carries one, whose entries travel along; a caller's value for either key is
// overwritten). Without a kept record both are stamped empty. Neither value is ever logged.
// Made with a record of its own, it stamps that record's Name and Key instead (a program that
// calls as another platform service, such as the pay platform's stand-in).
class Auth final : public pelmar::ClientFilter {
 public:
  Auth() = default;
  explicit Auth(Config identity);
  pelmar::CallFunc FilterCall(pelmar::CallFunc callFunc) override;
  pelmar::GoFunc FilterGo(pelmar::GoFunc goFunc) override;

 private:
  std::shared_ptr<const Config> identity_;  // null: the kept record
};

// The record of the last Init whose address check passed; null before.
const Config* KeptConfig();

// Where QuickServe's graceful filter takes its stop signals from; empty (the default) is the
// process's signal task. Tests deliver their own.
void SetStopSignals(pelmar::filter::graceful::SignalNotifier notify);

}  // namespace ziruvar
