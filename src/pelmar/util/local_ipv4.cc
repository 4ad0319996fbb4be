/*
 * Walks the system's interface list and formats the first IPv4 address outside loopback.
 */
#include "pelmar/util/local_ipv4.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace pelmar::util {

std::string FirstLocalIPv4(const struct ifaddrs* list) {
  for (const struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    uint32_t host = ntohl(in->sin_addr.s_addr);
    if ((host >> 24) == 127) continue;  // 127.0.0.0/8 is loopback
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    return text;
  }
  return "";
}

std::string GetLocalIPv4() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string ip = FirstLocalIPv4(list);
  freeifaddrs(list);
  return ip;
}

}  // namespace pelmar::util
