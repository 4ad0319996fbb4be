// The configuration client's start operations and the process-wide default client. The service
// calls StartAndUnmarshalOnChange once at start-up:
//
//   static ConfAPI record;  // outlives the client: the consumer task writes it
//   auto st = configclient::StartAndUnmarshalOnChange(
//       &record, [&record](const configclient::ChangeEvent& event, const base::Status& err) {
//         ...  // runs on the consumer task after record was replaced (or kept, when !err)
//       });
//   if (!st) base::Fatal(...);
//
// Every start operation blocks the caller until the first poll (up to the poll time-out) and
// the fetch of every namespace it reports (up to a fetch time-out each) have ended.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "common/configclient/client.h"
#include "common/configclient/conf.h"

namespace common::configclient {

// The callback of StartAndUnmarshalOnChange: the change event and the error of decoding the new
// configuration (none on success).
using ChangeCallback = std::function<void(const ChangeEvent& event, const base::Status& err)>;

// The client of the latest start; null before any.
std::shared_ptr<Client> defaultClient();

// Settings from the environment; when apollo_appid or apollo_ip is empty, from "apollo.json" in
// the working directory instead (nothing of the environment is merged with the file).
base::Status Start(const ClientOptions& options = {});
// Settings from the file; its error is given back unchanged.
base::Status StartWithConfFile(const std::string& name, const ClientOptions& options = {});
// An empty TagName becomes "config". Creates a client, makes it the default client (replacing
// any earlier one before starting it, which stops unless someone else holds it) and starts it.
// options only shorten the waits in tests; the service passes none.
base::Status StartWithConf(Conf conf, const ClientOptions& options = {});

// Decodes the default client's namespaces into the record with its settings' one-namespace mode
// and tag name.
template <class T>
base::Status Unmarshal(T* record) {
  std::shared_ptr<Client> c = defaultClient();
  if (!c) return base::Fail("configuration client not started");
  return c->Unmarshal(record);
}

// Starts the consumer task of the default client with fn.
void OnConfigChange(std::function<void(const ChangeEvent&)> fn);

// Start, then the decode of the namespaces into the record; gives the first error.
template <class T>
base::Status StartAndUnmarshal(T* record, const ClientOptions& options = {}) {
  if (auto st = Start(options); !st) return st;
  return Unmarshal(record);
}

// StartAndUnmarshal; on success registers the re-decoding change handler: for every later
// change event the namespaces are decoded into a fresh zero record, which replaces *record
// whole when the decode succeeded (*record is kept when it failed), and then callback runs with
// the event and the decode error. Both run on the consumer task, one event at a time; *record
// must outlive the client. On an error the callback is never called.
template <class T>
base::Status StartAndUnmarshalOnChange(T* record, ChangeCallback callback,
                                       const ClientOptions& options = {}) {
  if (auto st = StartAndUnmarshal(record, options); !st) return st;
  OnConfigChange([record, callback = std::move(callback)](const ChangeEvent& event) {
    T fresh{};
    base::Status st = Unmarshal(&fresh);
    if (st) *record = std::move(fresh);
    callback(event, st);
  });
  return {};
}

}  // namespace common::configclient
