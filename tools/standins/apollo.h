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
#include <set>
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
//   one of them is published or the hold time ends, then answered 304. Entries without a name
//   are skipped; 400 without appId, cluster or a notifications list with a named entry.
// GET /configs/A/C/N?releaseKey=K&ip=X
//   200 with {"appId","cluster","namespaceName","configurations","releaseKey"}; 304 when K is
//   the current release key; 404 for a namespace never published. With incremental sync on, a
//   K of an earlier release is answered with "configurationChanges" (the changes since it) and
//   no "configurations".
// As the real service does, both endpoints take a namespace "N.properties" (any letter case) for
// N, and the notifications name it N. A protected app (one with an access key) is answered 401
// on both: the stand-in checks no signature, so it answers as the service does a client that
// does not sign.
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
  // The next n namespace fetches are answered with the status and a short text; a status of 200
  // sends a body that is not JSON.
  void FailNextFetches(int n, int status = 500);
  // Gives the app an access key: every later request of it is answered 401.
  void ProtectApp(const std::string& app_id);
  // Whether a fetch with the release key of an earlier release gets only the changes since it.
  void SetIncrementalSync(bool on);

  // The requests served so far (the last 1000), each as "METHOD target".
  std::vector<std::string> Requests() const;
  // Long polls waiting now.
  int HeldPolls() const;

 private:
  struct Release {
    std::map<std::string, std::string> configurations;
    std::string release_key;
    int64_t notification_id = 0;
    // The configurations of earlier releases by release key (the last few), for incremental
    // answers.
    std::map<std::string, std::map<std::string, std::string>> earlier;
  };
  using Key = std::tuple<std::string, std::string, std::string>;

  void Notifications(platform::http::Context& c);
  void Configs(platform::http::Context& c);
  // Records the request; answers 401 and gives false for a protected app.
  bool Admit(platform::http::Context& c, const std::string& app_id);

  ApolloOptions options_;
  platform::http::Server server_;
  bool started_ = false;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<Key, Release> releases_;
  int64_t last_id_ = 0;
  int fail_fetches_ = 0;
  int fail_status_ = 500;
  std::set<std::string> protected_apps_;
  bool incremental_ = false;
  int held_ = 0;
  bool stopping_ = false;
  std::vector<std::string> requests_;
};

}  // namespace standins
