// The publisher of the fishing recharge broadcasts on the second Redis server (configuration key
// `by_redis`), which the game servers subscribe to.
#pragma once

#include <string_view>

#include "base/error.h"

namespace options {

// PUBLISH of the message on the channel with the client of configs::GetByRedis (tested with a
// PING and rebuilt while the server is away); gives the publish error.
base::Status FishRedisPub(std::string_view channel, std::string_view message);

}  // namespace options
