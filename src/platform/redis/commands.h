// The typed Redis commands the service uses, shared by the single-server and the cluster client:
// each is one Do call of the client that derives from Commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/redis/reply.h"

namespace platform::redis {

template <class Derived>
class Commands {
 public:
  // "PONG".
  base::Result<std::string> Ping() { return detail::ToText(Run({"PING"})); }

  // The value, or ErrNil for a missing key.
  base::Result<std::string> Get(std::string_view key) {
    return detail::ToText(Run({"GET", std::string(key)}));
  }
  // SET, with EX when ttl is above zero.
  base::Status Set(std::string_view key, std::string_view value,
                   std::chrono::seconds ttl = std::chrono::seconds(0)) {
    std::vector<std::string> args{"SET", std::string(key), std::string(value)};
    if (ttl.count() > 0) {
      args.push_back("EX");
      args.push_back(std::to_string(ttl.count()));
    }
    return detail::ToOk(Run(std::move(args)));
  }
  // The number of keys removed.
  base::Result<int64_t> Del(const std::vector<std::string>& keys) {
    std::vector<std::string> args{"DEL"};
    args.insert(args.end(), keys.begin(), keys.end());
    return detail::ToInteger(Run(std::move(args)));
  }
  // True when the time-out was set (the key exists).
  base::Result<bool> Expire(std::string_view key, std::chrono::seconds ttl) {
    auto n = detail::ToInteger(Run({"EXPIRE", std::string(key), std::to_string(ttl.count())}));
    if (!n) return base::Fail(n.error());
    return *n == 1;
  }
  // The value after the increment.
  base::Result<int64_t> Incr(std::string_view key) {
    return detail::ToInteger(Run({"INCR", std::string(key)}));
  }

  // The field's value, or ErrNil for a missing key or field.
  base::Result<std::string> HGet(std::string_view key, std::string_view field) {
    return detail::ToText(Run({"HGET", std::string(key), std::string(field)}));
  }
  // 1 when the field is new, 0 when it was overwritten.
  base::Result<int64_t> HSet(std::string_view key, std::string_view field, std::string_view value) {
    return detail::ToInteger(
        Run({"HSET", std::string(key), std::string(field), std::string(value)}));
  }
  // Every field and value; empty for a missing key.
  base::Result<std::map<std::string, std::string>> HGetAll(std::string_view key) {
    return detail::ToTextMap(Run({"HGETALL", std::string(key)}));
  }
  // The number of fields removed.
  base::Result<int64_t> HDel(std::string_view key, const std::vector<std::string>& fields) {
    std::vector<std::string> args{"HDEL", std::string(key)};
    args.insert(args.end(), fields.begin(), fields.end());
    return detail::ToInteger(Run(std::move(args)));
  }
  // The field's value after the increment.
  base::Result<int64_t> HIncrBy(std::string_view key, std::string_view field, int64_t by) {
    return detail::ToInteger(
        Run({"HINCRBY", std::string(key), std::string(field), std::to_string(by)}));
  }

  // The number of subscribers that received the message.
  base::Result<int64_t> Publish(std::string_view channel, std::string_view message) {
    return detail::ToInteger(Run({"PUBLISH", std::string(channel), std::string(message)}));
  }

 private:
  base::Result<Reply> Run(std::vector<std::string> args) {
    return static_cast<Derived*>(this)->Do(args);
  }
};

}  // namespace platform::redis
