/*
 * Keeps one process-wide default client and starts it from the environment, a named file or given
 * settings. The three start functions all end in StartWithConf, which puts the new client in the
 * slot before starting it, so it stays the default even if its start fails.
 */
#include "common/configclient/configclient.h"

#include <mutex>

#include "base/no_destructor.h"

namespace common::configclient {
namespace {

struct DefaultSlot {
  std::mutex mu;
  std::shared_ptr<Client> client;
};

DefaultSlot& Slot() {
  static base::NoDestructor<DefaultSlot> slot;
  return *slot;
}

}  // namespace

std::shared_ptr<Client> defaultClient() {
  DefaultSlot& s = Slot();
  std::lock_guard lock(s.mu);
  return s.client;
}

base::Status Start(const ClientOptions& options) {
  auto conf = NewConfWithENV();
  // Any failure to read the environment settings leads to the file "apollo.json".
  if (!conf) return StartWithConfFile("apollo.json", options);
  return StartWithConf(std::move(*conf), options);
}

base::Status StartWithConfFile(const std::string& name, const ClientOptions& options) {
  auto conf = NewConf(name);
  if (!conf) return base::Fail(conf.error());
  return StartWithConf(std::move(*conf), options);
}

base::Status StartWithConf(Conf conf, const ClientOptions& options) {
  if (conf.TagName.empty()) conf.TagName = "config";
  std::shared_ptr<Client> client = NewClient(conf, options);
  // Declared outside the locked block, so a replaced client, whose destructor stops it, is
  // released after the mutex.
  std::shared_ptr<Client> previous;
  {
    DefaultSlot& s = Slot();
    std::lock_guard lock(s.mu);
    previous = std::exchange(s.client, client);
  }
  return client->Start();
}

void OnConfigChange(std::function<void(const ChangeEvent&)> fn) {
  // Before a first start there is no client, and fn is dropped.
  if (std::shared_ptr<Client> c = defaultClient()) c->OnConfigChange(std::move(fn));
}

}  // namespace common::configclient
