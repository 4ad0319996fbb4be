// Networks written as CIDR blocks ("10.0.0.0/8", "fc00::/7") and the test of an address against
// a list of them, for the routes that only internal callers may use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

struct Network {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
  int prefix = 0;                   // leading bits that must match
};

// A CIDR block, or a bare address (a network of that one address); nullopt for anything else.
std::optional<Network> ParseNetwork(std::string_view cidr);

// Whether address lies in one of the networks. address is "ip", "ip:port" or "[ip]:port"; an
// IPv4-mapped IPv6 address (::ffff:10.1.2.3) is tested as its IPv4 address. Unreadable
// addresses and networks match nothing.
bool InNetworks(std::string_view address, const std::vector<std::string>& networks);

}  // namespace platform::net
