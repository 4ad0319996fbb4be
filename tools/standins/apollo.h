// A stand-in for the Apollo configuration service: the long poll /notifications/v2 and the
// namespace fetch /configs/{appId}/{cluster}/{namespace}, with a test API that publishes
// namespaces and changes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/http/server.h"
#include "standins/standin.h"

namespace standins {

struct ApolloOptions {
  // How long a long poll waits for a change before it is answered 304.
  std::chrono::milliseconds hold_time{std::chrono::seconds(60)};
};

// GET /notifications/v2?appId=A&cluster=C&notifications=[{"namespaceName":N,"notificationId":I}]
//   200 with a JSON array of {"namespaceName","notificationId","messages"} for every listed
//   namespace whose notification id differs from the one sent (a namespace never published has
//   none, and an absent "notificationId" counts as 0); when none differs the poll is held until
//   one of them is published or the hold time ends, then answered 304. 400 without appId,
//   cluster or a readable notifications list.
// GET /configs/A/C/N?releaseKey=K&ip=X
//   200 with {"appId","cluster","namespaceName","configurations","releaseKey"}; 304 when K is
//   the current release key; 404 for a namespace never published.
class Apollo : public StandIn {
 public:
  explicit Apollo(ApolloOptions options = {});
  ~Apollo() override;

  std::string_view Name() const override { return "apollo"; }
  using StandIn::Start;
  base::Status Start(int port) override;
  void Stop() override;
  std::string Address() const override;

  // --- test API ---
  // Publishes a release of the namespace that replaces its configurations whole: a new release
  // key and a new notification id, which answers the long polls that wait on it. Gives the
  // release key.
  std::string Publish(const std::string& app_id, const std::string& cluster, const std::string& ns,
                      std::map<std::string, std::string> configurations);
  // Publishes a file-like namespace ("app.yaml"): its one key "content" holds the text.
  std::string PublishContent(const std::string& app_id, const std::string& cluster,
                             const std::string& ns, std::string content);
  std::optional<std::string> ReleaseKey(const std::string& app_id, const std::string& cluster,
                                        const std::string& ns) const;

  void SetHoldTime(std::chrono::milliseconds hold);
  // The next n namespace fetches are answered 200 with a body that is not JSON.
  void FailNextFetches(int n);

  // The requests served so far (the last 1000), each as "METHOD target".
  std::vector<std::string> Requests() const;
  // Long polls waiting now.
  int HeldPolls() const;

 private:
  struct Release {
    std::map<std::string, std::string> configurations;
    std::string release_key;
    int64_t notification_id = 0;
  };
  using Key = std::tuple<std::string, std::string, std::string>;

  void Notifications(platform::http::Context& c);
  void Configs(platform::http::Context& c);
  void Record(const platform::http::Context& c);

  ApolloOptions options_;
  platform::http::Server server_;
  bool started_ = false;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<Key, Release> releases_;
  int64_t last_id_ = 0;
  int fail_fetches_ = 0;
  int held_ = 0;
  bool stopping_ = false;
  std::vector<std::string> requests_;
};

}  // namespace standins
