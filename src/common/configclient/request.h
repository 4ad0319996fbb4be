// The configuration client's exchanges with the configuration service: the notification list it
// sends with each long poll, the two endpoint URLs, its own address, and the HTTP requester.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/record.h"
#include "common/configclient/conf.h"
#include "platform/http/client.h"

struct ifaddrs;
struct sockaddr;

namespace common::configclient {

// One entry of the notification list; an empty name or a zero id is left out when written.
struct notification {
  std::string NamespaceName;
  int64_t NotificationID = 0;

  static const base::FieldTable<notification>& Fields();
};

// The notification ids the client knows, by namespace. Safe for several tasks.
class notificatonRepo {
 public:
  void setNotificationID(const std::string& ns, int64_t id);
  // The id, or nullopt when the namespace is not known.
  std::optional<int64_t> getNotificationID(const std::string& ns) const;
  // The list as compact JSON, [{"namespaceName":"a","notificationId":-1},...]; null when empty.
  std::string toString() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> ids_;
};

// "http://IP/notifications/v2?appId=..&cluster=..&notifications=.." with the application,
// cluster and list escaped as query components.
std::string notificationURL(const Conf& conf, const std::string& notifications);
// "http://IP/configs/APP/CLUSTER/NS?releaseKey=..&ip=.." with application, cluster and namespace
// escaped as query components, the release key and the client's own address as they are.
std::string configURL(const Conf& conf, const std::string& ns, const std::string& release_key);

// The name the configuration service keys a namespace by in its notifications: the name without
// a ".properties" suffix (in any letter case), which the service strips.
std::string serverNamespaceName(const std::string& ns);

// The client's own address: the first IPv4 interface address that is not loopback, in
// dotted-decimal form; "" when there is none or the interfaces cannot be listed.
std::string getLocalIP();
// getLocalIP over a given interface list (as getifaddrs gives it).
std::string pickLocalIP(const struct ifaddrs* list);
// The dotted-decimal form of an IPv4 (or IPv4-mapped IPv6) address; nullopt for other addresses.
std::optional<std::string> toIP4(const struct sockaddr* addr);

// The identity of an answer 401 or 403: the application is protected by an access key, and this
// client does not sign its requests. Its texts are "apollo: URL answered 401: the app needs an
// access key this client does not send".
const base::Error& ErrAccessDenied();

// Fetches a URL; gives the body of a 200 answer, and no bytes and no error for a 304 (nothing
// new). Any other status is an error "apollo: URL answered STATUS", so that a change the service
// failed to hand out is asked for again rather than taken as delivered.
class requester {
 public:
  virtual ~requester() = default;
  virtual base::Result<std::string> request(const std::string& url) = 0;
};

// A requester over one HTTP client whose time-out covers the whole exchange.
class httprequester final : public requester {
 public:
  explicit httprequester(std::chrono::milliseconds timeout) : client_(timeout) {}
  base::Result<std::string> request(const std::string& url) override;

 private:
  platform::http::Client client_;
};

}  // namespace common::configclient
