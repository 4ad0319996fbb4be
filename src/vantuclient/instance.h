// The Vantu client instance: one full-duplex Hprose connection to the Vantu service, the table
// of remote operations bound on it, and the two handlers around every call: the retry handler
// (call counters, the client info of OpDataX, the slow-call line, reconnect and retry on a
// closed or refused connection or a stopped service) and the signer (the request prefix of
// application id, time, MD5 signature and client info in front of every encoded request).
//
// Settings: the instance keeps a reference to the live `vantu` section and writes the defaults
// into it at creation. IP, Port, MaxConcurrentRequests and RetryInterval are read once at
// creation; AppID, AuthKey, SlowLimit and RetryCount come from one snapshot of the section per
// call, so a configuration change reaches the next call.
//
// Start-up makes the process-wide instance with Connect; request handlers take a wrapper per
// use with Client().
//
// Blocking: a call waits for its attempts (each ends by its answer, an error or the call
// time-out), for its own reconnect dials (each bounded by DialTimeout, 5 s by default) and for
// the retry pauses, at most RetryCount of them. A reconnect dials without holding the
// instance's lock and takes the write side only to put the new connection in place, so a host
// that drops connection attempts holds up no call but the dialling one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/rwlock.h"
#include "platform/hprose/client.h"
#include "vantuclient/apis.h"
#include "vantuclient/option.h"
#include "vantuclient/transport/full_duplex_tcp_client.h"
#include "vantuclient/vantu.h"

namespace vantuclient {

// The waits and outputs of an instance, replaceable in tests. Unset members take the defaults.
struct InstanceHooks {
  // The clock whose Unix seconds are signed; default: the process clock.
  const base::Clock* clock = nullptr;
  // The time base of the slow-call measurement; default: the steady clock.
  std::function<base::SteadyTime()> steady_now;
  // The pause after a failed reconnect; default: sleeps.
  std::function<void(std::chrono::milliseconds)> pause;
  // Time-out of one call attempt; zero: the transport's 30 seconds.
  std::chrono::nanoseconds call_timeout{0};
  // How connections are opened (network, "host:port", time-out); default: platform::net::Dial.
  decltype(transport::FullDuplexTCPClient::Dialer) dial;
};

class Instance {
 public:
  // Writes the defaults into the live section, connects and binds the operations. Gives the
  // connection error (for example a refused or unresolvable address).
  static base::Result<std::unique_ptr<Instance>> Create(OptionRef option, InstanceHooks hooks = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // A new wrapper bound to this instance's operations; it must not outlive the instance.
  VANTU NewClient() const { return VANTU(&api_); }
  // A wrapper from the pool; a pooled wrapper keeps Msg, client info and LastOpDataRet of its
  // last use until Reset.
  std::unique_ptr<VANTU> GetClient();
  void PutClient(std::unique_ptr<VANTU> client);

  // The live section the instance reads (take its Snapshot for a consistent copy).
  const OptionRef& GetOption() const { return option_; }
  // Calls inside the retry handler now, and the highest number at once since creation.
  int64_t GetConcurrent() const { return cur_concurrent_.load(); }
  int64_t GetMaxConcurrent() const { return max_concurrent_.load(); }

  const VantuAPIs& api() const { return api_; }

 private:
  Instance(OptionRef option, InstanceHooks hooks);

  base::Result<platform::hprose::List> retryInvokeHandler(
      std::string_view name, platform::hprose::List& args, platform::hprose::ClientContext& ctx,
      const platform::hprose::NextInvokeHandler& next);
  base::Result<std::string> signRequestFilter(std::string_view request,
                                              platform::hprose::ClientContext& ctx,
                                              const platform::hprose::NextFilterHandler& next);
  base::Result<platform::hprose::List> Attempt(std::string_view name, platform::hprose::List& args,
                                               platform::hprose::ClientContext& ctx,
                                               const platform::hprose::NextInvokeHandler& next,
                                               int64_t slow_limit);

  OptionRef option_;
  InstanceHooks hooks_;
  std::chrono::milliseconds retry_pause_{0};
  std::unique_ptr<transport::FullDuplexTCPClient> client_;
  VantuAPIs api_;

  // Read side around each call attempt, write side around each reconnect.
  base::RWLock rmu_;
  std::atomic<int64_t> max_concurrent_{0};
  std::atomic<int64_t> cur_concurrent_{0};

  std::mutex pool_mu_;
  std::vector<std::unique_ptr<VANTU>> pool_;
};

// Instance::Create, stopping the process with a fatal error carrying the connection error's
// text when the service cannot be reached.
std::unique_ptr<Instance> NewInstance(OptionRef option, InstanceHooks hooks = {});

// Makes the process-wide instance (NewInstance). Start-up passes the configuration's live
// section: Connect(configs::GetVantuOption()).
void Connect(OptionRef option, InstanceHooks hooks = {});

// A new wrapper bound to the process-wide instance. Raises base::Panic when Connect has not
// run.
VANTU Client();

// The process-wide instance (nullptr before Connect); tests may point it at their own.
Instance* DefaultInstance();
void SetDefaultInstance(std::unique_ptr<Instance> instance);

}  // namespace vantuclient
