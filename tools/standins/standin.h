// The shape every stand-in for an outside peer follows: a library class that serves the peer's
// side of its protocol on a loopback port, started and stopped by a test or by the `standins`
// executable, with a test API of its own beside this interface.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace standins {

class StandIn {
 public:
  virtual ~StandIn() = default;

  // The name the `standins` executable knows it by ("apollo").
  virtual std::string_view Name() const = 0;

  // Serves on 127.0.0.1:port; port 0 takes a free one. Fails with the bind error.
  virtual base::Status Start(int port) = 0;
  base::Status Start() { return Start(0); }

  // Ends every waiting exchange and stops serving. Safe to call more than once; the destructor
  // of every stand-in calls it.
  virtual void Stop() = 0;

  // "127.0.0.1:port" once started.
  virtual std::string Address() const = 0;

  // Every address served once started, Address() first, each with what is served there ("" for
  // a stand-in that serves one address).
  struct ServedAddress {
    std::string address;
    std::string what;
  };
  virtual std::vector<ServedAddress> AddressesServed() const { return {{Address(), ""}}; }

  // Where the stand-in tells one line per operation it serves (what a person watching a local
  // run wants to see: items given, records and notices taken, orders answered); without one it
  // tells nothing. Set before Start; it is called from the serving tasks, several at a time.
  using Reporter = std::function<void(std::string_view line)>;
  void SetReporter(Reporter reporter) { reporter_ = std::move(reporter); }

 protected:
  bool Reporting() const { return static_cast<bool>(reporter_); }
  void Report(std::string_view line) const {
    if (reporter_) reporter_(line);
  }

 private:
  Reporter reporter_;
};

}  // namespace standins
