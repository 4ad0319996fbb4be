// The long poller: asks the configuration service which namespaces changed, holding the request
// open until one does, and hands each changed namespace to the client's update handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "common/configclient/conf.h"
#include "common/configclient/request.h"

namespace common::configclient {

// Fetches and applies one namespace the service reported as changed.
using notificationHandler = std::function<base::Status(const std::string& ns)>;

class poller {
 public:
  virtual ~poller() = default;
  // One poll cycle in the calling task.
  virtual base::Status preload() = 0;
  // Starts the long-poll task.
  virtual void start() = 0;
  // Ends the long-poll task at its next wait; a poll in flight runs to its end.
  virtual void stop() = 0;
};

class longPoller final : public poller, public std::enable_shared_from_this<longPoller> {
 public:
  // Every configured namespace starts at notification id -1, so the first cycle learns of every
  // namespace the service holds.
  longPoller(const Conf& conf, std::chrono::milliseconds interval,
             std::unique_ptr<requester> requester, notificationHandler handler);

  base::Status preload() override { return pumpUpdates(); }
  void start() override;
  void stop() override;

  // One poll cycle: the notification list is sent, every namespace in the answer goes to the
  // handler in answer order, and a namespace whose handler succeeded takes its new id (a failed
  // one keeps the old id, so the next cycle reports it again). Gives the request's or parse's
  // error, else the error of the last failed handler.
  base::Status pumpUpdates();

  const notificatonRepo& notifications() const { return notifications_; }

 private:
  // Waits the interval (from the end of the previous cycle), runs a cycle, until stopped.
  void watchUpdates();

  const Conf conf_;
  const std::chrono::milliseconds interval_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<requester> requester_;
  notificatonRepo notifications_;
  notificationHandler handler_;
};

}  // namespace common::configclient
