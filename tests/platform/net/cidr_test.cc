// The caller-network check: CIDR blocks of both families against addresses with and without
// ports.
#include "platform/net/cidr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::net {
namespace {

// Loopback, private IPv4 and unique local IPv6 blocks. Link-local fe80:: is in none of them, hence
// the false case for it below.
const std::vector<std::string> kInternal = {"127.0.0.0/8",   "::1/128",        "10.0.0.0/8",
                                            "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"};

TEST(CidrTest, AddressesAgainstTheInternalNetworks) {
  struct Case {
    const char* address;
    bool in;
  } cases[] = {
      {"127.0.0.1", true},           {"127.0.0.1:51234", true},
      {"10.255.1.2:80", true},       {"172.16.0.1", true},
      {"172.31.255.255", true},      {"172.32.0.1", false},  // just past 172.16/12
      {"172.15.255.255", false},     {"192.168.3.4", true},
      {"192.169.0.1", false},        {"8.8.8.8:53", false},
      {"[::1]:8080", true},          {"::1", true},
      {"fd12:3456::1", true},        {"[fe80::1]:80", false},
      {"::ffff:10.1.2.3", true},  // IPv4-mapped: tested as 10.1.2.3
      {"[::ffff:8.8.8.8]:1", false}, {"", false},
      {"localhost:80", false},  // names are not resolved
      {"10.0.0.1.5", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InNetworks(c.address, kInternal), c.in) << c.address;
  }
}

TEST(CidrTest, MalformedBlocksMatchNothingAndABareAddressIsItsOwnNetwork) {
  for (const char* bad :
       {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8x", "fc00::/129", "nonsense", "10.0.0.0/-1"}) {
    EXPECT_FALSE(ParseNetwork(bad)) << bad;
    EXPECT_FALSE(InNetworks("10.0.0.1", {bad})) << bad;
  }
  EXPECT_TRUE(InNetworks("203.0.113.7:9", {"203.0.113.7"}));
  EXPECT_FALSE(InNetworks("203.0.113.8", {"203.0.113.7"}));
  EXPECT_TRUE(InNetworks("203.0.113.8", {"0.0.0.0/0"}));
  EXPECT_FALSE(InNetworks("::1", {"0.0.0.0/0"}));
  EXPECT_TRUE(InNetworks("10.1.2.3", {"::ffff:10.0.0.0/104"}));
}

}  // namespace
}  // namespace platform::net
