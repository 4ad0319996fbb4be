/*
 * Decides whether an address lies in one of a list of CIDR blocks. The address, stripped of its
 * port, and the blocks go through the same parser, so both sides have one form, with mapped IPv6
 * reduced to IPv4, before their leading bits are compared. The functions share no state, and the
 * block texts are parsed anew on every call.
 */
#include "platform/net/cidr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace platform::net {
namespace {

// An address in text without port or brackets.
std::optional<Network> ParseAddress(const std::string& text) {
  Network n;
  if (inet_pton(AF_INET, text.c_str(), n.bytes.data()) == 1) {
    n.prefix = 32;
    return n;
  }
  if (inet_pton(AF_INET6, text.c_str(), n.bytes.data()) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(n.bytes.data(), kMapped, 12) == 0) {
      std::memmove(n.bytes.data(), n.bytes.data() + 12, 4);
      std::memset(n.bytes.data() + 4, 0, 12);
      n.prefix = 32;
      return n;
    }
    n.v6 = true;
    n.prefix = 128;
    return n;
  }
  return std::nullopt;
}

// The host part of "ip", "ip:port" or "[ip]:port".
std::string HostOf(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    // Without a closing bracket the host comes out empty, which then fails to parse.
    return std::string(address.substr(1, end == std::string_view::npos ? 0 : end - 1));
  }
  size_t colon = address.find(':');
  if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    return std::string(address.substr(0, colon));  // one colon: IPv4 with a port
  }
  return std::string(address);
}

bool Contains(const Network& net, const Network& addr) {
  if (net.v6 != addr.v6) return false;
  int full = net.prefix / 8;
  if (std::memcmp(net.bytes.data(), addr.bytes.data(), full) != 0) return false;
  int rest = net.prefix % 8;
  // This return also keeps a /128 from reading bytes[16], one past the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (net.bytes[full] & mask) == (addr.bytes[full] & mask);
}

}  // namespace

std::optional<Network> ParseNetwork(std::string_view cidr) {
  size_t slash = cidr.find('/');
  std::optional<Network> n = ParseAddress(std::string(cidr.substr(0, slash)));
  if (!n || slash == std::string_view::npos) return n;
  std::string_view bits = cidr.substr(slash + 1);
  int prefix = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  int most = n->v6 ? 128 : 32;
  // A mapped IPv6 block was read as IPv4: its prefix counts the 96 bits in front.
  bool mapped = !n->v6 && cidr.find(':') != std::string_view::npos;
  if (mapped) prefix -= 96;
  if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 ||
      prefix > most) {
    return std::nullopt;
  }
  n->prefix = prefix;
  return n;
}

bool InNetworks(std::string_view address, const std::vector<std::string>& networks) {
  std::optional<Network> addr = ParseAddress(HostOf(address));
  if (!addr) return false;
  for (const std::string& text : networks) {
    std::optional<Network> net = ParseNetwork(text);
    if (net && Contains(*net, *addr)) return true;
  }
  return false;
}

}  // namespace platform::net
