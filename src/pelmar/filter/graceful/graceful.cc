#include "pelmar/filter/graceful/graceful.h"

#include <signal.h>

#include <optional>
#include <string>
#include <utility>

#include "base/select.h"
#include "base/signals.h"
#include "base/task.h"

namespace pelmar::filter::graceful {

SignalNotifier ProcessSignals() {
  return [](const std::shared_ptr<base::Chan<int>>& ch) {
    base::NotifySignals(ch, {SIGHUP, SIGQUIT, SIGTERM, SIGINT, SIGKILL});
  };
}

ServeFunc Graceful::FilterServe(ServeFunc serve) {
  return [this, serve = std::move(serve)](const std::string& network,
                                          const std::string& address) -> base::Status {
    auto result = std::make_shared<base::Chan<base::Status>>(1);
    base::Go([serve, result, network, address] { result->Send(serve(network, address)); });

    auto signals = std::make_shared<base::Chan<int>>(1);
    if (Notify) Notify(signals);

    // Waits without limit: serving ends only by a signal or a failure. Neither queue is ever
    // closed, so the case that fires always holds its value.
    std::optional<base::Status> served;
    std::optional<int> sig;
    if (base::Select(base::Recv(result, served), base::Recv(signals, sig)) == 0 || !sig) {
      return served.value_or(base::Status{});
    }
    if (OnSignal) OnSignal(*sig);
    switch (*sig) {
      case SIGQUIT:
      case SIGTERM:
      case SIGINT:
        if (Server != nullptr) {
          if (base::Status st = Server->Close(); !st) return st;
        }
        if (OnClose) OnClose();
        return {};
      default:  // SIGHUP
        if (Drain) return Drain();
        return {};
    }
  };
}

}  // namespace pelmar::filter::graceful
