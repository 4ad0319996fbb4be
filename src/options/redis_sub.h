// Keeps the app and version caches (dao/apps.h) current while the service runs: a subscription on
// the main Redis channel "runtime_config_sh", where another system announces the app or version
// that changed, and a receiver task that reloads that one record.
//
// A notice is a JSON object {"type": 1 or 2, "app_id": ..., "channel_id": ..., "version": ...}
// (numbers or texts): type 1 reloads an app, type 2 a version, anything else is ignored.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/event.h"
#include "platform/redis/client.h"
#include "platform/redis/subscription.h"

namespace options {

inline constexpr char kRuntimeConfigChannel[] = "runtime_config_sh";

// Subscribes with the main Redis of configs::GetRedis (which waits until the server answers)
// and starts the receiver task, which runs for the life of the process. After a receive error
// it writes the error's text to standard output, pauses one second and subscribes again with a
// fresh client; notices published while it was not subscribed are lost.
void RedisSub();

// Applies one notice: writes its payload as a debug line, decodes it (an error line and an empty
// notice when it is not JSON) and calls dao::SetAppMap for type 1 or dao::SetVersionMap for
// type 2, the type compared in its text form (1 and "1" alike).
void ApplyNotice(std::string_view channel, std::string_view payload);

// The subscription and receiver task behind RedisSub.
class ConfigSubscriber {
  // Keeps construction to Start.
  struct Key {
    explicit Key() = default;
  };

 public:
  struct Options {
    // The client to subscribe with, asked again for every new subscription (waiting as long
    // as it needs); configs::GetRedis when empty.
    std::function<std::shared_ptr<platform::redis::Client>()> redis;
    // The pause after a failed subscription or a receive error, so a Redis that stays away is
    // not hammered.
    std::chrono::milliseconds retry_pause{1000};
    // Called after every subscription that succeeded (the first one on the caller of Start,
    // later ones on the receiver task) and after every notice applied (tests await them).
    std::function<void()> on_subscribed;
    std::function<void()> on_notice;
  };

  // Subscribes (retrying after pauses until it succeeds) and starts the receiver task, so
  // notices published after the return are received.
  static std::shared_ptr<ConfigSubscriber> Start(Options options);

  // Ends the receiver task and waits for it to return. The service never calls it; a client
  // source that is waiting for its server delays it until that wait ends.
  void Stop();

  ConfigSubscriber(Key, Options options) : options_(std::move(options)) {}
  ConfigSubscriber(const ConfigSubscriber&) = delete;
  ConfigSubscriber& operator=(const ConfigSubscriber&) = delete;

 private:
  // Subscribes until it succeeds; false once stopped.
  bool Subscribe();
  void Receive();

  const Options options_;
  base::Event stop_;
  base::Event done_;
  std::mutex mu_;  // guards sub_
  std::shared_ptr<platform::redis::Subscription> sub_;
};

}  // namespace options
