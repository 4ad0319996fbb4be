// The host's first non-loopback IPv4 interface address, which a server advertises when it is
// given no host of its own.
#pragma once

#include <string>

struct ifaddrs;

namespace pelmar::util {

// Dotted-decimal form of the first address, in the order the operating system lists them, that
// is IPv4 and not loopback; "" when there is none or the listing fails.
std::string GetLocalIPv4();

// The same choice made over a given interface-address list.
std::string FirstLocalIPv4(const struct ifaddrs* list);

}  // namespace pelmar::util
