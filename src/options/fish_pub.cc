/*
 * Sends one message through the by_redis client and drops the receiver count, so having no
 * subscribers is no error.
 */
#include "options/fish_pub.h"

#include "configs/conn.h"

namespace options {

base::Status FishRedisPub(std::string_view channel, std::string_view message) {
  base::Result<int64_t> n = configs::GetByRedis()->Publish(channel, message);
  if (!n) return base::Fail(std::move(n.error()));
  return {};
}

}  // namespace options
