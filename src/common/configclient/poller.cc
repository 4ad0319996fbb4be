#include "common/configclient/poller.h"

#include <utility>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "common/logs/logs.h"

namespace common::configclient {

longPoller::longPoller(const Conf& conf, std::chrono::milliseconds interval,
                       std::unique_ptr<requester> requester, notificationHandler handler)
    : conf_(conf),
      interval_(interval),
      requester_(std::move(requester)),
      handler_(std::move(handler)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  // Under the names the service answers with, so that each answer advances the namespace's id.
  for (const std::string& ns : conf_.NameSpaceNames) {
    notifications_.setNotificationID(serverNamespaceName(ns), -1);
  }
}

void longPoller::start() {
  // The task's shared reference keeps the poller alive until the loop ends, so the poller must
  // already be owned by a shared_ptr here.
  base::Go([self = shared_from_this()] { self->watchUpdates(); });
}

void longPoller::stop() { cancel_(); }

void longPoller::watchUpdates() {
  std::shared_ptr<base::Event> done = ctx_.Done();
  // Every failure is retried by the next cycle; a run of failures is logged once, at its start.
  bool failing = false;
  while (!done->WaitFor(interval_)) {
    base::Status st = pumpUpdates();
    if (!st && !failing) {
      common::logs::Waringf("apollo: configuration poll failed, retrying: %s", st.error().Text());
    } else if (st && failing) {
      common::logs::Infof("apollo: configuration poll answered again");
    }
    failing = !st;
  }
}

base::Status longPoller::pumpUpdates() {
  auto body = requester_->request(notificationURL(conf_, notifications_.toString()));
  if (!body) return base::Fail(body.error());
  // httprequester gives an empty body for a status other than 200; the ids then stay as they are.
  if (body->empty()) return {};
  std::vector<notification> changed;
  if (auto st = base::DecodeJson(*body, changed); !st) return base::Fail(st.error());
  base::Status last;
  for (const notification& n : changed) {
    base::Status st = handler_(n.NamespaceName);
    if (st) {
      notifications_.setNotificationID(n.NamespaceName, n.NotificationID);
    } else {
      // A later success leaves this error in place; a later failure replaces it.
      last = std::move(st);
    }
  }
  return last;
}

}  // namespace common::configclient
