// The first load of the service configuration through the configuration client and the
// subscription to its changes.
#include <memory>
#include <utility>

#include "base/event.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/sprintf.h"
#include "common/configclient/configclient.h"
#include "configs/config.h"

namespace configs {

void InitConfig(const common::configclient::ClientOptions& options) {
  // The record the client refreshes on every change, touched only by the client's change task
  // once the start has returned; the record in force is always a copy.
  static base::NoDestructor<ConfAPI> refreshed;
  ConfAPI* record = refreshed.get();
  // A change that arrives during the start waits until the first record is in force, so it is
  // applied after it and never overwritten by it.
  auto first_applied = std::make_shared<base::Event>();
  base::Status st = common::configclient::StartAndUnmarshalOnChange(
      record,
      [record, first_applied](const common::configclient::ChangeEvent& event,
                              const base::Status& err) {
        first_applied->Wait();  // set right after the first reload, or the process stops
        reloadOnChange(*record, event, err);
      },
      options);
  if (!st) base::Fatal(base::Sprintf("failed to init apollo: %s", st.error().Text()));

  // The change task may already be replacing *record, so the first record is decoded again
  // from the client's namespaces rather than read from there.
  ConfAPI first;
  st = common::configclient::Unmarshal(&first);
  if (!st) base::Fatal(base::Sprintf("failed to init apollo: %s", st.error().Text()));
  if (base::Status applied = reload(std::move(first)); !applied) {
    base::Fatal(applied.error().Text());
  }
  first_applied->Set();
}

}  // namespace configs
