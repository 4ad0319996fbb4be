// A server filter that serves in the background until a stop signal arrives: SIGTERM, SIGQUIT
// or SIGINT close the server and then run OnClose; SIGHUP drains the server (stops accepting, lets
// the running requests finish) without either.
#pragma once

#include <functional>
#include <memory>

#include "base/chan.h"
#include "pelmar/rpc.h"

namespace pelmar::filter::graceful {

// Subscribes a queue to the stop signals. The default asks the process's signal task for
// SIGHUP, SIGQUIT, SIGTERM, SIGINT and SIGKILL (which can never be caught); those signals must
// have been blocked in main before any thread started (base::BlockServiceSignals).
using SignalNotifier = std::function<void(const std::shared_ptr<base::Chan<int>>& ch)>;
SignalNotifier ProcessSignals();

class Graceful final : public ServerFilter {
 public:
  // The server the filter closes, not owned: the server holds the filter and outlives its use.
  pelmar::Server* Server = nullptr;
  // Runs after the server closed without error; may be empty.
  std::function<void()> OnClose;
  // Runs first on every stop signal, with the signal; may be empty.
  std::function<void(int)> OnSignal;
  // The stop without clean-up of SIGHUP (stop accepting, let the running requests finish);
  // empty: SIGHUP ends serving at once.
  std::function<base::Status()> Drain;
  // Where the stop signals come from; tests deliver their own.
  SignalNotifier Notify = ProcessSignals();

  // Serves on a task of its own and waits for the first of its result and a stop signal:
  // - the serve result: returned as it is;
  // - SIGTERM, SIGQUIT, SIGINT: closes Server (through its filters); a close error is returned
  //   and OnClose skipped, otherwise OnClose runs on the calling task and no error is returned;
  // - SIGHUP: runs Drain (its error is returned), then returns without OnClose; the service
  //   stays registered and the caller ends the process.
  // OnSignal runs before either.
  // The subscription stays in place afterwards, and the serve result after a signal is not
  // waited for.
  ServeFunc FilterServe(ServeFunc serve) override;
  RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc h) override { return h; }
  CloseFunc FilterClose(CloseFunc c) override { return c; }
};

}  // namespace pelmar::filter::graceful
