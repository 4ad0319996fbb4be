// The configuration client: keeps every namespace of one application and cluster in memory,
// learns of changes by long polling the configuration service, works out which keys were added,
// modified or deleted, hands each change to a consumer task, and decodes the namespaces into a
// configuration record on demand.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "base/value.h"
#include "common/configclient/cache.h"
#include "common/configclient/conf.h"
#include "common/configclient/poller.h"
#include "common/configclient/request.h"

namespace common::configclient {

enum class ChangeType : int { kAdd = 0, kModify = 1, kDelete = 2 };
// "ADD", "MODIFY", "DELETE"; "UNKNOW" for any other value.
std::string String(ChangeType t);

struct Change {
  std::string OldValue;  // empty for an added key
  std::string NewValue;  // empty for a deleted key
  configclient::ChangeType ChangeType = configclient::ChangeType::kAdd;
};

// All changes of one namespace found by one fetch.
struct ChangeEvent {
  std::string Namespace;
  std::map<std::string, Change> Changes;
};

// How long the client waits; the defaults are the production values.
struct ClientOptions {
  // Pause between the end of one long poll and the start of the next.
  std::chrono::milliseconds poll_interval{std::chrono::seconds(2)};
  // Whole-exchange time-out of a namespace fetch.
  std::chrono::milliseconds fetch_timeout{std::chrono::seconds(2)};
  // Whole-exchange time-out of a long poll; the service holds a poll open until a change.
  std::chrono::milliseconds poll_timeout{std::chrono::seconds(90)};
};

// The answer to a namespace fetch. A service that syncs changes incrementally answers a known
// release key with the changes alone and no configurations; that is not a deletion of every key.
struct result {
  std::string NamespaceName;
  std::optional<std::map<std::string, std::string>> Configurations;
  std::string ReleaseKey;

  static const base::FieldTable<result>& Fields();
};

class Client;
// A client with empty caches whose poller knows every configured namespace at id -1.
std::shared_ptr<Client> NewClient(const Conf& conf, const ClientOptions& options = {});

// Shared by its tasks; dropping the last reference stops it as Stop does.
class Client : public std::enable_shared_from_this<Client> {
 public:
  using Queue = base::Chan<ChangeEvent>;

  // One poll cycle and the fetch of every namespace it reports, in the calling task (up to the
  // poll time-out plus a fetch time-out per namespace). When that fails and the local cache is
  // on, the namespaces are loaded from the local cache file instead (the file's error is then
  // the result), except when the service denied access (ErrAccessDenied), which no file mends.
  // Settings without a namespace name fail at once. On success the long-poll task starts.
  base::Status Start();

  // Starts the consumer task: fn gets every change event, one at a time, in delivery order. An
  // event found while no consumer exists is dropped.
  void OnConfigChange(std::function<void(const ChangeEvent&)> fn);
  // The update queue (no buffer space), created on first demand. A delivery waits for a
  // receiver blocked in Recv, RecvFor or RecvUntil.
  std::shared_ptr<Queue> WatchUpdate();

  // Decodes all namespaces into the record with the settings' one-namespace mode and tag name.
  template <class T>
  base::Status Unmarshal(T* record) const {
    return decode(record, conf_.OneNamespaceMode, conf_.TagName);
  }
  // Decodes all namespaces into the record: a namespace whose name holds ".yaml" contributes the
  // map read from its "content" key as YAML, one that holds ".json" (and not ".yaml") the map
  // read as JSON, any other its whole key-value map; unreadable content contributes an empty
  // map, a file-like namespace without content nothing. With one_namespace and exactly one
  // contribution, that one fills the record; otherwise the map of contributions by namespace
  // name does. Record fields match by their keys under tag_name.
  template <class T>
  base::Status decode(T* record, bool one_namespace, std::string_view tag_name) const {
    return base::DecodeValue(decodeInput(one_namespace), *record, tag_name);
  }
  // What decode reads.
  base::Value decodeInput(bool one_namespace) const;

  // The key's value in the namespace when present and not empty, else def. Looking up a
  // namespace the client does not hold adds an empty one.
  std::string GetStringValueWithNameSpace(const std::string& ns, const std::string& key,
                                          const std::string& def);
  // The same in the namespace "application".
  std::string GetStringValue(const std::string& key, const std::string& def);
  // The same for the key "content".
  std::string GetNameSpaceContent(const std::string& ns, const std::string& def);
  std::vector<std::string> GetAllKeys(const std::string& ns);

  // Ends the long-poll task at its next wait, gives up a waiting delivery and forgets the update
  // queue, so that later events are dropped; the queue is closed, which ends the consumer task.
  // Always succeeds.
  base::Status Stop();

  const Conf& conf() const { return conf_; }
  // ".APPID_CLUSTER" in the working directory.
  std::string localCacheFile() const;

  struct PrivateTag {};
  Client(PrivateTag, const Conf& conf, const ClientOptions& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  friend std::shared_ptr<Client> NewClient(const Conf&, const ClientOptions&);

  base::Status preload();
  // The long poller's handler: fetch, apply, deliver.
  base::Status handleNamespaceUpdate(const std::string& ns);
  // Fetches the namespace with its last release key; nullopt when nothing changed. An answer
  // without configurations is fetched again whole (no release key).
  base::Result<std::optional<ChangeEvent>> sync(const std::string& ns);
  // One GET of the namespace URL: nullopt for 304.
  base::Result<std::optional<result>> fetch(const std::string& ns, const std::string& release_key);
  // Applies an answer that has configurations.
  std::optional<ChangeEvent> handleResult(const result& r);
  void deliveryChangeEvent(ChangeEvent event);

  const Conf conf_;
  mutable std::mutex queue_mu_;
  std::shared_ptr<Queue> updateChan_;
  namespaceCache caches_;
  cache releaseKeyRepo_;
  std::shared_ptr<poller> longPoller_;
  std::unique_ptr<requester> requester_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace common::configclient
