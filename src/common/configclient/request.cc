#include "common/configclient/request.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "platform/http/url.h"

namespace common::configclient {

using platform::http::QueryEscape;

const base::FieldTable<notification>& notification::Fields() {
  static const base::FieldTable<notification> t{
      "notification",
      {
          {&notification::NamespaceName,
           "NamespaceName",
           {.json = "namespaceName", .omitempty = true}},
          {&notification::NotificationID,
           "NotificationID",
           {.json = "notificationId", .omitempty = true}},
      },
  };
  return t;
}

void notificatonRepo::setNotificationID(const std::string& ns, int64_t id) {
  std::lock_guard lock(mu_);
  ids_[ns] = id;
}

std::optional<int64_t> notificatonRepo::getNotificationID(const std::string& ns) const {
  std::lock_guard lock(mu_);
  auto it = ids_.find(ns);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::string notificatonRepo::toString() const {
  std::vector<notification> list;
  {
    // The lock covers just the copy, so encoding does not hold up other tasks. The map's order
    // makes the list ascend by namespace.
    std::lock_guard lock(mu_);
    for (const auto& [ns, id] : ids_) list.push_back({ns, id});
  }
  if (list.empty()) return "null";
  return base::EncodeJson(list).value_or("null");
}

std::string notificationURL(const Conf& conf, const std::string& notifications) {
  // conf.IP is written unescaped, so a host:port value keeps its colon. The JSON list must be
  // escaped because its quotes, braces and commas would not survive as plain query text.
  return base::Sprintf("http://%s/notifications/v2?appId=%s&cluster=%s&notifications=%s", conf.IP,
                       QueryEscape(conf.AppID), QueryEscape(conf.Cluster),
                       QueryEscape(notifications));
}

std::string configURL(const Conf& conf, const std::string& ns, const std::string& release_key) {
  return base::Sprintf("http://%s/configs/%s/%s/%s?releaseKey=%s&ip=%s", conf.IP,
                       QueryEscape(conf.AppID), QueryEscape(conf.Cluster), QueryEscape(ns),
                       release_key, getLocalIP());
}

std::optional<std::string> toIP4(const struct sockaddr* addr) {
  unsigned char v4[4];
  if (addr->sa_family == AF_INET) {
    // The address is stored in network byte order, so its first byte is the leading number on
    // every host and no swap is needed.
    std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
  } else if (addr->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a)) return std::nullopt;
    // A mapped address keeps its IPv4 part in the last 4 of its 16 bytes, at offsets 12 to 15.
    std::memcpy(v4, a.s6_addr + 12, 4);
  } else {
    return std::nullopt;
  }
  return base::Sprintf("%d.%d.%d.%d", int{v4[0]}, int{v4[1]}, int{v4[2]}, int{v4[3]});
}

namespace {

bool IsLoopback(const struct sockaddr* addr, const std::optional<std::string>& ip4) {
  // An IPv4-mapped loopback address is caught here too, since toIP4 has already reduced it to
  // dotted form. The prefix covers the whole 127 block, not just its first host.
  if (ip4) return ip4->starts_with("127.");
  return addr->sa_family == AF_INET6 &&
         IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
}

}  // namespace

// The first match in list order wins, so with several network interfaces the result depends on the
// order the system gives.
std::string pickLocalIP(const struct ifaddrs* list) {
  for (const struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Only interface addresses (with a network mask) count, not link-layer entries.
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
    if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
    std::optional<std::string> ip4 = toIP4(i->ifa_addr);
    if (IsLoopback(i->ifa_addr, ip4) || !ip4) continue;
    return *ip4;
  }
  return "";
}

std::string getLocalIP() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  // The result is a string of its own, so the list can be freed before returning.
  std::string ip = pickLocalIP(list);
  freeifaddrs(list);
  return ip;
}

std::string serverNamespaceName(const std::string& ns) {
  constexpr std::string_view kSuffix = ".properties";
  if (ns.size() < kSuffix.size()) return ns;
  if (base::AsciiLower(std::string_view(ns).substr(ns.size() - kSuffix.size())) != kSuffix) {
    return ns;
  }
  return ns.substr(0, ns.size() - kSuffix.size());
}

const base::Error& ErrAccessDenied() {
  static const base::Error e =
      base::Error::Sentinel("the app needs an access key this client does not send");
  return e;
}

base::Result<std::string> httprequester::request(const std::string& url) {
  auto answer = client_.Get(url);
  if (!answer) return base::Fail(answer.error());
  if (answer->status == 200) return std::move(answer->body);
  if (answer->status == 304) return std::string();
  const std::string text = base::Sprintf("apollo: %s answered %d", url, answer->status);
  if (answer->status == 401 || answer->status == 403) {
    return base::Fail(ErrAccessDenied().WithText(text + ": " + ErrAccessDenied().Text()));
  }
  return base::Fail(text);
}

}  // namespace common::configclient
